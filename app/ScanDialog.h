// The line scan's dialog: what to try, start and stop, progress, the detectors found.

// The scan runs on a worker thread; its progress and findings come back
// through the toolkit's thread-safe CallAfter. Closing the dialog stops the
// scan and releases the line.
#ifndef ULMAR_APP_SCANDIALOG_H
#define ULMAR_APP_SCANDIALOG_H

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
    // portName is what the window shows (COM1), device what the library
    // opens; current and currentAddress are the window's link now.
    // showError shows a request's failure box.
    ScanDialog(wxWindow* parent, const wxString& portName, const std::string& device,
               LinkSetting current, int currentAddress,
               std::function<void(unsigned short)> showError);
    ~ScanDialog() override;  // stops a scan still running

    // The finding the user chose with "Выбрать" or a double click.
    bool Chosen(ScanFinding& out) const;
    // Every detector found so far, in the order found.
    const std::vector<ScanFinding>& Findings() const { return findings; }
    bool Scanning() const { return worker.joinable(); }
    // Stops a running scan and waits for it (at most one probe's time).
    void StopNow();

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
    void ShowProgress(const ScanProgress& progress);
    void ShowFinding(size_t index, const ScanFinding& finding);
    void ScanEnded(const ScanOutcome& outcome);
    void EnableSettings(bool enable);

    std::string device;
    LinkSetting current;
    int currentAddress;
    std::function<void(unsigned short)> showError;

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

    std::thread worker;
    std::shared_ptr<std::atomic<bool>> cancel;
    AfterStop afterStop = AfterStop::Nothing;
    std::vector<ScanFinding> findings;
    long chosen = -1;
    bool stoppedNow = false;  // StopNow joined the scan before its end event came
    // Monotonic and 64-bit: a clock set meanwhile or a 32-bit long (Win64)
    // must not turn the elapsed time negative.
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point shown;  // when the progress was last drawn
};

#endif
