// The line monitor's window: many detectors watched live, and the walk test.

// Beside the main one, not modal. It watches a list of detectors on one
// line or several (a site list, the last scan's findings, or an address
// range at the main window's link settings on every line checked) through a
// SiteMonitor, one worker per line holding its line; the window drains their
// events and redraws from a timer, at most ten times a second, so neither
// window ever waits on a line. A line that cannot be taken or goes away says
// so in its row while the others go on. Closing it stops the
// monitor, after offering to reset detectors still latched in fire or fault.
#ifndef ULMAR_APP_MONITORWINDOW_H
#define ULMAR_APP_MONITORWINDOW_H

#include "app/LineChoice.h"
#include "site/SiteMonitor.h"
#include "site/Scan.h"

#include <wx/frame.h>
#include <wx/timer.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

class MonitorHost;
class wxButton;
class wxDataViewEvent;
class wxDataViewListCtrl;
class wxPanel;
class wxRadioButton;
class wxSpinCtrl;
class wxStaticText;
class ModeColouredStore;

class MonitorWindow : public wxFrame
{
public:
    // portName is what the main window shows (COM1), device what the
    // library opens. It stands beside parent; host is asked for the last
    // scan's findings, shows its error boxes and learns when it closes.
    MonitorWindow(wxWindow* parent, MonitorHost* host, const wxString& portName,
                  const std::string& device);
    ~MonitorWindow() override;  // stops a monitor still running

    bool Watching() const;
    // Ends the monitor at once (the program is closing): offers to reset
    // latched detectors, waits a little for those resets, stops, destroys.
    void CloseNow();
    // The host is going: nothing may reach it any more.
    void FrameGone();

    // The start button takes the keyboard: Enter starts the monitor.
    void FocusStart();

    // Where the targets come from at the next start.
    enum class Source { Range, Scan, SiteList };
    void UseSource(Source source);
    // The site list (or a scan's JSON lines) in this file; false with a box
    // when it cannot be read.
    bool LoadTargets(const wxString& path);
    // These detectors as the site list (`from` names it), watched at once;
    // false when it already watches or cannot start (its box said why).
    bool WatchTargets(const std::vector<MonitorTarget>& list, const wxString& from);
    // What the save buttons write once the user has chosen a file.
    bool SaveSiteList(const wxString& path);
    bool SaveEventLog(const wxString& path);
    bool SaveReport(const wxString& path);

    static const long ID_LINES;  // the lines: a check (for the range), the name, the state
    static const long ID_RANGE;
    static const long ID_FROM;
    static const long ID_TO;
    static const long ID_SCAN;
    static const long ID_SITE;
    static const long ID_LOAD;
    static const long ID_START;
    static const long ID_STANDBY;
    static const long ID_STANDBY_ALL;
    static const long ID_NEW_WALK;
    static const long ID_STATUS;
    static const long ID_SUMMARY;
    static const long ID_TABLE;
    static const long ID_EVENTS;
    static const long ID_SAVE_SITE;
    static const long ID_SAVE_LOG;
    static const long ID_SAVE_REPORT;

    // Columns of the detector table.
    enum Column {
        COL_LINE, COL_ADDRESS, COL_SETTING, COL_NAME, COL_TYPE, COL_MODE, COL_CHANGED,
        COL_ANSWERS, COL_FAILURES, COL_RESPONSE, COL_WALK, COL_COUNT
    };
    // How many events the list under the table shows; the saved log has all.
    static const unsigned kShownEvents = 500;

private:
    enum class AfterEnd { Nothing, Close };

    void OnStart(wxCommandEvent& event);
    void OnStandby(wxCommandEvent& event);
    void OnStandbyAll(wxCommandEvent& event);
    void OnNewWalk(wxCommandEvent& event);
    void OnLoad(wxCommandEvent& event);
    void OnSaveSite(wxCommandEvent& event);
    void OnSaveLog(wxCommandEvent& event);
    void OnSaveReport(wxCommandEvent& event);
    void OnSourceChosen(wxCommandEvent& event);
    void OnSelection(wxDataViewEvent& event);
    void OnLineToggled(wxDataViewEvent& event);
    void OnNameEdited(wxDataViewEvent& event);
    void OnCloseButton(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnTimer(wxTimerEvent& event);
    void OnActivate(wxActivateEvent& event);

    bool TargetsToWatch(std::vector<MonitorTarget>& out);
    // The lines list again from the host's, checks kept by name; the
    // window's own line checked when none is.
    void RefreshLines();
    void ShowLines();
    // The device a line's name stands for; empty: not there.
    std::string DeviceOf(const std::string& port) const;
    // A scan finding's device as the lines list names it.
    std::string PortNameOf(const std::string& device) const;
    wxString LineOf(size_t line) const;  // the run's line's name
    // The main window's line now, as the lines list names it.
    std::string CurrentLineName() const;
    void StartMonitor();
    // Stop or close: offers to reset latched detectors first; the monitor
    // stops once those resets are sent.
    void EndMonitor(AfterEnd then);
    bool OfferResetOfLatched();
    void FinishEnd();
    void Drain();
    void ShowEvent(const MonitorEvent& event);
    void ShowEvents();
    void FillTable(const std::vector<MonitorTarget>& targets);
    void ShowSnapshot(const MonitorSnapshot& snapshot);
    void EnableControls();
    void ShowRangeSetting();
    wxString NameOf(size_t target) const;
    MonitorSnapshot SnapshotWithNames() const;
    bool SaveText(const wxString& path, const std::string& text);
    wxString AskSavePath(const wxString& title, const wxString& name, const wxString& wildcard);

    MonitorHost* host;  // null once the host has gone
    wxString portName;
    std::string device;
    std::vector<ScanFinding> scanFindings;  // the main window's last scan, when opened
    std::vector<MonitorTarget> siteList;    // loaded from a file
    // port, address, speed, stop bits
    std::map<std::tuple<std::string, int, int, int>, std::string> editedNames;
    wxString siteFile;

    wxPanel* panel;
    wxDataViewListCtrl* lineList;
    std::vector<LineChoice> lines;  // what lineList shows, in its order
    wxRadioButton* rangeRadio;
    wxSpinCtrl* fromSpin;
    wxSpinCtrl* toSpin;
    wxStaticText* rangeSetting;
    wxRadioButton* scanRadio;
    wxRadioButton* siteRadio;
    wxButton* loadButton;
    wxButton* startButton;
    wxButton* standbyButton;
    wxButton* standbyAllButton;
    wxButton* newWalkButton;
    wxStaticText* statusText;
    wxStaticText* summaryText;
    wxDataViewListCtrl* table;
    ModeColouredStore* store;
    wxDataViewListCtrl* events;
    wxButton* saveSiteButton;
    wxButton* saveLogButton;
    wxButton* saveReportButton;

    std::unique_ptr<SiteMonitor> monitor;
    std::vector<MonitorTarget> targets;  // what the table shows; names as edited
    // The last run's, for its log and report: a list loaded after it fills
    // the table, not the record.
    std::vector<MonitorTarget> runTargets;
    bool tableShowsRun = false;
    std::vector<std::string> runPorts;  // the run's lines, as the events number them
    std::vector<bool> runChecks;        // the lines list's checks when the run began
    // Ports of the last start left out as another name of a line in it: why.
    std::map<std::string, std::string> sameLines;
    Source watchedSource = Source::Range;
    MonitorSnapshot snapshot;            // the last one drawn
    std::vector<MonitorEvent> log;       // every event of the last run
    std::deque<std::vector<wxString>> eventRows;  // the shown ones, newest first
    bool eventsChanged = false;
    std::vector<std::vector<wxString>> shown;  // the table's texts, to redraw only changes
    wxTimer timer;
    AfterEnd afterEnd = AfterEnd::Nothing;
    bool ending = false;  // resets of latched detectors are being sent
    long long endStartedMs = 0;  // steady clock
};

#endif
