// Time of the detector requests against the emulator on a pseudo-terminal:
// a read as the window's send handler makes it, the bare library sequence
// that is its floor, mbpoll as a whole process, and the broadcast standby.
// Needs a display (run it under Xvfb).
#include "detector/ModbusRequest.h"
#include "detector/Protocol.h"
#include "emulator/DetectorLine.h"
#include "serial/SerialGate.h"
#include "app/AppJournal.h"
#include "support/GuiTesting.h"
#include "support/Spawning.h"

#include <modbus/modbus.h>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/listbox.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    std::vector<double> us;
    double Median() const
    {
        std::vector<double> v = us;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    double Mean() const
    {
        double sum = 0;
        for (double x : us)
            sum += x;
        return us.empty() ? 0 : sum / us.size();
    }
    double Max() const { return us.empty() ? 0 : *std::max_element(us.begin(), us.end()); }
};

void Time(Figures& f, const std::function<void()>& run)
{
    const Clock::time_point start = Clock::now();
    run();
    f.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
}

void Print(const char* what, const Figures& f)
{
    std::printf("  %-44s median %8.0f us   mean %8.0f us   max %8.0f us   (n=%zu)\n", what,
                f.Median(), f.Mean(), f.Max(), f.us.size());
}

// create, slave, connect, time-out, read, close, free: nothing else.
bool BareRead(const char* device)
{
    modbus_t* ctx = modbus_new_rtu(device, 19200, 'N', 8, 2);
    if (!ctx)
        return false;
    uint16_t value = 0;
    bool ok = modbus_set_slave(ctx, 1) != -1 && modbus_connect(ctx) != -1;
    if (ok) {
        modbus_set_response_timeout(ctx, 1, 0);
        ok = modbus_read_input_registers(ctx, REG_STATE, 1, &value) != -1;
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return ok && value == 0x0801;
}

// The library's own register write to the broadcast address, for contrast:
// it waits out the response time-out for an answer nobody gives.
void LibraryBroadcast(const char* device)
{
    modbus_t* ctx = modbus_new_rtu(device, 19200, 'N', 8, 2);
    if (!ctx)
        return;
    if (modbus_set_slave(ctx, MODBUS_BROADCAST_ADDRESS) != -1 && modbus_connect(ctx) != -1) {
        modbus_set_response_timeout(ctx, 1, 0);
        modbus_write_register(ctx, REG_CONTROL, CTRL_STANDBY);
    }
    modbus_close(ctx);
    modbus_free(ctx);
}

bool Mbpoll(const char* device)
{
    // -0: register numbers as on the wire, so -r 1 is the state register.
    const char* argv[] = {"mbpoll", "-m", "rtu", "-a", "1", "-b", "19200", "-P", "none", "-s",
                          "2", "-t", "3", "-0", "-r", "1", "-c", "1", "-1", device,
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "mbpoll", &actions, nullptr, const_cast<char**>(argv),
                                environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    return proctest::WaitFor(pid, 30, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int Run()
{
    emu::DetectorLine line({{1, 0x0801, 19200, 2}});
    line.Start();

    char pattern[] = "/tmp/ulXXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern, device = dir + "/ttyUSB0";
    if (symlink(line.SlavePath().c_str(), device.c_str()) != 0) {
        std::perror("symlink");
        return 1;
    }
    serial_testing::SetDeviceDirectory(dir);

    UlmarFrame* frame = guitest::OpenFrame();
    guitest::Click(guitest::Find<wxButton>(UlmarFrame::ID_BUTTON1));
    auto* commands = guitest::Find<wxChoice>(UlmarFrame::ID_CHOICE6);
    auto* send = guitest::Find<wxButton>(UlmarFrame::ID_BUTTON2);
    auto* rows = guitest::Find<wxListBox>(UlmarFrame::ID_LISTBOX1);

    int failures = 0;
    guitest::DialogRecorder boxes;
    RequestSteps quiet;
    quiet.failed = [&failures](unsigned short) { ++failures; };
    const RequestLink link{device.c_str(), 19200, 2, 1};
    const NewLink unused{1, 2, 19200};

    // Mbpoll's frame is checked once, so that it reads what the window reads.
    line.ClearFrames();
    const bool mbpollWorks = Mbpoll(device.c_str());
    const std::string mbpollFrame =
        line.Frames().empty() ? std::string() : emu::ToHex(line.Frames()[0]);

    guitest::Choose(commands, CMD_READ_STATE);
    Figures handler, request, bare, mbpoll, broadcast, broadcastRequest;
    const int warmUp = 20, rounds = 300;
    // The three are taken in turn, each round in another order, so that none
    // always follows the same one.
    const std::function<void()> reads[] = {
        [&] {
            Time(handler, [&] { guitest::Click(send); });
            if (rows->GetCount() != 5)
                ++failures;
        },
        [&] { Time(request, [&] { RunRequest(CMD_READ_STATE, link, unused, quiet); }); },
        [&] {
            Time(bare, [&] {
                if (!BareRead(device.c_str()))
                    ++failures;
            });
        },
    };
    // Each one starts from the same idle window, as after a person's click:
    // the redraw is outside the clock.
    for (int i = 0; i < warmUp + rounds; ++i)
        for (int k = 0; k < 3; ++k) {
            reads[(i + k) % 3]();
            guitest::Pump(0);
        }
    for (Figures* f : {&handler, &request, &bare})
        f->us.erase(f->us.begin(), f->us.begin() + warmUp);
    for (int i = 0; i < 30 && mbpollWorks; ++i)
        Time(mbpoll, [&] {
            if (!Mbpoll(device.c_str()))
                ++failures;
        });

    // The journal window open: the same read with the journal recording and
    // without, round by round; the window's own redraw runs on its timer,
    // outside the clock.
    wxCommandEvent openJournal(wxEVT_MENU, UlmarFrame::ID_MENUITEM_JOURNAL);
    frame->ProcessWindowEvent(openJournal);
    guitest::Pump(100);
    Figures journalled, unjournalled;
    for (int i = 0; i < warmUp + rounds; ++i) {
        for (int k = 0; k < 2; ++k) {
            const bool on = (i + k) % 2 == 0;
            SetAppJournalRecording(on);
            Time(on ? journalled : unjournalled, [&] { guitest::Click(send); });
            guitest::Pump(0);
        }
    }
    SetAppJournalRecording(true);
    for (Figures* f : {&journalled, &unjournalled})
        f->us.erase(f->us.begin(), f->us.begin() + warmUp);
    if (wxWindow* journal = wxWindow::FindWindowByName("JournalWindow", frame))
        journal->Close();
    guitest::Pump(50);

    guitest::Choose(commands, CMD_STANDBY_ALL);
    line.ClearFrames();
    for (int i = 0; i < 100; ++i) {
        Time(broadcast, [&] { guitest::Click(send); });
        guitest::Pump(0);
        Time(broadcastRequest, [&] { RunRequest(CMD_STANDBY_ALL, link, unused, quiet); });
        guitest::Pump(0);
    }
    Figures libraryBroadcast;
    for (int i = 0; i < 2; ++i)
        Time(libraryBroadcast, [&] { LibraryBroadcast(device.c_str()); });
    line.WaitForFrames(202, 2000);
    const size_t broadcasts = line.Frames().size();
    failures += static_cast<int>(boxes.Records().size());

    guitest::CloseFrame(frame);
    line.Stop();
    unlink(device.c_str());
    rmdir(dir.c_str());

    std::printf("Detector requests against the emulator (pty, 19200 bit/s, 2 stop bits):\n");
    Print("read, window send handler (Xvfb)", handler);
    Print("read, request sequence without the window", request);
    Print("read, bare libmodbus (create..close)", bare);
    if (mbpollWorks)
        Print("read, mbpoll as a whole process", mbpoll);
    else
        std::printf("  mbpoll: did not read the register (frame seen: '%s')\n", mbpollFrame.c_str());
    Print("read, window send handler, journal recording", journalled);
    Print("read, window send handler, journal window open, paused recording", unjournalled);
    const double journalUs = journalled.Median() - unjournalled.Median();
    std::printf("  the journal's share of a window read (medians): %.1f us   goal < 50 us: %s\n",
                journalUs, journalUs < 50 ? "met" : "NOT met");
    Print("standby of all, window send handler", broadcast);
    Print("standby of all, request sequence", broadcastRequest);
    Print("standby of all, library's register write", libraryBroadcast);
    const double ratio = handler.Median() / bare.Median();
    std::printf("  handler read / bare read (medians): %.3f x   goal <= 1.1 x: %s\n", ratio,
                ratio <= 1.1 ? "met" : "NOT met");
    // A pseudo-terminal moves bytes at once; on the wire the request (8 bytes)
    // and the answer (7 bytes) take 11 bit times each (start, 8 data, 2 stop).
    const double wireUs = 15 * 11 * 1e6 / 19200;
    const double projected = (handler.Median() + wireUs) / (bare.Median() + wireUs);
    std::printf("  with the %.1f ms the two frames take on a 19200 bit/s line: %.3f x"
                " (projection)\n",
                wireUs / 1000, projected);
    std::printf("  standby of all (handler, max): %.1f ms   goal < 50 ms: %s\n",
                broadcast.Max() / 1000, broadcast.Max() < 50000 ? "met" : "NOT met");
    std::printf("  mbpoll frame: %s; broadcast frames on the line: %zu of 202; failures: %d\n",
                mbpollFrame.c_str(), broadcasts, failures);
    return failures == 0 && broadcasts == 202 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    return guitest::RunInToolkit(argc, argv, Run);
}
