// The commissioning window: its controls, the worker and its steps, the site list and the walk test.
#include "app/CommissionWindow.h"

#include "app/AppJournal.h"
#include "app/FileDialogButtons.h"
#include "app/Text.h"
#include "app/WindowPlacing.h"
#include "detector/ErrorTexts.h"
#include "detector/Protocol.h"
#include "detector/StateDecoding.h"
#include "serial/Line.h"
#include "serial/LinkSettings.h"
#include "site/MonitorReport.h"
#include "site/SiteList.h"
#include "site/WholeFile.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dataview.h>
#include <wx/file.h>
#include <wx/filedlg.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/stopwatch.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <chrono>

// Each ID comes from wxNewId during static initialisation, so it is unique in the process. The
// Connect calls in the constructor find their controls by these IDs.
const long CommissionWindow::ID_FIRST = wxNewId();
const long CommissionWindow::ID_SPEED = wxNewId();
const long CommissionWindow::ID_STOP_BITS = wxNewId();
const long CommissionWindow::ID_UNTIL_STOPPED = wxNewId();
const long CommissionWindow::ID_COUNTED = wxNewId();
const long CommissionWindow::ID_COUNT = wxNewId();
const long CommissionWindow::ID_LOG = wxNewId();
const long CommissionWindow::ID_CHOOSE_LOG = wxNewId();
const long CommissionWindow::ID_START = wxNewId();
const long CommissionWindow::ID_STEP = wxNewId();
const long CommissionWindow::ID_PROGRESS = wxNewId();
const long CommissionWindow::ID_PROBLEM = wxNewId();
const long CommissionWindow::ID_NAME = wxNewId();
const long CommissionWindow::ID_TABLE = wxNewId();
const long CommissionWindow::ID_SAVE_SITE = wxNewId();
const long CommissionWindow::ID_WALK_TEST = wxNewId();

namespace {

const char* const kTitle = "Ввод новых извещателей";

// Decodes the state word with DecodeState, then trims blanks from both ends (Trim() the right,
// Trim(false) the left). The result serves both the table's type cell and the step text.
wxString TypeText(uint16_t state)
{
    return U8(DecodeState(state).typeText).Trim().Trim(false);
}

// For a setting {19200, 2} this gives the rate 19200 and stop bits 2, worded as the step text
// shows them after a write.
wxString SettingWords(LinkSetting s)
{
    return wxString::Format(U8("%d бит/сек, СтопБитов %d"), s.baudRate, s.stopBits);
}

// A modal box with the window's own title and OK label. It blocks until the user closes it.
void ErrorBox(wxWindow* parent, const wxString& text)
{
    wxMessageDialog box(parent, text, Tr(kTitle), wxOK | wxICON_ERROR);
    box.SetOKLabel(Tr("ОК"));
    box.ShowModal();
}

// Long texts wrap within the width the window gives them (two lines' room).
void SetWrapped(wxStaticText* text, const wxString& label)
{
    // Text equal to what is already shown is left alone, so the same text set again on every timer
    // tick is not wrapped again.
    if (text->GetLabel() == label)
        return;
    text->SetLabel(label);
    // Wraps at the control's present width. The step and problem texts are wxST_NO_AUTORESIZE and
    // expanded by the sizer, so that width is the window's.
    text->Wrap(text->GetSize().GetWidth());
}

// The whole text, or false: a short write leaves the log without this line's end.
bool WriteWhole(wxFile& file, const std::string& text)
{
    // Succeeds only when every byte was written and the flush succeeded. A line counted as written
    // has therefore been handed on past wxFile's own write.
    return file.Write(text.data(), text.size()) == text.size() && file.Flush();
}

}  // namespace

// The host may be null, and later code checks it before each call. The timer is owned by this
// window, so its events come to OnTimer.
CommissionWindow::CommissionWindow(wxWindow* owner, CommissionHost* commissionHost,
                                   const wxString& port, const std::string& path)
    : wxFrame(owner, wxID_ANY, Tr(kTitle), wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE),
      host(commissionHost), portName(port.Strip(wxString::both)), device(path), timer(this)
{
    panel = new wxPanel(this);
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

    // What each new detector is given.
    wxFlexGridSizer* given = new wxFlexGridSizer(2, 6, 10);
    given->Add(new wxStaticText(panel, wxID_ANY, Tr("Первый адрес")), 0, wxALIGN_CENTER_VERTICAL);
    // The first address is bounded by kLowestAddress and kHighestAddress and starts at 2.
    firstSpin = new wxSpinCtrl(panel, ID_FIRST, _T("2"), wxDefaultPosition, wxSize(120, -1),
                               wxSP_ARROW_KEYS, kLowestAddress, kHighestAddress, 2);
    given->Add(firstSpin);

    given->Add(new wxStaticText(panel, wxID_ANY, Tr("Скорость и стоп-биты")), 0,
               wxALIGN_CENTER_VERTICAL);
    wxBoxSizer* setting = new wxBoxSizer(wxHORIZONTAL);
    speedChoice = new wxChoice(panel, ID_SPEED);
    for (int rate : g_baudRates)
        speedChoice->Append(wxString::Format(U8("%d бит/сек"), rate));
    // Target() falls back to this same index 4 when no speed is selected.
    speedChoice->SetSelection(4);  // 19200: the factory's
    setting->Add(speedChoice, 0, wxRIGHT, 8);
    stopBitsChoice = new wxChoice(panel, ID_STOP_BITS);
    stopBitsChoice->Append(Tr("СтопБитов 1"));
    stopBitsChoice->Append(Tr("СтопБитов 2"));
    // Index 1 means two stop bits. Target() maps index 0 to 1 stop bit and any other index to 2.
    stopBitsChoice->SetSelection(1);
    setting->Add(stopBitsChoice, 0, wxRIGHT, 8);
    setting->Add(new wxStaticText(panel, wxID_ANY,
                                  Tr("(заводские: 19200 бит/сек, СтопБитов 2)")),
                 0, wxALIGN_CENTER_VERTICAL);
    given->Add(setting);

    given->Add(new wxStaticText(panel, wxID_ANY, Tr("Сколько извещателей")), 0,
               wxALIGN_CENTER_VERTICAL);
    wxBoxSizer* count = new wxBoxSizer(wxHORIZONTAL);
    untilStoppedRadio = new wxRadioButton(panel, ID_UNTIL_STOPPED, Tr("Пока не остановлю"),
                                          wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    count->Add(untilStoppedRadio, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 12);
    countedRadio = new wxRadioButton(panel, ID_COUNTED, Tr("Количество:"));
    count->Add(countedRadio, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    // The count runs from 1 to kHighestAddress, starting at 40. It is read only while countedRadio
    // is on.
    countSpin = new wxSpinCtrl(panel, ID_COUNT, _T("40"), wxDefaultPosition, wxSize(120, -1),
                               wxSP_ARROW_KEYS, 1, kHighestAddress, 40);
    count->Add(countSpin);
    given->Add(count);

    given->Add(new wxStaticText(panel, wxID_ANY, Tr("Журнал ввода (CSV)")), 0,
               wxALIGN_CENTER_VERTICAL);
    wxBoxSizer* logRow = new wxBoxSizer(wxHORIZONTAL);
    logText = new wxTextCtrl(panel, ID_LOG, wxEmptyString, wxDefaultPosition, wxSize(420, -1));
    // An empty path means no log. Start passes the path with blanks trimmed, and Work opens
    // nothing when it is empty.
    logText->SetHint(Tr("не вести"));
    logText->SetToolTip(Tr("Файл, в конец которого дописывается каждый введённый извещатель"));
    logRow->Add(logText, 0, wxRIGHT, 8);
    chooseLogButton = new wxButton(panel, ID_CHOOSE_LOG, Tr("Выбрать..."));
    logRow->Add(chooseLogButton);
    given->Add(logRow);
    top->Add(given, 0, wxALL, 8);

    // The work and its steps.
    wxBoxSizer* run = new wxBoxSizer(wxHORIZONTAL);
    startButton = new wxButton(panel, ID_START, Tr("Начать ввод"), wxDefaultPosition,
                               wxSize(190, -1));
    run->Add(startButton, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 12);
    progressText = new wxStaticText(panel, ID_PROGRESS, wxEmptyString, wxDefaultPosition,
                                    wxSize(420, -1), wxST_NO_AUTORESIZE);
    progressText->SetFont(progressText->GetFont().Bold());
    run->Add(progressText, 0, wxALIGN_CENTER_VERTICAL);
    top->Add(run, 0, wxLEFT | wxRIGHT, 8);

    stepText = new wxStaticText(panel, ID_STEP, Tr("Ввод не начат"), wxDefaultPosition,
                                wxDefaultSize, wxST_NO_AUTORESIZE);
    stepText->SetFont(stepText->GetFont().Bold().Larger());
    // The box keeps two lines' height plus 4 pixels, so a wrapped message fits without the rows
    // below moving.
    stepText->SetMinSize(wxSize(900, 2 * stepText->GetCharHeight() + 4));
    top->Add(stepText, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 8);
    // A failed write stays in sight after the step text has moved on.
    problemText = new wxStaticText(panel, ID_PROBLEM, wxEmptyString, wxDefaultPosition,
                                   wxDefaultSize, wxST_NO_AUTORESIZE);
    problemText->SetMinSize(wxSize(900, 2 * problemText->GetCharHeight() + 4));
    problemText->SetForegroundColour(wxColour(170, 0, 0));
    top->Add(problemText, 0, wxEXPAND | wxALL, 8);

    wxBoxSizer* nameRow = new wxBoxSizer(wxHORIZONTAL);
    nameRow->Add(new wxStaticText(panel, wxID_ANY, Tr("Название следующего извещателя")), 0,
                 wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    nameText = new wxTextCtrl(panel, ID_NAME, wxEmptyString, wxDefaultPosition, wxSize(420, -1));
    nameText->SetHint(Tr("необязательно, например «Цех 2, вход»"));
    nameText->SetToolTip(Tr("Даётся извещателю, который получит адрес следующим"));
    nameRow->Add(nameText);
    top->Add(nameRow, 0, wxLEFT | wxRIGHT | wxBOTTOM, 8);

    table = new wxDataViewListCtrl(panel, ID_TABLE, wxDefaultPosition, wxSize(900, 300),
                                   wxDV_SINGLE | wxDV_HORIZ_RULES | wxDV_VERT_RULES);
    const wxDataViewCellMode inert = wxDATAVIEW_CELL_INERT;
    const int resizable = wxDATAVIEW_COL_RESIZABLE;
    table->AppendTextColumn(Tr("№"), inert, 45, wxALIGN_RIGHT, resizable);
    table->AppendTextColumn(Tr("Адрес"), inert, 62, wxALIGN_RIGHT, resizable);
    table->AppendTextColumn(Tr("Связь"), inert, 75, wxALIGN_LEFT, resizable);
    table->AppendTextColumn(Tr("Тип"), inert, 110, wxALIGN_LEFT, resizable);
    table->AppendTextColumn(Tr("Подтверждено"), inert, 200, wxALIGN_LEFT, resizable);
    // Only the name column is editable, and its edits reach OnNameEdited. The order of columns
    // must match the Column enum: COL_NAME is 5, the sixth column appended.
    table->AppendTextColumn(Tr("Название"), wxDATAVIEW_CELL_EDITABLE, 250, wxALIGN_LEFT,
                            resizable);
    table->AppendTextColumn(Tr("Время"), inert, 80, wxALIGN_LEFT, resizable);
    top->Add(table, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);

    wxBoxSizer* files = new wxBoxSizer(wxHORIZONTAL);
    saveSiteButton = new wxButton(panel, ID_SAVE_SITE, Tr("Сохранить список объекта..."));
    files->Add(saveSiteButton, 0, wxRIGHT, 10);
    walkTestButton = new wxButton(panel, ID_WALK_TEST, Tr("Начать проверку"));
    walkTestButton->SetToolTip(Tr("Открыть наблюдение за линией с введёнными извещателями"));
    files->Add(walkTestButton, 0, wxRIGHT, 10);
    files->AddStretchSpacer();
    files->Add(new wxButton(panel, wxID_CLOSE, Tr("Закрыть")));
    top->Add(files, 0, wxEXPAND | wxALL, 8);

    panel->SetSizer(top);
    wxBoxSizer* whole = new wxBoxSizer(wxVERTICAL);
    whole->Add(panel, 1, wxEXPAND);
    SetSizerAndFit(whole);
    SetMinSize(wxSize(640, 480));

    PlaceBeside(this, owner);

    // These run before any handler is connected and give the idle look: no progress text, the
    // start label, and save and walk test disabled because done is empty.
    ShowProgress();
    EnableControls();

    Connect(ID_START, wxEVT_BUTTON, wxCommandEventHandler(CommissionWindow::OnStart));
    Connect(ID_CHOOSE_LOG, wxEVT_BUTTON, wxCommandEventHandler(CommissionWindow::OnChooseLog));
    Connect(ID_SAVE_SITE, wxEVT_BUTTON, wxCommandEventHandler(CommissionWindow::OnSaveSite));
    Connect(ID_WALK_TEST, wxEVT_BUTTON, wxCommandEventHandler(CommissionWindow::OnWalkTest));
    Connect(wxID_CLOSE, wxEVT_BUTTON, wxCommandEventHandler(CommissionWindow::OnCloseButton));
    // Both radio buttons go to OnCountChosen. That only reruns EnableControls, so countSpin
    // follows the counted radio.
    for (long id : {ID_UNTIL_STOPPED, ID_COUNTED})
        Connect(id, wxEVT_RADIOBUTTON, wxCommandEventHandler(CommissionWindow::OnCountChosen));
    Connect(ID_TABLE, wxEVT_DATAVIEW_ITEM_VALUE_CHANGED,
            wxDataViewEventHandler(CommissionWindow::OnNameEdited));
    // Timer events carry no control ID. Every tick goes to OnTimer and from there to Drain.
    Connect(wxEVT_TIMER, wxTimerEventHandler(CommissionWindow::OnTimer));
    Connect(wxEVT_CLOSE_WINDOW, wxCloseEventHandler(CommissionWindow::OnClose));
    startButton->SetFocus();
}

// The timer stops first, so no Drain runs during teardown. The worker is then told to stop and is
// joined, so its callbacks, which use this, end before any member goes. The host is told last,
// unless FrameGone has already cleared it.
CommissionWindow::~CommissionWindow()
{
    timer.Stop();
    stopAsked = true;
    if (worker.joinable())
        worker.join();
    if (host)
        host->CommissionClosed();
}

// The host is cleared first, so neither the destructor nor OnWalkTest can reach it. The same stop
// and join as in the destructor follow, and Running() is false afterwards.
void CommissionWindow::FrameGone()
{
    host = nullptr;
    timer.Stop();
    stopAsked = true;
    if (worker.joinable())
        worker.join();
}

// A selection of -1 (none chosen) falls back to index 4. Selection 2 gives g_baudRates[2].
// Stop-bit choice 0 gives 1, any other gives 2.
LinkSetting CommissionWindow::Target() const
{
    const int speed = speedChoice->GetSelection();
    return LinkSetting{g_baudRates[speed < 0 ? 4 : speed],
                       stopBitsChoice->GetSelection() == 0 ? 1 : 2};
}

void CommissionWindow::UseLog(const wxString& path)
{
    logText->ChangeValue(path);
}

bool CommissionWindow::Unsaved() const
{
    // Example: 5 done but saved at 3 means unsaved. A name edited since the save also counts. With
    // nothing done and nothing saved, 0 equals 0, so closing asks nothing.
    return done.size() != savedCount || namesChanged;
}

void CommissionWindow::EnableControls()
{
    // Running() is worker.joinable(). It stays true after Work returns, until Finish joins the
    // thread, so the inputs stay locked until the timer has handled the end.
    const bool running = Running();
    const bool idle = !running;
    for (wxWindow* w : std::initializer_list<wxWindow*>{firstSpin, speedChoice, stopBitsChoice,
                                                        untilStoppedRadio, countedRadio, logText,
                                                        chooseLogButton})
        w->Enable(idle);
    // The count spin is enabled only while idle and only with the counted radio on.
    countSpin->Enable(idle && countedRadio->GetValue());
    const wxString start = running ? Tr("Остановить") : Tr("Начать ввод");
    // The label is set only when it differs, as this runs after every step and at the end of each
    // run.
    if (startButton->GetLabel() != start)
        startButton->SetLabel(start);
    // A stop asked for waits for the detector in hand.
    startButton->Enable(!(running && stopAsked));
    saveSiteButton->Enable(!done.empty());
    // The monitor takes the line: only once this window has let go of it.
    walkTestButton->Enable(idle && !done.empty());
}

void CommissionWindow::ShowProgress()
{
    wxString text;
    if (Running()) {
        // With target 40 and runDone 3 this reads 3 of 40. With target 0 (until stopped) only the
        // count is shown.
        text = target > 0 ? wxString::Format(U8("Введено: %d из %d"), runDone, target)
                          : wxString::Format(U8("Введено: %d"), runDone);
        // Those of an earlier run stay in the list too.
        if (done.size() > size_t(runDone))
            text += wxString::Format(U8(", всего в списке: %zu"), done.size());
    } else if (!done.empty()) {
        // While idle the total is the whole list, whatever earlier runs added to it.
        text = wxString::Format(U8("Введено: %zu"), done.size());
    }
    // Drain calls this every 100 ms, so the label is set only when its text differs.
    if (progressText->GetLabel() != text)
        progressText->SetLabel(text);
}

void CommissionWindow::OnCountChosen(wxCommandEvent& WXUNUSED(event))
{
    EnableControls();
}

void CommissionWindow::OnStart(wxCommandEvent& WXUNUSED(event))
{
    // A second press only sets stopAsked. The worker reads it through Run's stop callback and ends
    // after the detector in hand. EnableControls then disables the button until Finish.
    if (Running()) {
        stopAsked = true;
        SetWrapped(stepText, Tr("Остановка: извещатель, который уже вводится, будет доведён до конца"));
        EnableControls();
        return;
    }
    Start();
}

void CommissionWindow::Start()
{
    // The main window's port now: the user may have chosen another since. A
    // network line has no COM name: its address stands for it.
    device = ChosenLineName();
    // A network line shows its own device text. Otherwise the name is taken from g_portName.
    portName = U8(IsNetworkLine(device.c_str()) ? device.c_str() : g_portName);
    CommissionOptions options;
    options.device = device;
    options.firstAddress = firstSpin->GetValue();
    options.target = Target();
    // A count of 0 means until stopped. The same value becomes target, which ShowProgress reads.
    options.count = countedRadio->GetValue() ? countSpin->GetValue() : 0;
    // The journal window, if open, sees every exchange too.
    options.observer = AppJournalObserver();
    target = options.count;
    runDone = 0;
    // The problem text from a previous run is cleared so it does not stand beside the new one.
    SetWrapped(problemText, wxString());
    // stopAsked is cleared before the thread exists. A stop left over from the last run would
    // otherwise end this run at once.
    stopAsked = false;
    {
        // Steps, finished and outcome are reset under the mutex before the worker starts. Drain
        // would otherwise show the earlier run's leftovers or finish at once.
        std::lock_guard<std::mutex> lock(mutex);
        steps.clear();
        finished = false;
        outcome = Outcome();
    }
    // The path is read here on the UI thread and passed by value. The worker touches no wx
    // control.
    const std::string logPath(logText->GetValue().Strip(wxString::both).utf8_str());
    // The worker gets its own copies of options and logPath. Through this it uses only stopAsked,
    // the mutex and steps.
    worker = std::thread(&CommissionWindow::Work, this, options, logPath);
    SetWrapped(stepText, U8("Подключение к линии ") + portName + U8("..."));
    ShowProgress();
    EnableControls();
    nameText->SetFocus();
    // Every 100 ms Drain shows the queued steps. Once finished is set, it calls Finish to join the
    // worker.
    timer.Start(100);
}

// The worker: the line is let go before it says it has finished.
void CommissionWindow::Work(CommissionOptions options, std::string logPath)
{
    // The outcome is built locally and published only once, at the end, under the mutex.
    Outcome out;
    {
        // Commissioning lives inside this block. It is destroyed before outcome and finished are
        // set, so Finish's join finds a thread that no longer uses it.
        Commissioning work(options);
        out.begun = work.Begin();
        if (out.begun == CommissionBegin::Ok) {
            wxLogNull quiet;  // the window says it
            wxFile log;
            if (!logPath.empty()) {
                const wxString path = wxString::FromUTF8(logPath.c_str());
                // The log is opened for append. A file of length 0 first gets LogHeader, so an
                // existing file with lines gets no second header. If either step fails, logFailed
                // is set and Run is never called.
                out.logFailed = !log.Open(path, wxFile::write_append) ||
                                (log.Length() == 0 && !WriteWhole(log, LogHeader()));
            }
            // Holds the latest detector record. The step callback pairs a copy of it with each
            // event, and ShowStep reads a Written row's setting and time from that copy.
            CommissionedDetector last;
            if (!out.logFailed)
                out.end = work.Run(
                    [this] { return stopAsked.load(); },
                    [this, &last](const CommissionEvent& e) {
                        std::lock_guard<std::mutex> lock(mutex);
                        steps.push_back(Step{e, last});
                    },
                    [&](const CommissionedDetector& d) {
                        // Each record reaches the disk before the window says it is done.
                        if (log.IsOpened() && !WriteWhole(log, LogLine(options.device, d))) {
                            // Returning false tells Run the record was not kept. Finish treats
                            // logFailed together with CommissionEnd::NotKept as an address given
                            // but not logged.
                            out.logFailed = true;
                            // last is still set on failure, so the step for this detector carries
                            // its setting and time.
                            last = d;
                            return false;
                        }
                        last = d;
                        return true;
                    });
        }
        // NextAddress is asked even when Begin failed. Finish uses it only when begun is Ok.
        out.next = work.NextAddress();
    }
    // outcome and finished are published together under the lock. Drain therefore sees finished
    // only with the outcome in place.
    std::lock_guard<std::mutex> lock(mutex);
    outcome = out;
    finished = true;
}

void CommissionWindow::OnTimer(wxTimerEvent& WXUNUSED(event))
{
    Drain();
}

// Steps are swapped out under the lock and shown after it is released, so the worker's step
// callback never waits on the window. finished is read under the same lock, and Work queues every
// step before it sets finished, so all steps are shown before Finish runs.
void CommissionWindow::Drain()
{
    std::deque<Step> now;
    bool over = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        now.swap(steps);
        over = finished;
    }
    for (const Step& s : now)
        ShowStep(s);
    ShowProgress();
    if (over)
        Finish();
}

void CommissionWindow::ShowStep(const Step& s)
{
    const CommissionEvent& e = s.event;
    // The setting means something only for Written. There last is the record of the detector just
    // done.
    const LinkSetting given = s.detector.setting;
    switch (e.step) {
    case CommissionStep::Waiting:
        SetWrapped(stepText, Tr("Подключите следующий извещатель"));
        break;
    case CommissionStep::Found:
        SetWrapped(stepText, Tr("Найден: ") + TypeText(e.state));
        break;
    case CommissionStep::Garbled:
        SetWrapped(stepText, Tr("На адресе 1 отвечают сразу несколько извещателей: адрес не "
                              "записан. Подключайте новые извещатели по одному"));
        break;
    case CommissionStep::Exception:
        SetWrapped(stepText, wxString::Format(
            U8("По адресу 1 отвечает устройство, которое отказывает в чтении (исключение %d): "
               "адрес не записан"),
            int(e.exceptionCode)));
        break;
    case CommissionStep::Taken:
        SetWrapped(stepText, wxString::Format(U8("Адрес %d уже отвечает: пропущен"), e.address));
        break;
    case CommissionStep::NotConfirmed:
        // The detector may have taken it all the same: it is not listed,
        // and the address is looked at again before it is given.
        SetWrapped(problemText, wxString::Format(
            U8("Адрес %d не подтверждён: нет ответа ни на запись, ни с новыми параметрами. "
               "Извещатель не внесён в список; если он остался с заводскими параметрами, "
               "адрес будет выдан ему снова"),
            e.address));
        break;
    // Both unproven cases go to problemText, which stays until a later detector is written.
    case CommissionStep::NoReadBack:
        SetWrapped(problemText, wxString::Format(
            U8("Адрес %d: запись подтверждена, но извещатель не отвечает с новыми параметрами. "
               "Он не внесён в список: проверьте его"),
            e.address));
        break;
    case CommissionStep::Written: {
        // runDone is copied from the event's own count, not incremented here, so it follows the
        // worker's count.
        runDone = e.done;
        MonitorTarget t;
        t.address = e.address;
        t.setting = given;
        // The name is read when the write is shown, then the field is cleared. So a name typed
        // beforehand goes to the next detector written.
        t.name = std::string(nameText->GetValue().Strip(wxString::both).utf8_str());
        done.push_back(t);
        nameText->Clear();
        const wxString how = e.byEcho ? Tr("ответ на запись и чтение")
                                      : Tr("чтение (ответ на запись потерян)");
        wxVector<wxVariant> row;
        // The number is the position in the whole list, earlier runs included.
        row.push_back(wxVariant(wxString::Format("%zu", done.size())));
        row.push_back(wxVariant(wxString::Format("%d", e.address)));
        row.push_back(wxVariant(wxString::Format("%d/%d", given.baudRate, given.stopBits)));
        row.push_back(wxVariant(TypeText(e.state)));
        row.push_back(wxVariant(how));
        row.push_back(wxVariant(U8(t.name.c_str())));
        row.push_back(wxVariant(U8(LocalClockText(s.detector.at).c_str())));
        table->AppendItem(row);
        // A successful write clears the last problem shown.
        SetWrapped(problemText, wxString());
        // Scrolls to the row just appended.
        table->EnsureVisible(table->RowToItem(table->GetItemCount() - 1));
        SetWrapped(stepText, wxString::Format(U8("Записан адрес %d, "), e.address) +
                           SettingWords(given) +
                           (e.byEcho ? U8(" — подтверждено")
                                     : U8(" — подтверждено чтением, ответ на запись потерян")));
        break;
    }
    }
}

// Called by Drain once finished is seen. The timer stops first so no second Drain finishes again.
// The join is short, as setting finished is the worker's last act.
void CommissionWindow::Finish()
{
    timer.Stop();
    if (worker.joinable())
        worker.join();
    Outcome out;
    {
        std::lock_guard<std::mutex> lock(mutex);
        out = outcome;
        // finished is cleared so that no later Drain calls Finish again for this run.
        finished = false;
    }
    // The next run goes on from here.
    if (out.begun == CommissionBegin::Ok && out.next <= kHighestAddress)
        firstSpin->SetValue(out.next);
    wxString text;
    // The window's own boxes, Russian throughout: the main window's error box
    // keeps its English caption and button.
    wxString box;
    // The count is runDone, so it covers this run only.
    const wxString count = wxString::Format(U8("введено извещателей: %d"), runDone);
    if (out.begun == CommissionBegin::SettingFixed) {
        text = Tr("Ввод не начат");
        box = Tr("Скорость и стоп-биты этой линии задаёт её сервер: новым извещателям через неё "
                 "даются только заводские 19200 бит/сек и СтопБитов 2");
    } else if (out.begun == CommissionBegin::PortFailure) {
        text = Tr("Ввод не начат: порт занят другой программой или не открывается");
        box = U8(ErrorText(ERR_CONNECT)) + "\n" + text;
    } else if (out.logFailed && out.end != CommissionEnd::NotKept) {
        text = Tr("Ввод не начат");
        box = Tr("Не удалось открыть журнал ввода ") + logText->GetValue();
    } else {
        switch (out.end) {
        case CommissionEnd::Done:
            text = U8("Готово: ") + count;
            break;
        case CommissionEnd::Stopped:
            text = U8("Остановлено: ") + count;
            break;
        case CommissionEnd::PortFailure:
            text = U8(ErrorText(ERR_CONNECT)) + U8(": ") + count;
            box = U8(ErrorText(ERR_CONNECT)) + U8("\nПорт пропал или перестал отвечать: ") + count;
            break;
        case CommissionEnd::NoFreeAddress:
            text = U8("Свободных адресов больше нет: все до 247 отвечают или выданы; ") + count;
            break;
        case CommissionEnd::NotKept:
            text = U8("Ввод остановлен: журнал ввода не записан; ") + count;
            box = wxString::Format(U8("Адрес %d выдан, но в журнал ввода не записан: "),
                                   out.next - 1) +
                  logText->GetValue();
            break;
        }
    }
    SetWrapped(stepText, text);
    ShowProgress();
    EnableControls();
    // For a close asked for during the run, MayClose decides whether to destroy. No error box is
    // shown in that case.
    if (closeWhenDone) {
        closeWhenDone = false;
        if (MayClose())
            Destroy();
        return;
    }
    // The box comes only after the texts and controls show the end, as ShowModal blocks.
    if (!box.empty())
        ErrorBox(this, box);
}

void CommissionWindow::OnNameEdited(wxDataViewEvent& event)
{
    if (event.GetColumn() != COL_NAME || !event.GetItem().IsOk())
        return;
    const int row = table->ItemToRow(event.GetItem());
    // The table and done are appended together in ShowStep, so row i is done[i]. Rows outside done
    // are ignored.
    if (row < 0 || static_cast<size_t>(row) >= done.size())
        return;
    const std::string name(table->GetTextValue(row, COL_NAME).utf8_str());
    // An edit that leaves the name as it was does not mark the list unsaved.
    if (done[row].name != name) {
        done[row].name = name;
        namesChanged = true;
    }
}

bool CommissionWindow::SaveSiteList(const wxString& path)
{
    const std::string text = SiteListCsv(done);
    // The list from before stays until this one is whole on the disk.
    if (!WriteWholeFile(std::string(path.utf8_str()), text)) {
        ErrorBox(this, U8("Не удалось записать файл ") + path);
        return false;
    }
    // The size at save is recorded. Detectors written after this make Unsaved() true again.
    savedCount = done.size();
    namesChanged = false;
    // While running, the step text belongs to the worker's steps, so it is not overwritten.
    if (!Running())
        SetWrapped(stepText, U8("Записан список объекта ") + path);
    return true;
}

// True once saved; false when the dialog was cancelled or the file not written.
bool CommissionWindow::AskAndSave()
{
    // The overwrite prompt asks before an existing list is replaced. Cancelling returns false.
    wxFileDialog dialog(this, Tr("Сохранить список объекта"), wxEmptyString, _T("site.csv"),
                        Tr("Список объекта (*.csv)|*.csv"), wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    RussianFileDialogButtons(dialog);
    if (dialog.ShowModal() != wxID_OK)
        return false;
    return SaveSiteList(dialog.GetPath());
}

void CommissionWindow::OnSaveSite(wxCommandEvent& WXUNUSED(event))
{
    AskAndSave();
}

void CommissionWindow::OnChooseLog(wxCommandEvent& WXUNUSED(event))
{
    // The log is appended to: an existing one is not a file to overwrite.
    wxFileDialog dialog(this, Tr("Журнал ввода"), wxEmptyString, _T("commission.csv"),
                        Tr("Журнал (*.csv)|*.csv"), wxFD_SAVE);
    RussianFileDialogButtons(dialog);
    // Only the text is set here. Start reads it at the next run.
    if (dialog.ShowModal() == wxID_OK)
        UseLog(dialog.GetPath());
}

void CommissionWindow::OnWalkTest(wxCommandEvent& WXUNUSED(event))
{
    // The button is disabled in the same cases, but the host may have gone since it was enabled.
    if (Running() || done.empty() || !host)
        return;
    // An empty reply means the monitor now watches these detectors. Otherwise the reason is shown
    // in the step text.
    const wxString why = host->WatchCommissioned(done);
    if (!why.empty())
        SetWrapped(stepText, why);
}

// Yes opens the save dialog and closes only if the file was written. No closes. Cancel, or the box
// dismissed, keeps the window.
bool CommissionWindow::MayClose()
{
    if (!Unsaved())
        return true;
    wxMessageDialog ask(this,
                        wxString::Format(U8("Список введённых извещателей (%zu) не сохранён. "
                                            "Сохранить его перед закрытием?"),
                                         done.size()),
                        Tr(kTitle), wxYES_NO | wxCANCEL | wxYES_DEFAULT | wxICON_QUESTION);
    ask.SetYesNoCancelLabels(Tr("Сохранить..."), Tr("Не сохранять"), Tr("Отмена"));
    const int answer = ask.ShowModal();
    if (answer == wxID_NO)
        return true;
    if (answer == wxID_YES)
        return AskAndSave();
    return false;
}

void CommissionWindow::OnCloseButton(wxCommandEvent& WXUNUSED(event))
{
    Close();
}

void CommissionWindow::OnClose(wxCloseEvent& event)
{
    // A close that cannot be vetoed goes straight to CloseNow, which waits for the worker.
    if (!event.CanVeto()) {
        CloseNow();
        return;
    }
    event.Veto();
    if (Running()) {
        // After the detector in hand, once the line is let go.
        stopAsked = true;
        // Finish sees this flag after the worker ends, then runs MayClose and Destroy.
        closeWhenDone = true;
        SetWrapped(stepText, Tr("Остановка, затем окно закроется..."));
        EnableControls();
        return;
    }
    if (MayClose())
        Destroy();
}

// No cancel is offered here. Stop is asked, the worker is joined in place, and Drain shows the
// remaining steps and runs Finish. closeWhenDone is false, so Finish does not destroy the window
// itself.
void CommissionWindow::CloseNow()
{
    stopAsked = true;
    closeWhenDone = false;
    if (worker.joinable()) {
        // The program is ending: the detector in hand takes a few exchanges.
        worker.join();
        Drain();
    }
    timer.Stop();
    if (Unsaved()) {
        wxMessageDialog ask(this,
                            wxString::Format(U8("Список введённых извещателей (%zu) не сохранён. "
                                                "Сохранить его?"),
                                             done.size()),
                            Tr(kTitle), wxYES_NO | wxYES_DEFAULT | wxICON_QUESTION);
        ask.SetYesNoLabels(Tr("Сохранить..."), Tr("Не сохранять"));
        if (ask.ShowModal() == wxID_YES)
            AskAndSave();
    }
    // The window is destroyed whatever the save dialog returned.
    Destroy();
}
