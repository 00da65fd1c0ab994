// The traffic journal's window: the exchanges live, the line's health, saving them.

// The exchanges of the window's requests, the scan and the monitor are
// listed newest last, in a capped view; pause, clear, saving as text or as a
// capture file. Records come from worker threads into the journal; a timer
// here takes the new ones at most ten times a second.
#ifndef ULMAR_APP_JOURNALWINDOW_H
#define ULMAR_APP_JOURNALWINDOW_H

#include <wx/frame.h>
#include <wx/timer.h>

#include <cstdint>
#include <memory>

class Journal;
class wxButton;
class wxDataViewListCtrl;
class wxStaticText;
class wxToggleButton;

class JournalWindow : public wxFrame
{
public:
    // Records from the moment it opens until it is closed.
    explicit JournalWindow(wxWindow* parent);
    ~JournalWindow() override;

    static const long ID_LIST;
    static const long ID_HEALTH;
    static const long ID_PAUSE;
    static const long ID_CLEAR;
    static const long ID_SAVE_TEXT;
    static const long ID_SAVE_CAPTURE;
    static const long ID_STATUS;

    // Exchanges the view keeps; older rows go as new ones come.
    static constexpr size_t kViewExchanges = 1000;

    // Takes what came since the last time (the timer calls it).
    void Drain();
    // The file dialogs' work, without the dialogs.
    bool SaveText(const wxString& path);
    bool SaveCapture(const wxString& path);

private:
    void OnTimer(wxTimerEvent& event);
    void OnPause(wxCommandEvent& event);
    void OnClear(wxCommandEvent& event);
    void OnSaveText(wxCommandEvent& event);
    void OnSaveCapture(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void ShowHealth();
    void ShowStatus();

    std::shared_ptr<Journal> journal;
    wxDataViewListCtrl* list;
    wxDataViewListCtrl* health;
    wxToggleButton* pauseButton;
    wxStaticText* status;
    wxTimer timer;
    uint64_t shown = 0;       // the last number taken into the view
    uint64_t healthAt = 0;    // the last number the health table shows
    long healthShownMs = 0;
    bool paused = false;
};

#endif
