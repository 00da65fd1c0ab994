// The command choice: the panels and texts of the chosen command (OnCommandSelect).
#include "app/UlmarFrame.h"

#include "app/LabelFit.h"
#include "app/Layout.h"
#include "app/Text.h"
#include "detector/CommandTexts.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/listbox.h>
#include <wx/panel.h>
#include <wx/stattext.h>

// Runs on each new choice in Choice6. LookOfCommand turns the chosen index into a CommandLook,
// whose flags decide which panels and texts show and whether Button2 may send.
void UlmarFrame::OnCommandSelect(wxCommandEvent& WXUNUSED(event))
{
    Panel6->Hide();
    const CommandLook look = LookOfCommand(Choice6->GetSelection());

    StaticText9->Show(look.bitPattern);
    // The bit-pattern text is emptied whenever it is shown, so no pattern from an earlier command
    // stays in sight.
    if (look.bitPattern)
        StaticText9->SetLabel(wxEmptyString);
    // StaticText11, ListBox1 and StaticText2 are hidden on every choice, whatever the command.
    StaticText11->Hide();
    ListBox1->Hide();
    SetLabelWhole(StaticText15, Tr(look.description), kDescriptionBox);
    Panel4->Show(look.addressPanel);
    Panel6->Show(look.newLinkPanel);
    Panel3->Show(look.instructions);
    Button2->Enable(look.sendEnabled);
    StaticText2->Hide();
}
