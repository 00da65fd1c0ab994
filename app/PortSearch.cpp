// The lines offered: the COM port search and «Сетевой порт...».

// The search lists the ports that open now, refills the link-parameter
// choices and unlocks the controls that lead to a request.
#include "app/UlmarFrame.h"

#include "app/NetworkLineDialog.h"
#include "app/LineChoice.h"
#include "app/MessageBox.h"
#include "app/Text.h"

#include "serial/Line.h"
#include "serial/LinkSettings.h"
#include "serial/PortTexts.h"
#include "serial/SerialGate.h"

#include <wx/choice.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include <string>

namespace
{
void FillSpeeds(wxChoice* choice)
{
    for (int rate : g_baudRates)
        choice->Append(wxString::Format(" %d", rate));
}

void FillStopBits(wxChoice* choice)
{
    choice->Append(" 1");
    choice->Append(" 2");
}
}

void UlmarFrame::OnSearchPorts(wxCommandEvent& event)
{
    SerialGate gate;

    Choice1->Clear();
    Choice2->Clear();
    Choice3->Clear();
    Choice4->Clear();
    Choice5->Clear();
    Choice8->Clear();
    Choice7->Clear();

    PortList ports;
    gate.ListPorts(ports);

    int offered = 0;
    for (int i = 0; i < ports.count; ++i)
    {
        if (ports.entries[i].openable == 0)
            continue;
        Choice1->Append(wxString::Format(" COM%d \n", static_cast<int>(ports.entries[i].number)));
        ++offered;
    }
    // The network line asked for comes after the ports found; it does not
    // count as a port found, but it can be used without one.
    if (!networkLine.empty())
        Choice1->Append(U8((" " + networkLine + " ").c_str()));

    if (offered == 0)
    {
        Panel1->Disable();
        Panel2->Disable();
        SpinCtrl1->Disable();
        MenuItemScan->Enable(false);
        MenuItemMonitor->Enable(false);
        MenuItemCommission->Enable(false);
        Choice1->UnsetToolTip();
        // Ports that exist but that this user may not open are named after
        // the box's own line, with the fix.
        wxString text = U8("Доступные COM порты не найдены");
        const std::string rights = RightsLines(RefusedPorts());
        if (!rights.empty())
            text += "\n" + U8(rights.c_str());
        ShowMessageBox(text, "Message", wxOK | wxCENTRE, nullptr);
        if (networkLine.empty())
            return;
    }

    // Selecting from code raises no event: the port is taken explicitly,
    // the other settings keep what the user had chosen.
    Choice1->SetSelection(0);
    OnPortChoice(event);
    EnableLinkControls();
}

void UlmarFrame::EnableLinkControls()
{
    Choice2->Clear();
    Choice3->Clear();
    Choice4->Clear();
    Choice5->Clear();
    Choice8->Clear();
    Choice7->Clear();

    FillSpeeds(Choice2);
    Choice2->SetSelection(4);
    for (int bits = 6; bits <= 8; ++bits)
        Choice3->Append(wxString::Format(" %d", bits));
    Choice3->SetSelection(2);
    FillStopBits(Choice4);
    Choice4->SetSelection(1);
    Choice5->Append(" none");
    Choice5->Append(" odd");
    Choice5->Append(" even");
    Choice5->SetSelection(0);

    Panel1->Enable();
    Panel2->Enable();
    Choice1->Enable();
    Choice2->Enable();
    Choice4->Enable();
    SpinCtrl1->Enable();
    Slider1->Enable();
    Choice6->Enable();
    StaticText8->Enable();
    MenuItemScan->Enable(true);
    MenuItemMonitor->Enable(true);
    MenuItemCommission->Enable(true);

    FillSpeeds(Choice8);
    Choice8->SetSelection(4);
    FillStopBits(Choice7);
    Choice7->SetSelection(1);
    Choice8->Enable();
}

void UlmarFrame::OnNetworkLine(wxCommandEvent& event)
{
    NetworkLineDialog dialog(this, networkLine);
    if (dialog.ShowModal() != wxID_OK)
        return;
    networkLine = dialog.Line();
    if (Choice1->IsEmpty())
    {
        // No search yet: it lists the ports and this line, as the button does.
        OnSearchPorts(event);
    }
    else
    {
        const unsigned last = Choice1->GetCount() - 1;
        if (IsNetworkLine(Choice1->GetString(last).Strip(wxString::both).utf8_str()))
            Choice1->Delete(last);
        Choice1->Append(U8((" " + networkLine + " ").c_str()));
    }
    Choice1->SetSelection(static_cast<int>(Choice1->GetCount()) - 1);
    OnPortChoice(event);
}

std::vector<LineChoice> UlmarFrame::OfferedLines() const
{
    std::vector<LineChoice> lines;
    for (unsigned i = 0; i < Choice1->GetCount(); ++i)
    {
        wxString entry = Choice1->GetString(i);
        entry.Trim(true).Trim(false);
        if (IsNetworkLine(entry.utf8_str()))
        {
            lines.push_back({entry, std::string(entry.utf8_str())});
            continue;
        }
        char device[32];
        PortDevicePath(entry.utf8_str(), device, sizeof device);
        lines.push_back({entry, device});
    }
    return lines;
}
