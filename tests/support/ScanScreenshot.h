// The screenshot programs' line scan: started in the scan dialog's own modal
// loop as a user would, addresses 1 to 40 at 9600 bit/s and up, shot with
// ImageMagick's import of the whole screen 2.5 s in, then stopped.
#ifndef ULMAR_TESTS_SUPPORT_SCANSCREENSHOT_H
#define ULMAR_TESTS_SUPPORT_SCANSCREENSHOT_H

#include "app/ScanDialog.h"
#include "support/GuiTesting.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dataview.h>
#include <wx/modalhook.h>
#include <wx/spinctrl.h>
#include <wx/stopwatch.h>

#include <stdlib.h>

#include <string>
#include <utility>

namespace guitest {

// Runs the event loop for `ms`, handing on queued calls: inside one, the
// idle handler that would hand them on does not come again.
inline void PumpFor(long ms)
{
    wxStopWatch watch;
    while (watch.Time() < ms) {
        wxTheApp->ProcessPendingEvents();
        Pump(20);
    }
}

// While alive, takes the scan dialog when it opens: placed at `at`, every
// line it offers ticked when asked, the scan run and shot into `out`, then
// the dialog closed. Other dialogs are closed with OK.
class ScanScreenshot : public wxModalDialogHook
{
public:
    ScanScreenshot(std::string out, wxPoint at, bool everyLine)
        : out_(std::move(out)), at_(at), everyLine_(everyLine)
    {
        Register();
    }
    ~ScanScreenshot() override { Unregister(); }

protected:
    int Enter(wxDialog* dialog) override
    {
        auto* scan = dynamic_cast<ScanDialog*>(dialog);
        if (scan == nullptr)
            return wxID_OK;
        scan->Move(at_);
        scan->CallAfter([this, scan] {
            if (everyLine_) {
                auto* lines = In<wxDataViewListCtrl>(scan, ScanDialog::ID_LINES);
                for (int row = 0; row < lines->GetItemCount(); ++row)
                    lines->SetToggleValue(true, row, 0);
            }
            In<wxSpinCtrl>(scan, ScanDialog::ID_TO)->SetValue(40);
            for (int i = 0; i < 6; ++i)
                In<wxCheckBox>(scan, ScanDialog::ID_SPEED[i])->SetValue(i >= 3);
            Click(In<wxButton>(scan, ScanDialog::ID_START));
            PumpFor(2500);
            std::system(("import -window root " + out_).c_str());
            scan->StopNow();
            scan->EndModal(wxID_CANCEL);
        });
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}

private:
    std::string out_;
    wxPoint at_;
    bool everyLine_;
};

}  // namespace guitest

#endif
