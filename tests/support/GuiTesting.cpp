/*
 * Runs GoogleTest tests inside a wxWidgets application on GTK without any clicks. RunInToolkit
 * starts the toolkit and keeps an event loop active around the test body. Pump and PumpUntil drive
 * that loop, and the dialog hooks (UnexpectedDialogs, Answering, DialogRecorder) answer modal
 * dialogs the moment they open. OpenFrame and CloseFrame share g_openFrame, which FindById
 * searches in, and the GLib warnings collected by RecordWarnings are turned into failures at
 * CloseFrame. The control helpers set a value, then deliver the matching command event directly to
 * the control.
 */
#include "support/GuiTesting.h"

#include "ulmar_version.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dataview.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/stopwatch.h>
#include <wx/uiaction.h>

#include <gtest/gtest.h>

#include <glib.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace {

// OnInit creates no window; the tests open frames through OpenFrame.
class TestApp : public wxApp
{
public:
    bool OnInit() override { return true; }
};

}  // namespace

// Registers TestApp without a main of its own; main lives in GuiTestMain.cpp.
wxIMPLEMENT_APP_NO_MAIN(TestApp);

namespace guitest {

namespace {

UlmarFrame* g_openFrame = nullptr;
std::vector<std::string> g_toolkitWarnings;

// Keeps only error, critical and warning messages as "domain: message". Fields whose length is not
// -1 are not NUL-terminated strings, so they are skipped. Every message is still passed to GLib's
// default writer.
GLogWriterOutput RecordWarnings(GLogLevelFlags level, const GLogField* fields, gsize count,
                                gpointer data)
{
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
        std::string domain, message;
        for (gsize i = 0; i < count; ++i) {
            const char* value = static_cast<const char*>(fields[i].value);
            if (fields[i].length >= 0 || !value)
                continue;
            if (std::string(fields[i].key) == "GLIB_DOMAIN")
                domain = value;
            else if (std::string(fields[i].key) == "MESSAGE")
                message = value;
        }
        g_toolkitWarnings.push_back(domain + ": " + message);
    }
    return g_log_writer_default(level, fields, count, data);
}

}  // namespace

int RunInToolkit(int argc, char** argv, const std::function<int()>& body)
{
    // Fails when no display can be opened.
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "cannot start the toolkit (is DISPLAY set?)\n");
        return 1;
    }
    // wxEntryStart does not run OnInit, so it is called here.
    wxTheApp->CallOnInit();
    int result = 0;
    {
        // Callers run the loop themselves (Pump), so one must be active.
        wxGUIEventLoop loop;
        wxEventLoopActivator activate(&loop);
        result = body();
    }
    // Runs only after the loop object has gone out of scope.
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}

void StartRecordingToolkitWarnings()
{
    g_log_set_writer_func(RecordWarnings, nullptr, nullptr);
}

std::vector<std::string> TakeToolkitWarnings()
{
    std::vector<std::string> taken;
    // Swapping empties the store, so each warning is reported only once.
    taken.swap(g_toolkitWarnings);
    return taken;
}

namespace {

DialogRecord RecordOf(wxDialog* dialog)
{
    // Starts from the dialog's title and style 0; a dialog that is not a message box keeps style 0
    // and so matches none of the yes/no or cancel tests in Enter.
    DialogRecord record{wxString(), dialog->GetTitle(), 0, wxString()};
    if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
        record.message = box->GetMessage();
        record.caption = box->GetTitle();
        record.style = box->GetMessageDialogStyle();
        record.okLabel = box->GetOKLabel();
    } else if (auto* files = dynamic_cast<wxFileDialogBase*>(dialog)) {
        record.message = files->GetMessage();
    }
    return record;
}

// A test that drives a dialog in its own modal loop queues its script on
// the dialog (CallAfter) before it lets the dialog show; the program's own
// dialogs have nothing queued yet when they open.
struct QueueOf : wxEvtHandler
{
    static bool HasWork(wxEvtHandler& handler)
    {
        // Pointers to wxEvtHandler's protected members, formed through this derived type, can read
        // them on any handler. The handler's own lock is held while the pending list is read.
        wxList* wxEvtHandler::*pending = &QueueOf::m_pendingEvents;
        wxCriticalSection wxEvtHandler::*guard = &QueueOf::m_pendingEventsLock;
        wxCriticalSectionLocker lock(handler.*guard);
        const wxList* events = handler.*pending;
        return events != nullptr && !events->IsEmpty();
    }
};

UnexpectedDialogs* g_unexpectedDialogs = nullptr;

}  // namespace

namespace {

// ADD_FAILURE is non-fatal, so the test goes on after a failed toolkit check.
void FailOnAssert(const wxString& file, int line, const wxString& function,
                  const wxString& condition, const wxString& message)
{
    ADD_FAILURE() << "toolkit check failed at " << file.utf8_str() << ":" << line << " in "
                  << function.utf8_str() << ": " << condition.utf8_str() << " \""
                  << message.utf8_str() << "\"";
}

}  // namespace

void FailTestsOnToolkitAsserts()
{
    wxSetAssertHandler(FailOnAssert);
}

namespace {

// Depth-first search that stops at the first file chooser widget found; gtk_container_forall also
// visits internal children.
void FindChooser(GtkWidget* widget, gpointer found)
{
    GtkWidget** chooser = static_cast<GtkWidget**>(found);
    if (*chooser != nullptr)
        return;
    if (GTK_IS_FILE_CHOOSER_WIDGET(widget))
        *chooser = widget;
    else if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), FindChooser, found);
}

}  // namespace

void SettleFileDialog(wxDialog* dialog)
{
    GtkWidget* chooser = nullptr;
    if (GtkWidget* top = static_cast<GtkWidget*>(dialog->GetHandle()))
        FindChooser(top, &chooser);
    if (chooser == nullptr)
        return;
    // The chooser's timers carry the chooser as their data.
    const gint64 until = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (g_main_context_find_source_by_funcs_user_data(nullptr, &g_timeout_funcs, chooser) &&
           g_get_monotonic_time() < until)
        g_main_context_iteration(nullptr, TRUE);
}

UnexpectedDialogs::UnexpectedDialogs()
{
    // First registered, so asked last: every hook a test sets up answers
    // before this one.
    Register();
    g_unexpectedDialogs = this;
}

UnexpectedDialogs::~UnexpectedDialogs()
{
    Unregister();
    if (g_unexpectedDialogs == this)
        g_unexpectedDialogs = nullptr;
}

UnexpectedDialogs* UnexpectedDialogGuard()
{
    return g_unexpectedDialogs;
}

int UnexpectedDialogs::Enter(wxDialog* dialog)
{
    // Returning wxID_NONE lets the dialog show normally, so a test's queued script drives it.
    if (QueueOf::HasWork(*dialog))
        return wxID_NONE;
    const DialogRecord record = RecordOf(dialog);
    records_.push_back(record);
    ADD_FAILURE() << "a dialog no test expected came up and was closed: caption \""
                  << record.caption.utf8_str() << "\", text \"" << record.message.utf8_str()
                  << "\"";
    SettleFileDialog(dialog);
    // The answer that changes least: no to a question, cancel where offered.
    if (record.style & wxYES_NO)
        return wxID_NO;
    if (record.style & wxCANCEL || !dynamic_cast<wxMessageDialogBase*>(dialog))
        return wxID_CANCEL;
    return wxID_OK;
}

void UnexpectedDialogs::Exit(wxDialog* /*dialog*/)
{
}

Answering::Answering(int reply) : answer(reply)
{
    Register();
}

Answering::~Answering()
{
    Unregister();
}

int Answering::Enter(wxDialog* dialog)
{
    if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
        boxes.push_back(Utf8(box->GetMessage()));
        // Only yes/no questions get the chosen answer; any other message box gets OK.
        return (box->GetMessageDialogStyle() & wxYES_NO) ? answer : wxID_OK;
    }
    SettleFileDialog(dialog);
    return wxID_CANCEL;  // file dialogs
}

DialogRecorder::DialogRecorder()
{
    Register();
}

DialogRecorder::~DialogRecorder()
{
    Unregister();
}

int DialogRecorder::Enter(wxDialog* dialog)
{
    records_.push_back(RecordOf(dialog));
    // onOpen runs before the dialog closes, while the window behind it is still as the user would
    // see it.
    if (onOpen)
        onOpen();
    SettleFileDialog(dialog);
    return wxID_OK;
}

void DialogRecorder::Exit(wxDialog* /*dialog*/)
{
}

void Pump(int ms)
{
    wxStopWatch watch;
    // The do-while makes at least one pass even for ms 0. Each pass dispatches everything pending,
    // runs idle handlers, then sleeps 2 ms so the loop does not spin.
    do {
        while (wxTheApp->Pending())
            wxTheApp->Dispatch();
        wxTheApp->ProcessIdle();
        wxMilliSleep(2);
    } while (watch.Time() < ms);
}

bool PumpUntil(const std::function<bool()>& done, int ms)
{
    wxStopWatch watch;
    while (!done() && watch.Time() < ms) {
        wxTheApp->ProcessPendingEvents();
        Pump(10);
    }
    // A last pass hands on calls queued by the time done() held before done() is read again.
    wxTheApp->ProcessPendingEvents();
    return done();
}

std::string Utf8(const wxString& text)
{
    return std::string(text.utf8_str());
}

bool IsAlive(const wxWindow* frame)
{
    // A frame that has been Destroy()ed but not yet deleted counts as gone.
    for (const wxWindow* w : wxTopLevelWindows) {
        if (w == frame)
            return !w->IsBeingDeleted();
    }
    return false;
}

UlmarFrame* OpenFrame()
{
    UlmarFrame* frame = new UlmarFrame(nullptr, -1);
    frame->Show();
    wxTheApp->SetTopWindow(frame);
    g_openFrame = frame;
    // The first paint puts the version into the title.
    wxStopWatch watch;
    // Waits up to 5 s for the title to end with the version, then pumps 50 ms more.
    while (!frame->GetTitle().EndsWith(_T("v." ULMAR_VERSION_TEXT)) && watch.Time() < 5000)
        Pump(10);
    Pump(50);
    return frame;
}

void CloseFrame(UlmarFrame*& frame)
{
    // Destroy only schedules deletion; the Pump that follows lets the toolkit carry it out.
    if (frame && IsAlive(frame))
        frame->Destroy();
    Pump(50);
    if (g_openFrame == frame)
        g_openFrame = nullptr;
    frame = nullptr;
    // Any warning since the last take fails the current test here.
    for (const std::string& warning : TakeToolkitWarnings())
        ADD_FAILURE() << "toolkit warning: " << warning;
}

wxWindow* FindById(long id)
{
    // Searches only inside the open frame; null when no frame is open.
    return g_openFrame ? wxWindow::FindWindowById(id, g_openFrame) : nullptr;
}

void Click(wxButton* button)
{
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

void Choose(wxChoice* choice, int index)
{
    // The selection is set before the event, so a handler reading GetSelection sees the new index.
    choice->SetSelection(index);
    wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
    event.SetEventObject(choice);
    event.SetInt(index);
    event.SetString(choice->GetString(index));
    choice->ProcessWindowEvent(event);
}

void SpinTo(wxSpinCtrl* spin, int value)
{
    spin->SetValue(value);
    wxSpinEvent event(wxEVT_SPINCTRL, spin->GetId());
    event.SetEventObject(spin);
    // Reports what the control holds after SetValue rather than the value passed in.
    event.SetPosition(spin->GetValue());
    spin->ProcessWindowEvent(event);
}

void SlideTo(wxSlider* slider, int value)
{
    slider->SetValue(value);
    wxCommandEvent event(wxEVT_SLIDER, slider->GetId());
    event.SetEventObject(slider);
    event.SetInt(slider->GetValue());
    slider->ProcessWindowEvent(event);
}

void SelectRow(wxDataViewListCtrl* list, int row)
{
    list->SelectRow(row);
    // The selection event is built and sent here, right after SelectRow.
    wxDataViewEvent event(wxEVT_DATAVIEW_SELECTION_CHANGED, list, list->RowToItem(row));
    list->ProcessWindowEvent(event);
}

void ActivateRow(wxDataViewListCtrl* list, int row)
{
    list->SelectRow(row);
    wxDataViewEvent event(wxEVT_DATAVIEW_ITEM_ACTIVATED, list, list->RowToItem(row));
    list->ProcessWindowEvent(event);
}

std::vector<std::string> RowTexts(wxDataViewListCtrl* list, int row)
{
    std::vector<std::string> cells;
    for (unsigned c = 0; c < list->GetColumnCount(); ++c)
        cells.push_back(std::string(list->GetTextValue(row, c).utf8_str()));
    return cells;
}

void PressKey(wxWindow* target, int keyCode, int modifiers)
{
    wxUIActionSimulator sim;
    const wxRect screen = target->GetScreenRect();
    // Moves the pointer to the centre of the target, then raises and focuses it, pumping between
    // steps so the X server and the toolkit catch up before the key is sent.
    sim.MouseMove(screen.GetLeft() + screen.GetWidth() / 2, screen.GetTop() + screen.GetHeight() / 2);
    Pump(50);
    target->Raise();
    target->SetFocus();
    Pump(50);
    sim.Char(keyCode, modifiers);
    Pump(100);
}

}  // namespace guitest
