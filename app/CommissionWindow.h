// The commissioning window: new detectors given their addresses one after
// another, named, saved as a site list and handed to the walk test.

// Beside the main one, not modal, like the monitor's. The work is
// site/Commission's, the same as `ulmar-cli commission`, on a worker thread
// that holds the line while it runs; the window drains its steps from a
// timer, so it never waits on the line. Closing it stops the work after the
// detector in hand and lets go of the line; detectors done and not saved
// are asked about first.
#ifndef ULMAR_APP_COMMISSIONWINDOW_H
#define ULMAR_APP_COMMISSIONWINDOW_H

#include "site/Commission.h"
#include "site/MonitorRules.h"

#include <wx/frame.h>
#include <wx/timer.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class wxButton;
class wxChoice;
class wxDataViewEvent;
class wxDataViewListCtrl;
class wxPanel;
class wxRadioButton;
class wxSpinCtrl;
class wxStaticText;
class wxTextCtrl;

// What the commissioning window needs from the window that opens it.
class CommissionHost
{
public:
    // The line monitor's window watching these detectors, for the walk
    // test; the reason when it cannot (empty when it watches).
    virtual wxString WatchCommissioned(const std::vector<MonitorTarget>& targets) = 0;
    // The commissioning window is being destroyed.
    virtual void CommissionClosed() = 0;

protected:
    ~CommissionHost() = default;
};

class CommissionWindow : public wxFrame
{
public:
    // portName is what the main window shows (COM1), device what the
    // library opens.
    CommissionWindow(wxWindow* parent, CommissionHost* host, const wxString& portName,
                     const std::string& device);
    ~CommissionWindow() override;  // stops work still running

    bool Running() const { return worker.joinable(); }
    // The program is closing: stops the work, waits for the line to be let
    // go, offers to save what is not saved, destroys.
    void CloseNow();
    // The host is going: nothing may reach it any more.
    void FrameGone();

    // The detectors done, names as typed, in the order done.
    const std::vector<MonitorTarget>& Commissioned() const { return done; }
    // What «Сохранить список объекта...» writes once a file is chosen.
    bool SaveSiteList(const wxString& path);
    // The commissioning log to append to (empty: none).
    void UseLog(const wxString& path);
    bool Unsaved() const;

    static const long ID_FIRST;
    static const long ID_SPEED;
    static const long ID_STOP_BITS;
    static const long ID_UNTIL_STOPPED;
    static const long ID_COUNTED;
    static const long ID_COUNT;
    static const long ID_LOG;
    static const long ID_CHOOSE_LOG;
    static const long ID_START;
    static const long ID_STEP;
    static const long ID_PROGRESS;
    static const long ID_PROBLEM;
    static const long ID_NAME;
    static const long ID_TABLE;
    static const long ID_SAVE_SITE;
    static const long ID_WALK_TEST;

    // Columns of the table of detectors done.
    enum Column { COL_NUMBER, COL_ADDRESS, COL_SETTING, COL_TYPE, COL_CONFIRMED, COL_NAME,
                  COL_TIME, COL_COUNT };

private:
    // One step as the worker saw it, with the record of a detector done.
    struct Step {
        CommissionEvent event;
        CommissionedDetector detector;
    };
    // How the worker ended.
    struct Outcome {
        CommissionBegin begun = CommissionBegin::Ok;
        CommissionEnd end = CommissionEnd::Done;
        bool logFailed = false;  // the log could not be opened or written
        int next = 0;            // the next address it would have given
    };

    void OnStart(wxCommandEvent& event);
    void OnChooseLog(wxCommandEvent& event);
    void OnSaveSite(wxCommandEvent& event);
    void OnWalkTest(wxCommandEvent& event);
    void OnCountChosen(wxCommandEvent& event);
    void OnNameEdited(wxDataViewEvent& event);
    void OnCloseButton(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnTimer(wxTimerEvent& event);

    void Start();
    void Work(CommissionOptions options, std::string logPath);
    void Drain();
    void ShowStep(const Step& step);
    void Finish();
    void ShowProgress();
    void EnableControls();
    // True when the window may go: nothing unsaved, or the user said so.
    bool MayClose();
    bool AskAndSave();
    LinkSetting Target() const;

    CommissionHost* host;  // null once the host has gone
    wxString portName;
    std::string device;

    wxPanel* panel;
    wxSpinCtrl* firstSpin;
    wxChoice* speedChoice;
    wxChoice* stopBitsChoice;
    wxRadioButton* untilStoppedRadio;
    wxRadioButton* countedRadio;
    wxSpinCtrl* countSpin;
    wxTextCtrl* logText;
    wxButton* chooseLogButton;
    wxButton* startButton;
    wxStaticText* stepText;
    wxStaticText* progressText;
    wxStaticText* problemText;  // the last write not proven, until the next one done
    wxTextCtrl* nameText;
    wxDataViewListCtrl* table;
    wxButton* saveSiteButton;
    wxButton* walkTestButton;

    std::vector<MonitorTarget> done;
    size_t savedCount = 0;   // detectors in the last list saved
    bool namesChanged = false;  // since that save
    int target = 0;          // this run's count; 0: until stopped
    int runDone = 0;         // this run's detectors

    std::thread worker;
    std::atomic<bool> stopAsked{false};
    std::mutex mutex;  // guards steps, finished, outcome
    std::deque<Step> steps;
    bool finished = false;
    Outcome outcome;
    bool closeWhenDone = false;
    wxTimer timer;
};

#endif
