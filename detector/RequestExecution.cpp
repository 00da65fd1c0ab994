#include "app/UlmarFrame.h"

#include "app/LabelFit.h"
#include "app/Layout.h"
#include "app/Text.h"
#include "detector/CommandTexts.h"
#include "detector/ModbusRequest.h"
#include "detector/Protocol.h"
#include "detector/StateDecoding.h"
#include "serial/LinkSettings.h"

#include <wx/arrstr.h>
#include <wx/choice.h>
#include <wx/listbox.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

void UlmarFrame::OnSendRequestClick(wxCommandEvent& WXUNUSED(event))
{
    g_errorCode = ERR_NONE;
    // Only a label that shows something is emptied: setting a label costs a
    // new measure of its text, which is much of a request's time on a fast line.
    if (!StaticText2->GetLabel().empty())
        SetLabelWhole(StaticText2, wxEmptyString, kResultTextBox);
    if (!StaticText9->GetLabel().empty())
        StaticText9->SetLabel(wxEmptyString);
    ListBox1->Hide();
    StaticText11->Hide();

    RequestSteps steps;
    steps.failed = [this](unsigned short code) { ShowError(code); };
    steps.stateRead = [this](uint16_t value) { ShowState(value); };
    steps.linkWritten = [this]() { AdoptNewLink(); };
    steps.standbyOneDone = [this]() { ShowResult(U8(StandbyOneText(g_slaveAddress).c_str())); };
    steps.standbyAllDone = [this]() { ShowResult(Tr(StandbyAllText())); };

    RunRequest(Choice6->GetSelection(),
               RequestLink{g_deviceName, g_baudRate, g_stopBits, g_slaveAddress},
               NewLink{g_newSlaveAddress, g_newStopBits, g_newBaudRate}, steps);
}

void UlmarFrame::ShowState(unsigned short value)
{
    const DecodedState state = DecodeState(value);
    StaticText9->SetLabel(U8(state.pattern.c_str()));
    StaticText11->Show();
    StaticText11->SetLabel(Tr(state.typeText));

    wxArrayString rows;
    for (const char* row : state.rows)
        rows.Add(U8(row));
    ListBox1->Clear();
    ListBox1->InsertItems(rows, 0);
    ListBox1->Show();
}

void UlmarFrame::AdoptNewLink()
{
    SpinCtrl1->SetValue(g_newSlaveAddress);
    Slider1->SetValue(SpinCtrl1->GetValue());
    g_slaveAddress = SpinCtrl1->GetValue();

    // A speed outside the table has no entry to show: the choice then shows
    // none, and the link follows the detector to the speed it was given.
    const int rateCount = static_cast<int>(sizeof g_baudRates / sizeof g_baudRates[0]);
    int index = 0;
    while (index < rateCount && g_baudRates[index] != g_newBaudRate)
        ++index;
    Choice2->SetSelection(index < rateCount ? index : wxNOT_FOUND);
    const int selected = Choice2->GetSelection();
    g_baudRate = selected >= 0 && selected < rateCount ? g_baudRates[selected] : g_newBaudRate;

    Choice4->SetSelection(g_newStopBits - 1);
    g_stopBits = g_newStopBits;

    ShowResult(U8(LinkWrittenText(g_newBaudRate, g_stopBits, g_slaveAddress).c_str()));
}

void UlmarFrame::ShowResult(const wxString& text)
{
    SetLabelWhole(StaticText2, text, kResultTextBox);
    StaticText2->Show();
}
