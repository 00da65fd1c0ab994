// The library sequence of one request, against the emulator on a pty.
#include "support/Descriptors.h"
#include "detector/ModbusRequest.h"
#include "detector/Protocol.h"
#include "emulator/DetectorLine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// What the request reported, in order: "fail 3", "read 2049", "standby all".
struct Journal {
    std::vector<std::string> events;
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

const NewLink kDefaults{1, 2, 19200};


class ModbusRequestTest : public testing::Test {
protected:
    ModbusRequestTest() : line({{1, 0x0801, 19200, 2}, {7, 0x0005, 19200, 2}}) { line.Start(); }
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
    g_errorCode = 77;
    const RequestLink link{"/nonexistent/ttyUSB9", 19200, 2, 300};
    EXPECT_EQ(ERR_CONNECT, RunRequest(CMD_READ_STATE, link, kDefaults, journal.Steps()));
    EXPECT_EQ((std::vector<std::string>{"fail 3", "fail 4"}), journal.events);
    EXPECT_EQ(ERR_CONNECT, g_errorCode);
}

TEST_F(ModbusRequestTest, RefusedSlaveOnAGoodPortSendsNothing)
{
    EXPECT_EQ(ERR_ADDRESS, RunRequest(CMD_READ_STATE, Link(248), kDefaults, journal.Steps()));
    EXPECT_EQ(std::vector<std::string>{"fail 3"}, journal.events);
    EXPECT_FALSE(line.WaitForFrames(1, 100));
}

TEST_F(ModbusRequestTest, PortHeldByAnotherProgramIsNotConnected)
{
    const int other = open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
    EXPECT_EQ(ERR_CONNECT, RunRequest(CMD_READ_STATE, Link(1), kDefaults, journal.Steps()));
    EXPECT_EQ(std::vector<std::string>{"fail 4"}, journal.events);
    EXPECT_FALSE(line.WaitForFrames(1, 100));
    close(other);

    // The lock went with the holder: the line is free again.
    journal.events.clear();
    EXPECT_EQ(ERR_NONE, RunRequest(CMD_READ_STATE, Link(1), kDefaults, journal.Steps()));
    EXPECT_EQ(std::vector<std::string>{"read 2049"}, journal.events);
}

TEST_F(ModbusRequestTest, EmptyDeviceStopsAtCreation)
{
    EXPECT_EQ(ERR_CREATE, RunRequest(CMD_STANDBY_ALL, {"", 19200, 2, 1}, kDefaults, journal.Steps()));
    EXPECT_EQ(std::vector<std::string>{"fail 2"}, journal.events);
    EXPECT_FALSE(line.WaitForFrames(1, 100));
}

TEST_F(ModbusRequestTest, PromptEntryOpensTheLineAndSendsNothing)
{
    EXPECT_EQ(ERR_NONE, RunRequest(CMD_NONE, Link(1), kDefaults, journal.Steps()));
    EXPECT_TRUE(journal.events.empty());
    EXPECT_FALSE(line.WaitForFrames(1, 100));
}

TEST_F(ModbusRequestTest, WrongSpeedIsAReadFailureAfterTheTimeOut)
{
    const Clock::time_point start = Clock::now();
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
    EXPECT_EQ("00 06 00 02 00 05 E9 D8", emu::ToHex(line.Frames()[0]));
    // Both detectors obeyed: fire and fault bits cleared.
    EXPECT_EQ(0x0800, line.Detector(0).state);
    EXPECT_EQ(0x0000, line.Detector(1).state);
}

TEST_F(ModbusRequestTest, LinkWriteAndStandbyOneReportSuccess)
{
    EXPECT_EQ(ERR_NONE, RunRequest(CMD_STANDBY_ONE, Link(7), kDefaults, journal.Steps()));
    EXPECT_EQ(ERR_NONE, RunRequest(CMD_WRITE_LINK, Link(1), {5, 1, 9600}, journal.Steps()));
    EXPECT_EQ((std::vector<std::string>{"standby one", "link written"}), journal.events);
    ASSERT_EQ(2u, line.Frames().size());
    EXPECT_EQ("07 06 00 02 07 05", emu::ToHex(line.Frames()[0]).substr(0, 17));
    EXPECT_EQ("01 06 00 02 05 88", emu::ToHex(line.Frames()[1]).substr(0, 17));
    EXPECT_EQ((emu::DetectorConfig{5, 0x0801, 9600, 1}), line.Detector(0));
}

// Every path closes and frees its context: no descriptor stays open, and
// the sanitizer build's leak check at exit finds nothing of the requests.
TEST_F(ModbusRequestTest, HundredRequestsOfEveryKindLeaveNothingBehind)
{
    const int before = CountOpenDescriptors();
    const RequestLink badDevice{"/nonexistent/ttyUSB9", 19200, 2, 1};
    for (int i = 0; i < 100; ++i) {
        switch (i % 5) {
        case 0: RunRequest(CMD_READ_STATE, Link(1), kDefaults, journal.Steps()); break;
        case 1: RunRequest(CMD_STANDBY_ALL, Link(1), kDefaults, journal.Steps()); break;
        case 2: RunRequest(CMD_STANDBY_ONE, Link(7), kDefaults, journal.Steps()); break;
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
