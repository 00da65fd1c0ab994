// The library sequence of one request, against the emulator on a pty.
#include "support/Descriptors.h"
#include "support/PtyDir.h"
#include "support/StuckPort.h"
#include "detector/ModbusRequest.h"
#include "detector/Protocol.h"
#include "emulator/DetectorLine.h"

#include <gtest/gtest.h>

#include "serial/SerialGate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <dirent.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds of the steady clock since start, used to bound how long a request or a wait
// took.
long MsSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// What the request reported, in order: "fail 3", "read 2049", "standby all".
struct Journal {
    std::vector<std::string> events;
    // Each step appends a fixed text, numbers in decimal, so 0x0801 is logged as "read 2049". The
    // lambdas capture this, so the Journal must outlive every request that was given these steps.
    RequestSteps Steps()
    {
        RequestSteps s;
        s.failed = [this](unsigned short c) { events.push_back("fail " + std::to_string(c)); };
        s.stateRead = [this](uint16_t v) { events.push_back("read " + std::to_string(v)); };
        s.linkWritten = [this] { events.push_back("link written"); };
        s.standbyOneDone = [this] { events.push_back("standby one"); };
        s.standbyAllDone = [this] { events.push_back("standby all"); };
        return s;
    }
};

// Link values for requests that do not write the link; the write test passes its own {5, 1, 9600},
// after which the detector sits at address 5, 9600 bit/s, one stop bit.
const NewLink kDefaults{1, 2, 19200};


class ModbusRequestTest : public testing::Test {
protected:
    // Two detectors, both at 19200 bit/s and two stop bits: address 1 with state 0x0801 and
    // address 7 with state 0x0005. The line is started before any test body runs.
    ModbusRequestTest() : line({{1, 0x0801, 19200, 2}, {7, 0x0005, 19200, 2}}) { line.Start(); }
    // A link at the emulator's own speed and stop bits, to the given slave address.
    RequestLink Link(int slave) { return {line.SlavePath().c_str(), 19200, 2, slave}; }
    emu::DetectorLine line;
    Journal journal;
};

TEST_F(ModbusRequestTest, ReadHandsOverTheValue)
{
    EXPECT_EQ(ERR_NONE, RunRequest(CMD_READ_STATE, Link(1), kDefaults, journal.Steps()));
    EXPECT_EQ(std::vector<std::string>{"read 2049"}, journal.events);
    ASSERT_EQ(1u, line.Frames().size());
    EXPECT_EQ("01 04 00 01 00 01 60 0A", emu::ToHex(line.Frames()[0]));
    EXPECT_EQ((emu::LineSettings{19200, 2}), line.LastSettings());
}

TEST_F(ModbusRequestTest, RefusedSlaveAndBadDeviceGiveTwoReportsInOrder)
{
    // Set to a value no request returns, so the final check shows the request itself stored
    // ERR_CONNECT.
    g_errorCode = 77;
    // Both the slave (300) and the device are bad: the address refusal ("fail 3") is reported
    // before the connect failure ("fail 4").
    const RequestLink link{"/nonexistent/ttyUSB9", 19200, 2, 300};
    EXPECT_EQ(ERR_CONNECT, RunRequest(CMD_READ_STATE, link, kDefaults, journal.Steps()));
    EXPECT_EQ((std::vector<std::string>{"fail 3", "fail 4"}), journal.events);
    EXPECT_EQ(ERR_CONNECT, g_errorCode);
}

TEST_F(ModbusRequestTest, RefusedSlaveOnAGoodPortSendsNothing)
{
    // 248 is one above the highest address the scan plans (247); the refusal comes before the port
    // is written, so no frame shows up within 100 ms.
    EXPECT_EQ(ERR_ADDRESS, RunRequest(CMD_READ_STATE, Link(248), kDefaults, journal.Steps()));
    EXPECT_EQ(std::vector<std::string>{"fail 3"}, journal.events);
    EXPECT_FALSE(line.WaitForFrames(1, 100));
}

TEST_F(ModbusRequestTest, PortHeldByAnotherProgramIsNotConnected)
{
    const int other = open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    // An exclusive, non-blocking flock on the same device, as another program would hold it.
    ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
    EXPECT_EQ(ERR_CONNECT, RunRequest(CMD_READ_STATE, Link(1), kDefaults, journal.Steps()));
    EXPECT_EQ(std::vector<std::string>{"fail 4"}, journal.events);
    EXPECT_FALSE(line.WaitForFrames(1, 100));
    close(other);

    // The lock went with the holder: the line is free again.
    journal.events.clear();
    // Closing the descriptor dropped the flock, so the same request now succeeds and reads 0x0801.
    EXPECT_EQ(ERR_NONE, RunRequest(CMD_READ_STATE, Link(1), kDefaults, journal.Steps()));
    EXPECT_EQ(std::vector<std::string>{"read 2049"}, journal.events);
}

bool SameSettings(const termios& a, const termios& b)
{
    // Compares every flag word, all control characters and both speeds, so any change a refused
    // request made to the holder's settings shows.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// The other program's line settings are its own: a refused request must not
// have changed them on the way, whether that program holds an flock or, as
// minicom does, a UUCP lock file.
TEST_F(ModbusRequestTest, PortHeldByAnotherProgramKeepsItsLineSettings)
{
    char templ[] = "/tmp/ullockXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string locks = templ;
    // Lock files go to a fresh temporary directory rather than the system one.
    serial_testing::SetLockDirectory(locks);
    const std::string slave = line.SlavePath();
    // UUCP lock name: "LCK.." followed by the last path component of the slave device.
    const std::string lockFile = locks + "/LCK.." + slave.substr(slave.rfind('/') + 1);

    for (const bool byLockFile : {false, true}) {
        SCOPED_TRACE(byLockFile ? "UUCP lock" : "flock");
        const int other = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(other, 0);
        if (byLockFile) {
            // The parent's pid names a running process other than this one, so the lock file reads
            // as held by someone else.
            std::ofstream(lockFile) << std::to_string(getppid()) << "\n";
        } else {
            ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
        }
        // Cooked mode at 9600 bit/s, one stop bit: nothing a request would set.
        termios before;
        ASSERT_EQ(0, tcgetattr(other, &before));
        // Cooked mode, CR-to-NL, one stop bit, VMIN 1, VTIME 3 and 9600 bit/s, none of which a
        // request sets.
        before.c_lflag |= ICANON | ECHO;
        before.c_iflag |= ICRNL;
        before.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        before.c_cc[VMIN] = 1;
        before.c_cc[VTIME] = 3;
        cfsetispeed(&before, B9600);
        cfsetospeed(&before, B9600);
        ASSERT_EQ(0, tcsetattr(other, TCSANOW, &before));
        // Read back what the driver actually kept, so the comparison is against real values, not
        // the requested ones.
        ASSERT_EQ(0, tcgetattr(other, &before));

        journal.events.clear();
        EXPECT_EQ(ERR_CONNECT, RunRequest(CMD_READ_STATE, Link(1), kDefaults, journal.Steps()));
        EXPECT_EQ(std::vector<std::string>{"fail 4"}, journal.events);
        termios after;
        ASSERT_EQ(0, tcgetattr(other, &after));
        EXPECT_TRUE(SameSettings(before, after)) << "the refused request changed the holder's settings";
        EXPECT_FALSE(line.WaitForFrames(1, 50));
        close(other);
        // Removed each round so the next case, or a later test, does not find a stale lock.
        unlink(lockFile.c_str());
    }
    rmdir(locks.c_str());
}

// The converter is pulled out while the request waits for the answer: the
// read fails at once instead of after the 1 s time-out, and the port is gone
// from the next listing.
TEST(UnpluggedConverter, RequestEndsAtOnceAndTheSearchFindsThePortGone)
{
    serialtest::PtyDir dir;
    // One pseudo-terminal exposed under the name ttyUSB0 in a private device directory, so the
    // listing sees exactly one port.
    dir.Link("ttyUSB0", dir.NewPty());
    serial_testing::SetDeviceDirectory(dir.Path());
    PortList list;
    SerialGate gate;
    gate.ListPorts(list);
    ASSERT_EQ(1, list.count);
    char device[32];
    // The first listed port, COM1, must resolve to that ttyUSB0 link.
    PortDevicePath("COM1", device, sizeof device);
    ASSERT_EQ(dir.At("ttyUSB0"), device);

    bool requestSeen = false;
    std::thread converter([&] {
        // Waits up to 3 s for the request to arrive at the far end, then removes the port while
        // the request is waiting for its answer.
        requestSeen = dir.ReadFar(0, 3000);
        dir.Unplug(0, "ttyUSB0");
    });
    Journal journal;
    const Clock::time_point start = Clock::now();
    const unsigned short code =
        RunRequest(CMD_READ_STATE, {device, 19200, 2, 1}, kDefaults, journal.Steps());
    const long ms = MsSince(start);
    converter.join();
    EXPECT_TRUE(requestSeen);
    EXPECT_EQ(ERR_READ, code);
    EXPECT_EQ(std::vector<std::string>{"fail 1"}, journal.events);
    // Well below the 1 s answer time-out, so the failure came from the vanished port.
    EXPECT_LT(ms, 600) << "the request waited for the time-out";

    gate.ListPorts(list);
    EXPECT_EQ(0, list.count);
    // Restores the normal device directory for the tests that follow.
    serial_testing::SetDeviceDirectory("/dev");
}

TEST_F(ModbusRequestTest, EmptyDeviceStopsAtCreation)
{
    // An empty device path fails at context creation ("fail 2"), before any open.
    EXPECT_EQ(ERR_CREATE, RunRequest(CMD_STANDBY_ALL, {"", 19200, 2, 1}, kDefaults, journal.Steps()));
    EXPECT_EQ(std::vector<std::string>{"fail 2"}, journal.events);
    EXPECT_FALSE(line.WaitForFrames(1, 100));
}

TEST_F(ModbusRequestTest, PromptEntryOpensTheLineAndSendsNothing)
{
    // CMD_NONE opens the line and returns ERR_NONE without a frame or a report.
    EXPECT_EQ(ERR_NONE, RunRequest(CMD_NONE, Link(1), kDefaults, journal.Steps()));
    EXPECT_TRUE(journal.events.empty());
    EXPECT_FALSE(line.WaitForFrames(1, 100));
}

TEST_F(ModbusRequestTest, WrongSpeedIsAReadFailureAfterTheTimeOut)
{
    const Clock::time_point start = Clock::now();
    // The detectors listen at 19200, so a request at 9600 gets no answer; the 950 to 1600 ms
    // window brackets the 1 s time-out.
    EXPECT_EQ(ERR_READ, RunRequest(CMD_READ_STATE, {line.SlavePath().c_str(), 9600, 2, 1},
                                   kDefaults, journal.Steps()));
    const long ms = MsSince(start);
    EXPECT_EQ(std::vector<std::string>{"fail 1"}, journal.events);
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 1600);
}

TEST_F(ModbusRequestTest, BroadcastGoesOutWholeWithoutWaiting)
{
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(ERR_NONE, RunRequest(CMD_STANDBY_ALL, Link(1), kDefaults, journal.Steps()));
    // Far below the 1 s that waiting for an answer would cost, even on a busy machine.
    EXPECT_LT(MsSince(start), 300);
    EXPECT_EQ(std::vector<std::string>{"standby all"}, journal.events);
    ASSERT_TRUE(line.WaitForFrames(1, 1000));
    // Address 00 is the broadcast, which no detector answers, hence no wait.
    EXPECT_EQ("00 06 00 02 00 05 E9 D8", emu::ToHex(line.Frames()[0]));
    // Both detectors obeyed: fire and fault bits cleared.
    EXPECT_EQ(0x0800, line.Detector(0).state);
    EXPECT_EQ(0x0000, line.Detector(1).state);
}

TEST(StuckConverter, BroadcastThatNeverLeftThePortIsAConnectFailure)
{
    serialtest::StuckPort stuck;
    // A port whose writes never drain; the request must give up instead of blocking.
    ASSERT_TRUE(stuck.Ready());
    Journal journal;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(ERR_CONNECT, RunRequest(CMD_STANDBY_ALL, {stuck.Path().c_str(), 19200, 2, 1},
                                      kDefaults, journal.Steps()));
    EXPECT_EQ(std::vector<std::string>{"fail 4"}, journal.events);
    EXPECT_LT(MsSince(start), 1000) << "a write that cannot go out must not hang";
}

TEST_F(ModbusRequestTest, LinkWriteAndStandbyOneReportSuccess)
{
    EXPECT_EQ(ERR_NONE, RunRequest(CMD_STANDBY_ONE, Link(7), kDefaults, journal.Steps()));
    EXPECT_EQ(ERR_NONE, RunRequest(CMD_WRITE_LINK, Link(1), {5, 1, 9600}, journal.Steps()));
    EXPECT_EQ((std::vector<std::string>{"standby one", "link written"}), journal.events);
    ASSERT_EQ(2u, line.Frames().size());
    // 17 characters are the first six bytes as "xx " groups without the trailing space, leaving
    // out the CRC.
    EXPECT_EQ("07 06 00 02 07 05", emu::ToHex(line.Frames()[0]).substr(0, 17));
    EXPECT_EQ("01 06 00 02 05 88", emu::ToHex(line.Frames()[1]).substr(0, 17));
    // Detector 0 took the new address and link settings and kept its state.
    EXPECT_EQ((emu::DetectorConfig{5, 0x0801, 9600, 1}), line.Detector(0));
}

// A write and its read-back on one held line: nobody else gets in between,
// and the line stays held until the caller lets it go.
TEST_F(ModbusRequestTest, RequestsOnAHeldLineLeaveItHeld)
{
    LineHold hold;
    // Passing a hold makes the request take the line and leave it held afterwards.
    EXPECT_EQ(ERR_NONE, RunRequest(CMD_WRITE_LINK, Link(1), {5, 1, 9600}, journal.Steps(), hold));
    ASSERT_TRUE(hold.Held());
    LineHold other;
    EXPECT_FALSE(other.Take(line.SlavePath().c_str()));
    // The read-back must use the settings just written: address 5 at 9600 bit/s, one stop bit.
    const RequestLink moved{line.SlavePath().c_str(), 9600, 1, 5};
    EXPECT_EQ(ERR_NONE, RunRequest(CMD_READ_STATE, moved, kDefaults, journal.Steps(), hold));
    EXPECT_TRUE(hold.Held());
    EXPECT_EQ((std::vector<std::string>{"link written", "read 2049"}), journal.events);
    hold.Release();
    EXPECT_TRUE(other.Take(line.SlavePath().c_str()));
}

TEST_F(ModbusRequestTest, AShorterResponseWaitEndsASilentReadSooner)
{
    // No detector has address 9, so the read waits the full 200 ms response wait, not the default
    // 1 s.
    RequestLink link = Link(9);
    link.responseMs = 200;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(ERR_READ, RunRequest(CMD_READ_STATE, link, kDefaults, journal.Steps()));
    const long ms = MsSince(start);
    EXPECT_GE(ms, 190);
    EXPECT_LT(ms, 700);
}

// Every path closes and frees its context: no descriptor stays open, and
// the sanitizer build's leak check at exit finds nothing of the requests.
TEST_F(ModbusRequestTest, HundredRequestsOfEveryKindLeaveNothingBehind)
{
    const int before = CountOpenDescriptors();
    const RequestLink badDevice{"/nonexistent/ttyUSB9", 19200, 2, 1};
    for (int i = 0; i < 100; ++i) {
        switch (i % 5) {
        // Each kind runs 20 times; case 0's first read precedes any broadcast and logs "read
        // 2049", the other 19 log "read 2048".
        case 0: RunRequest(CMD_READ_STATE, Link(1), kDefaults, journal.Steps()); break;
        case 1: RunRequest(CMD_STANDBY_ALL, Link(1), kDefaults, journal.Steps()); break;
        case 2: RunRequest(CMD_STANDBY_ONE, Link(7), kDefaults, journal.Steps()); break;
        // The device is missing but the slave is valid, so only "fail 4"; case 4 adds only "fail
        // 3", together 40.
        case 3: RunRequest(CMD_READ_STATE, badDevice, kDefaults, journal.Steps()); break;
        case 4: RunRequest(CMD_READ_STATE, Link(300), kDefaults, journal.Steps()); break;
        }
    }
    EXPECT_EQ(before, CountOpenDescriptors());
    // The broadcasts clear the fire bit after the first read.
    EXPECT_EQ(19, std::count(journal.events.begin(), journal.events.end(), "read 2048"));
    EXPECT_EQ(20, std::count(journal.events.begin(), journal.events.end(), "standby one"));
    EXPECT_EQ(40, std::count(journal.events.begin(), journal.events.end(), "fail 3") +
                      std::count(journal.events.begin(), journal.events.end(), "fail 4"));
}

}  // namespace
