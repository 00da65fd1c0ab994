// Screenshots of the windows on several lines against the emulator (wire
// timing on), with a third line gone after the port search: the scan's
// dialog reading two lines at once, or the monitor's window walking both
// with one of them pulled out at the end.
//   lines_screenshot scan|monitor OUT.png     (under a display: xvfb-run -a)
// Takes the picture with ImageMagick's import of the whole screen.
#include "app/MonitorWindow.h"
#include "app/ScanDialog.h"
#include "emulator/DetectorLine.h"
#include "serial/SerialGate.h"
#include "support/EmulatorLines.h"
#include "support/GuiTesting.h"
#include "support/ScanScreenshot.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/modalhook.h>
#include <wx/spinctrl.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

std::string g_out;
bool g_monitor = false;

// The question about latched detectors at the end: left as they are.
class DeclineAll : public wxModalDialogHook
{
public:
    DeclineAll() { Register(); }
    ~DeclineAll() override { Unregister(); }

protected:
    int Enter(wxDialog*) override { return wxID_NO; }
    void Exit(wxDialog*) override {}
};

int Shot()
{
    emu::DetectorLine first({{1, 0x0000, 19200, 2}, {4, 0x0800, 19200, 2}, {30, 0x0800, 9600, 1}});
    emu::DetectorLine second({{1, 0x0000, 19200, 2}, {7, 0x0005, 19200, 2}});
    auto gone = std::make_unique<emu::DetectorLine>(std::vector<emu::DetectorConfig>{{1, 0, 19200, 2}});
    const std::string dir = emutest::NewDeviceDirectory("/tmp/ulshot");
    if (dir.empty())
        return 1;
    const std::string devices[] = {dir + "/ttyUSB0", dir + "/ttyUSB1", dir + "/ttyUSB2"};
    int n = 0;
    for (emu::DetectorLine* line : {&first, &second, gone.get()}) {
        line->SetWireTiming(true);
        if (!emutest::PlugIn(*line, devices[n++]))
            return 1;
    }
    serial_testing::SetDeviceDirectory(dir);

    UlmarFrame* frame = guitest::OpenFrame();
    frame->Move(300, 300);
    guitest::Click(guitest::Find<wxButton>(UlmarFrame::ID_BUTTON1));
    unlink(devices[2].c_str());
    gone.reset();
    guitest::Pump(300);
    if (g_monitor) {
        wxCommandEvent open(wxEVT_MENU, UlmarFrame::ID_MENUITEM_MONITOR);
        frame->ProcessWindowEvent(open);
        MonitorWindow* w = frame->Monitor();
        if (w == nullptr)
            return 1;
        w->Move(0, 0);
        auto in = [w](long id) { return wxWindow::FindWindowById(id, w); };
        auto* lines = dynamic_cast<wxDataViewListCtrl*>(in(MonitorWindow::ID_LINES));
        for (int row = 0; row < lines->GetItemCount(); ++row)
            lines->SetToggleValue(true, row, 0);
        dynamic_cast<wxSpinCtrl*>(in(MonitorWindow::ID_TO))->SetValue(8);
        guitest::Click(dynamic_cast<wxButton*>(in(MonitorWindow::ID_START)));
        guitest::PumpFor(1500);
        first.Lamp({emu::LampAction::Fire, 1});
        second.Lamp({emu::LampAction::Fire, 7});
        guitest::PumpFor(1200);
        second.Unplug();
        unlink(devices[1].c_str());
        guitest::PumpFor(1500);
        std::system(("import -window root " + g_out).c_str());
        DeclineAll decline;
        w->CloseNow();
    } else {
        guitest::ScanScreenshot script(g_out, wxPoint(10, 10), true);
        wxCommandEvent scan(wxEVT_MENU, UlmarFrame::ID_MENUITEM_SCAN);
        frame->ProcessWindowEvent(scan);
    }
    guitest::CloseFrame(frame);
    first.Stop();
    second.Stop();
    unlink(devices[0].c_str());
    unlink(devices[1].c_str());
    rmdir(dir.c_str());
    std::printf("%s\n", g_out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    g_monitor = argc > 1 && std::string(argv[1]) == "monitor";
    g_out = argc > 2 ? argv[2] : g_monitor ? "monitor-lines.png" : "scan-lines.png";
    return guitest::RunInToolkit(1, argv, Shot);
}
