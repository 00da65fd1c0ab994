// A script run inside the scan dialog's own modal loop, as a user acts
// while it is open; message boxes are recorded and closed with OK.
#ifndef ULMAR_TESTS_SUPPORT_SCANSCRIPT_H
#define ULMAR_TESTS_SUPPORT_SCANSCRIPT_H

#include "app/ScanDialog.h"
#include "support/GuiTesting.h"

#include <wx/modalhook.h>
#include <wx/msgdlg.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace guitest {

class DialogScript : public wxModalDialogHook
{
public:
    explicit DialogScript(std::function<void(ScanDialog*)> body) : script(std::move(body))
    {
        Register();
    }
    ~DialogScript() override { Unregister(); }

    std::vector<std::string> boxes;
    bool ran = false;

protected:
    int Enter(wxDialog* dialog) override
    {
        if (auto* scan = dynamic_cast<ScanDialog*>(dialog)) {
            if (ran)
                return wxID_NONE;  // one dialog per script
            scan->CallAfter([this, scan] {
                ran = true;
                script(scan);
                // Whatever the script left, the dialog must end.
                if (scan->IsModal()) {
                    scan->StopNow();
                    scan->EndModal(wxID_CANCEL);
                }
            });
            return wxID_NONE;
        }
        if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog))
            boxes.push_back(Utf8(box->GetMessage()));
        return wxID_OK;
    }
    void Exit(wxDialog*) override {}

private:
    std::function<void(ScanDialog*)> script;
};

}  // namespace guitest

#endif
