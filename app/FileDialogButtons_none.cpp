// Russian file dialog buttons where the system's own dialog is left as it is.
#include "app/FileDialogButtons.h"

void RussianFileDialogButtons(wxFileDialog&)
{
}

std::vector<wxString> FileDialogButtonLabels(wxFileDialog&)
{
    return {};
}
