// The line scan's dialog: its controls, the scan's worker thread and the findings' list.
#include "app/ScanDialog.h"

#include "app/AppJournal.h"
#include "app/LineListStore.h"
#include "app/Text.h"
#include "detector/ErrorTexts.h"
#include "detector/Protocol.h"
#include "detector/StateDecoding.h"
#include "serial/Line.h"
#include "serial/LineIdentity.h"
#include "serial/LinkSettings.h"
#include "site/ScanTiming.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/gauge.h>
#include <wx/dataview.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include <algorithm>

// Each ID comes from wxNewId while static objects are set up, so no two controls here share one.
// ID_SPEED[i] goes with speedBoxes[i] and g_baudRates[i]; the constructor and StartScan both
// depend on these three arrays using the same index.
const long ScanDialog::ID_LINES = wxNewId();
const long ScanDialog::ID_FROM = wxNewId();
const long ScanDialog::ID_TO = wxNewId();
const long ScanDialog::ID_SPEED[6] = {wxNewId(), wxNewId(), wxNewId(),
                                      wxNewId(), wxNewId(), wxNewId()};
const long ScanDialog::ID_STOP2 = wxNewId();
const long ScanDialog::ID_STOP1 = wxNewId();
const long ScanDialog::ID_TURNAROUND = wxNewId();
const long ScanDialog::ID_STOP_AT_FIRST = wxNewId();
const long ScanDialog::ID_START = wxNewId();
const long ScanDialog::ID_GAUGE = wxNewId();
const long ScanDialog::ID_STATUS = wxNewId();
const long ScanDialog::ID_RESULTS = wxNewId();
const long ScanDialog::ID_CHOOSE = wxNewId();

namespace {

// The enumerators follow the order in which the constructor appends the columns, and they are
// passed straight in as column indices. For results, COL_MARK + 1 is the column count that
// ShowFinding uses to build an empty row.
enum LineColumn { LINE_CHECK, LINE_NAME, LINE_PROGRESS, LINE_STATE };
enum Column { COL_LINE, COL_ADDRESS, COL_SPEED, COL_STOP_BITS, COL_TYPE, COL_MODE, COL_MARK };

// Trim() cuts trailing whitespace and Trim(false) cuts leading whitespace, so both ends are
// stripped.
wxString Trimmed(const char* utf8)
{
    return U8(utf8).Trim().Trim(false);
}

// Rounds up to whole seconds, so the estimate never reads shorter than it is. For example, 1 µs
// gives "1 с", and 61 000 001 µs gives 62 s, shown as "1 мин 02 с". Zero gives "0 с".
wxString Duration(long long micros)
{
    const long seconds = static_cast<long>((micros + 999999) / 1000000);
    if (seconds < 60)
        return wxString::Format(U8("%ld с"), seconds);
    return wxString::Format(U8("%ld мин %02ld с"), seconds / 60, seconds % 60);
}

// Joins up to two notes with "; ". A finding with Ok status that answers at only one stop-bit
// count gets an empty mark.
wxString MarkOf(const ScanFinding& f)
{
    wxString mark;
    if (f.status == ProbeStatus::Exception)
        mark = wxString::Format(U8("отказ в чтении (исключение %02X)"), f.exceptionCode);
    else if (f.status == ProbeStatus::Garbled)
        mark = U8("ответы искажены");
    // The stop-bit note comes after any status note.
    if (f.bothStopBits) {
        if (!mark.empty())
            mark += "; ";
        mark += U8("отвечает при 1 и 2 стоп-битах");
    }
    return mark;
}

// Why a line could not be held, as far as the window can tell; missing as
// the monitor tells it (a link left by a converter gone is no port).
wxString LineTrouble(const std::string& device)
{
    // A network line is checked first, so PortPresent is only asked about serial devices. A port
    // that exists but fails to open is reported as busy.
    if (IsNetworkLine(device.c_str()))
        return U8("не отвечает, отказал в соединении или разорвал его");
    if (!PortPresent(device))
        return U8("порт не найден");
    return U8("порт занят другой программой или не открывается");
}

}  // namespace

// Builds the controls from top to bottom, then wires the events. The one cancel flag is created
// here and lives as long as the dialog. StartScan clears it for each new scan and hands a copy of
// the pointer to every worker.
ScanDialog::ScanDialog(wxWindow* parent, std::vector<LineChoice> offered, size_t currentLine,
                       LinkSetting link, int address,
                       std::function<void(unsigned short)> errorBox)
    : wxDialog(parent, wxID_ANY, Tr("Поиск извещателей на линии"), wxDefaultPosition,
               wxDefaultSize, wxDEFAULT_DIALOG_STYLE),
      lines(std::move(offered)), current(link), currentAddress(address),
      showError(std::move(errorBox)), cancel(std::make_shared<std::atomic<bool>>(false))
{
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

    top->Add(new wxStaticText(this, wxID_ANY,
                              Tr("Линии: отмеченные ищутся все сразу, каждая сама по себе")),
             0, wxLEFT | wxRIGHT | wxTOP, 8);
    lineList = new wxDataViewListCtrl(this, ID_LINES, wxDefaultPosition, wxDefaultSize,
                                      wxDV_SINGLE | wxDV_ROW_LINES);
    UseLineListStore(lineList);
    lineList->AppendToggleColumn(Tr("Искать"), wxDATAVIEW_CELL_ACTIVATABLE, 80, wxALIGN_CENTER);
    lineList->AppendTextColumn(Tr("Линия"), wxDATAVIEW_CELL_INERT, 200, wxALIGN_LEFT);
    lineList->AppendProgressColumn(Tr("Ход"), wxDATAVIEW_CELL_INERT, 110);
    lineList->AppendTextColumn(Tr("Состояние"), wxDATAVIEW_CELL_INERT, 420, wxALIGN_LEFT);
    // One row per offered line. Only currentLine starts checked; if it is out of range, no row is
    // checked.
    for (size_t i = 0; i < lines.size(); ++i) {
        wxVector<wxVariant> row;
        row.push_back(wxVariant(i == currentLine));
        row.push_back(wxVariant(lines[i].name.Strip(wxString::both)));
        row.push_back(wxVariant(0L));
        row.push_back(wxVariant(Tr("Не ищется")));
        lineList->AppendItem(row);
    }
    // Every line in sight without a scroll bar, up to six.
    const int rows = static_cast<int>(std::min<size_t>(std::max<size_t>(lines.size(), 1), 6));
    // A header of 34 DIP plus 26 DIP per row. Three lines give 34 + 78 = 112 DIP. No lines still
    // reserve one row, and more than six lines are capped at six.
    lineList->SetMinSize(wxSize(-1, lineList->FromDIP(34) + rows * lineList->FromDIP(26)));
    top->Add(lineList, 0, wxEXPAND | wxALL, 8);
    // Each line whose device fixes the link setting gets its own note. When only one line is
    // offered, the note stands without the line's name.
    for (const LineChoice& line : lines) {
        if (!LineFixesSetting(line.device.c_str()))
            continue;
        const wxString note = U8(kFixedSettingScanNote);
        top->Add(new wxStaticText(this, wxID_ANY,
                                  lines.size() == 1 ? note : line.name.Strip(wxString::both) + ": " + note),
                 0, wxLEFT | wxRIGHT | wxBOTTOM, 8);
    }

    // Two columns, a label and its controls, with gaps of 6 and 10 pixels.
    wxFlexGridSizer* grid = new wxFlexGridSizer(2, 6, 10);
    grid->Add(new wxStaticText(this, wxID_ANY, Tr("Адреса")), 0, wxALIGN_CENTER_VERTICAL);
    wxBoxSizer* range = new wxBoxSizer(wxHORIZONTAL);
    range->Add(new wxStaticText(this, wxID_ANY, Tr("с")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    // Both spins allow 1..247 and start out covering the whole span. StartScan reads them as they
    // stand.
    fromSpin = new wxSpinCtrl(this, ID_FROM, _T("1"), wxDefaultPosition, wxSize(130, -1),
                              wxSP_ARROW_KEYS, 1, 247, 1);
    range->Add(fromSpin, 0, wxRIGHT, 10);
    range->Add(new wxStaticText(this, wxID_ANY, Tr("по")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    toSpin = new wxSpinCtrl(this, ID_TO, _T("247"), wxDefaultPosition, wxSize(130, -1),
                            wxSP_ARROW_KEYS, 1, 247, 247);
    range->Add(toSpin);
    grid->Add(range);

    grid->Add(new wxStaticText(this, wxID_ANY, Tr("Скорость, бит/с")), 0, wxALIGN_CENTER_VERTICAL);
    wxBoxSizer* speeds = new wxBoxSizer(wxHORIZONTAL);
    // All six speeds start checked, with each label taken from g_baudRates[i].
    for (int i = 0; i < 6; ++i) {
        speedBoxes[i] = new wxCheckBox(this, ID_SPEED[i], wxString::Format("%d", g_baudRates[i]));
        speedBoxes[i]->SetValue(true);
        speeds->Add(speedBoxes[i], 0, wxRIGHT, 8);
    }
    grid->Add(speeds);

    grid->Add(new wxStaticText(this, wxID_ANY, Tr("СтопБит")), 0, wxALIGN_CENTER_VERTICAL);
    wxBoxSizer* stops = new wxBoxSizer(wxHORIZONTAL);
    // The 2 box is placed before the 1 box. StartScan likewise pushes 2 before 1, so
    // options.stopBits lists 2 first when both are checked.
    stop2Box = new wxCheckBox(this, ID_STOP2, _T("2"));
    stop1Box = new wxCheckBox(this, ID_STOP1, _T("1"));
    stop2Box->SetValue(true);
    stop1Box->SetValue(true);
    stops->Add(stop2Box, 0, wxRIGHT, 8);
    stops->Add(stop1Box);
    grid->Add(stops);

    grid->Add(new wxStaticText(this, wxID_ANY, Tr("Ожидание ответа, мс")), 0,
              wxALIGN_CENTER_VERTICAL);
    // Limited to kMinTurnaroundMs..kMaxTurnaroundMs. StartScan copies the value into every line's
    // options.
    turnaroundSpin = new wxSpinCtrl(this, ID_TURNAROUND, _T("20"), wxDefaultPosition,
                                    wxSize(140, -1), wxSP_ARROW_KEYS, kMinTurnaroundMs,
                                    kMaxTurnaroundMs, kDefaultTurnaroundMs);
    turnaroundSpin->SetToolTip(Tr("Сколько извещатель может молчать, прежде чем начать ответ"));
    grid->Add(turnaroundSpin);
    top->Add(grid, 0, wxLEFT | wxRIGHT, 8);

    stopAtFirstBox = new wxCheckBox(this, ID_STOP_AT_FIRST, Tr("Остановиться на первом найденном"));
    top->Add(stopAtFirstBox, 0, wxALL, 8);

    wxBoxSizer* run = new wxBoxSizer(wxHORIZONTAL);
    // The same button starts and stops a scan. StartScan relabels it, and OnStart chooses what to
    // do by asking Scanning().
    startButton = new wxButton(this, ID_START, Tr("Начать поиск"), wxDefaultPosition,
                               wxSize(150, -1));
    run->Add(startButton, 0, wxRIGHT, 10);
    // The range of 100 holds only until StartScan sets it to the total planned probe count across
    // all checked lines.
    gauge = new wxGauge(this, ID_GAUGE, 100, wxDefaultPosition, wxSize(360, -1));
    run->Add(gauge, 1, wxALIGN_CENTER_VERTICAL);
    top->Add(run, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);

    // wxST_NO_AUTORESIZE keeps the width fixed while the label changes with each progress update.
    statusText = new wxStaticText(this, ID_STATUS, Tr("Поиск не начат"), wxDefaultPosition,
                                  wxSize(560, -1), wxST_NO_AUTORESIZE);
    top->Add(statusText, 0, wxEXPAND | wxALL, 8);

    // The seven columns are appended in the order of the Column enum.
    results = new wxDataViewListCtrl(this, ID_RESULTS, wxDefaultPosition, wxSize(850, 200),
                                     wxDV_SINGLE | wxDV_ROW_LINES);
    results->AppendTextColumn(Tr("Линия"), wxDATAVIEW_CELL_INERT, 110, wxALIGN_LEFT);
    results->AppendTextColumn(Tr("Адрес"), wxDATAVIEW_CELL_INERT, 60, wxALIGN_RIGHT);
    results->AppendTextColumn(Tr("Скорость"), wxDATAVIEW_CELL_INERT, 80, wxALIGN_RIGHT);
    results->AppendTextColumn(Tr("СтопБит"), wxDATAVIEW_CELL_INERT, 70, wxALIGN_CENTER);
    results->AppendTextColumn(Tr("Тип"), wxDATAVIEW_CELL_INERT, 100, wxALIGN_LEFT);
    results->AppendTextColumn(Tr("Режим"), wxDATAVIEW_CELL_INERT, 190, wxALIGN_LEFT);
    results->AppendTextColumn(Tr("Отметка"), wxDATAVIEW_CELL_INERT, 230, wxALIGN_LEFT);
    top->Add(results, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);

    wxBoxSizer* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    // Stays disabled until OnSelected or OnActivated finds a usable row.
    chooseButton = new wxButton(this, ID_CHOOSE, Tr("Выбрать"));
    chooseButton->Disable();
    buttons->Add(chooseButton, 0, wxRIGHT, 10);
    buttons->Add(new wxButton(this, wxID_CANCEL, Tr("Закрыть")));
    top->Add(buttons, 0, wxEXPAND | wxALL, 8);

    // EnableLinkBoxes runs once after layout, so the speed and stop-bit boxes already match the
    // line checked at the start.
    SetSizerAndFit(top);
    CentreOnParent();
    EnableLinkBoxes();

    // wxID_CANCEL is routed to OnCloseButton, so clicking Close during a scan first asks the
    // workers to stop, and the dialog ends only once they have.
    Connect(ID_START, wxEVT_BUTTON, wxCommandEventHandler(ScanDialog::OnStart));
    Connect(ID_CHOOSE, wxEVT_BUTTON, wxCommandEventHandler(ScanDialog::OnChoose));
    Connect(wxID_CANCEL, wxEVT_BUTTON, wxCommandEventHandler(ScanDialog::OnCloseButton));
    Connect(ID_RESULTS, wxEVT_DATAVIEW_ITEM_ACTIVATED,
            wxDataViewEventHandler(ScanDialog::OnActivated));
    Connect(ID_RESULTS, wxEVT_DATAVIEW_SELECTION_CHANGED,
            wxDataViewEventHandler(ScanDialog::OnSelected));
    Connect(ID_LINES, wxEVT_DATAVIEW_ITEM_VALUE_CHANGED,
            wxDataViewEventHandler(ScanDialog::OnLineToggled));
    Connect(wxEVT_CLOSE_WINDOW, wxCloseEventHandler(ScanDialog::OnClose));
}

// Every worker captures this, so each one must be joined before the dialog's members go away.
ScanDialog::~ScanDialog()
{
    StopNow();
}

// Returns false while chosen is -1, which it is at the start and again after each new scan, or
// when chosen is out of range.
bool ScanDialog::Chosen(ScanFinding& out, size_t& line) const
{
    if (chosen < 0 || chosen >= static_cast<long>(findings.size()))
        return false;
    out = findings[chosen];
    line = findingLine[chosen];
    return true;
}

// A worker that has returned but whose LineEnded has not run yet is still joinable, so it still
// counts as scanning.
bool ScanDialog::Scanning() const
{
    for (const LineRun& r : runs)
        if (r.worker.joinable())
            return true;
    return false;
}

// The scans' own events are still queued; they belong to a run gone by.
void ScanDialog::StopNow()
{
    // Clearing afterStop first means a queued Close or Choose can no longer fire. Moving run on
    // makes every event still queued for the old scan fail the check at the top of ShowProgress,
    // ShowFinding and LineEnded. AllEnded is not called, so the controls keep their scanning
    // state.
    afterStop = AfterStop::Nothing;
    if (!Scanning())
        return;
    *cancel = true;
    for (LineRun& r : runs)
        if (r.worker.joinable())
            r.worker.join();
    ++run;
    running = 0;
}

// Start and stop share this handler. A stop started here has no follow-up action.
void ScanDialog::OnStart(wxCommandEvent& WXUNUSED(event))
{
    if (Scanning())
        RequestStop(AfterStop::Nothing);
    else
        StartScan();
}

// Reads the toggle column on every call and returns row indices in list order.
std::vector<size_t> ScanDialog::CheckedLines() const
{
    std::vector<size_t> out;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lineList->GetToggleValue(static_cast<unsigned>(i), LINE_CHECK))
            out.push_back(i);
    return out;
}

// While a scan runs, any change to a check is reverted to whether that row has a LineRun. For
// example, checking an unscanned row 2 sets it back to false. Otherwise, only the link boxes are
// updated.
void ScanDialog::OnLineToggled(wxDataViewEvent& event)
{
    if (event.GetColumn() != LINE_CHECK)
        return;
    // While a scan runs the lines it reads stay as they are.
    if (Scanning()) {
        const int row = lineList->ItemToRow(event.GetItem());
        bool scanned = false;
        for (const LineRun& r : runs)
            scanned = scanned || static_cast<int>(r.line) == row;
        if (row != wxNOT_FOUND && lineList->GetToggleValue(row, LINE_CHECK) != scanned)
            lineList->SetToggleValue(scanned, row, LINE_CHECK);
        return;
    }
    EnableLinkBoxes();
}

// The boxes are enabled only when at least one checked line leaves the setting free, or none is
// checked, and no scan is running. CheckedLines is read twice, and both reads see the same
// toggles.
void ScanDialog::EnableLinkBoxes()
{
    bool free = false;
    for (size_t i : CheckedLines())
        free = free || !LineFixesSetting(lines[i].device.c_str());
    if (CheckedLines().empty())
        free = true;
    for (wxCheckBox* box : speedBoxes)
        box->Enable(free && running == 0);
    stop2Box->Enable(free && running == 0);
    stop1Box->Enable(free && running == 0);
}

void ScanDialog::StartScan()
{
    // Two early returns: no line checked, or a plan with no probes. Both leave the previous
    // findings and rows untouched.
    const std::vector<size_t> checked = CheckedLines();
    if (checked.empty()) {
        statusText->SetLabel(Tr("Нечего искать: отметьте хотя бы одну линию"));
        return;
    }
    ScanOptions options;
    options.firstAddress = fromSpin->GetValue();
    options.lastAddress = toSpin->GetValue();
    options.baudRates.clear();
    for (int i = 0; i < 6; ++i)
        if (speedBoxes[i]->GetValue())
            options.baudRates.push_back(g_baudRates[i]);
    options.stopBits.clear();
    if (stop2Box->GetValue())
        options.stopBits.push_back(2);
    if (stop1Box->GetValue())
        options.stopBits.push_back(1);
    options.current = current;
    options.currentAddress = currentAddress;
    options.turnaroundMs = turnaroundSpin->GetValue();
    options.stopAtFirst = stopAtFirstBox->GetValue();

    std::vector<ScanOptions> each;
    size_t planned = 0;
    for (size_t i : checked) {
        each.push_back(options);
        each.back().device = lines[i].device;
        // Each line's exchanges go to the journal under its device.
        each.back().observer = AppJournalObserver(lines[i].device);
        // Each line's probe count comes from its own options, which differ in device and observer.
        // The gauge's range is the sum of these counts.
        planned += PlannedProbes(PlanScan(each.back()));
    }
    if (planned == 0) {
        statusText->SetLabel(Tr("Нечего искать: выберите адреса, скорости и стоп-биты"));
        return;
    }
    // The old results are cleared only after the plan has passed both checks.
    findings.clear();
    findingLine.clear();
    chosen = -1;
    results->DeleteAllItems();
    chooseButton->Disable();
    gauge->SetRange(static_cast<int>(planned));
    gauge->SetValue(0);
    statusText->SetLabel(Tr("Поиск..."));
    startButton->SetLabel(Tr("Остановить"));
    // Every row, checked or not, is reset. The loop below then marks the scanned rows as
    // searching.
    for (size_t i = 0; i < lines.size(); ++i) {
        lineList->SetValue(wxVariant(0L), static_cast<unsigned>(i), LINE_PROGRESS);
        lineList->SetTextValue(Tr("Не ищется"), static_cast<unsigned>(i), LINE_STATE);
    }
    afterStop = AfterStop::Nothing;
    *cancel = false;
    // The new run number is captured by each worker. Any event carrying an older number is then
    // ignored.
    ++run;
    started = std::chrono::steady_clock::now();

    // Every LineRun is in place before the first thread starts: the
    // threads reach the vector only through the queued calls.
    runs = std::vector<LineRun>(checked.size());
    // running counts the lines whose LineEnded has not run yet. Reaching zero triggers AllEnded.
    running = runs.size();
    for (size_t k = 0; k < runs.size(); ++k) {
        runs[k].line = checked[k];
        runs[k].planned = PlannedProbes(PlanScan(each[k]));
        lineList->SetTextValue(Tr("Поиск..."), static_cast<unsigned>(checked[k]), LINE_STATE);
    }
    EnableSettings(false);
    // Each thread holds its own copy of the shared pointer, so the flag object lives as long as
    // any worker.
    std::shared_ptr<std::atomic<bool>> stop = cancel;
    const unsigned thisRun = run;
    for (size_t k = 0; k < runs.size(); ++k) {
        // A worker never touches the dialog's members directly. RunScan runs on the thread, and
        // every progress report, finding and the final outcome is copied into a CallAfter lambda.
        // That lambda runs on the UI thread and is tagged with thisRun and k.
        runs[k].worker = std::thread([this, k, thisRun, lineOptions = each[k], stop] {
            ScanCallbacks callbacks;
            callbacks.progress = [this, k, thisRun](const ScanProgress& p) {
                CallAfter([this, k, thisRun, p] { ShowProgress(thisRun, k, p); });
            };
            callbacks.finding = [this, k, thisRun](size_t index, const ScanFinding& f) {
                CallAfter([this, k, thisRun, index, f] { ShowFinding(thisRun, k, index, f); });
            };
            const ScanOutcome outcome = RunScan(lineOptions, callbacks, stop.get());
            CallAfter([this, k, thisRun, outcome] { LineEnded(thisRun, k, outcome); });
        });
    }
}

// The workers see the flag and end on their own. Each LineEnded then counts down, and the last one
// calls AllEnded, which carries out then via Finish. The Start button stays disabled until then,
// so a second start cannot happen first.
void ScanDialog::RequestStop(AfterStop then)
{
    afterStop = then;
    *cancel = true;
    startButton->Disable();
    statusText->SetLabel(Tr("Поиск останавливается..."));
}

// The link boxes are set by EnableLinkBoxes instead of by enable, because they also depend on the
// checked lines and on running.
void ScanDialog::EnableSettings(bool enable)
{
    fromSpin->Enable(enable);
    toSpin->Enable(enable);
    turnaroundSpin->Enable(enable);
    stopAtFirstBox->Enable(enable);
    EnableLinkBoxes();
}

void ScanDialog::ShowProgress(unsigned from, size_t at, const ScanProgress& p)
{
    if (from != run || at >= runs.size() || runs[at].ended)
        return;  // a late event of a scan already over
    LineRun& r = runs[at];
    // done and microsLeft are stored before the throttle, so the totals always use the newest
    // values even when drawing is skipped.
    r.done = p.done;
    r.microsLeft = p.microsLeft;
    // A probe can take 25 ms on each line; redrawing each line ten times a
    // second is enough. Each line has its own turn: one busy line must not
    // take every redraw from the others.
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // The first report, with done at 0, is always drawn. After that, a line is redrawn at most
    // every 100 ms, measured from its own last draw.
    if (p.done != 0 && now - r.shown < std::chrono::milliseconds(100))
        return;
    r.shown = now;
    const unsigned row = static_cast<unsigned>(r.line);
    // Integer percent. For example, done 123 of planned 400 gives 30. A line with no planned
    // probes shows 100.
    const long percent = r.planned == 0 ? 100L : static_cast<long>(r.done * 100 / r.planned);
    lineList->SetValue(wxVariant(percent), row, LINE_PROGRESS);
    lineList->SetTextValue(wxString::Format(U8("Скорость %d, стоп-бит %d, адрес %d; найдено: %zu"),
                                            p.setting.baudRate, p.setting.stopBits, p.address,
                                            r.rows.size()),
                           row, LINE_STATE);
    // An ended line counts as fully done. The time left is the largest among unfinished lines,
    // because lines run side by side. Lines with 20 s and 45 s left give about 45 s.
    size_t done = 0;
    long long left = 0;
    for (const LineRun& each : runs) {
        done += each.ended ? each.planned : each.done;
        if (!each.ended)
            left = std::max(left, each.microsLeft);
    }
    gauge->SetValue(static_cast<int>(done));
    // A single line shows its current speed, stop bits and address. Several lines show how many
    // are still running.
    if (runs.size() == 1)
        statusText->SetLabel(wxString::Format(
            U8("Скорость %d, стоп-бит %d, адрес %d; найдено: %zu; осталось около %s"),
            p.setting.baudRate, p.setting.stopBits, p.address, findings.size(), Duration(left)));
    else
        statusText->SetLabel(wxString::Format(U8("Поиск на линиях: %zu; найдено: %zu; осталось около %s"),
                                              running, findings.size(), Duration(left)));
}

void ScanDialog::ShowFinding(unsigned from, size_t at, size_t index, const ScanFinding& f)
{
    // Only the run number is checked here, not ended, so a finding that arrives after its line's
    // LineEnded is still shown.
    if (from != run || at >= runs.size())
        return;
    LineRun& r = runs[at];
    wxString type, mode;
    // Type and mode are filled only for a finding with Ok status. The mode is the last decoded
    // row, so DecodeState must give at least one row.
    if (f.status == ProbeStatus::Ok) {
        const DecodedState state = DecodeState(f.state);
        type = Trimmed(state.typeText);
        mode = Trimmed(state.rows.back());
    }
    // index is the finding's position in its line's outcome, and rows maps it to a row across all
    // lines. Indices may arrive out of order. If index 2 arrives first on a line with no rows,
    // three empty rows are appended, and later findings fill rows 0 and 1.
    while (r.rows.size() <= index) {
        r.rows.push_back(findings.size());
        findings.emplace_back();
        findingLine.push_back(r.line);
        wxVector<wxVariant> empty(COL_MARK + 1, wxVariant(wxString()));
        results->AppendItem(empty);
    }
    const unsigned row = static_cast<unsigned>(r.rows[index]);
    // A second report with the same index overwrites its row instead of adding another.
    findings[row] = f;
    results->SetTextValue(lines[r.line].name.Strip(wxString::both), row, COL_LINE);
    results->SetTextValue(wxString::Format("%d", f.address), row, COL_ADDRESS);
    results->SetTextValue(wxString::Format("%d", f.setting.baudRate), row, COL_SPEED);
    results->SetTextValue(wxString::Format("%d", f.setting.stopBits), row, COL_STOP_BITS);
    results->SetTextValue(type, row, COL_TYPE);
    results->SetTextValue(mode, row, COL_MODE);
    results->SetTextValue(MarkOf(f), row, COL_MARK);
}

void ScanDialog::LineEnded(unsigned from, size_t at, const ScanOutcome& outcome)
{
    // The worker posts this event as its last act, so this join waits only until that thread
    // returns.
    if (from != run || at >= runs.size() || runs[at].ended)
        return;  // StopNow joined it already
    LineRun& r = runs[at];
    if (r.worker.joinable())
        r.worker.join();
    r.ended = true;
    r.outcome = outcome;
    --running;
    const unsigned row = static_cast<unsigned>(r.line);
    const size_t found = outcome.findings.size();
    wxString state;
    // An error takes precedence over stopped or finished. A connection error is explained by
    // LineTrouble; any other error uses its own text.
    if (outcome.error != ERR_NONE)
        state = U8("Не выполнен: ") + (outcome.error == ERR_CONNECT
                                           ? LineTrouble(lines[r.line].device)
                                           : U8(ErrorText(outcome.error)));
    else if (outcome.cancelled)
        state = wxString::Format(U8("Остановлен; найдено: %zu"), found);
    else
        state = wxString::Format(U8("Окончен; найдено: %zu"), found);
    lineList->SetTextValue(state, row, LINE_STATE);
    // Only a line that scanned to its end is set to 100 percent. A stopped or failed line keeps
    // its last percent.
    if (outcome.error == ERR_NONE && !outcome.cancelled)
        lineList->SetValue(wxVariant(100L), row, LINE_PROGRESS);
    if (running == 0)
        AllEnded();
}

void ScanDialog::AllEnded()
{
    // A stopped line adds the probes it did, and any other line adds its full plan. The clamp
    // keeps the gauge within its range. error keeps the code of the last failed line in list
    // order.
    size_t done = 0;
    bool cancelled = false;
    size_t failed = 0;
    unsigned short error = ERR_NONE;
    wxString failedNames;
    for (const LineRun& r : runs) {
        done += r.outcome.cancelled ? r.done : r.planned;
        cancelled = cancelled || r.outcome.cancelled;
        if (r.outcome.error != ERR_NONE) {
            ++failed;
            error = r.outcome.error;
            failedNames += (failedNames.empty() ? "" : ", ") + lines[r.line].name.Strip(wxString::both);
        }
    }
    gauge->SetValue(static_cast<int>(std::min<size_t>(done, static_cast<size_t>(gauge->GetRange()))));
    startButton->SetLabel(Tr("Начать поиск"));
    startButton->Enable();
    EnableSettings(true);
    const long long micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
    const wxString took = Duration(micros);
    wxString text;
    // When every line failed, the text is "not performed". Otherwise it gives the stopped or
    // finished count and time, with failed line names appended only when several lines ran.
    if (failed == runs.size())
        text = Tr("Поиск не выполнен");
    else if (cancelled)
        text = wxString::Format(U8("Поиск остановлен; найдено: %zu за %s"), findings.size(), took);
    else
        text = wxString::Format(U8("Поиск окончен; найдено: %zu за %s"), findings.size(), took);
    if (failed != 0 && runs.size() > 1)
        text += U8("; не выполнен на ") + failedNames;
    statusText->SetLabel(text);
    // One line alone gets the request's box; with several, each failed
    // line says why in its own row and the others' findings stay in view.
    if (runs.size() == 1 && error != ERR_NONE && afterStop == AfterStop::Nothing && showError)
        showError(error);
    // The error box above is shown only when no Close or Choose is pending, so closing or choosing
    // is not held up by a box.
    Finish(afterStop);
}

// afterStop is cleared first, so a later stop starts without a pending action. Nothing is ended
// unless the dialog is shown modally, and a stop with no follow-up action changes nothing.
void ScanDialog::Finish(AfterStop then)
{
    afterStop = AfterStop::Nothing;
    if (!IsModal())
        return;
    if (then == AfterStop::Close)
        EndModal(wxID_CANCEL);
    else if (then == AfterStop::Choose)
        EndModal(wxID_OK);
}

// The dialog ends with this row chosen, once every running scan has stopped.
void ScanDialog::Choose(long row)
{
    // chosen is set before the scan stops, so Chosen gives the row after EndModal(wxID_OK) returns
    // from ShowModal.
    chosen = row;
    if (Scanning())
        RequestStop(AfterStop::Choose);
    else
        Finish(AfterStop::Choose);
}

// Only a detector that answered its state can be talked to.
bool ScanDialog::Usable(long row) const
{
    // Also rejects -1, which GetSelectedRow returns when no row is selected.
    return row >= 0 && row < static_cast<long>(findings.size()) &&
           findings[row].status == ProbeStatus::Ok;
}

void ScanDialog::OnSelected(wxDataViewEvent& WXUNUSED(event))
{
    // A row the list selects is usable only if its finding's status is Ok.
    chooseButton->Enable(Usable(results->GetSelectedRow()));
}

void ScanDialog::OnActivated(wxDataViewEvent& event)
{
    // An activation without a valid item counts as row -1, which is never usable.
    const long row = event.GetItem().IsOk() ? results->ItemToRow(event.GetItem()) : -1;
    chooseButton->Enable(Usable(row));
    if (Usable(row))
        Choose(row);
}

void ScanDialog::OnChoose(wxCommandEvent& WXUNUSED(event))
{
    // Choosing takes the selected row only when it is usable; otherwise nothing happens.
    const long row = results->GetSelectedRow();
    if (Usable(row))
        Choose(row);
}

// While scanning, the dialog closes only after every line has ended; otherwise it closes at once.
void ScanDialog::OnCloseButton(wxCommandEvent& WXUNUSED(event))
{
    if (Scanning())
        RequestStop(AfterStop::Close);
    else
        Finish(AfterStop::Close);
}

void ScanDialog::OnClose(wxCloseEvent& event)
{
    // A close that can be vetoed waits for the workers like the Close button does. A close that
    // cannot be vetoed joins the workers at once through StopNow before ending.
    if (Scanning() && event.CanVeto()) {
        event.Veto();
        RequestStop(AfterStop::Close);
        return;
    }
    StopNow();
    EndModal(wxID_CANCEL);
}
