// The compact style where there is no GTK: nothing to do.
#include "app/CompactStyle.h"

void ApplyCompactStyle(wxTopLevelWindow* /*window*/)
{
}
