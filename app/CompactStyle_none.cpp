#include "app/CompactStyle.h"

void ApplyCompactStyle(wxTopLevelWindow* /*window*/)
{
}
