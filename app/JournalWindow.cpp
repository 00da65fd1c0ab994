// The traffic journal's window: its live list, the health table, pause, clear and saving.
#include "app/JournalWindow.h"

#include "app/AppJournal.h"
#include "app/FileDialogButtons.h"
#include "app/Text.h"
#include "site/ExchangeMeaning.h"
#include "site/Journal.h"

#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/tglbtn.h>

#include <chrono>
#include <limits>

// Each id is taken once, at static initialisation, and each wxNewId call gives a different value.
const long JournalWindow::ID_LIST = wxNewId();
const long JournalWindow::ID_HEALTH = wxNewId();
const long JournalWindow::ID_PAUSE = wxNewId();
const long JournalWindow::ID_CLEAR = wxNewId();
const long JournalWindow::ID_SAVE_TEXT = wxNewId();
const long JournalWindow::ID_SAVE_CAPTURE = wxNewId();
const long JournalWindow::ID_STATUS = wxNewId();

namespace {

constexpr int kTimerMs = 100;         // at most ten redraws a second
// Drain compares this with the steady-clock milliseconds since the table was last rebuilt.
constexpr long kHealthEveryMs = 500;  // the health table is a summary: slower

// A negative value stands for no measurement and shows as "-"; otherwise microseconds become
// milliseconds with one decimal, e.g. 12345 becomes "12.3".
wxString Micros(long micros)
{
    return micros < 0 ? wxString("-") : wxString::Format("%.1f", micros / 1000.0);
}

wxString Count(long n)
{
    return wxString::Format("%ld", n);
}

// line: the block's name, on its first row only.
void AddHealthRow(wxDataViewListCtrl* table, const wxString& line, const wxString& who,
                  const HealthRow& r)
{
    // The hints are joined with single spaces and no leading space: {"a", "b"} gives "a b".
    wxString hints;
    for (const std::string& h : r.hints)
        hints += (hints.empty() ? "" : " ") + U8(h.c_str());
    // The cells follow the ten columns the constructor gives the health table, in the same order.
    wxVector<wxVariant> row;
    row.push_back(line);
    row.push_back(who);
    row.push_back(Count(r.framesOut));
    row.push_back(Count(r.framesIn));
    row.push_back(Count(r.valid));
    row.push_back(Count(r.silent));
    row.push_back(Count(r.garbled));
    row.push_back(Count(r.exceptions));
    // A negative minimum marks a row with no timed answer, and the whole cell shows one "-"
    // instead of three.
    row.push_back(r.minMicros < 0 ? wxString("-")
                                  : Micros(r.minMicros) + " / " + Micros(r.medianMicros) + " / " +
                                        Micros(r.maxMicros));
    row.push_back(hints);
    table->AppendItem(row);
}

}  // namespace

// The journal is the application's shared one, so it outlives the window; the timer is owned by
// this frame, so its events reach OnTimer.
JournalWindow::JournalWindow(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, Tr("Журнал обмена"), wxDefaultPosition, wxSize(980, 640),
              wxDEFAULT_FRAME_STYLE | wxFRAME_FLOAT_ON_PARENT, _T("JournalWindow")),
      journal(AppJournal()), timer(this)
{
    wxPanel* panel = new wxPanel(this);
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

    wxBoxSizer* buttons = new wxBoxSizer(wxHORIZONTAL);
    pauseButton = new wxToggleButton(panel, ID_PAUSE, Tr("Пауза"), wxDefaultPosition,
                                     wxDefaultSize, 0, wxDefaultValidator, _T("ID_PAUSE"));
    pauseButton->SetToolTip(Tr("Остановить список; обмен записывается и дальше"));
    buttons->Add(pauseButton, 0, wxRIGHT, 6);
    buttons->Add(new wxButton(panel, ID_CLEAR, Tr("Очистить"), wxDefaultPosition, wxDefaultSize, 0,
                              wxDefaultValidator, _T("ID_CLEAR")),
                 0, wxRIGHT, 6);
    buttons->Add(new wxButton(panel, ID_SAVE_TEXT, Tr("Сохранить текстом..."), wxDefaultPosition,
                              wxDefaultSize, 0, wxDefaultValidator, _T("ID_SAVE_TEXT")),
                 0, wxRIGHT, 6);
    buttons->Add(new wxButton(panel, ID_SAVE_CAPTURE, Tr("Сохранить для Wireshark..."),
                              wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                              _T("ID_SAVE_CAPTURE")),
                 0, wxRIGHT, 12);
    status = new wxStaticText(panel, ID_STATUS, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                              _T("ID_STATUS"));
    buttons->Add(status, 1, wxALIGN_CENTER_VERTICAL);
    top->Add(buttons, 0, wxEXPAND | wxALL, 6);

    // Each exchange makes one or two rows here: a request row when bytes were sent, and always an
    // answer row.
    list = new wxDataViewListCtrl(panel, ID_LIST, wxDefaultPosition, wxDefaultSize,
                                  wxDV_ROW_LINES | wxDV_VERT_RULES);
    list->SetName(_T("ID_LIST"));
    list->AppendTextColumn(Tr("Время"), wxDATAVIEW_CELL_INERT, 120);
    // A port's name differs at its end: /dev/ttyUSB0, /dev/ttyUSB1.
    list->AppendTextColumn(Tr("Линия"), wxDATAVIEW_CELL_INERT, 120)
        ->GetRenderer()
        ->EnableEllipsize(wxELLIPSIZE_START);
    list->AppendTextColumn(Tr("Направление"), wxDATAVIEW_CELL_INERT, 115);
    list->AppendTextColumn(Tr("Связь"), wxDATAVIEW_CELL_INERT, 70);
    list->AppendTextColumn(Tr("Байты"), wxDATAVIEW_CELL_INERT, 250);
    list->AppendTextColumn(Tr("Значение"), wxDATAVIEW_CELL_INERT, 380);
    top->Add(list, 2, wxEXPAND | wxLEFT | wxRIGHT, 6);

    top->Add(new wxStaticText(panel, wxID_ANY, Tr("Состояние линии")), 0, wxLEFT | wxTOP, 6);
    health = new wxDataViewListCtrl(panel, ID_HEALTH, wxDefaultPosition, wxDefaultSize,
                                    wxDV_ROW_LINES | wxDV_VERT_RULES);
    health->SetName(_T("ID_HEALTH"));
    health->AppendTextColumn(Tr("Линия"), wxDATAVIEW_CELL_INERT, 120)
        ->GetRenderer()
        ->EnableEllipsize(wxELLIPSIZE_START);
    health->AppendTextColumn(Tr("Адрес"), wxDATAVIEW_CELL_INERT, 80);
    health->AppendTextColumn(Tr("Запросов"), wxDATAVIEW_CELL_INERT, 85);
    health->AppendTextColumn(Tr("С байтами"), wxDATAVIEW_CELL_INERT, 90);
    health->AppendTextColumn(Tr("Верных"), wxDATAVIEW_CELL_INERT, 75);
    health->AppendTextColumn(Tr("Без ответа"), wxDATAVIEW_CELL_INERT, 95);
    health->AppendTextColumn(Tr("Искажённых"), wxDATAVIEW_CELL_INERT, 105);
    health->AppendTextColumn(Tr("Исключений"), wxDATAVIEW_CELL_INERT, 105);
    health->AppendTextColumn(Tr("Ответ, мс: мин / медиана / макс"), wxDATAVIEW_CELL_INERT, 265);
    health->AppendTextColumn(Tr("Подсказка"), wxDATAVIEW_CELL_INERT, 500);
    top->Add(health, 1, wxEXPAND | wxALL, 6);

    panel->SetSizer(top);

    Connect(ID_PAUSE, wxID_ANY, wxEVT_TOGGLEBUTTON, wxCommandEventHandler(JournalWindow::OnPause));
    Connect(ID_CLEAR, wxID_ANY, wxEVT_BUTTON, wxCommandEventHandler(JournalWindow::OnClear));
    Connect(ID_SAVE_TEXT, wxID_ANY, wxEVT_BUTTON, wxCommandEventHandler(JournalWindow::OnSaveText));
    Connect(ID_SAVE_CAPTURE, wxID_ANY, wxEVT_BUTTON,
            wxCommandEventHandler(JournalWindow::OnSaveCapture));
    Connect(wxID_ANY, wxID_ANY, wxEVT_TIMER, wxTimerEventHandler(JournalWindow::OnTimer));
    Connect(wxID_ANY, wxID_ANY, wxEVT_CLOSE_WINDOW, wxCloseEventHandler(JournalWindow::OnClose));

    // What an earlier opening kept is shown again.
    Drain();
    // With an empty journal, LastNumber equals healthAt (both 0), so Drain would not build the
    // table; this call shows the one empty line at once.
    ShowHealth();
    // Recording starts once the view has been filled; the destructor and OnClose turn it off
    // again.
    SetAppJournalRecording(true);
    timer.Start(kTimerMs);
}

JournalWindow::~JournalWindow()
{
    // The timer is stopped before recording ends, so no tick is handled after that.
    timer.Stop();
    SetAppJournalRecording(false);
}

// The close event is never vetoed: recording stops and the frame is destroyed.
void JournalWindow::OnClose(wxCloseEvent& WXUNUSED(event))
{
    SetAppJournalRecording(false);
    timer.Stop();
    Destroy();
}

void JournalWindow::OnTimer(wxTimerEvent& WXUNUSED(event))
{
    Drain();
}

// Takes the journal's entries numbered after shown, with kViewExchanges as the limit, and adds
// their rows. While paused no rows are added, but the health table and the status still update.
void JournalWindow::Drain()
{
    const uint64_t last = journal->LastNumber();
    if (!paused && last != shown) {
        const std::vector<JournalEntry> entries = journal->After(shown, kViewExchanges);
        if (!entries.empty()) {
            // Freeze and Thaw group all the appends and deletions into a single redraw.
            list->Freeze();
            // Missed more than the view holds: the view starts over.
            if (entries.front().number > shown + 1 && entries.size() == kViewExchanges)
                list->DeleteAllItems();
            // Each entry gives a request row only when request bytes exist, then an answer row in
            // every case.
            for (const JournalEntry& e : entries) {
                const ExchangeRecord& r = e.record;
                const wxString setting = U8(RecordSettingText(r).c_str());
                const wxString line = U8(e.line.c_str());
                if (!r.request.empty()) {
                    wxVector<wxVariant> row;
                    row.push_back(U8(ClockText(r.sentAt).c_str()));
                    row.push_back(line);
                    row.push_back(U8("→ запрос"));
                    row.push_back(setting);
                    row.push_back(U8(HexBytes(r.request).c_str()));
                    row.push_back(U8(e.requestText.c_str()));
                    list->AppendItem(row);
                }
                // The delay is added only when there are answer bytes, a non-negative time and a
                // reply that is not Garbled; e.g. responseMicros 2500 gives ", через " plus
                // MillisText(2500).
                std::string answer = e.answerText;
                if (!r.answer.empty() && r.outcome.responseMicros >= 0 &&
                    r.outcome.reply != Reply::Garbled)
                    answer += ", через " + MillisText(r.outcome.responseMicros);
                wxVector<wxVariant> row;
                row.push_back(U8(ClockText(AnswerTime(e)).c_str()));
                row.push_back(line);
                row.push_back(U8("← ответ"));
                row.push_back(setting);
                // An exchange with no answer bytes shows "--" in the bytes column.
                row.push_back(r.answer.empty() ? wxString("--") : U8(HexBytes(r.answer).c_str()));
                row.push_back(U8(answer.c_str()));
                list->AppendItem(row);
            }
            // The cap counts two rows per exchange: 2 × 1000 gives 2000 rows.
            const unsigned cap = static_cast<unsigned>(2 * kViewExchanges);
            const unsigned count = list->GetItemCount();
            // E.g. 2003 rows after the appends: row 0 is deleted three times, and 2000 rows are
            // left.
            if (count > cap) {
                // Whole rows from the top; the store keeps them in a vector.
                for (unsigned extra = count - cap; extra > 0; --extra)
                    list->DeleteItem(0);
            }
            list->Thaw();
            // The newest row is scrolled into view only when the list is not empty.
            if (list->GetItemCount() > 0)
                list->EnsureVisible(list->RowToItem(list->GetItemCount() - 1));
            // shown moves to the last number taken, even when rows were trimmed or the view was
            // started over, so those entries are not asked for again.
            shown = entries.back().number;
        }
    }
    // Milliseconds of the steady clock, which changes to the wall clock do not move; it is used
    // only to space out health rebuilds.
    const long now = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count());
    // The table is rebuilt only when exchanges came after the ones it shows, and either it has not
    // been built yet (healthAt 0) or 500 ms have passed. E.g. last built at 1000 ms: a tick at
    // 1300 waits, one at 1500 rebuilds.
    if (last != healthAt && (healthAt == 0 || now - healthShownMs >= kHealthEveryMs)) {
        ShowHealth();
        healthShownMs = now;
    }
    // The status is refreshed on every call; ShowStatus changes the label only when its text
    // differs.
    ShowStatus();
}

void JournalWindow::ShowHealth()
{
    // One block per line, its name on its first row; with nothing
    // recorded yet, the one line's empty row.
    LineHealths lines = journal->HealthByLine();
    // With no line recorded, a single row block with an empty name and the journal's overall
    // Health is shown.
    if (lines.empty())
        lines.emplace_back(std::string(), journal->Health());
    // healthAt records the last number when the table is built, which Drain then compares with the
    // journal's.
    healthAt = journal->LastNumber();
    health->Freeze();
    health->DeleteAllItems();
    // For each line, a whole-line row carries its name, followed by one row per detector with an
    // empty line cell and the detector's address.
    for (const auto& [name, h] : lines) {
        AddHealthRow(health, U8(name.c_str()), U8("вся линия"), h.line);
        for (const HealthRow& r : h.detectors)
            AddHealthRow(health, wxString(), wxString::Format("%d", r.address), r);
    }
    health->Thaw();
}

void JournalWindow::ShowStatus()
{
    wxString text = wxString::Format(U8("Обменов: %llu"),
                                     static_cast<unsigned long long>(journal->LastNumber()));
    // Once the list holds its cap of 2000 rows, the status says only the last 1000 exchanges are
    // listed.
    if (static_cast<size_t>(list->GetItemCount()) >= 2 * kViewExchanges)
        text += wxString::Format(U8(", в списке последние %u"), static_cast<unsigned>(kViewExchanges));
    if (paused)
        text += U8(", список на паузе");
    // The label is set only when the text changes, so the 100 ms ticks do not redo it each time.
    if (status->GetLabel() != text)
        status->SetLabel(text);
}

void JournalWindow::OnPause(wxCommandEvent& WXUNUSED(event))
{
    // paused follows the toggle's state; Drain runs at once, so unpausing catches up and the
    // status shows the change without waiting for a tick.
    paused = pauseButton->GetValue();
    pauseButton->SetLabel(paused ? Tr("Продолжить") : Tr("Пауза"));
    Drain();
}

void JournalWindow::OnClear(wxCommandEvent& WXUNUSED(event))
{
    // The journal is cleared before the view; shown is then set to the journal's last number, so
    // Drain takes only exchanges recorded after this point.
    journal->Clear();
    list->DeleteAllItems();
    shown = journal->LastNumber();
    ShowHealth();
    ShowStatus();
}

namespace {

// With «ОК»: the toolkit's stock label is English while no catalogue is loaded.
void ErrorBox(wxWindow* parent, const wxString& text)
{
    // The OK button's label is set before ShowModal, so the box shows the Russian «ОК».
    wxMessageDialog box(parent, text, Tr("Журнал обмена"), wxOK | wxICON_ERROR);
    box.SetOKLabel(Tr("ОК"));
    box.ShowModal();
}

}  // namespace

bool JournalWindow::SaveText(const wxString& path)
{
    std::string error;
    // Every entry the journal holds is saved, not only the ones the view shows.
    const std::vector<JournalEntry> entries =
        journal->After(0, std::numeric_limits<size_t>::max());
    // The path is passed as UTF-8; on failure the error text is shown in a box and the method
    // returns false.
    if (SaveJournalText(std::string(path.utf8_str()), entries, journal->HealthByLine(), error))
        return true;
    ErrorBox(this, U8(error.c_str()));
    return false;
}

bool JournalWindow::SaveCapture(const wxString& path)
{
    std::string error;
    const std::vector<JournalEntry> entries =
        journal->After(0, std::numeric_limits<size_t>::max());
    // left receives how many exchanges did not go into the file.
    size_t left = 0;
    if (SaveJournalCapture(std::string(path.utf8_str()), entries, error, &left)) {
        // A pcap file of one line has one kind of frames: the other's stay out.
        if (left > 0) {
            // The note appears only when some exchanges were left out; the save still counts as a
            // success.
            wxMessageDialog box(this,
                                wxString::Format(U8("Обменов другой линии не вошло в файл: %llu "
                                                    "(в файле pcap кадры одного вида)."),
                                                 static_cast<unsigned long long>(left)),
                                Tr("Журнал обмена"), wxOK | wxICON_INFORMATION);
            box.SetOKLabel(Tr("ОК"));
            box.ShowModal();
        }
        return true;
    }
    ErrorBox(this, U8(error.c_str()));
    return false;
}

void JournalWindow::OnSaveText(wxCommandEvent& WXUNUSED(event))
{
    // wxFD_OVERWRITE_PROMPT makes the dialog ask before an existing file is replaced.
    wxFileDialog dialog(this, Tr("Сохранить журнал текстом"), wxEmptyString, _T("ulmar-journal.txt"),
                        Tr("Текст (*.txt)|*.txt|Все файлы|*"), wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    // The buttons are relabelled before ShowModal, while the dialog is not yet shown.
    RussianFileDialogButtons(dialog);
    if (dialog.ShowModal() == wxID_OK)
        SaveText(dialog.GetPath());
}

void JournalWindow::OnSaveCapture(wxCommandEvent& WXUNUSED(event))
{
    // Several lines go into a pcapng file: its name says so.
    const bool pcapng = journal->HealthByLine().size() > 1;
    // More than one line in the health data gives the .pcapng name and filter; one line or none
    // gives .pcap.
    wxFileDialog dialog(this, Tr("Сохранить журнал для Wireshark"), wxEmptyString,
                        pcapng ? _T("ulmar-journal.pcapng") : _T("ulmar-journal.pcap"),
                        pcapng ? Tr("Файл pcapng (*.pcapng)|*.pcapng|Все файлы|*")
                               : Tr("Файл pcap (*.pcap)|*.pcap|Все файлы|*"),
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    RussianFileDialogButtons(dialog);
    // The result is not used here: SaveCapture has already shown any error or note itself.
    if (dialog.ShowModal() == wxID_OK)
        SaveCapture(dialog.GetPath());
}
