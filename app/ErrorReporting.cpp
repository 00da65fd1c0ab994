// The box that shows a request's error code as its text (ShowError).
#include "app/UlmarFrame.h"

#include "app/MessageBox.h"
#include "app/Text.h"
#include "detector/ErrorTexts.h"

#include <wx/msgdlg.h>

void UlmarFrame::ShowError(unsigned short code)
{
    ShowMessageBox(U8(ErrorText(code)), "Message", wxOK | wxCENTRE);
}

void UlmarFrame::ShowError(unsigned short code, const wxString& note)
{
    if (note.empty()) {
        ShowError(code);
        return;
    }
    ShowMessageBox(U8(ErrorText(code)) + "\n\n" + note, "Message", wxOK | wxCENTRE);
}
