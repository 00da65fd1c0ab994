// Support for tests of the real window under a real X server.
#ifndef ULMAR_TESTS_GUITESTING_H
#define ULMAR_TESTS_GUITESTING_H

#include "app/UlmarFrame.h"

#include <wx/modalhook.h>
#include <wx/string.h>
#include <wx/window.h>

#include <functional>
#include <string>
#include <vector>

class wxButton;
class wxChoice;
class wxDataViewListCtrl;
class wxSlider;
class wxSpinCtrl;

namespace guitest {

struct DialogRecord
{
    wxString message;
    wxString caption;
    long style;
    wxString okLabel;  // a message box's: what its OK button says
};

// While alive, records every modal dialog the program opens and closes it
// with OK at once, so that a test sees exactly which boxes came, in order.
class DialogRecorder : public wxModalDialogHook
{
public:
    DialogRecorder();
    ~DialogRecorder() override;

    const std::vector<DialogRecord>& Records() const { return records_; }
    void Clear() { records_.clear(); }

    // Called as each box opens, to look at the window the user sees behind it.
    std::function<void()> onOpen;

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

private:
    std::vector<DialogRecord> records_;
};

// While alive, answers every message box: questions with `answer`, the
// rest with OK; file dialogs are cancelled. Records the boxes' texts.
class Answering : public wxModalDialogHook
{
public:
    explicit Answering(int reply);
    ~Answering() override;

    int answer;
    std::vector<std::string> boxes;

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog*) override {}
};

// Installed for the whole test program (GuiTestMain): a modal dialog that
// no test answers is recorded, closed at once and fails the running test
// with its caption and text, instead of waiting for a click that never
// comes. A dialog a test drives in its own modal loop (the test's script
// is queued on it when it opens) is left to that test.
class UnexpectedDialogs : public wxModalDialogHook
{
public:
    UnexpectedDialogs();
    ~UnexpectedDialogs() override;

    const std::vector<DialogRecord>& Records() const { return records_; }

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

private:
    std::vector<DialogRecord> records_;
};
// The one installed, or null.
UnexpectedDialogs* UnexpectedDialogGuard();

// The toolkit's own failed checks (wxASSERT and the like) fail the running
// test with their place and text. The toolkit's default stops the whole
// test program with a trap, or opens a native alert that no dialog hook
// sees and that waits for a click.
void FailTestsOnToolkitAsserts();

// For a hook that answers a file dialog the moment it opens: lets the
// dialog's file chooser run its own pending timers first. GTK's chooser
// starts a 150 ms timer whenever its name field changes (the dialog sets
// the name as it is made) and removes it only when the chooser is
// finalized, not when it is destroyed: answered at once, the dialog is
// destroyed before the timer runs, and if anything still holds the
// chooser, the timer then runs on its destroyed file list. A user never
// answers that fast.
void SettleFileDialog(wxDialog* dialog);

// Starts the toolkit (a display is needed), runs body inside it with an
// active event loop, shuts the toolkit down and returns body's result.
int RunInToolkit(int argc, char** argv, const std::function<int()>& body);

// Runs the event loop for about `ms` milliseconds.
void Pump(int ms = 30);

// Creates the main window as the application does, shows it and waits for
// its first paint. The frame is the only one open at a time.
UlmarFrame* OpenFrame();
// Destroys the frame (if still alive) and lets the toolkit finish with it.
void CloseFrame(UlmarFrame*& frame);
// True while `frame` is still one of the toolkit's top-level windows.
bool IsAlive(const wxWindow* frame);

// The open frame's control with this identifier, or null.
wxWindow* FindById(long id);
template <class T>
T* Find(long id)
{
    return dynamic_cast<T*>(FindById(id));
}
// The control with this identifier inside `window` (a dialog, a window
// beside the frame), or null.
template <class T>
T* In(wxWindow* window, long id)
{
    return dynamic_cast<T*>(wxWindow::FindWindowById(id, window));
}

// A toolkit text as UTF-8, the way the tests compare it.
std::string Utf8(const wxString& text);

// Runs the event loop until done() or `ms` have passed; returns done().
// Queued calls are handed on each turn: a test's script runs from one,
// inside the toolkit's idle handler, which does not come again while it
// runs. What was queued by the time done() held is handed on too.
bool PumpUntil(const std::function<bool()>& done, int ms);

// Set a control's value, then send the event the toolkit would send for a
// user's action, so that it reaches the frame through its bindings.
void Click(wxButton* button);
void Choose(wxChoice* choice, int index);
void SpinTo(wxSpinCtrl* spin, int value);
void SlideTo(wxSlider* slider, int value);
// A row of a native list: selected, or activated (a double click or Enter).
void SelectRow(wxDataViewListCtrl* list, int row);
void ActivateRow(wxDataViewListCtrl* list, int row);
// The texts of one row, column by column.
std::vector<std::string> RowTexts(wxDataViewListCtrl* list, int row);

// The toolkit's warnings and critical messages since the last call; the
// program must cause none. CloseFrame checks them for every window test.
std::vector<std::string> TakeToolkitWarnings();
void StartRecordingToolkitWarnings();

// Presses and releases a key as a user would (X test extension), with the
// pointer over `target` so that it has the keyboard focus.
void PressKey(wxWindow* target, int keyCode, int modifiers = 0);

}  // namespace guitest

#endif
