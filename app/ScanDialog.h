// The line scan's dialog: which lines, what to try, start and stop, progress, the detectors found.

// Every line checked is scanned on a worker thread of its own, all at once,
// so that each line's quick pass comes in the first seconds; progress and
// findings come back through the toolkit's thread-safe CallAfter. Closing
// the dialog stops every scan and releases the lines.
#ifndef ULMAR_APP_SCANDIALOG_H
#define ULMAR_APP_SCANDIALOG_H

#include "app/LineChoice.h"
#include "site/Scan.h"

#include <wx/dialog.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class wxButton;
class wxCheckBox;
class wxGauge;
class wxDataViewEvent;
class wxDataViewListCtrl;
class wxSpinCtrl;
class wxStaticText;

class ScanDialog : public wxDialog
{
public:
    // lines: the ports found and the network line; lines[currentLine] is
    // the window's line, checked at the start. current and currentAddress
    // are the window's link now. showError shows a request's failure box.
    ScanDialog(wxWindow* parent, std::vector<LineChoice> lines, size_t currentLine,
               LinkSetting current, int currentAddress,
               std::function<void(unsigned short)> showError);
    ~ScanDialog() override;  // stops a scan still running

    // The finding the user chose with "Выбрать" or a double click, and its
    // line's row among the lines offered.
    bool Chosen(ScanFinding& out, size_t& line) const;
    // Every detector found so far on every line, in the order shown; each
    // names its line's device in port.
    const std::vector<ScanFinding>& Findings() const { return findings; }
    bool Scanning() const;
    // Stops every line's scan and waits for them (at most one probe's time).
    void StopNow();

    static const long ID_LINES;  // the lines offered: a check, the name, progress, state
    static const long ID_FROM;
    static const long ID_TO;
    static const long ID_SPEED[6];  // 1200 .. 38400
    static const long ID_STOP2;
    static const long ID_STOP1;
    static const long ID_TURNAROUND;
    static const long ID_STOP_AT_FIRST;
    static const long ID_START;
    static const long ID_GAUGE;
    static const long ID_STATUS;
    static const long ID_RESULTS;
    static const long ID_CHOOSE;

private:
    enum class AfterStop { Nothing, Close, Choose };

    // One checked line's scan while the dialog shows it.
    struct LineRun {
        size_t line = 0;                 // its row among the lines offered
        std::thread worker;
        size_t planned = 0;
        size_t done = 0;
        long long microsLeft = 0;
        bool ended = false;
        ScanOutcome outcome;
        std::vector<size_t> rows;        // its findings' rows, by their index in its outcome
        std::chrono::steady_clock::time_point shown;  // when its progress was last drawn
    };

    void OnStart(wxCommandEvent& event);
    void OnChoose(wxCommandEvent& event);
    void OnActivated(wxDataViewEvent& event);
    void OnSelected(wxDataViewEvent& event);
    void OnCloseButton(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);

    void StartScan();
    void RequestStop(AfterStop then);
    void Choose(long row);
    bool Usable(long row) const;
    void Finish(AfterStop then);
    void ShowProgress(unsigned run, size_t at, const ScanProgress& progress);
    void ShowFinding(unsigned run, size_t at, size_t index, const ScanFinding& finding);
    void LineEnded(unsigned run, size_t at, const ScanOutcome& outcome);
    void AllEnded();
    void ShowTotal(const wxString& text);
    void EnableSettings(bool enable);
    void OnLineToggled(wxDataViewEvent& event);
    // Speeds and stop bits mean nothing when every line checked fixes them.
    void EnableLinkBoxes();
    std::vector<size_t> CheckedLines() const;

    std::vector<LineChoice> lines;
    LinkSetting current;
    int currentAddress;
    std::function<void(unsigned short)> showError;

    wxDataViewListCtrl* lineList;
    wxSpinCtrl* fromSpin;
    wxSpinCtrl* toSpin;
    wxCheckBox* speedBoxes[6];
    wxCheckBox* stop2Box;
    wxCheckBox* stop1Box;
    wxSpinCtrl* turnaroundSpin;
    wxCheckBox* stopAtFirstBox;
    wxButton* startButton;
    wxGauge* gauge;
    wxStaticText* statusText;
    wxDataViewListCtrl* results;  // a native list a screen reader can read
    wxButton* chooseButton;

    std::vector<LineRun> runs;  // the last scan's lines, in the order of the list
    size_t running = 0;         // of them, not ended yet
    unsigned run = 0;           // the scan the queued events belong to; StopNow moves it on
    std::shared_ptr<std::atomic<bool>> cancel;  // one flag: a stop stops every line
    AfterStop afterStop = AfterStop::Nothing;
    std::vector<ScanFinding> findings;
    std::vector<size_t> findingLine;  // each finding's row among the lines offered
    long chosen = -1;
    // Monotonic and 64-bit: a clock set meanwhile or a 32-bit long (Win64)
    // must not turn the elapsed time negative.
    std::chrono::steady_clock::time_point started;
};

#endif
