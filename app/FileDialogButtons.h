// The buttons of a file dialog in Russian.

// GTK's dialog is given the toolkit's stock labels, English while no
// catalogue is loaded; Windows' own dialog speaks the system's language and
// is left as it is.
#ifndef ULMAR_APP_FILEDIALOGBUTTONS_H
#define ULMAR_APP_FILEDIALOGBUTTONS_H

#include <wx/string.h>

#include <vector>

class wxFileDialog;

void RussianFileDialogButtons(wxFileDialog& dialog);
// What its buttons say (GTK; none elsewhere), for the tests.
std::vector<wxString> FileDialogButtonLabels(wxFileDialog& dialog);

#endif
