// Commissioning from the window alone against the emulator (wire timing on)
// behind a private device directory: COUNT new detectors connected one after
// another, each named as it is done, then handed to the walk test.
//   commission_screenshot OUT.png [COUNT]     (under a display: xvfb-run -a)
// Shoots the screen (ImageMagick's import) after the third detector, into
// OUT.png, after the walk test has seen them all, into OUT-walk.png, and
// with two new detectors connected at once, refused, into OUT-refused.png;
// prints how long commissioning took and checks the emulator's detectors,
// the window's list and the monitor's table against each other.
#include "app/CommissionWindow.h"
#include "app/MonitorWindow.h"
#include "emulator/DetectorLine.h"
#include "serial/SerialGate.h"
#include "support/EmulatorLines.h"
#include "support/GuiTesting.h"
#include "support/RemoveTree.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace {

using guitest::In;
using guitest::PumpUntil;

std::string g_out;
int g_count = 3;

void Shoot(const std::string& path)
{
    guitest::Pump(300);
    std::system(("import -window root '" + path + "'").c_str());
    std::printf("%s\n", path.c_str());
}

int Commission()
{
    emu::DetectorLine line({});
    line.SetWireTiming(true);
    const std::string dir = emutest::NewDeviceDirectory("/tmp/ulshot"), device = dir + "/ttyUSB0";
    if (dir.empty() || !emutest::PlugIn(line, device))
        return 1;
    serial_testing::SetDeviceDirectory(dir);

    UlmarFrame* frame = guitest::OpenFrame();
    frame->Move(0, 0);
    guitest::Click(guitest::Find<wxButton>(UlmarFrame::ID_BUTTON1));
    wxCommandEvent open(wxEVT_MENU, UlmarFrame::ID_MENUITEM_COMMISSION);
    frame->ProcessWindowEvent(open);
    CommissionWindow* w = frame->Commission();
    if (w == nullptr)
        return 1;
    w->SetSize(0, 300, 1000, 700);
    w->UseLog(wxString::FromUTF8((dir + "/commission.csv").c_str()));
    In<wxRadioButton>(w, CommissionWindow::ID_COUNTED)->SetValue(true);
    In<wxSpinCtrl>(w, CommissionWindow::ID_COUNT)->SetValue(g_count);
    auto* name = In<wxTextCtrl>(w, CommissionWindow::ID_NAME);
    auto* table = In<wxDataViewListCtrl>(w, CommissionWindow::ID_TABLE);
    auto nameFor = [](int i) { return wxString::Format(wxString::FromUTF8("Цех %d, пролёт %d"), 1 + i / 10, 1 + i % 10); };
    const uint16_t states[] = {0x0800, 0x0000, 0x0200};

    const auto start = std::chrono::steady_clock::now();
    name->ChangeValue(nameFor(0));
    line.Join({1, states[0], 19200, 2}, 200);
    guitest::Click(In<wxButton>(w, CommissionWindow::ID_START));
    int failures = 0;
    for (int i = 1; i <= g_count; ++i) {
        if (!PumpUntil([&] { return table->GetItemCount() == i; }, 20000)) {
            std::fprintf(stderr, "detector %d not commissioned\n", i);
            return 1;
        }
        if (i < g_count) {
            name->ChangeValue(nameFor(i));
            line.Join({1, states[i % 3], 19200, 2}, 200);  // the next one connected
        }
        if (i == 3)
            Shoot(g_out);
    }
    PumpUntil([&] { return !w->Running(); }, 5000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("commissioned %d detectors in %.1f s (%.2f s each, connecting included)\n",
                g_count, seconds, seconds / g_count);

    for (int i = 0; i < g_count; ++i) {
        const emu::DetectorConfig d = line.Detector(i);
        const MonitorTarget& t = w->Commissioned()[i];
        if (d.address != 2 + i || t.address != d.address || t.name != std::string(nameFor(i).utf8_str()))
            ++failures;
    }

    guitest::Click(In<wxButton>(w, CommissionWindow::ID_WALK_TEST));
    MonitorWindow* monitor = frame->Monitor();
    if (monitor == nullptr || !monitor->Watching())
        return 1;
    monitor->SetSize(280, 0, 1000, 700);
    monitor->Raise();
    auto* watched = In<wxDataViewListCtrl>(monitor, MonitorWindow::ID_TABLE);
    const bool allSeen = PumpUntil([&] {
        for (int r = 0; r < watched->GetItemCount(); ++r)
            if (watched->GetTextValue(r, MonitorWindow::COL_MODE) != wxString::FromUTF8("Дежурный режим"))
                return false;
        return watched->GetItemCount() == g_count;
    }, 30000);
    if (!allSeen)
        ++failures;
    Shoot(g_out.substr(0, g_out.rfind('.')) + "-walk.png");

    // Then two new detectors at once: refused, and shot again.
    monitor->Close();
    PumpUntil([&] { return frame->Monitor() == nullptr; }, 5000);
    line.Join({1, 0x0800, 19200, 2}, 0);
    line.Join({1, 0x0000, 19200, 2}, 0);
    In<wxRadioButton>(w, CommissionWindow::ID_UNTIL_STOPPED)->SetValue(true);
    w->Raise();
    guitest::Click(In<wxButton>(w, CommissionWindow::ID_START));
    auto* step = In<wxStaticText>(w, CommissionWindow::ID_STEP);
    if (!PumpUntil([&] { return step->GetLabel().Contains(wxString::FromUTF8("несколько")); }, 10000))
        ++failures;
    Shoot(g_out.substr(0, g_out.rfind('.')) + "-refused.png");
    guitest::Click(In<wxButton>(w, CommissionWindow::ID_START));
    PumpUntil([&] { return !w->Running(); }, 5000);

    std::printf("%s\n", failures == 0 ? "the emulator, the list and the monitor agree; two at once refused"
                                      : "MISMATCH: see above");
    w->SaveSiteList(wxString::FromUTF8((dir + "/site.csv").c_str()));
    guitest::CloseFrame(frame);
    line.Stop();
    serialtest::RemoveTree(dir);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    g_out = argc > 1 ? argv[1] : "commission.png";
    g_count = argc > 2 ? std::atoi(argv[2]) : 3;
    if (g_count < 3 || g_count > 200)
        g_count = 3;
    return guitest::RunInToolkit(1, argv, Commission);
}
