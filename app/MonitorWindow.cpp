// The line monitor's window: its controls, starting and ending the monitor, and its files.
#include "app/MonitorWindow.h"

#include "app/AppJournal.h"
#include "app/FileDialogButtons.h"
#include "app/LineListStore.h"
#include "app/MonitorHost.h"
#include "app/Text.h"
#include "app/WindowPlacing.h"
#include "detector/ErrorTexts.h"
#include "detector/StateDecoding.h"
#include "serial/Line.h"
#include "serial/LinkSettings.h"
#include "serial/SerialGate.h"
#include "site/MonitorReport.h"
#include "site/SiteList.h"
#include "site/WholeFile.h"

#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/file.h>
#include <wx/filedlg.h>
#include <wx/log.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/stopwatch.h>

#include <algorithm>
#include <chrono>

// Each id is drawn once from wxNewId as the program starts; the constructor hands them to the
// controls and then routes each control's events to its handler by the same id.
const long MonitorWindow::ID_LINES = wxNewId();
const long MonitorWindow::ID_RANGE = wxNewId();
const long MonitorWindow::ID_FROM = wxNewId();
const long MonitorWindow::ID_TO = wxNewId();
const long MonitorWindow::ID_SCAN = wxNewId();
const long MonitorWindow::ID_SITE = wxNewId();
const long MonitorWindow::ID_LOAD = wxNewId();
const long MonitorWindow::ID_START = wxNewId();
const long MonitorWindow::ID_STANDBY = wxNewId();
const long MonitorWindow::ID_STANDBY_ALL = wxNewId();
const long MonitorWindow::ID_NEW_WALK = wxNewId();
const long MonitorWindow::ID_STATUS = wxNewId();
const long MonitorWindow::ID_SUMMARY = wxNewId();
const long MonitorWindow::ID_TABLE = wxNewId();
const long MonitorWindow::ID_EVENTS = wxNewId();
const long MonitorWindow::ID_SAVE_SITE = wxNewId();
const long MonitorWindow::ID_SAVE_LOG = wxNewId();
const long MonitorWindow::ID_SAVE_REPORT = wxNewId();

// The table's store: each row is coloured by the detector's mode, so that a
// fire or a lost detector stands out at a glance.
class ModeColouredStore : public wxDataViewListStore
{
public:
    // One mode per table row, in row order. FillTable sets it to Unknown for every row, and
    // ShowSnapshot writes an entry and calls RowChanged only when the mode differs, so the colours
    // follow the newest snapshot.
    std::vector<DetectorMode> modes;

    // Gives the whole row one look whatever the column. A row past the end of modes, as before
    // FillTable has run, gets no attribute and is drawn plainly. Fire and fault are bold, a lost
    // detector italic, standby plain but tinted.
    bool GetAttrByRow(unsigned row, unsigned /*col*/, wxDataViewItemAttr& attr) const override
    {
        if (row >= modes.size())
            return false;
        switch (modes[row]) {
        case DetectorMode::Fire:
            attr.SetBackgroundColour(wxColour(246, 190, 186));
            attr.SetColour(wxColour(110, 0, 0));
            attr.SetBold(true);
            return true;
        case DetectorMode::Fault:
            attr.SetBackgroundColour(wxColour(255, 226, 150));
            attr.SetColour(wxColour(90, 60, 0));
            attr.SetBold(true);
            return true;
        case DetectorMode::Lost:
            attr.SetBackgroundColour(wxColour(214, 214, 214));
            attr.SetColour(wxColour(80, 80, 80));
            attr.SetItalic(true);
            return true;
        case DetectorMode::Standby:
            attr.SetBackgroundColour(wxColour(214, 238, 210));
            attr.SetColour(wxColour(0, 60, 0));
            return true;
        // Unknown, and any mode the switch does not name, falls through to false: the view's
        // default look.
        case DetectorMode::Unknown:
            break;
        }
        return false;
    }
};

namespace {

// Caption of each box this window raises: the error boxes, the standby-all question and the
// question about latched detectors.
const wxString kTitle = U8("Наблюдение за линией");

// Column indexes of the lines list, in the order the constructor appends them: the tick, the
// line's shown name, its state text.
enum LineColumn { LINE_CHECK, LINE_NAME, LINE_STATE };

// Converts the UTF-8 text and strips whitespace at both ends: Trim() takes the right end,
// Trim(false) the left.
wxString Trimmed(const char* utf8)
{
    return U8(utf8).Trim().Trim(false);
}

wxString ClockText(WallTime when)
{
    // A default-constructed time stands for never, so it shows as a dash rather than as a clock
    // text.
    if (when == WallTime{})
        return U8("—");
    return U8(LocalClockText(when).c_str());
}

wxString SettingText(LinkSetting s)
{
    // Baud rate, slash, stop bits: a rate of 9600 with 1 stop bit gives "9600/1".
    return wxString::Format("%d/%d", s.baudRate, s.stopBits);
}

wxString FailuresText(const DetectorHealth& h)
{
    // The total comes from Failures(), then only the non-zero kinds follow in brackets. If
    // Failures() is 3 with silent 2, garbled 0 and exceptions 1, the text is "3 (нет ответа 2,
    // отказ 1)"; a total of 0 is the bare "0".
    const unsigned long long total = h.Failures();
    wxString text = wxString::Format("%llu", total);
    if (total == 0)
        return text;
    wxArrayString parts;
    if (h.silent)
        parts.Add(wxString::Format(U8("нет ответа %llu"), h.silent));
    if (h.garbled)
        parts.Add(wxString::Format(U8("искажено %llu"), h.garbled));
    if (h.exceptions)
        parts.Add(wxString::Format(U8("отказ %llu"), h.exceptions));
    text += " (";
    // Joins with a comma before every part but the first.
    for (size_t i = 0; i < parts.size(); ++i)
        text += (i ? ", " : "") + parts[i];
    return text + ")";
}

wxString ResponseText(const DetectorHealth& h)
{
    // A negative minimum means no answer has been timed yet. Otherwise the three times, kept in
    // microseconds, show in milliseconds to one decimal as min / median / max: 1234, 2000 and
    // 15600 give "1.2 / 2.0 / 15.6".
    if (h.minMicros < 0)
        return U8("—");
    return wxString::Format("%.1f / %.1f / %.1f", h.minMicros / 1000.0, h.medianMicros / 1000.0,
                            h.maxMicros / 1000.0);
}

// A detector that took another's place says so: the walk test shown is its own.
wxString WalkText(const DetectorStatus& d)
{
    const WalkRecord& w = d.walk;
    wxArrayString parts;
    // Only the latest replacement shows, from the back of replaced; fire, fault and reset follow
    // in that fixed order, each only once seen.
    if (!d.replaced.empty())
        parts.Add(U8("заменён ") + ClockText(d.replaced.back().replacedAt));
    if (w.fireSeen)
        parts.Add(U8("пожар ") + ClockText(w.fireAt));
    if (w.faultSeen)
        parts.Add(U8("неисправность ") + ClockText(w.faultAt));
    if (w.resetSeen)
        parts.Add(U8("сброс ") + ClockText(w.resetAt));
    if (parts.empty())
        return U8("—");
    wxString text;
    for (size_t i = 0; i < parts.size(); ++i)
        text += (i ? ", " : "") + parts[i];
    return text;
}

wxString AddressText(int address)
{
    // An address of 0 shows as the word for all rather than as a number.
    return address == 0 ? U8("все") : wxString::Format("%d", address);
}

// The wall clock in a 32-bit long (Windows) wraps, and jumps when the clock
// is set: the give-up wait counts on the steady clock.
long long NowMs()
{
    using namespace std::chrono;
    // Only the difference of two values means anything: the steady clock's epoch is not tied to
    // the wall clock.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The toolkit's own labels are English while no catalogue is loaded.
void RussianYesNo(wxMessageDialog& ask)
{
    ask.SetYesNoLabels(Tr("Да"), Tr("Нет"));
}

// Modal: returns only once the box is closed. Its OK button gets the Russian label, as in
// ShowMessageBox.
void ErrorBox(wxWindow* parent, const wxString& text, const wxString& title)
{
    wxMessageDialog box(parent, text, title, wxOK | wxICON_ERROR);
    box.SetOKLabel(Tr("ОК"));
    box.ShowModal();
}

}  // namespace

// Builds every control, keeps the host's successfully probed scan findings, fills the lines list
// and picks the scan as the source when it found anything, else the address range. Events are
// connected last, once every control exists. portName starts as the opening line's name with
// blanks stripped at both ends.
MonitorWindow::MonitorWindow(wxWindow* owner, MonitorHost* monitorHost, const wxString& port,
                             const std::string& path)
    : wxFrame(owner, wxID_ANY, Tr("Наблюдение за линией"), wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE),
      host(monitorHost), portName(port.Strip(wxString::both)), device(path), timer(this)
{
    panel = new wxPanel(this);
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

    // What to watch.
    wxFlexGridSizer* sources = new wxFlexGridSizer(2, 4, 10);
    // First of the three source radios. UseSource sets all three from one value, so exactly one of
    // them is on after each call.
    rangeRadio = new wxRadioButton(panel, ID_RANGE, Tr("Адреса"), wxDefaultPosition,
                                   wxDefaultSize, wxRB_GROUP);
    sources->Add(rangeRadio, 0, wxALIGN_CENTER_VERTICAL);
    wxBoxSizer* range = new wxBoxSizer(wxHORIZONTAL);
    range->Add(new wxStaticText(panel, wxID_ANY, Tr("с")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    // Both spins run from 1 to 247; the range starts as 1 to 30. From may be set above To:
    // TargetsToWatch swaps them.
    fromSpin = new wxSpinCtrl(panel, ID_FROM, _T("1"), wxDefaultPosition, wxSize(120, -1),
                              wxSP_ARROW_KEYS, 1, 247, 1);
    range->Add(fromSpin, 0, wxRIGHT, 8);
    range->Add(new wxStaticText(panel, wxID_ANY, Tr("по")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    toSpin = new wxSpinCtrl(panel, ID_TO, _T("30"), wxDefaultPosition, wxSize(120, -1),
                            wxSP_ARROW_KEYS, 1, 247, 30);
    range->Add(toSpin, 0, wxRIGHT, 8);
    // Empty until ShowRangeSetting labels it with the main window's baud rate and stop bits.
    rangeSetting = new wxStaticText(panel, wxID_ANY, wxEmptyString);
    range->Add(rangeSetting, 0, wxALIGN_CENTER_VERTICAL);
    sources->Add(range);

    scanRadio = new wxRadioButton(panel, ID_SCAN, Tr("Найденные поиском"));
    sources->Add(scanRadio, 0, wxALIGN_CENTER_VERTICAL);
    // An empty text fills the scan row's second cell of the two-column grid, so the site radio and
    // its load button share the next row.
    sources->Add(new wxStaticText(panel, wxID_ANY, wxEmptyString), 0, wxALIGN_CENTER_VERTICAL);

    siteRadio = new wxRadioButton(panel, ID_SITE, Tr("Список объекта"));
    sources->Add(siteRadio, 0, wxALIGN_CENTER_VERTICAL);
    loadButton = new wxButton(panel, ID_LOAD, Tr("Загрузить список..."));
    sources->Add(loadButton);

    // Which lines: the range is watched on each line checked; a scan's
    // findings and a site list name their own.
    wxBoxSizer* where = new wxBoxSizer(wxHORIZONTAL);
    where->Add(sources, 0, wxRIGHT, 16);
    lineList = new wxDataViewListCtrl(panel, ID_LINES, wxDefaultPosition, wxSize(470, 110),
                                      wxDV_SINGLE | wxDV_ROW_LINES);
    UseLineListStore(lineList);
    // Activatable so that a line can be ticked; while a run is on, OnLineToggled puts each tick
    // back as it was at the start.
    lineList->AppendToggleColumn(Tr("По адресам"), wxDATAVIEW_CELL_ACTIVATABLE, 100,
                                 wxALIGN_CENTER);
    lineList->AppendTextColumn(Tr("Линия"), wxDATAVIEW_CELL_INERT, 130);
    lineList->AppendTextColumn(Tr("Состояние"), wxDATAVIEW_CELL_INERT, 230);
    where->Add(lineList, 1, wxEXPAND);
    top->Add(where, 0, wxEXPAND | wxALL, 8);

    // Running it.
    wxBoxSizer* run = new wxBoxSizer(wxHORIZONTAL);
    startButton = new wxButton(panel, ID_START, Tr("Начать наблюдение"), wxDefaultPosition,
                               wxSize(190, -1));
    run->Add(startButton, 0, wxRIGHT, 10);
    standbyButton = new wxButton(panel, ID_STANDBY, Tr("Дежурный режим"));
    standbyButton->SetToolTip(Tr("Перевести выбранный извещатель в дежурный режим"));
    run->Add(standbyButton, 0, wxRIGHT, 10);
    standbyAllButton = new wxButton(panel, ID_STANDBY_ALL, Tr("Все в дежурный режим..."));
    standbyAllButton->SetToolTip(Tr("Перевести все извещатели на линии в дежурный режим"));
    run->Add(standbyAllButton, 0, wxRIGHT, 10);
    newWalkButton = new wxButton(panel, ID_NEW_WALK, Tr("Начать обход заново"));
    run->Add(newWalkButton, 0);
    top->Add(run, 0, wxLEFT | wxRIGHT, 8);

    wxBoxSizer* state = new wxBoxSizer(wxHORIZONTAL);
    // A fixed width, so that a long or changing status does not resize the layout each time it is
    // set.
    statusText = new wxStaticText(panel, ID_STATUS, Tr("Наблюдение не начато"), wxDefaultPosition,
                                  wxSize(600, -1), wxST_NO_AUTORESIZE);
    state->Add(statusText, 1, wxALIGN_CENTER_VERTICAL);
    state->Add(new wxStaticText(panel, wxID_ANY, Tr("Обход:")), 0,
               wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 6);
    summaryText = new wxStaticText(panel, ID_SUMMARY, wxEmptyString, wxDefaultPosition,
                                   wxSize(200, -1), wxST_NO_AUTORESIZE);
    summaryText->SetFont(summaryText->GetFont().Bold());
    state->Add(summaryText, 0, wxALIGN_CENTER_VERTICAL);
    top->Add(state, 0, wxEXPAND | wxALL, 8);

    // The detectors. The store must be the table's before its columns.
    table = new wxDataViewListCtrl(panel, ID_TABLE, wxDefaultPosition, wxSize(1270, 260),
                                   wxDV_SINGLE | wxDV_HORIZ_RULES | wxDV_VERT_RULES);
    // AssociateModel gives the control its own reference, and DecRef drops the one from new, so
    // the store lives exactly as long as the table; store stays usable as a plain pointer while
    // the table exists.
    store = new ModeColouredStore;
    table->AssociateModel(store);
    store->DecRef();
    const wxDataViewCellMode inert = wxDATAVIEW_CELL_INERT;
    // Widths for the longest usual text of each column.
    const int resizable = wxDATAVIEW_COL_RESIZABLE;
    table->AppendTextColumn(Tr("Линия"), inert, 90, wxALIGN_LEFT, resizable);
    table->AppendTextColumn(Tr("Адрес"), inert, 62, wxALIGN_RIGHT, resizable);
    table->AppendTextColumn(Tr("Связь"), inert, 75, wxALIGN_LEFT, resizable);
    // The only editable column: edits reach OnNameEdited, and ShowSnapshot never writes this
    // column, so an edit stands.
    table->AppendTextColumn(Tr("Название"), wxDATAVIEW_CELL_EDITABLE, 140, wxALIGN_LEFT,
                            resizable);
    table->AppendTextColumn(Tr("Тип"), inert, 100, wxALIGN_LEFT, resizable);  // bold in fire
    table->AppendTextColumn(Tr("Режим"), inert, 135, wxALIGN_LEFT, resizable);
    table->AppendTextColumn(Tr("Изменение"), inert, 90, wxALIGN_LEFT, resizable);
    table->AppendTextColumn(Tr("Ответов"), inert, 78, wxALIGN_RIGHT, resizable);
    table->AppendTextColumn(Tr("Сбоев"), inert, 150, wxALIGN_LEFT, resizable);
    table->AppendTextColumn(Tr("Ответ, мс"), inert, 130, wxALIGN_LEFT, resizable);
    table->AppendTextColumn(Tr("Обход"), inert, 220, wxALIGN_LEFT, resizable);
    top->Add(table, 3, wxEXPAND | wxLEFT | wxRIGHT, 8);

    top->Add(new wxStaticText(panel, wxID_ANY, Tr("События, последние сверху")), 0,
             wxLEFT | wxTOP, 8);
    // Rebuilt whole by ShowEvents from eventRows, so it holds at most kShownEvents rows, newest
    // first.
    events = new wxDataViewListCtrl(panel, ID_EVENTS, wxDefaultPosition, wxSize(-1, 150),
                                    wxDV_SINGLE | wxDV_HORIZ_RULES);
    events->AppendTextColumn(Tr("Время"), inert, 80);
    events->AppendTextColumn(Tr("Линия"), inert, 100);
    events->AppendTextColumn(Tr("Адрес"), inert, 62, wxALIGN_RIGHT);
    events->AppendTextColumn(Tr("Название"), inert, 150);
    events->AppendTextColumn(Tr("Событие"), inert, 600, wxALIGN_LEFT, wxDATAVIEW_COL_RESIZABLE);
    top->Add(events, 2, wxEXPAND | wxLEFT | wxRIGHT, 8);

    wxBoxSizer* files = new wxBoxSizer(wxHORIZONTAL);
    saveSiteButton = new wxButton(panel, ID_SAVE_SITE, Tr("Сохранить список..."));
    files->Add(saveSiteButton, 0, wxRIGHT, 10);
    saveLogButton = new wxButton(panel, ID_SAVE_LOG, Tr("Сохранить журнал..."));
    files->Add(saveLogButton, 0, wxRIGHT, 10);
    saveReportButton = new wxButton(panel, ID_SAVE_REPORT, Tr("Сохранить отчёт..."));
    files->Add(saveReportButton, 0, wxRIGHT, 10);
    files->AddStretchSpacer();
    files->Add(new wxButton(panel, wxID_CLOSE, Tr("Закрыть")));
    top->Add(files, 0, wxEXPAND | wxALL, 8);

    panel->SetSizer(top);
    wxBoxSizer* whole = new wxBoxSizer(wxVERTICAL);
    whole->Add(panel, 1, wxEXPAND);
    // Fitted to the controls' natural sizes first; the smaller minimum set next still lets the
    // window be shrunk below that.
    SetSizerAndFit(whole);
    SetMinSize(wxSize(640, 480));

    PlaceBeside(this, owner);

    // Only findings whose probe succeeded are kept. OnActivate applies the same filter, so the
    // scan radio's count and the scan targets count the same detectors.
    if (host)
        for (const ScanFinding& f : host->LastScanFindings())
            if (f.status == ProbeStatus::Ok)
                scanFindings.push_back(f);
    // ShowRangeSetting comes after scanFindings is gathered, as the scan radio's label shows its
    // count.
    RefreshLines();
    UseSource(scanFindings.empty() ? Source::Range : Source::Scan);
    ShowRangeSetting();
    EnableControls();

    // Command events from the panel's controls travel up to the frame, so connecting them here by
    // id reaches the handlers.
    Connect(ID_START, wxEVT_BUTTON, wxCommandEventHandler(MonitorWindow::OnStart));
    Connect(ID_STANDBY, wxEVT_BUTTON, wxCommandEventHandler(MonitorWindow::OnStandby));
    Connect(ID_STANDBY_ALL, wxEVT_BUTTON, wxCommandEventHandler(MonitorWindow::OnStandbyAll));
    Connect(ID_NEW_WALK, wxEVT_BUTTON, wxCommandEventHandler(MonitorWindow::OnNewWalk));
    Connect(ID_LOAD, wxEVT_BUTTON, wxCommandEventHandler(MonitorWindow::OnLoad));
    Connect(ID_SAVE_SITE, wxEVT_BUTTON, wxCommandEventHandler(MonitorWindow::OnSaveSite));
    Connect(ID_SAVE_LOG, wxEVT_BUTTON, wxCommandEventHandler(MonitorWindow::OnSaveLog));
    Connect(ID_SAVE_REPORT, wxEVT_BUTTON, wxCommandEventHandler(MonitorWindow::OnSaveReport));
    Connect(wxID_CLOSE, wxEVT_BUTTON, wxCommandEventHandler(MonitorWindow::OnCloseButton));
    for (long id : {ID_RANGE, ID_SCAN, ID_SITE})
        Connect(id, wxEVT_RADIOBUTTON, wxCommandEventHandler(MonitorWindow::OnSourceChosen));
    Connect(ID_LINES, wxEVT_DATAVIEW_ITEM_VALUE_CHANGED,
            wxDataViewEventHandler(MonitorWindow::OnLineToggled));
    Connect(ID_TABLE, wxEVT_DATAVIEW_SELECTION_CHANGED,
            wxDataViewEventHandler(MonitorWindow::OnSelection));
    Connect(ID_TABLE, wxEVT_DATAVIEW_ITEM_VALUE_CHANGED,
            wxDataViewEventHandler(MonitorWindow::OnNameEdited));
    Connect(wxEVT_TIMER, wxTimerEventHandler(MonitorWindow::OnTimer));
    Connect(wxEVT_CLOSE_WINDOW, wxCloseEventHandler(MonitorWindow::OnClose));
    Connect(wxEVT_ACTIVATE, wxActivateEventHandler(MonitorWindow::OnActivate));
}

// The timer stops first, so no tick can run Drain while the window is being torn down; then the
// worker stops, and the host hears of it only if FrameGone has not cleared it.
MonitorWindow::~MonitorWindow()
{
    timer.Stop();
    if (monitor)
        monitor->Stop();
    if (host)
        host->MonitorClosed();
}

bool MonitorWindow::Watching() const
{
    return monitor != nullptr;
}

// The host calls this as it goes. host is cleared so that nothing later calls it; the monitor is
// stopped but kept, so Watching still answers true.
void MonitorWindow::FrameGone()
{
    host = nullptr;
    timer.Stop();
    if (monitor)
        monitor->Stop();
}

void MonitorWindow::FocusStart()
{
    startButton->SetFocus();
}

// Switches the source radios by code, which raises no radio event, so the controls are enabled
// here directly.
void MonitorWindow::UseSource(Source source)
{
    rangeRadio->SetValue(source == Source::Range);
    scanRadio->SetValue(source == Source::Scan);
    siteRadio->SetValue(source == Source::SiteList);
    EnableControls();
}

// The range is polled at the main window's current baud rate and stop bits, read from the globals
// at each call. The three labels are set only when one of them changed, as this runs on every
// activation and each change calls Layout.
void MonitorWindow::ShowRangeSetting()
{
    const wxString text = wxString::Format(U8("при %d/%d, как в главном окне"),
                                           g_baudRate, g_stopBits);
    const wxString scan = wxString::Format(U8("Найденные поиском: %zu"), scanFindings.size());
    const wxString site = siteFile.empty()
                              ? Tr("Список объекта")
                              : wxString::Format(U8("Список объекта: %s, %zu"), siteFile,
                                                 siteList.size());
    if (rangeSetting->GetLabel() == text && scanRadio->GetLabel() == scan &&
        siteRadio->GetLabel() == site)
        return;
    rangeSetting->SetLabel(text);
    scanRadio->SetLabel(scan);
    siteRadio->SetLabel(site);
    // The labels' new widths, before the toolkit draws them.
    panel->Layout();
}

// Only while idle: during a run the lines and the sources stay as the run started them.
void MonitorWindow::OnActivate(wxActivateEvent& event)
{
    // The main window's link and its last scan may have changed meanwhile.
    if (event.GetActive() && host && !Watching()) {
        scanFindings.clear();
        for (const ScanFinding& f : host->LastScanFindings())
            if (f.status == ProbeStatus::Ok)
                scanFindings.push_back(f);
        RefreshLines();
        ShowRangeSetting();
        EnableControls();
    }
    event.Skip();
}

// Derives each control's state from Watching, ending, the table's selection and the data held, and
// is called after every change, so no control keeps a state of its own. Start stays enabled during
// a run, as the stop button, but not while ending; the save buttons follow the data, run or not.
void MonitorWindow::EnableControls()
{
    const bool running = Watching();
    const bool idle = !running;
    rangeRadio->Enable(idle);
    fromSpin->Enable(idle && rangeRadio->GetValue());
    toSpin->Enable(idle && rangeRadio->GetValue());
    scanRadio->Enable(idle && !scanFindings.empty());
    siteRadio->Enable(idle && !siteList.empty());
    loadButton->Enable(idle);
    const wxString start = running ? Tr("Остановить") : Tr("Начать наблюдение");
    // Set only when it differs, as this runs on every timer tick.
    if (startButton->GetLabel() != start)
        startButton->SetLabel(start);
    startButton->Enable(!ending);
    const bool commands = running && !ending;
    standbyButton->Enable(commands && table->GetSelectedRow() != wxNOT_FOUND);
    standbyAllButton->Enable(commands);
    newWalkButton->Enable(commands);
    saveSiteButton->Enable(!targets.empty());
    saveLogButton->Enable(!log.empty());
    saveReportButton->Enable(!snapshot.detectors.empty());
}

void MonitorWindow::OnSourceChosen(wxCommandEvent& WXUNUSED(event))
{
    EnableControls();
}

// Fills out, cleared first, with the chosen source's targets. On false it has put the reason in
// the status line. With a range of 5 to 3 it watches 3, 4 and 5 on each ticked line, so two ticked
// lines give six targets.
bool MonitorWindow::TargetsToWatch(std::vector<MonitorTarget>& out)
{
    out.clear();
    if (rangeRadio->GetValue()) {
        int from = fromSpin->GetValue(), to = toSpin->GetValue();
        if (from > to)
            std::swap(from, to);
        std::vector<int> addresses;
        for (int a = from; a <= to; ++a)
            addresses.push_back(a);
        // lines and the list's rows are kept in step, since RefreshLines rebuilds both and
        // StartMonitor appends to both, so row i's tick belongs to lines[i].
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!lineList->GetToggleValue(static_cast<unsigned>(i), LINE_CHECK))
                continue;
            for (MonitorTarget& t : TargetsAt(addresses, LinkSetting{g_baudRate, g_stopBits})) {
                t.port = std::string(lines[i].name.utf8_str());
                out.push_back(t);
            }
        }
        // No line ticked: this reason is more precise than the general one below.
        if (out.empty()) {
            statusText->SetLabel(Tr("Нечего наблюдать: отметьте хотя бы одну линию"));
            return false;
        }
    } else if (scanRadio->GetValue()) {
        // Each on the line it was found on.
        out = TargetsFromScan(scanFindings);
        // A finding without a port is from the window's own line; one with a port holds a device
        // path, turned into the shown name of the listed line with that device, or kept as it is
        // when no line has it.
        for (MonitorTarget& t : out)
            t.port = t.port.empty() ? CurrentLineName() : PortNameOf(t.port);
    } else {
        // A list without its ports is the window's own line.
        out = siteList;
        for (MonitorTarget& t : out)
            if (t.port.empty())
                t.port = CurrentLineName();
    }
    if (out.empty()) {
        statusText->SetLabel(Tr("Нечего наблюдать: выберите адреса или загрузите список"));
        return false;
    }
    // DuplicateTarget gives a repeated target's index, or a negative number when there is none;
    // any repeat refuses the whole list, and the status names the address, setting and line.
    const int twice = DuplicateTarget(out);
    if (twice >= 0) {
        statusText->SetLabel(wxString::Format(
            U8("Адрес %d при %s на линии %s указан в списке дважды"), out[twice].address,
            SettingText(out[twice].setting), U8(out[twice].port.c_str())));
        return false;
    }
    return true;
}

// One button both starts and stops; its label follows Watching in EnableControls.
void MonitorWindow::OnStart(wxCommandEvent& WXUNUSED(event))
{
    if (Watching())
        EndMonitor(AfterEnd::Nothing);
    else
        StartMonitor();
}

// Builds the targets, applies edited names, extends the lines list, starts the worker and only on
// success takes it as the run, resets the log and the table, and starts the timer.
void MonitorWindow::StartMonitor()
{
    std::vector<MonitorTarget> list;
    if (!TargetsToWatch(list))
        return;
    for (MonitorTarget& t : list) {
        // Edited names are keyed by line, address, baud rate and stop bits, so a name edited for
        // one run carries over to the next run with the same detector, whatever its source.
        const auto edited =
            editedNames.find({t.port, t.address, t.setting.baudRate, t.setting.stopBits});
        if (edited != editedNames.end())
            t.name = edited->second;
    }
    // Every line of the run in the lines list, a site list's own included.
    for (const MonitorTarget& t : list) {
        // A line a site list names but the list does not show is appended to both lines and the
        // list's rows, unticked and with an empty state.
        bool listed = false;
        for (const LineChoice& line : lines)
            listed = listed || line.name == U8(t.port.c_str());
        if (listed)
            continue;
        lines.push_back({U8(t.port.c_str()), DeviceOf(t.port)});
        wxVector<wxVariant> row;
        row.push_back(wxVariant(false));
        row.push_back(wxVariant(U8(t.port.c_str())));
        row.push_back(wxVariant(wxString()));
        lineList->AppendItem(row);
    }
    // Another name of a line already in the run is none of it: its row says
    // so, and its detectors count nowhere.
    sameLines.clear();
    // Maps each port that OneNamePerLine reports to its row text; ShowLines shows that text only
    // when the line has no status of its own.
    for (const SameLineName& same :
         OneNamePerLine(list, [this](const std::string& port) { return DeviceOf(port); }))
        sameLines[same.port] = SameLineText(same);
    // The lines' names, as the status names the run.
    portName.clear();
    // ports keeps each line once, in order of first appearance: targets on COM3, COM3 and COM5
    // give the run's name "COM3, COM5".
    std::vector<std::string> ports;
    for (const MonitorTarget& t : list)
        if (std::find(ports.begin(), ports.end(), t.port) == ports.end()) {
            ports.push_back(t.port);
            portName += (portName.empty() ? "" : ", ") + U8(t.port.c_str());
        }

    SiteMonitorOptions options;
    options.targets = list;
    // The monitor resolves each port to a device through this window's lines list, with the same
    // rules as the window's own DeviceOf.
    options.deviceOf = [this](const std::string& port) { return DeviceOf(port); };
    auto next = std::make_unique<SiteMonitor>(options);
    // The journal window, if open, sees every poll too.
    next->SetObserverFactory([this](const std::string& port) { return AppJournalObserver(DeviceOf(port)); });
    // A non-zero result is a request error code. next is dropped when this returns, but its ports
    // and snapshot are kept first, so each line's row can say why it failed.
    const unsigned short error = next->Start();
    if (error != 0) {
        // Each line says why in its row; the box says it once.
        runPorts = next->Ports();
        snapshot = next->Snapshot();
        ShowLines();
        statusText->SetLabel(Tr("Наблюдение не начато"));
        if (host)
            host->ShowError(error);
        return;
    }
    // From here the start succeeded; runChecks records this run's ticks, which OnLineToggled puts
    // back while it lasts.
    runPorts = next->Ports();
    runChecks.clear();
    for (size_t i = 0; i < lines.size(); ++i)
        runChecks.push_back(lineList->GetToggleValue(static_cast<unsigned>(i), LINE_CHECK));
    monitor = std::move(next);
    targets = list;
    // targets is the table's list and a later load replaces it; runTargets stays this run's
    // record, which names the events, the report and the question about latched detectors.
    runTargets = list;
    tableShowsRun = true;
    watchedSource = rangeRadio->GetValue() ? Source::Range
                    : scanRadio->GetValue() ? Source::Scan : Source::SiteList;
    log.clear();
    eventRows.clear();
    events->DeleteAllItems();
    // The last run's snapshot is dropped, so the rows and the report button wait for this run's
    // first snapshot.
    snapshot = MonitorSnapshot();
    FillTable(targets);
    statusText->SetLabel(wxString::Format(U8("Наблюдение: %s, извещателей: %zu"), portName,
                                          targets.size()));
    EnableControls();
    // Every 100 ms on the window's own thread, each tick drains the worker's events and redraws
    // from its newest snapshot.
    timer.Start(100);
}

void MonitorWindow::FillTable(const std::vector<MonitorTarget>& list)
{
    table->DeleteAllItems();
    // Row i, shown[i], modes[i] and, once running, snapshot.detectors[i] all mean list[i]:
    // ShowSnapshot and the standby buttons pair them by index. Columns not set here stay empty
    // until the first snapshot.
    store->modes.assign(list.size(), DetectorMode::Unknown);
    shown.assign(list.size(), std::vector<wxString>(COL_COUNT));
    for (size_t i = 0; i < list.size(); ++i) {
        std::vector<wxString>& row = shown[i];
        row[COL_LINE] = U8(list[i].port.c_str());
        row[COL_ADDRESS] = wxString::Format("%d", list[i].address);
        row[COL_SETTING] = SettingText(list[i].setting);
        row[COL_NAME] = U8(list[i].name.c_str());
        row[COL_MODE] = U8(ModeText(DetectorMode::Unknown));
        wxVector<wxVariant> values;
        for (const wxString& text : row)
            values.push_back(wxVariant(text));
        table->AppendItem(values);
    }
}

void MonitorWindow::OnTimer(wxTimerEvent& WXUNUSED(event))
{
    Drain();
}

void MonitorWindow::Drain()
{
    if (!monitor)
        return;
    // New events go to the full log, kept for saving, and to the capped shown list; the list
    // itself is redrawn once per tick.
    for (const MonitorEvent& event : monitor->TakeEvents()) {
        log.push_back(event);
        ShowEvent(event);
    }
    ShowEvents();
    ShowSnapshot(monitor->Snapshot());

    if (ending) {
        // Resets sent, and the detectors seen out of their latch (or time up).
        const long long waited = NowMs() - endStartedMs;
        // The end goes ahead once the resets are sent and no detector is still latched, or when
        // the monitor has stopped by itself, or 5000 ms after EndMonitor began it. Resets done at
        // 1200 ms with one detector still latched end at the first tick past 5000 ms.
        if ((monitor->ResetsDone() && LatchedTargets(snapshot).empty()) || !snapshot.running ||
            waited > 5000)
            FinishEnd();
        // While ending, FinishEnd alone winds the run down, also when the monitor stopped by
        // itself.
        return;
    }
    if (!snapshot.running) {
        // Ended by itself: the converter was pulled out, or the line is gone.
        timer.Stop();
        const unsigned short error = snapshot.error;
        // Stopping may still yield events; they are taken before the monitor is released, so the
        // log ends complete.
        monitor->Stop();
        for (const MonitorEvent& event : monitor->TakeEvents()) {
            log.push_back(event);
            ShowEvent(event);
        }
        ShowEvents();
        monitor.reset();
        statusText->SetLabel(error ? U8(ErrorText(error)) : Tr("Наблюдение окончено"));
        EnableControls();
        if (error && host)
            host->ShowError(error);
    }
}

wxString MonitorWindow::NameOf(size_t target) const
{
    // Names come from runTargets, not from targets, so a list loaded after a run does not rename
    // that run's events; an index past the end gives an empty name.
    return target < runTargets.size() ? U8(runTargets[target].name.c_str()) : wxString();
}

void MonitorWindow::ShowEvent(const MonitorEvent& event)
{
    std::vector<wxString> row;
    row.push_back(ClockText(event.time));
    row.push_back(LineOf(event.line));
    // These kinds concern a whole line, so their address cell stays empty rather than showing the
    // word for all.
    const bool ofLine = event.kind == MonitorEventKind::Ended ||
                        event.kind == MonitorEventKind::LineFailed ||
                        event.kind == MonitorEventKind::LineAway ||
                        event.kind == MonitorEventKind::LineBack;
    row.push_back(ofLine ? wxString() : AddressText(event.address));
    row.push_back(NameOf(event.target));
    row.push_back(U8(EventText(event).c_str()));
    eventRows.push_front(row);
    // The newest row goes to the front and the oldest drops off past kShownEvents; only the flag
    // tells ShowEvents to redraw.
    if (eventRows.size() > kShownEvents)
        eventRows.pop_back();
    eventsChanged = true;
}

// The list is filled again, newest first, rather than prepended to: the
// native view shows rows put in at the top out of order.
void MonitorWindow::ShowEvents()
{
    // Called on every tick, so the list is rebuilt only when an event arrived since the last time.
    if (!eventsChanged)
        return;
    eventsChanged = false;
    events->DeleteAllItems();
    for (const std::vector<wxString>& row : eventRows) {
        wxVector<wxVariant> values;
        for (const wxString& text : row)
            values.push_back(wxVariant(text));
        events->AppendItem(values);
    }
}

void MonitorWindow::ShowSnapshot(const MonitorSnapshot& next)
{
    // The new snapshot is kept even beyond the rows, since the save buttons, the report and
    // FinishEnd use it whole.
    snapshot = next;
    // The smaller of the two counts, so a snapshot with more or fewer detectors than rows never
    // indexes past either.
    const size_t rows = std::min(snapshot.detectors.size(), shown.size());
    for (size_t i = 0; i < rows; ++i) {
        const DetectorStatus& d = snapshot.detectors[i];
        std::vector<wxString> row = shown[i];
        // The type is decoded from the state only once the detector has answered; before that the
        // cell is empty.
        row[COL_TYPE] = d.seen ? Trimmed(DecodeState(d.state).typeText) : wxString();
        DetectorMode mode = d.Mode();
        row[COL_MODE] = U8(ModeText(mode));
        // A line that could not be taken has never asked its detectors:
        // they are out of reach, not unknown.
        if (!d.seen && d.line < snapshot.lines.size() && !snapshot.lines[d.line].running &&
            snapshot.lines[d.line].error != 0 && snapshot.lines[d.line].cycles == 0) {
            row[COL_MODE] = U8("Линия не открыта");
            mode = DetectorMode::Lost;
        }
        row[COL_CHANGED] = d.seen ? ClockText(d.lastChange) : U8("—");
        row[COL_ANSWERS] = wxString::Format("%llu", d.health.answers);
        row[COL_FAILURES] = FailuresText(d.health);
        row[COL_RESPONSE] = ResponseText(d.health);
        row[COL_WALK] = WalkText(d);
        // Cells are written only where the text changed from shown, and never the name column, so
        // a user's edit is not overwritten.
        for (unsigned c = 0; c < COL_COUNT; ++c) {
            if (c == COL_NAME || row[c] == shown[i][c])
                continue;
            shown[i][c] = row[c];
            table->SetTextValue(row[c], static_cast<unsigned>(i), c);
        }
        // RowChanged makes the view ask GetAttrByRow again, so the row takes the new mode's
        // colours.
        if (store->modes[i] != mode) {
            store->modes[i] = mode;
            store->RowChanged(static_cast<unsigned>(i));
        }
    }

    wxString status;
    // While ending, the status keeps the text EndMonitor set for the resets; outside a run it
    // keeps the last message.
    if (Watching() && !ending) {
        status = wxString::Format(U8("Наблюдение: %s, извещателей: %zu, циклов: %llu"), portName,
                                  snapshot.detectors.size(), snapshot.cycles);
        // A negative median means no cycle has been timed yet. Adding 500 rounds to the nearest
        // millisecond: 12499 µs shows 12 ms, 12500 µs shows 13.
        if (snapshot.medianCycleMicros >= 0)
            status += wxString::Format(U8(", цикл %ld мс"),
                                       (snapshot.medianCycleMicros + 500) / 1000);
        // With several lines the others go on: the status names the ones out.
        if (snapshot.lines.size() > 1) {
            wxString out;
            for (const LineStatus& line : snapshot.lines)
                if (line.lineAway || (!line.running && line.error != 0))
                    out += (out.empty() ? "" : ", ") + U8(line.port.c_str());
            if (!out.empty())
                status += U8("; нет связи: ") + out;
        }
        if (statusText->GetLabel() != status)
            statusText->SetLabel(status);
    }
    // Each tick refreshes the lines' states, the walk summary and the buttons, the standby button
    // following the run and the selection.
    ShowLines();
    const wxString summary = U8(WalkSummaryText(snapshot.Summary()).c_str());
    if (summaryText->GetLabel() != summary)
        summaryText->SetLabel(summary);
    EnableControls();
}

void MonitorWindow::OnSelection(wxDataViewEvent& WXUNUSED(event))
{
    EnableControls();
}

void MonitorWindow::OnNameEdited(wxDataViewEvent& event)
{
    // Only the name column of a valid item; a row beyond targets is ignored.
    if (event.GetColumn() != COL_NAME || !event.GetItem().IsOk())
        return;
    const int row = table->ItemToRow(event.GetItem());
    if (row < 0 || static_cast<size_t>(row) >= targets.size())
        return;
    const wxString name = table->GetTextValue(row, COL_NAME);
    MonitorTarget& t = targets[row];
    t.name = std::string(name.utf8_str());
    // Kept for this detector's next start too, whatever the source then.
    const std::string port = t.port.empty() ? CurrentLineName() : t.port;
    // An empty port is keyed as the current line, so that the name is found again when
    // StartMonitor fills that target's port.
    editedNames[{port, t.address, t.setting.baudRate, t.setting.stopBits}] = t.name;
    shown[row][COL_NAME] = name;
    // runTargets follows only while the table shows the run; after a load it belongs to the last
    // run and keeps its names.
    if (tableShowsRun && static_cast<size_t>(row) < runTargets.size())
        runTargets[row].name = t.name;
}

void MonitorWindow::OnStandby(wxCommandEvent& WXUNUSED(event))
{
    const int row = table->GetSelectedRow();
    // The row index is handed to the monitor as its target index, valid as FillTable laid the
    // run's targets out in order.
    if (!monitor || ending || row == wxNOT_FOUND || static_cast<size_t>(row) >= targets.size())
        return;
    monitor->RequestStandby(static_cast<size_t>(row));
    statusText->SetLabel(wxString::Format(U8("Адрес %d: перевод в дежурный режим..."),
                                          targets[row].address));
}

void MonitorWindow::OnStandbyAll(wxCommandEvent& WXUNUSED(event))
{
    if (!monitor || ending)
        return;
    // No is the default here: Enter leaves the detectors as they are.
    wxMessageDialog ask(this,
                        U8("Все извещатели на линии, в том числе не входящие в список, будут "
                           "переведены в дежурный режим. Продолжить?"),
                        kTitle, wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    RussianYesNo(ask);
    if (ask.ShowModal() != wxID_YES)
        return;
    if (!monitor)
        return;  // ended while the question was open
    monitor->RequestStandbyAll();
    statusText->SetLabel(Tr("Все извещатели: перевод в дежурный режим..."));
}

void MonitorWindow::OnNewWalk(wxCommandEvent& WXUNUSED(event))
{
    if (monitor)
        monitor->RestartWalkTest();
}

// Says which detectors are latched in fire or fault and asks to reset them;
// true when resets were asked for.
bool MonitorWindow::OfferResetOfLatched()
{
    // A fresh snapshot from the monitor rather than the last one shown. The indexes LatchedTargets
    // gives address now.detectors and runTargets alike, as both follow target order.
    const MonitorSnapshot now = monitor->Snapshot();
    const std::vector<size_t> latched = LatchedTargets(now);
    if (latched.empty())
        return false;
    wxString list;
    for (size_t i : latched) {
        const DetectorStatus& d = now.detectors[i];
        list += wxString::Format(U8("\n  адрес %d"), runTargets[i].address);
        // The line is named only when the run has more than one.
        if (now.lines.size() > 1)
            list += U8(" на ") + U8(runTargets[i].port.c_str());
        if (!runTargets[i].name.empty())
            list += U8(" «") + NameOf(i) + U8("»");
        list += U8(" — ") + U8(ModeText(ModeOfState(d.state)));
    }
    // Yes is the default here, unlike the standby-all question.
    wxMessageDialog ask(this,
                        U8("Извещатели остались в режиме пожара или неисправности:") + list +
                            U8("\n\nПеревести их в дежурный режим?"),
                        kTitle, wxYES_NO | wxYES_DEFAULT | wxICON_WARNING);
    RussianYesNo(ask);
    // The timer may keep ticking while the box is open, so the monitor may have ended in the
    // meantime; then nothing is requested.
    if (ask.ShowModal() != wxID_YES || !monitor)
        return false;
    for (size_t i : latched)
        monitor->RequestStandby(i);
    return true;
}

// With no run, Close destroys the window at once. A call while resets are pending can only turn
// the pending end into a close, never back. Otherwise it drains first, so the question about
// latched detectors sees their latest modes.
void MonitorWindow::EndMonitor(AfterEnd then)
{
    if (!Watching()) {
        if (then == AfterEnd::Close)
            Destroy();
        return;
    }
    if (ending) {
        if (then == AfterEnd::Close)
            afterEnd = then;
        return;
    }
    afterEnd = then;
    Drain();
    if (!monitor) {
        // It ended by itself meanwhile.
        if (then == AfterEnd::Close)
            Destroy();
        return;
    }
    // Declined, or nothing latched: the run ends now. Accepted: ending is set, and each tick of
    // Drain decides when to call FinishEnd.
    if (OfferResetOfLatched()) {
        // The worker sends them between polls; the timer ends the monitor
        // once they are out and seen.
        ending = true;
        endStartedMs = NowMs();
        statusText->SetLabel(Tr("Перевод в дежурный режим, затем остановка..."));
        EnableControls();
        return;
    }
    FinishEnd();
}

void MonitorWindow::FinishEnd()
{
    // Reached from Drain's wait, from EndMonitor at once or from CloseNow. The final snapshot is
    // kept, marked not running, as the record for the report and the site list.
    timer.Stop();
    ending = false;
    if (monitor) {
        monitor->Stop();
        for (const MonitorEvent& event : monitor->TakeEvents()) {
            log.push_back(event);
            ShowEvent(event);
        }
        ShowEvents();
        snapshot = monitor->Snapshot();
        snapshot.running = false;
        monitor.reset();
        ShowLines();
    }
    // The line may have gone while the resets were being sent. Of several
    // lines, each says its own in its row.
    const unsigned short error = runPorts.size() > 1 ? 0 : snapshot.error;
    statusText->SetLabel(error ? U8(ErrorText(error)) : Tr("Наблюдение остановлено"));
    EnableControls();
    // No box when closing, as the window is about to be destroyed.
    if (error && host && afterEnd != AfterEnd::Close)
        host->ShowError(error);
    if (afterEnd == AfterEnd::Close) {
        afterEnd = AfterEnd::Nothing;
        Destroy();
    }
}

// For a close that cannot be vetoed, so nothing waits on the timer or the event loop. The resets
// get up to 3000 ms on one stopwatch, and the latches up to 4000 ms in all: resets done at 800 ms
// leave 3200 ms for the latches to clear.
void MonitorWindow::CloseNow()
{
    timer.Stop();
    if (monitor) {
        Drain();
        if (monitor && !ending && OfferResetOfLatched())
            ending = true;
        if (monitor && ending) {
            // The program is ending: wait here, a few exchanges at most.
            wxStopWatch watch;
            while (!monitor->ResetsDone() && watch.Time() < 3000)
                wxMilliSleep(10);
            while (!LatchedTargets(monitor->Snapshot()).empty() && watch.Time() < 4000)
                wxMilliSleep(10);
        }
    }
    afterEnd = AfterEnd::Close;
    FinishEnd();
}

void MonitorWindow::OnCloseButton(wxCommandEvent& WXUNUSED(event))
{
    EndMonitor(AfterEnd::Close);
}

void MonitorWindow::OnClose(wxCloseEvent& event)
{
    // A close that can be vetoed always is: EndMonitor destroys the window itself, at once or once
    // the resets are done.
    if (!event.CanVeto()) {
        CloseNow();
        return;
    }
    event.Veto();
    EndMonitor(AfterEnd::Close);
}

void MonitorWindow::OnLoad(wxCommandEvent& WXUNUSED(event))
{
    // Opens a CSV site list, a scan's JSON results or any file; the chosen file is read by
    // LoadTargets.
    wxFileDialog dialog(this, Tr("Загрузить список объекта"), wxEmptyString, wxEmptyString,
                        Tr("Список объекта (*.csv)|*.csv|Результаты поиска (*.json)|*.json|"
                           "Все файлы|*"),
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    RussianFileDialogButtons(dialog);
    if (dialog.ShowModal() == wxID_OK)
        LoadTargets(dialog.GetPath());
}

bool MonitorWindow::LoadTargets(const wxString& path)
{
    std::string text;
    {
        wxLogNull quiet;  // the box below says it
        wxFile in(path);
        // At most one byte past the limit, whatever the file's size says
        // (/dev/zero has none): a bigger file is refused below.
        if (in.IsOpened()) {
            // Reads into a buffer one byte larger than kTargetsFileLimit, in as many reads as the
            // file gives, and trims it to the bytes actually read.
            text.resize(kTargetsFileLimit + 1);
            size_t got = 0;
            while (got < text.size()) {
                const ssize_t n = in.Read(&text[got], text.size() - got);
                // A read error closes the file, and the IsOpened test below turns that into the
                // same box as a file that would not open.
                if (n < 0) {
                    in.Close();
                    break;
                }
                if (n == 0)
                    break;
                got += static_cast<size_t>(n);
            }
            text.resize(got);
        }
        if (!in.IsOpened()) {
            ErrorBox(this, U8("Не удалось прочитать файл ") + path, kTitle);
            return false;
        }
    }
    const TargetParse parsed = ParseTargetsFile(text);
    // A file that parses but holds no detectors is refused like a parse error, with the file's
    // name and a reason.
    if (!parsed.ok || parsed.targets.empty()) {
        ErrorBox(this,
                 wxFileName(path).GetFullName() + ": " +
                     (parsed.ok ? U8("в файле нет извещателей") : U8(parsed.error.c_str())),
                 kTitle);
        return false;
    }
    siteList = parsed.targets;
    editedNames.clear();  // a list brings its own names
    siteFile = wxFileName(path).GetFullName();
    ShowRangeSetting();
    UseSource(Source::SiteList);
    // The names show before the start, to be checked or edited; the last
    // run's record keeps its own.
    targets = siteList;
    // An edit made now changes targets but not runTargets, which still belongs to the last run.
    tableShowsRun = false;
    // A loaded list counts as a site list, so Save site list keeps it whole rather than filtering
    // it by the last snapshot.
    watchedSource = Source::SiteList;
    FillTable(targets);
    EnableControls();
    return true;
}

// Starts a run on a given list, shown as coming from from. Refused while watching or for an empty
// list; returns whether the run is on, so a failed start, whose reason is already shown, gives
// false.
bool MonitorWindow::WatchTargets(const std::vector<MonitorTarget>& list, const wxString& from)
{
    if (Watching() || list.empty())
        return false;
    siteList = list;
    editedNames.clear();
    siteFile = from;
    ShowRangeSetting();
    UseSource(Source::SiteList);
    StartMonitor();
    return Watching();
}

// Asks before overwriting; a cancel gives an empty path, which each caller takes as nothing to
// save.
wxString MonitorWindow::AskSavePath(const wxString& title, const wxString& name,
                                    const wxString& wildcard)
{
    wxFileDialog dialog(this, title, wxEmptyString, name, wildcard,
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    RussianFileDialogButtons(dialog);
    if (dialog.ShowModal() != wxID_OK)
        return wxString();
    return dialog.GetPath();
}

// On success the status line names the file written; on failure an error box does.
bool MonitorWindow::SaveText(const wxString& path, const std::string& text)
{
    // The file from before stays until this one is whole on the disk.
    if (!WriteWholeFile(std::string(path.utf8_str()), text)) {
        ErrorBox(this, U8("Не удалось записать файл ") + path, kTitle);
        return false;
    }
    statusText->SetLabel(U8("Записан файл ") + path);
    return true;
}

bool MonitorWindow::SaveSiteList(const wxString& path)
{
    // A range is a search space: only the detectors that answered in it
    // belong to the site. A loaded list or a scan's findings stay whole.
    std::vector<MonitorTarget> list;
    const bool fromRange = watchedSource == Source::Range;
    for (size_t i = 0; i < targets.size(); ++i) {
        // A target is seen only if the last snapshot has it and it answered. If none answered, the
        // list below stays whole rather than saving an empty file.
        const bool seen = i < snapshot.detectors.size() && snapshot.detectors[i].seen;
        if (!fromRange || seen)
            list.push_back(targets[i]);
    }
    if (list.empty())
        list = targets;
    // One line alone keeps the list of one line: it can be watched on any port.
    bool oneLine = true;
    // Targets all on COM3 are saved with no port; one on COM3 and one on COM5 keep their ports.
    for (const MonitorTarget& t : list)
        oneLine = oneLine && t.port == list.front().port;
    if (oneLine)
        for (MonitorTarget& t : list)
            t.port.clear();
    return SaveText(path, SiteListCsv(list));
}

bool MonitorWindow::SaveEventLog(const wxString& path)
{
    // Of several lines each event names its line; one line keeps its log as it was.
    const bool several = runPorts.size() > 1;
    // With one line the log keeps the format without a line column; with several, each line gives
    // its line's name from runPorts.
    std::string text = several ? EventLogHeaderWithPort() : EventLogHeader();
    for (const MonitorEvent& event : log) {
        const std::string name(NameOf(event.target).utf8_str());
        text += several ? EventLogLine(event, name, std::string(LineOf(event.line).utf8_str()))
                        : EventLogLine(event, name);
    }
    return SaveText(path, text);
}

// Names edited during the run live in runTargets, not in the snapshot's targets; they are copied
// in by index for the report.
MonitorSnapshot MonitorWindow::SnapshotWithNames() const
{
    MonitorSnapshot copy = snapshot;
    for (size_t i = 0; i < copy.detectors.size() && i < runTargets.size(); ++i)
        copy.detectors[i].target.name = runTargets[i].name;
    return copy;
}

bool MonitorWindow::SaveReport(const wxString& path)
{
    ReportInfo info;
    info.port = std::string(portName.utf8_str());
    info.writtenAt = std::chrono::system_clock::now();
    // writtenAt is the moment of saving, not of the run; the port is the run's list of line names.
    return SaveText(path, ReportFor(std::string(path.utf8_str()), SnapshotWithNames(), info));
}

void MonitorWindow::OnSaveSite(wxCommandEvent& WXUNUSED(event))
{
    const wxString path = AskSavePath(Tr("Сохранить список объекта"), _T("site.csv"),
                                      Tr("Список объекта (*.csv)|*.csv"));
    if (!path.empty())
        SaveSiteList(path);
}

void MonitorWindow::OnSaveLog(wxCommandEvent& WXUNUSED(event))
{
    const wxString path = AskSavePath(Tr("Сохранить журнал событий"), _T("events.csv"),
                                      Tr("Журнал (*.csv)|*.csv"));
    if (!path.empty())
        SaveEventLog(path);
}

void MonitorWindow::OnSaveReport(wxCommandEvent& WXUNUSED(event))
{
    // The date part of "2026-12-16T08:30:01.250+01:00".
    const std::string date = IsoTimeMillis(std::chrono::system_clock::now()).substr(0, 10);
    const wxString name = U8(("walk-test-" + date + ".html").c_str());
    const wxString path = AskSavePath(Tr("Сохранить отчёт об обходе"), name,
                                      Tr("Отчёт для печати (*.html)|*.html|Таблица (*.csv)|*.csv"));
    if (!path.empty())
        SaveReport(path);
}

// Rebuilds the lines list from the host's offer while keeping the ticks by name; an unchanged list
// is left alone, ticks and state texts included.
void MonitorWindow::RefreshLines()
{
    std::vector<LineChoice> offered = host ? host->OfferedLines() : std::vector<LineChoice>();
    const std::string here = ChosenLineName();
    // No offer from the host: one row stands for the chosen line, shown by its own name when it is
    // a network line or when the window has no port name, else by that port name.
    if (offered.empty())
        offered.push_back({IsNetworkLine(here.c_str()) || portName.empty() ? U8(here.c_str())
                                                                             : portName,
                           here});
    std::vector<wxString> checked;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lineList->GetToggleValue(static_cast<unsigned>(i), LINE_CHECK))
            checked.push_back(lines[i].name);
    // Nothing ticked yet: the line whose device is the chosen one is ticked, so a fresh window
    // watches its own line.
    if (checked.empty())
        for (const LineChoice& line : offered)
            if (line.device == here)
                checked.push_back(line.name);
    // Same names and devices in the same order: nothing to rebuild.
    if (offered.size() == lines.size()) {
        bool same = true;
        for (size_t i = 0; i < lines.size(); ++i)
            same = same && lines[i].name == offered[i].name && lines[i].device == offered[i].device;
        if (same)
            return;
    }
    lines = offered;
    lineList->DeleteAllItems();
    for (const LineChoice& line : lines) {
        wxVector<wxVariant> row;
        row.push_back(wxVariant(std::find(checked.begin(), checked.end(), line.name) !=
                                checked.end()));
        row.push_back(wxVariant(line.name));
        row.push_back(wxVariant(wxString()));
        lineList->AppendItem(row);
    }
}

void MonitorWindow::OnLineToggled(wxDataViewEvent& event)
{
    // A run watches the lines it started on: a check changed meanwhile is
    // put back, so that the list says what is being watched.
    if (!Watching() || event.GetColumn() != LINE_CHECK)
        return;
    const int row = lineList->ItemToRow(event.GetItem());
    if (row == wxNOT_FOUND || static_cast<size_t>(row) >= lines.size())
        return;
    const bool watched = static_cast<size_t>(row) < runChecks.size() && runChecks[row];
    if (lineList->GetToggleValue(row, LINE_CHECK) != watched)
        lineList->SetToggleValue(watched, row, LINE_CHECK);
}

// The shown name of the listed line whose device is the chosen one; else the global port name when
// set; else the chosen line's name as it is.
std::string MonitorWindow::CurrentLineName() const
{
    const std::string here = ChosenLineName();
    for (const LineChoice& line : lines)
        if (line.device == here)
            return std::string(line.name.utf8_str());
    return g_portName[0] != '\0' ? std::string(g_portName) : here;
}

// Tries in turn a listed line of that name with a device, a network line as its own device, the
// platform's path for the port, then the port taken as a path when it holds a slash or backslash.
// An empty result means no device was found.
std::string MonitorWindow::DeviceOf(const std::string& port) const
{
    for (const LineChoice& line : lines)
        if (std::string(line.name.utf8_str()) == port && !line.device.empty())
            return line.device;
    if (IsNetworkLine(port.c_str()))
        return port;
    char device[256];
    PortDevicePath(port.c_str(), device, sizeof device);
    if (device[0] != '\0')
        return device;
    // A device path as the list wrote it.
    if (port.find('/') != std::string::npos || port.find('\\') != std::string::npos)
        return port;
    return std::string();
}

// The name of the listed line with that device, else the device text itself.
std::string MonitorWindow::PortNameOf(const std::string& lineDevice) const
{
    for (const LineChoice& line : lines)
        if (line.device == lineDevice)
            return std::string(line.name.utf8_str());
    return lineDevice;
}

// An event's line index points into runPorts, the run's ports as the monitor gave them; an index
// past the end gives an empty name.
wxString MonitorWindow::LineOf(size_t line) const
{
    return line < runPorts.size() ? U8(runPorts[line].c_str()) : wxString();
}

void MonitorWindow::ShowLines()
{
    // Each row takes its state from the snapshot's line of the same name, the last one if several
    // match: away first, then running with its cycles, then the error text, then stopped. The
    // sameLines text shows only when no line status matched, and a cell is written only when its
    // text changed.
    for (size_t i = 0; i < lines.size(); ++i) {
        wxString state;
        for (const LineStatus& line : snapshot.lines) {
            if (U8(line.port.c_str()) != lines[i].name)
                continue;
            if (line.lineAway)
                state = U8("нет связи, подключаю снова");
            else if (line.running)
                state = wxString::Format(U8("наблюдается, циклов: %llu"), line.cycles);
            else if (line.error != 0)
                state = U8(line.errorText.c_str());
            else
                state = U8("остановлена");
        }
        const auto same = sameLines.find(std::string(lines[i].name.utf8_str()));
        if (state.empty() && same != sameLines.end())
            state = U8(same->second.c_str());
        if (lineList->GetTextValue(static_cast<unsigned>(i), LINE_STATE) != state)
            lineList->SetTextValue(state, static_cast<unsigned>(i), LINE_STATE);
    }
}
