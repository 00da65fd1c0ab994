// One request as the send button makes it, through the Modbus library's
// Windows port code on a Wine COM port: COM1 is the emulator's
// pseudo-terminal (detectors 1, 5 and 17 at 19200 bit/s, two stop bits).
#include "detector/ModbusRequest.h"
#include "detector/Protocol.h"
#include "serial/SerialGate.h"
#include "site/Scan.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

const char* const kCom1 = "\\\\.\\COM1";

struct Outcome {
    unsigned short code = 0;
    std::vector<unsigned short> failures;
    std::vector<uint16_t> states;
    int standbyAll = 0;
};

Outcome Request(int command, const char* device, int address, int baud = 19200)
{
    Outcome o;
    RequestSteps steps;
    steps.failed = [&o](unsigned short code) { o.failures.push_back(code); };
    steps.stateRead = [&o](uint16_t value) { o.states.push_back(value); };
    steps.standbyAllDone = [&o] { ++o.standbyAll; };
    o.code = RunRequest(command, RequestLink{device, baud, 2, address}, NewLink{address, 2, baud},
                        steps);
    return o;
}

TEST(WindowsRequest, ReadsDetectorStates)
{
    const Outcome five = Request(CMD_READ_STATE, kCom1, 5);
    EXPECT_EQ(five.code, ERR_NONE);
    EXPECT_EQ(five.states, std::vector<uint16_t>{0x0801});
    EXPECT_EQ(Request(CMD_READ_STATE, kCom1, 17).states, std::vector<uint16_t>{0x0C04});
}

TEST(WindowsRequest, FailuresInStepOrder)
{
    // No detector at 9: the read times out. No port behind COM7: no connection.
    const Outcome absent = Request(CMD_READ_STATE, kCom1, 9);
    EXPECT_EQ(absent.failures, std::vector<unsigned short>{ERR_READ});
    EXPECT_TRUE(absent.states.empty());
    EXPECT_EQ(Request(CMD_READ_STATE, "\\\\.\\COM7", 5).failures,
              std::vector<unsigned short>{ERR_CONNECT});
    // Detector 5 at the wrong speed hears nothing it understands.
    EXPECT_EQ(Request(CMD_READ_STATE, kCom1, 5, 9600).failures, std::vector<unsigned short>{ERR_READ});
}

TEST(WindowsRequest, StandbyOfAllReachesEveryDetector)
{
    const DWORD start = GetTickCount();
    const Outcome all = Request(CMD_STANDBY_ALL, kCom1, 1);
    const DWORD took = GetTickCount() - start;
    EXPECT_EQ(all.code, ERR_NONE);
    EXPECT_EQ(all.standbyAll, 1);
    // Nobody answers a broadcast, and the request does not wait for it: well
    // under the one-second response time-out.
    EXPECT_LT(took, 800u);
    // Fire and fault are gone; type and heater bits stay.
    EXPECT_EQ(Request(CMD_READ_STATE, kCom1, 5).states, std::vector<uint16_t>{0x0800});
    EXPECT_EQ(Request(CMD_READ_STATE, kCom1, 17).states, std::vector<uint16_t>{0x0C00});
}

ScanOptions ScanOfCom1()
{
    ScanOptions o;
    o.device = kCom1;
    o.firstAddress = 1;
    o.lastAddress = 20;
    o.baudRates = {19200, 9600};
    o.stopBits = {2};
    o.turnaroundMs = 40;  // the budget docs/user-guide.md gives for Windows
    return o;
}

std::vector<int> Addresses(const ScanOutcome& outcome)
{
    std::vector<int> found;
    for (const ScanFinding& f : outcome.findings)
        if (f.status == ProbeStatus::Ok && f.setting == LinkSetting{19200, 2})
            found.push_back(f.address);
    return found;
}

TEST(WindowsScan, FindsTheDetectorsFromAWorkerThread)
{
    // As the window runs it: on a thread of its own, with a stop flag.
    ScanOutcome outcome;
    std::atomic<bool> stop(false);
    size_t progressCalls = 0;
    ScanCallbacks callbacks;
    callbacks.progress = [&](const ScanProgress&) { ++progressCalls; };
    std::thread worker([&] { outcome = RunScan(ScanOfCom1(), callbacks, &stop); });
    worker.join();
    EXPECT_EQ(outcome.error, ERR_NONE);
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_EQ(Addresses(outcome), (std::vector<int>{1, 5, 17}));
    EXPECT_GE(progressCalls, 20u);
}

TEST(WindowsScan, StopsWhenAsked)
{
    std::atomic<bool> stop(false);
    ScanCallbacks callbacks;
    callbacks.progress = [&](const ScanProgress& p) {
        if (p.done == 3)
            stop = true;
    };
    const ScanOutcome outcome = RunScan(ScanOfCom1(), callbacks, &stop);
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_LE(outcome.probes, 5u);
}

// The timer-resolution calls, recorded instead of made.
std::vector<std::string> g_timerCalls;
unsigned g_beginResult = 0;
int g_raisedDepth = 0;

unsigned FakeBegin(unsigned ms)
{
    g_timerCalls.push_back("begin " + std::to_string(ms));
    if (g_beginResult == 0)
        ++g_raisedDepth;
    return g_beginResult;
}

unsigned FakeEnd(unsigned ms)
{
    g_timerCalls.push_back("end " + std::to_string(ms));
    --g_raisedDepth;
    return 0;
}

class TimerResolution : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_timerCalls.clear();
        g_beginResult = 0;
        g_raisedDepth = 0;
        serial_testing::SetTimerPeriodCalls(FakeBegin, FakeEnd);
    }
    void TearDown() override { serial_testing::SetTimerPeriodCalls(nullptr, nullptr); }
};

TEST_F(TimerResolution, RaisedWhileARequestHoldsTheLineAndPutBackOnEveryPath)
{
    const std::vector<std::string> pair = {"begin 1", "end 1"};
    struct Case {
        const char* what;
        int command;
        const char* device;
        int address;
        int baud;
        std::vector<std::string> calls;
        bool exchanges;  // reaches its command step
    };
    const Case cases[] = {
        {"read", CMD_READ_STATE, kCom1, 5, 19200, pair, true},
        {"no answer", CMD_READ_STATE, kCom1, 9, 19200, pair, false},
        // A port Windows lacks is never taken: nothing is raised.
        {"no port", CMD_READ_STATE, "\\\\.\\COM7", 5, 19200, {}, false},
        {"standby of all", CMD_STANDBY_ALL, kCom1, 1, 19200, pair, true},
        // No context, so no line is taken.
        {"no context", CMD_READ_STATE, kCom1, 5, 0, {}, false},
    };
    for (const Case& c : cases) {
        g_timerCalls.clear();
        int depthDuringExchange = -1;
        RequestSteps steps;
        steps.stateRead = [&](uint16_t) { depthDuringExchange = g_raisedDepth; };
        steps.standbyAllDone = [&] { depthDuringExchange = g_raisedDepth; };
        RunRequest(c.command, RequestLink{c.device, c.baud, 2, c.address}, NewLink{1, 2, 19200},
                   steps);
        EXPECT_EQ(g_timerCalls, c.calls) << c.what;
        EXPECT_EQ(g_raisedDepth, 0) << c.what;
        if (c.exchanges) {
            EXPECT_EQ(depthDuringExchange, 1) << c.what;
        }
    }
}

TEST_F(TimerResolution, HeldForTheWholeScan)
{
    std::vector<int> depths;
    ScanCallbacks callbacks;
    callbacks.progress = [&](const ScanProgress&) { depths.push_back(g_raisedDepth); };
    const ScanOutcome outcome = RunScan(ScanOfCom1(), callbacks, nullptr);
    EXPECT_EQ(Addresses(outcome), (std::vector<int>{1, 5, 17}));
    EXPECT_EQ(g_timerCalls, (std::vector<std::string>{"begin 1", "end 1"}));
    ASSERT_FALSE(depths.empty());
    for (int d : depths)
        EXPECT_EQ(d, 1);
}

TEST_F(TimerResolution, RefusedRaiseIsNotPutBack)
{
    g_beginResult = 97;  // TIMERR_NOCANDO
    // The request goes on at the coarse resolution.
    EXPECT_EQ(Request(CMD_READ_STATE, kCom1, 5).states.size(), 1u);
    EXPECT_EQ(g_timerCalls, std::vector<std::string>{"begin 1"});
}

TEST_F(TimerResolution, HoldTakenAgainOrReleasedTwicePairsUp)
{
    {
        LineHold hold;
        EXPECT_TRUE(hold.Take(kCom1));
        EXPECT_TRUE(hold.Take(kCom1));  // lets go of the first
        EXPECT_EQ(g_raisedDepth, 1);
        hold.Release();
        hold.Release();
        EXPECT_FALSE(hold.Take(""));    // no port: nothing raised
    }
    EXPECT_EQ(g_timerCalls,
              (std::vector<std::string>{"begin 1", "end 1", "begin 1", "end 1"}));
    EXPECT_EQ(g_raisedDepth, 0);
}

}  // namespace
