// A screenshot of the journal window while the line scan runs against the
// emulator (wire timing on, a noisy line) behind a private device directory,
// and a second line is read meanwhile, as a monitor of it would.
//   journal_screenshot OUT.png     (under a display: xvfb-run -a)
// Takes the picture with ImageMagick's import of the whole screen.
#include "app/AppJournal.h"
#include "app/JournalWindow.h"
#include "app/ScanDialog.h"
#include "detector/DetectorLink.h"
#include "emulator/DetectorLine.h"
#include "serial/Line.h"
#include "serial/SerialGate.h"
#include "support/EmulatorLines.h"
#include "support/GuiTesting.h"
#include "support/ScanScreenshot.h"

#include <wx/app.h>
#include <wx/button.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

std::string g_out;

int Shot()
{
    emu::DetectorLine line({{1, 0x0801, 19200, 2}, {7, 0x0000, 19200, 2, 3, 0x02},
                            {12, 0x0800, 19200, 2}, {12, 0x0005, 19200, 2}, {30, 0x0800, 9600, 1}});
    line.SetWireTiming(true);
    line.SetNoise(3000, 3);
    const std::string dir = emutest::NewDeviceDirectory("/tmp/ulshot"), device = dir + "/ttyUSB0";
    if (dir.empty() || !emutest::PlugIn(line, device))
        return 1;
    emu::DetectorLine other({{3, 0x0801, 9600, 1}, {4, 0x0800, 9600, 1}});
    other.SetWireTiming(true);
    const std::string otherDevice = dir + "/ttyUSB1";
    if (!emutest::PlugIn(other, otherDevice))
        return 1;
    serial_testing::SetDeviceDirectory(dir);

    UlmarFrame* frame = guitest::OpenFrame();
    frame->Move(0, 0);
    guitest::Click(guitest::Find<wxButton>(UlmarFrame::ID_BUTTON1));
    wxCommandEvent journal(wxEVT_MENU, UlmarFrame::ID_MENUITEM_JOURNAL);
    frame->ProcessWindowEvent(journal);
    if (wxWindow* window = wxWindow::FindWindowByName("JournalWindow", frame)) {
        window->SetSize(0, 0, 1275, 640);
        window->Raise();
    }
    guitest::Pump(300);
    std::atomic<bool> reading{true};
    std::thread second([&] {
        LineHold hold;
        DetectorLink link;
        if (!hold.Take(otherDevice.c_str()) || !link.Open(hold, otherDevice.c_str(), {9600, 1}))
            return;
        link.SetObserver(AppJournalObserver(otherDevice));
        for (int address = 3; reading; address = address == 3 ? 4 : 3) {
            link.ReadState(address);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    {
        guitest::ScanScreenshot script(g_out, wxPoint(560, 560), false);
        wxCommandEvent scan(wxEVT_MENU, UlmarFrame::ID_MENUITEM_SCAN);
        frame->ProcessWindowEvent(scan);
    }
    reading = false;
    second.join();
    guitest::CloseFrame(frame);
    line.Stop();
    other.Stop();
    unlink(device.c_str());
    unlink(otherDevice.c_str());
    rmdir(dir.c_str());
    std::printf("%s\n", g_out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    g_out = argc > 1 ? argv[1] : "journal.png";
    return guitest::RunInToolkit(1, argv, Shot);
}
