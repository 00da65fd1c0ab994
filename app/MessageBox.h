// The main window's boxes as wxMessageBox shows them, but with the OK
// button in Russian: the toolkit's own label is English while no catalogue
// is loaded.
#ifndef ULMAR_APP_MESSAGEBOX_H
#define ULMAR_APP_MESSAGEBOX_H

#include "app/Text.h"

#include <wx/msgdlg.h>

inline int ShowMessageBox(const wxString& message, const wxString& caption, long style,
                          wxWindow* parent = nullptr)
{
    // wxMessageBox's own icon rule: information, unless told otherwise.
    if (!(style & wxICON_NONE) && !(style & wxICON_MASK))
        style |= (style & wxYES) ? wxICON_QUESTION : wxICON_INFORMATION;
    wxMessageDialog box(parent, message, caption, style);
    box.SetOKLabel(Tr("ОК"));
    return box.ShowModal();
}

#endif
