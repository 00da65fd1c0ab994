// The help menu's boxes: «О программе» and «Пользовательское соглашение».
#include "app/HelpTexts.h"
#include "app/MessageBox.h"
#include "app/Text.h"
#include "app/UlmarFrame.h"

#include <wx/msgdlg.h>

namespace {

void ShowHelpBox(const char* text, const char* caption)
{
    const wxString message = U8(text);
    const wxString title = Tr(caption);
    // No button flag: the toolkit gives the box its single OK button.
    ShowMessageBox(message, title, wxICON_NONE | wxCENTRE, nullptr);
}

}  // namespace

void UlmarFrame::OnAbout(wxCommandEvent& /*event*/)
{
    ShowHelpBox(kAboutText, kAboutCaption);
}

void UlmarFrame::OnAgreement(wxCommandEvent& /*event*/)
{
    ShowHelpBox(kAgreementText, kAgreementCaption);
}
