#include "app/UlmarFrame.h"

#include "app/Text.h"
#include "detector/ErrorTexts.h"

#include <wx/msgdlg.h>

void UlmarFrame::ShowError(unsigned short code)
{
    wxMessageBox(U8(ErrorText(code)), "Message", wxOK | wxCENTRE);
}
