// Sending the chosen request (OnSendRequestClick), showing its result, adopting a new link.
#include "app/UlmarFrame.h"

#include "app/AppJournal.h"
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

// What the result controls show once a request is over. A request starts from
// the cleared area; its command fills in what it shows.
struct ResultArea
{
    wxString resultText;       // ID_STATICTEXT2, shown when not empty
    wxString pattern;          // ID_STATICTEXT9
    bool stateShown = false;   // ID_STATICTEXT11 and ID_LISTBOX1
    wxString typeText;
    wxArrayString rows;
};

namespace {

ResultArea StateArea(unsigned short value)
{
    const DecodedState state = DecodeState(value);
    ResultArea area;
    area.pattern = U8(state.pattern.c_str());
    area.stateShown = true;
    area.typeText = Tr(state.typeText);
    for (const char* row : state.rows)
        area.rows.Add(U8(row));
    return area;
}

ResultArea TextArea(const wxString& text)
{
    ResultArea area;
    area.resultText = text;
    return area;
}

}  // namespace

void UlmarFrame::OnSendRequestClick(wxCommandEvent& WXUNUSED(event))
{
    g_errorCode = ERR_NONE;
    // The previous result is cleared, but the window is not drawn while the
    // request runs: the area is put on screen once, before a failure box or
    // at the end, so that a read finding the state it found last time
    // changes no control at all.
    ResultArea area;
    bool onScreen = false;
    auto putOnScreen = [&]() {
        if (!onScreen)
            ShowResultArea(area);
        onScreen = true;
    };

    // A lost echo of a link write, with the detector answering at the new
    // values: said under the failure box; the window keeps its own link.
    wxString note;
    RequestSteps steps;
    steps.failed = [&](unsigned short code) {
        putOnScreen();
        ShowError(code, code == ERR_WRITE_LINK ? note : wxString());
    };
    steps.linkAnswersAtNew = [&](uint16_t) {
        note = U8(AnswersAtNewText(g_newBaudRate, g_newStopBits, g_newSlaveAddress).c_str());
    };
    steps.stateRead = [&](uint16_t value) { area = StateArea(value); };
    steps.linkWritten = [&]() {
        AdoptNewLink();
        area = TextArea(U8(LinkWrittenText(g_newBaudRate, g_stopBits, g_slaveAddress).c_str()));
    };
    steps.standbyOneDone = [&]() { area = TextArea(U8(StandbyOneText(g_slaveAddress).c_str())); };
    steps.standbyAllDone = [&]() { area = TextArea(Tr(StandbyAllText())); };
    // Empty unless the journal window is open.
    steps.observer = AppJournalObserver(ChosenLineName());

    RunRequest(Choice6->GetSelection(),
               RequestLink{ChosenLineName(), g_baudRate, g_stopBits, g_slaveAddress},
               NewLink{g_newSlaveAddress, g_newStopBits, g_newBaudRate}, steps);
    putOnScreen();
}

// Changes only what differs: every label change costs a new measure of its
// text, and hiding and showing again costs a new layout.
void UlmarFrame::ShowResultArea(const ResultArea& area)
{
    if (StaticText2->GetLabel() != area.resultText)
        SetLabelWhole(StaticText2, area.resultText, kResultTextBox);
    // An empty result keeps the text's visibility: choosing a command hides it.
    if (!area.resultText.empty())
        StaticText2->Show();

    if (StaticText9->GetLabel() != area.pattern)
        StaticText9->SetLabel(area.pattern);

    if (area.stateShown) {
        if (StaticText11->GetLabel() != area.typeText)
            StaticText11->SetLabel(area.typeText);
        if (ListBox1->GetStrings() != area.rows) {
            ListBox1->Clear();
            ListBox1->InsertItems(area.rows, 0);
        }
    }
    StaticText11->Show(area.stateShown);
    ListBox1->Show(area.stateShown);
}

void UlmarFrame::AdoptNewLink()
{
    AdoptLink(g_newSlaveAddress, g_newBaudRate, g_newStopBits);
}

// The window's link follows a detector to its address, speed and stop bits:
// after a confirmed link write, or when a line scan's finding is chosen.
void UlmarFrame::AdoptLink(int slaveAddress, int baudRate, int stopBits)
{
    SpinCtrl1->SetValue(slaveAddress);
    Slider1->SetValue(SpinCtrl1->GetValue());
    g_slaveAddress = SpinCtrl1->GetValue();

    // A speed outside the table has no entry to show: the choice then shows
    // none, and the link follows the detector to the speed it was given.
    const int rateCount = static_cast<int>(sizeof g_baudRates / sizeof g_baudRates[0]);
    int index = 0;
    while (index < rateCount && g_baudRates[index] != baudRate)
        ++index;
    Choice2->SetSelection(index < rateCount ? index : wxNOT_FOUND);
    const int selected = Choice2->GetSelection();
    g_baudRate = selected >= 0 && selected < rateCount ? g_baudRates[selected] : baudRate;

    Choice4->SetSelection(stopBits - 1);
    g_stopBits = stopBits;
}
