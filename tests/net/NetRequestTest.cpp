// Every kind of network line end to end below the window: a read, a link
// write and a read at the new settings, standby of one and of all, a scan,
// and a connection that drops, through real peers on loopback in front of
// the emulator's line.
#include "detector/ControlWords.h"
#include "detector/DetectorLink.h"
#include "detector/ModbusRequest.h"
#include "detector/Protocol.h"
#include "detector/WireTiming.h"
#include "emulator/DetectorLine.h"
#include "net/NetPeers.h"
#include "serial/Line.h"
#include "serial/SerialGate.h"
#include "site/Monitor.h"
#include "site/Scan.h"
#include "site/ScanPlan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace {

enum class Peer { Gateway, RawServer, Rfc2217Server };

struct Peers {
    std::unique_ptr<nettest::Gateway> gateway;
    std::unique_ptr<nettest::Ser2net> server;
    std::string Url() const { return gateway ? gateway->Url() : server->Url(); }
    void Stop() { gateway ? gateway->Stop() : server->Stop(); }
};

std::string Name(const ::testing::TestParamInfo<Peer>& info)
{
    return info.param == Peer::Gateway     ? "ModbusTcp"
           : info.param == Peer::RawServer ? "RtuOverTcp"
                                           : "Rfc2217";
}

struct Result {
    unsigned short code = 0;
    std::vector<unsigned short> failures;
    bool read = false, done = false;
    uint16_t state = 0;
};

Result Request(int command, const std::string& device, int address, LinkSetting at,
           NewLink to = {1, 2, 19200}, LineHold* held = nullptr)
{
    Result r;
    RequestSteps steps;
    steps.failed = [&](unsigned short code) { r.failures.push_back(code); };
    steps.stateRead = [&](uint16_t v) {
        r.read = true;
        r.state = v;
    };
    steps.linkWritten = steps.standbyOneDone = steps.standbyAllDone = [&] { r.done = true; };
    const RequestLink link{device.c_str(), at.baudRate, at.stopBits, address};
    if (held != nullptr)
        r.code = RunRequest(command, link, to, steps, *held);
    else
        r.code = RunRequest(command, link, to, steps);
    return r;
}

class NetRequestTest : public ::testing::TestWithParam<Peer> {
protected:
    NetRequestTest()
        : line({{1, 0x0000, 19200, 2, 3, 0}, {5, 0x0801, 19200, 2, 3, 0},
                {42, 0x0800, 4800, 1, 3, 0}, {66, 0x0000, 19200, 2, 3, 0x01}})
    {
        line.Start();
        if (GetParam() == Peer::Gateway)
            peers.gateway.reset(new nettest::Gateway(ULMAR_TEST_GATEWAY, line.SlavePath()));
        else
            peers.server.reset(new nettest::Ser2net(line.SlavePath(), GetParam() == Peer::Rfc2217Server));
    }
    emu::DetectorLine line;
    Peers peers;
};

TEST_P(NetRequestTest, ReadsRefusalsSilenceAndStandby)
{
    const Result fire = Request(CMD_READ_STATE, peers.Url(), 5, {19200, 2});
    EXPECT_EQ(fire.code, ERR_NONE);
    EXPECT_TRUE(fire.read);
    EXPECT_EQ(fire.state, 0x0801);

    // Nobody at 9: a gateway's exception 0x0B is silence, not a refusal.
    const auto start = std::chrono::steady_clock::now();
    const Result nobody = Request(CMD_READ_STATE, peers.Url(), 9, {19200, 2});
    EXPECT_EQ(nobody.code, ERR_READ);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1800));
    // A device that refuses is still a failed read.
    EXPECT_EQ(Request(CMD_READ_STATE, peers.Url(), 66, {19200, 2}).code, ERR_READ);

    const Result one = Request(CMD_STANDBY_ONE, peers.Url(), 5, {19200, 2});
    EXPECT_EQ(one.code, ERR_NONE);
    EXPECT_TRUE(one.done);
    EXPECT_EQ(line.Frames().back(),
              (std::vector<uint8_t>{5, 0x06, 0x00, 0x02, 0x05, 0x05, 0xEA, 0xDD}));

    line.ClearFrames();
    const Result all = Request(CMD_STANDBY_ALL, peers.Url(), 0, {19200, 2});
    EXPECT_EQ(all.code, ERR_NONE);
    EXPECT_TRUE(all.done);
    ASSERT_TRUE(line.WaitForFrames(1, 2000));
    EXPECT_EQ(line.Frames().front()[0], 0);  // the broadcast reached the line
    EXPECT_EQ(line.Frames().front()[1], 0x06);
}

TEST_P(NetRequestTest, LinkWriteAndReadAtTheNewSettings)
{
    // Behind a gateway or a raw server only the address can move; through
    // RFC 2217 the speed and stop bits too.
    const bool setsLine = GetParam() == Peer::Rfc2217Server;
    const NewLink to = setsLine ? NewLink{9, 1, 9600} : NewLink{9, 2, 19200};
    LineHold hold;
    const Result write = Request(CMD_WRITE_LINK, peers.Url(), 1, {19200, 2}, to, &hold);
    EXPECT_EQ(write.code, ERR_NONE);
    EXPECT_TRUE(write.done);
    const Result back = Request(CMD_READ_STATE, peers.Url(), 9, {to.baudRate, to.stopBits}, {}, &hold);
    EXPECT_EQ(back.code, ERR_NONE);
    EXPECT_TRUE(back.read);
    EXPECT_EQ(line.Detector(0).address, 9);
    EXPECT_EQ(line.Detector(0).baud, to.baudRate);
    if (setsLine) {
        EXPECT_EQ(line.LastSettings(), (emu::LineSettings{9600, 1}));
    }
}

TEST_P(NetRequestTest, ScanFindsTheDetectors)
{
    ScanOptions o;
    o.device = peers.Url();
    o.firstAddress = 1;
    o.lastAddress = 45;
    o.baudRates = {19200, 4800};
    o.stopBits = {2, 1};
    const ScanOutcome out = RunScan(o, {}, nullptr);
    ASSERT_EQ(out.error, ERR_NONE);
    std::vector<int> found;
    for (const ScanFinding& f : out.findings)
        found.push_back(f.address);
    if (GetParam() == Peer::Rfc2217Server) {
        // Every chosen setting, as on a port of this PC: 42 at its own.
        EXPECT_EQ(PlannedProbes(PlanScan(o)), 45u * 4);
        EXPECT_EQ(found, (std::vector<int>{1, 5, 42}));
        for (const ScanFinding& f : out.findings) {
            if (f.address == 42) {
                EXPECT_EQ(f.setting, (LinkSetting{4800, 1}));
            }
        }
    } else {
        // The far end's setting only: addresses once.
        EXPECT_EQ(PlannedProbes(PlanScan(o)), 45u);
        EXPECT_EQ(found, (std::vector<int>{1, 5}));
    }
    for (const ScanFinding& f : out.findings)
        EXPECT_EQ(f.status, ProbeStatus::Ok) << f.address;
}

TEST_P(NetRequestTest, ADroppedConnectionIsTheConnectFailure)
{
    LineHold hold;
    EXPECT_EQ(Request(CMD_READ_STATE, peers.Url(), 5, {19200, 2}, {}, &hold).code, ERR_NONE);
    peers.Stop();
    const auto start = std::chrono::steady_clock::now();
    const Result dropped = Request(CMD_READ_STATE, peers.Url(), 5, {19200, 2}, {}, &hold);
    EXPECT_EQ(dropped.code, ERR_CONNECT);
    // Nobody listens any more: refused at once.
    EXPECT_EQ(Request(CMD_READ_STATE, peers.Url(), 5, {19200, 2}).code, ERR_CONNECT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));

    ScanOptions o;
    o.device = peers.Url();
    EXPECT_EQ(RunScan(o, {}, nullptr).error, ERR_CONNECT);
}

// The monitor outlives a dropped connection: every detector lost at once,
// then back by itself once the server is there again.
TEST_P(NetRequestTest, MonitorReconnectsByItselfAndReportsTheDetectorsBack)
{
    MonitorOptions o;
    o.device = peers.Url();
    o.targets = {{1, {19200, 2}, ""}, {5, {19200, 2}, ""}};
    o.cyclePauseMs = 20;
    LineMonitor monitor(o);
    ASSERT_EQ(ERR_NONE, monitor.Start());
    std::vector<MonitorEvent> seen;
    auto waitFor = [&](MonitorEventKind kind, size_t count, int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (MonitorEvent& e : monitor.TakeEvents())
                seen.push_back(e);
            size_t n = 0;
            for (const MonitorEvent& e : seen)
                n += e.kind == kind;
            if (n >= count || std::chrono::steady_clock::now() > until)
                return n;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    EXPECT_EQ(2u, waitFor(MonitorEventKind::First, 2, 5000));
    peers.Stop();
    EXPECT_EQ(2u, waitFor(MonitorEventKind::Lost, 2, 5000));
    EXPECT_TRUE(monitor.Running()) << "a dropped connection ended the monitor";
    GetParam() == Peer::Gateway ? peers.gateway->Start() : peers.server->Start();
    EXPECT_EQ(2u, waitFor(MonitorEventKind::Back, 2, 15000));
    for (const MonitorEvent& e : seen)
        EXPECT_NE(MonitorEventKind::Ended, e.kind);
    monitor.Stop();
    EXPECT_FALSE(monitor.Running());
}

INSTANTIATE_TEST_SUITE_P(Kinds, NetRequestTest,
                         ::testing::Values(Peer::Gateway, Peer::RawServer, Peer::Rfc2217Server),
                         Name);

}  // namespace

namespace {

// The tests' gateway, checked once by a Modbus TCP client nobody here wrote.
TEST(GatewayTest, MbpollReadsThroughItAndHearsTheSilentAddress)
{
    emu::DetectorLine line({{5, 0x0801, 19200, 2, 3, 0}});
    line.Start();
    nettest::Gateway gateway(ULMAR_TEST_GATEWAY, line.SlavePath());
    auto mbpoll = [&](int address) {
        const std::string command = "mbpoll -m tcp -a " + std::to_string(address) +
                                    " -t 3 -r 2 -c 1 -1 -p " + std::to_string(gateway.Port()) +
                                    " 127.0.0.1 2>&1";
        std::string output;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, p) != nullptr)
                output += buffer;
            ::pclose(p);
        }
        return output;
    };
    EXPECT_NE(mbpoll(5).find("[2]: \t2049"), std::string::npos);  // mbpoll counts registers from 1
    EXPECT_NE(mbpoll(9).find("Target device failed to respond"), std::string::npos);
}

}  // namespace

namespace {

// The journal's view: every exchange's bytes as they went over the line,
// framed as the kind frames them, and the typed operations' outcomes.
TEST_P(NetRequestTest, TheObserverSeesTheBytesAsFramed)
{
    LineHold hold;
    DetectorLink link;
    ASSERT_TRUE(link.Open(hold, peers.Url().c_str(), {19200, 2}));
    std::vector<ExchangeRecord> records;
    link.SetObserver([&](const ExchangeRecord& r) { records.push_back(r); });

    const Exchange read = link.ReadState(5);
    EXPECT_EQ(read.reply, Reply::Ok);
    EXPECT_EQ(read.value, 0x0801);
    EXPECT_EQ(link.ReadState(9).reply, Reply::Silent);  // a gateway's 0x0B too
    EXPECT_EQ(link.ReadState(66).reply, Reply::Exception);
    EXPECT_EQ(link.Standby(5).reply, Reply::Ok);
    EXPECT_EQ(link.StandbyAll().reply, Reply::Ok);
    ASSERT_EQ(records.size(), 5u);

    const std::vector<uint8_t> rtuRequest{5, 0x04, 0x00, 0x01, 0x00, 0x01, 0x61, 0x8E};
    const std::vector<uint8_t> rtuAnswer{5, 0x04, 0x02, 0x08, 0x01, 0x8E, 0xF0};
    if (GetParam() == Peer::Gateway) {
        // The header (transaction, protocol 0, length, unit) and the PDU;
        // the transaction counts up from the connection's first request.
        EXPECT_EQ(records[0].request,
                  (std::vector<uint8_t>{0, 0, 0, 0, 0, 6, 5, 0x04, 0x00, 0x01, 0x00, 0x01}));
        EXPECT_EQ(records[0].answer,
                  (std::vector<uint8_t>{0, 0, 0, 0, 0, 5, 5, 0x04, 0x02, 0x08, 0x01}));
        EXPECT_EQ(records[1].request,
                  (std::vector<uint8_t>{0, 1, 0, 0, 0, 6, 9, 0x04, 0x00, 0x01, 0x00, 0x01}));
        EXPECT_EQ(records[1].answer,
                  (std::vector<uint8_t>{0, 1, 0, 0, 0, 3, 9, 0x84, 0x0B}));
    } else {
        EXPECT_EQ(records[0].request, rtuRequest);
        EXPECT_EQ(records[0].answer, rtuAnswer);
        EXPECT_TRUE(records[1].answer.empty());
    }
    EXPECT_EQ(records[0].setting, (LinkSetting{19200, 2}));
    EXPECT_EQ(records[0].address, 5);
    EXPECT_GT(records[0].outcome.responseMicros, 0);
    EXPECT_EQ(records[2].outcome.exceptionCode, 0x01);
    EXPECT_TRUE(records[4].broadcast);
    EXPECT_TRUE(records[4].answer.empty());
}

}  // namespace

namespace {

// Through a gateway each silent probe lasts the gateway's own wait (here
// 300 ms), far beyond the line's timing: the time left says so.
TEST(GatewayScanTest, TheTimeLeftCountsTheGatewaysOwnWait)
{
    emu::DetectorLine line({{5, 0x0801, 19200, 2, 3, 0}});
    line.Start();
    nettest::Gateway gateway(ULMAR_TEST_GATEWAY, line.SlavePath(), 19200, 2, 300);
    ScanOptions o;
    o.device = gateway.Url();
    o.firstAddress = 10;
    o.lastAddress = 19;
    struct Seen {
        std::chrono::steady_clock::time_point at;
        ScanProgress progress;
    };
    std::vector<Seen> seen;
    ScanCallbacks callbacks;
    callbacks.progress = [&](const ScanProgress& p) {
        seen.push_back({std::chrono::steady_clock::now(), p});
    };
    const ScanOutcome out = RunScan(o, callbacks, nullptr);
    const auto end = std::chrono::steady_clock::now();
    ASSERT_EQ(out.error, ERR_NONE);
    ASSERT_EQ(seen.size(), 10u);
    auto realLeft = [&](const Seen& s) {
        return std::chrono::duration_cast<std::chrono::microseconds>(end - s.at).count();
    };
    // Before any probe: the longest wait a gateway is given, never less than it takes.
    EXPECT_GE(seen[0].progress.microsLeft, realLeft(seen[0]));
    // Half-way, from the probes so far: about what is left.
    for (size_t i : {3u, 5u, 8u}) {
        SCOPED_TRACE(i);
        EXPECT_GT(seen[i].progress.microsLeft, realLeft(seen[i]) / 2);
        EXPECT_LT(seen[i].progress.microsLeft, realLeft(seen[i]) * 2);
    }
}

}  // namespace

namespace {

// A raw server that hands each answer over in pieces, with pauses of up to
// 50 ms before each further piece (a server that writes what it reads
// without TCP_NODELAY, and many Ethernet converters): every answer is read
// whole by its length, by the exchanges at the monitor's timing, by the
// monitor itself and by the scan.
TEST(PiecesTest, AnswersHandedOverInPiecesAreWholeAndValid)
{
    emu::DetectorLine line({{1, 0x0000, 19200, 2, 3, 0}, {5, 0x0801, 19200, 2, 3, 0},
                            {66, 0x0000, 19200, 2, 3, 0x01}});
    line.Start();
    nettest::HostilePeer peer([&](int fd, const std::atomic<bool>& stop) {
        nettest::hostile::RelayInPieces(fd, line.SlavePath(), {1, 2, 3}, {50, 10, 35}, stop);
    });
    const std::string url = peer.Url("rtu+tcp");
    {
        LineHold hold;
        DetectorLink link;
        ASSERT_TRUE(link.Open(hold, url.c_str(), {19200, 2}));
        ExchangeTiming t;
        t.firstByteMicros = 150000;
        t.byteTimeoutMicros = RetryByteTimeoutMicros(19200, 2);
        t.silenceAfter = true;
        t.lateAsGarbled = true;
        link.SetTiming(t);
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            const Exchange fire = link.ReadState(5);
            EXPECT_EQ(fire.reply, Reply::Ok);
            EXPECT_EQ(fire.value, 0x0801);
            const Exchange refused = link.ReadState(66);  // 5 bytes
            EXPECT_EQ(refused.reply, Reply::Exception);
            EXPECT_EQ(refused.exceptionCode, 0x01);
            EXPECT_EQ(link.Standby(1).reply, Reply::Ok);  // the echo's 8 bytes
        }
    }
    {
        MonitorOptions o;
        o.device = url;
        o.targets = {{1, {19200, 2}, ""}, {5, {19200, 2}, ""}};
        std::mutex mutex;
        std::vector<ExchangeRecord> records;
        LineMonitor monitor(o);
        monitor.SetObserver([&](const ExchangeRecord& r) {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(r);
        });
        ASSERT_EQ(ERR_NONE, monitor.Start());
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        monitor.Stop();
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_GE(records.size(), 10u);
        for (const ExchangeRecord& r : records) {
            std::string bytes;
            for (uint8_t b : r.answer)
                bytes += " " + std::to_string(b);
            EXPECT_EQ(r.outcome.reply, Reply::Ok) << r.address << ":" << bytes;
        }
        for (const MonitorEvent& e : monitor.TakeEvents())
            EXPECT_NE(e.kind, MonitorEventKind::Lost) << e.address;
    }
    ScanOptions o;
    o.device = url;
    o.firstAddress = 1;
    o.lastAddress = 6;
    o.baudRates = {19200};
    o.stopBits = {2};
    const ScanOutcome out = RunScan(o, {}, nullptr);
    ASSERT_EQ(out.error, ERR_NONE);
    std::vector<int> found;
    for (const ScanFinding& f : out.findings) {
        found.push_back(f.address);
        EXPECT_EQ(f.status, ProbeStatus::Ok) << f.address;
    }
    EXPECT_EQ(found, (std::vector<int>{1, 5}));
}

}  // namespace
