// The line scan's dialog: its controls, the scan's worker thread and the findings' list.
#include "app/ScanDialog.h"

#include "app/AppJournal.h"
#include "app/Text.h"
#include "detector/Protocol.h"
#include "detector/StateDecoding.h"
#include "serial/Line.h"
#include "serial/LinkSettings.h"
#include "site/ScanTiming.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/gauge.h>
#include <wx/dataview.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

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

enum Column { COL_ADDRESS, COL_SPEED, COL_STOP_BITS, COL_TYPE, COL_MODE, COL_MARK };

wxString Trimmed(const char* utf8)
{
    return U8(utf8).Trim().Trim(false);
}

wxString Duration(long long micros)
{
    const long seconds = static_cast<long>((micros + 999999) / 1000000);
    if (seconds < 60)
        return wxString::Format(U8("%ld с"), seconds);
    return wxString::Format(U8("%ld мин %02ld с"), seconds / 60, seconds % 60);
}

wxString MarkOf(const ScanFinding& f)
{
    wxString mark;
    if (f.status == ProbeStatus::Exception)
        mark = wxString::Format(U8("отказ в чтении (исключение %02X)"), f.exceptionCode);
    else if (f.status == ProbeStatus::Garbled)
        mark = U8("ответы искажены");
    if (f.bothStopBits) {
        if (!mark.empty())
            mark += "; ";
        mark += U8("отвечает при 1 и 2 стоп-битах");
    }
    return mark;
}

}  // namespace

ScanDialog::ScanDialog(wxWindow* parent, const wxString& portName, const std::string& devicePath,
                       LinkSetting link, int address,
                       std::function<void(unsigned short)> errorBox)
    : wxDialog(parent, wxID_ANY, Tr("Поиск извещателей на линии"), wxDefaultPosition,
               wxDefaultSize, wxDEFAULT_DIALOG_STYLE),
      device(devicePath), current(link), currentAddress(address), showError(std::move(errorBox)),
      cancel(std::make_shared<std::atomic<bool>>(false))
{
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

    top->Add(new wxStaticText(this, wxID_ANY, Tr("Порт: ") + portName.Strip(wxString::both)),
             0, wxALL, 8);
    const bool fixedSetting = LineFixesSetting(device.c_str());
    if (fixedSetting)
        top->Add(new wxStaticText(this, wxID_ANY, U8(kFixedSettingScanNote)), 0,
                 wxLEFT | wxRIGHT | wxBOTTOM, 8);

    wxFlexGridSizer* grid = new wxFlexGridSizer(2, 6, 10);
    grid->Add(new wxStaticText(this, wxID_ANY, Tr("Адреса")), 0, wxALIGN_CENTER_VERTICAL);
    wxBoxSizer* range = new wxBoxSizer(wxHORIZONTAL);
    range->Add(new wxStaticText(this, wxID_ANY, Tr("с")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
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
    for (int i = 0; i < 6; ++i) {
        speedBoxes[i] = new wxCheckBox(this, ID_SPEED[i], wxString::Format("%d", g_baudRates[i]));
        speedBoxes[i]->SetValue(true);
        speeds->Add(speedBoxes[i], 0, wxRIGHT, 8);
    }
    grid->Add(speeds);

    grid->Add(new wxStaticText(this, wxID_ANY, Tr("СтопБит")), 0, wxALIGN_CENTER_VERTICAL);
    wxBoxSizer* stops = new wxBoxSizer(wxHORIZONTAL);
    stop2Box = new wxCheckBox(this, ID_STOP2, _T("2"));
    stop1Box = new wxCheckBox(this, ID_STOP1, _T("1"));
    stop2Box->SetValue(true);
    stop1Box->SetValue(true);
    stops->Add(stop2Box, 0, wxRIGHT, 8);
    stops->Add(stop1Box);
    if (fixedSetting) {
        for (wxCheckBox* box : speedBoxes)
            box->Disable();
        stop2Box->Disable();
        stop1Box->Disable();
    }
    grid->Add(stops);

    grid->Add(new wxStaticText(this, wxID_ANY, Tr("Ожидание ответа, мс")), 0,
              wxALIGN_CENTER_VERTICAL);
    turnaroundSpin = new wxSpinCtrl(this, ID_TURNAROUND, _T("20"), wxDefaultPosition,
                                    wxSize(140, -1), wxSP_ARROW_KEYS, kMinTurnaroundMs,
                                    kMaxTurnaroundMs, kDefaultTurnaroundMs);
    turnaroundSpin->SetToolTip(Tr("Сколько извещатель может молчать, прежде чем начать ответ"));
    grid->Add(turnaroundSpin);
    top->Add(grid, 0, wxLEFT | wxRIGHT, 8);

    stopAtFirstBox = new wxCheckBox(this, ID_STOP_AT_FIRST, Tr("Остановиться на первом найденном"));
    top->Add(stopAtFirstBox, 0, wxALL, 8);

    wxBoxSizer* run = new wxBoxSizer(wxHORIZONTAL);
    startButton = new wxButton(this, ID_START, Tr("Начать поиск"), wxDefaultPosition,
                               wxSize(150, -1));
    run->Add(startButton, 0, wxRIGHT, 10);
    gauge = new wxGauge(this, ID_GAUGE, 100, wxDefaultPosition, wxSize(360, -1));
    run->Add(gauge, 1, wxALIGN_CENTER_VERTICAL);
    top->Add(run, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);

    statusText = new wxStaticText(this, ID_STATUS, Tr("Поиск не начат"), wxDefaultPosition,
                                  wxSize(560, -1), wxST_NO_AUTORESIZE);
    top->Add(statusText, 0, wxEXPAND | wxALL, 8);

    results = new wxDataViewListCtrl(this, ID_RESULTS, wxDefaultPosition, wxSize(740, 200),
                                     wxDV_SINGLE | wxDV_ROW_LINES);
    results->AppendTextColumn(Tr("Адрес"), wxDATAVIEW_CELL_INERT, 60, wxALIGN_RIGHT);
    results->AppendTextColumn(Tr("Скорость"), wxDATAVIEW_CELL_INERT, 80, wxALIGN_RIGHT);
    results->AppendTextColumn(Tr("СтопБит"), wxDATAVIEW_CELL_INERT, 70, wxALIGN_CENTER);
    results->AppendTextColumn(Tr("Тип"), wxDATAVIEW_CELL_INERT, 100, wxALIGN_LEFT);
    results->AppendTextColumn(Tr("Режим"), wxDATAVIEW_CELL_INERT, 190, wxALIGN_LEFT);
    results->AppendTextColumn(Tr("Отметка"), wxDATAVIEW_CELL_INERT, 230, wxALIGN_LEFT);
    top->Add(results, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);

    wxBoxSizer* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    chooseButton = new wxButton(this, ID_CHOOSE, Tr("Выбрать"));
    chooseButton->Disable();
    buttons->Add(chooseButton, 0, wxRIGHT, 10);
    buttons->Add(new wxButton(this, wxID_CANCEL, Tr("Закрыть")));
    top->Add(buttons, 0, wxEXPAND | wxALL, 8);

    SetSizerAndFit(top);
    CentreOnParent();

    Connect(ID_START, wxEVT_BUTTON, wxCommandEventHandler(ScanDialog::OnStart));
    Connect(ID_CHOOSE, wxEVT_BUTTON, wxCommandEventHandler(ScanDialog::OnChoose));
    Connect(wxID_CANCEL, wxEVT_BUTTON, wxCommandEventHandler(ScanDialog::OnCloseButton));
    Connect(ID_RESULTS, wxEVT_DATAVIEW_ITEM_ACTIVATED,
            wxDataViewEventHandler(ScanDialog::OnActivated));
    Connect(ID_RESULTS, wxEVT_DATAVIEW_SELECTION_CHANGED,
            wxDataViewEventHandler(ScanDialog::OnSelected));
    Connect(wxEVT_CLOSE_WINDOW, wxCloseEventHandler(ScanDialog::OnClose));
}

ScanDialog::~ScanDialog()
{
    StopNow();
}

bool ScanDialog::Chosen(ScanFinding& out) const
{
    if (chosen < 0 || chosen >= static_cast<long>(findings.size()))
        return false;
    out = findings[chosen];
    return true;
}

// The scan's own end event is still queued; it finds nothing left to do.
void ScanDialog::StopNow()
{
    afterStop = AfterStop::Nothing;
    if (!worker.joinable())
        return;
    *cancel = true;
    worker.join();
    stoppedNow = true;
}

void ScanDialog::OnStart(wxCommandEvent& WXUNUSED(event))
{
    if (worker.joinable())
        RequestStop(AfterStop::Nothing);
    else
        StartScan();
}

void ScanDialog::StartScan()
{
    ScanOptions options;
    options.device = device;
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
    options.observer = AppJournalObserver(device);

    const size_t planned = PlannedProbes(PlanScan(options));
    if (planned == 0) {
        statusText->SetLabel(Tr("Нечего искать: выберите адреса, скорости и стоп-биты"));
        return;
    }
    findings.clear();
    chosen = -1;
    results->DeleteAllItems();
    chooseButton->Disable();
    gauge->SetRange(static_cast<int>(planned));
    gauge->SetValue(0);
    statusText->SetLabel(Tr("Поиск..."));
    startButton->SetLabel(Tr("Остановить"));
    EnableSettings(false);
    afterStop = AfterStop::Nothing;
    stoppedNow = false;
    *cancel = false;
    started = std::chrono::steady_clock::now();

    std::shared_ptr<std::atomic<bool>> stop = cancel;
    worker = std::thread([this, options, stop] {
        ScanCallbacks callbacks;
        callbacks.progress = [this](const ScanProgress& p) {
            CallAfter([this, p] { ShowProgress(p); });
        };
        callbacks.finding = [this](size_t index, const ScanFinding& f) {
            CallAfter([this, index, f] { ShowFinding(index, f); });
        };
        const ScanOutcome outcome = RunScan(options, callbacks, stop.get());
        CallAfter([this, outcome] { ScanEnded(outcome); });
    });
}

void ScanDialog::RequestStop(AfterStop then)
{
    afterStop = then;
    *cancel = true;
    startButton->Disable();
    statusText->SetLabel(Tr("Поиск останавливается..."));
}

void ScanDialog::EnableSettings(bool enable)
{
    fromSpin->Enable(enable);
    toSpin->Enable(enable);
    for (wxCheckBox* box : speedBoxes)
        box->Enable(enable);
    stop2Box->Enable(enable);
    stop1Box->Enable(enable);
    turnaroundSpin->Enable(enable);
    stopAtFirstBox->Enable(enable);
}

void ScanDialog::ShowProgress(const ScanProgress& p)
{
    if (!worker.joinable())
        return;  // a late event of a scan already over
    // A probe can take 25 ms; redrawing ten times a second is enough.
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if (p.done != 0 && now - shown < std::chrono::milliseconds(100))
        return;
    shown = now;
    gauge->SetValue(static_cast<int>(p.done));
    statusText->SetLabel(wxString::Format(
        U8("Скорость %d, стоп-бит %d, адрес %d; найдено: %zu; осталось около %s"),
        p.setting.baudRate, p.setting.stopBits, p.address, findings.size(),
        Duration(p.microsLeft)));
}

void ScanDialog::ShowFinding(size_t index, const ScanFinding& f)
{
    wxString type, mode;
    if (f.status == ProbeStatus::Ok) {
        const DecodedState state = DecodeState(f.state);
        type = Trimmed(state.typeText);
        mode = Trimmed(state.rows.back());
    }
    const unsigned row = static_cast<unsigned>(index);
    while (findings.size() <= index) {
        findings.emplace_back();
        wxVector<wxVariant> empty(COL_MARK + 1, wxVariant(wxString()));
        results->AppendItem(empty);
    }
    findings[index] = f;
    results->SetTextValue(wxString::Format("%d", f.address), row, COL_ADDRESS);
    results->SetTextValue(wxString::Format("%d", f.setting.baudRate), row, COL_SPEED);
    results->SetTextValue(wxString::Format("%d", f.setting.stopBits), row, COL_STOP_BITS);
    results->SetTextValue(type, row, COL_TYPE);
    results->SetTextValue(mode, row, COL_MODE);
    results->SetTextValue(MarkOf(f), row, COL_MARK);
}

void ScanDialog::ScanEnded(const ScanOutcome& outcome)
{
    if (stoppedNow) {
        stoppedNow = false;
        return;
    }
    if (worker.joinable())
        worker.join();
    gauge->SetValue(outcome.cancelled ? gauge->GetValue() : gauge->GetRange());
    startButton->SetLabel(Tr("Начать поиск"));
    startButton->Enable();
    EnableSettings(true);
    const long long micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
    const wxString took = Duration(micros);
    if (outcome.error != ERR_NONE)
        statusText->SetLabel(Tr("Поиск не выполнен"));
    else if (outcome.cancelled)
        statusText->SetLabel(wxString::Format(U8("Поиск остановлен; найдено: %zu за %s"),
                                              outcome.findings.size(), took));
    else
        statusText->SetLabel(wxString::Format(U8("Поиск окончен; найдено: %zu за %s"),
                                              outcome.findings.size(), took));
    if (outcome.error != ERR_NONE && afterStop == AfterStop::Nothing && showError)
        showError(outcome.error);
    Finish(afterStop);
}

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

// The dialog ends with this row chosen, once a running scan has stopped.
void ScanDialog::Choose(long row)
{
    chosen = row;
    if (worker.joinable())
        RequestStop(AfterStop::Choose);
    else
        Finish(AfterStop::Choose);
}

// Only a detector that answered its state can be talked to.
bool ScanDialog::Usable(long row) const
{
    return row >= 0 && row < static_cast<long>(findings.size()) &&
           findings[row].status == ProbeStatus::Ok;
}

void ScanDialog::OnSelected(wxDataViewEvent& WXUNUSED(event))
{
    chooseButton->Enable(Usable(results->GetSelectedRow()));
}

void ScanDialog::OnActivated(wxDataViewEvent& event)
{
    const long row = event.GetItem().IsOk() ? results->ItemToRow(event.GetItem()) : -1;
    chooseButton->Enable(Usable(row));
    if (Usable(row))
        Choose(row);
}

void ScanDialog::OnChoose(wxCommandEvent& WXUNUSED(event))
{
    const long row = results->GetSelectedRow();
    if (Usable(row))
        Choose(row);
}

void ScanDialog::OnCloseButton(wxCommandEvent& WXUNUSED(event))
{
    if (worker.joinable())
        RequestStop(AfterStop::Close);
    else
        Finish(AfterStop::Close);
}

void ScanDialog::OnClose(wxCloseEvent& event)
{
    if (worker.joinable() && event.CanVeto()) {
        event.Veto();
        RequestStop(AfterStop::Close);
        return;
    }
    StopNow();
    EndModal(wxID_CANCEL);
}
