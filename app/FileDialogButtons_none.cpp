#include "app/FileDialogButtons.h"

void RussianFileDialogButtons(wxFileDialog&)
{
}

std::vector<wxString> FileDialogButtonLabels(wxFileDialog&)
{
    return {};
}
