// Network lines against peers that behave as no good server does: they
// stream without end, drip, flood with telnet commands, frame Modbus TCP
// badly, answer late or for another unit, confirm another speed, hang up
// mid-frame. Every exchange ends at its deadline, keeps a frame's bytes at
// most, and says truly what came.
#include "detector/DetectorLink.h"
#include "detector/ModbusRequest.h"
#include "detector/Protocol.h"
#include "net/NetPeers.h"
#include "serial/Line.h"
#include "serial/SerialGate.h"
#include "site/Monitor.h"
#include "site/Scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>

namespace {

using nettest::HostilePeer;
using namespace nettest::hostile;
using Steady = std::chrono::steady_clock;

long MsSince(Steady::time_point t)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count());
}

// The process's resident memory now, in KiB.
long ResidentKib()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return 0;
}

// Every record the link gives, kept for the checks.
struct Records {
    std::mutex mutex;
    size_t count = 0;
    size_t largestAnswer = 0;
    ExchangeObserver Observer()
    {
        return [this](const ExchangeRecord& r) {
            std::lock_guard<std::mutex> lock(mutex);
            ++count;
            largestAnswer = std::max(largestAnswer, r.answer.size());
        };
    }
};

// ---- Modbus TCP framing ------------------------------------------------

// What the hostile gateway does with one request.
using Reaction = std::function<void(int fd, const Bytes& request, const Stop& stop)>;

uint16_t TransactionOf(const Bytes& request)
{
    return static_cast<uint16_t>(request[0] << 8 | request[1]);
}

void AnswerEach(const Reaction& react, int fd, const Stop& stop)
{
    for (;;) {
        const Bytes request = TakeTcpRequest(fd, 3000, stop);
        if (request.empty())
            return;
        react(fd, request, stop);
    }
}

const Bytes kStatePdu = {0x04, 0x02, 0x08, 0x01};

TEST(HostileModbusTcp, AnAnswerCountsOnlyWithItsHeaderWholeAndInTime)
{
    struct Case {
        const char* name;
        Reaction react;
        Reply reply;
        long maxMs;
    };
    auto header = [](uint16_t protocol, uint16_t length) {
        return [=](int fd, const Bytes& q, const Stop& stop) {
            Put(fd, TcpFrame(TransactionOf(q), protocol, length, q[6], kStatePdu), stop);
        };
    };
    const Case cases[] = {
        {"right", header(0, 5), Reply::Ok, 1000},
        {"protocol 0xBEEF", header(0xBEEF, 5), Reply::Garbled, 1000},
        {"length 0", header(0, 0), Reply::Garbled, 1000},
        {"length 1", header(0, 1), Reply::Garbled, 1000},
        {"length 3", header(0, 3), Reply::Garbled, 1000},
        {"length 255", header(0, 255), Reply::Garbled, 1000},
        {"length 65535", header(0, 65535), Reply::Garbled, 1000},
        // Longer than the PDU sent: the answer stops short, and is cut at the deadline.
        {"length 9", header(0, 9), Reply::Garbled, 2500},
        {"another unit, same transaction",
         [](int fd, const Bytes& q, const Stop& stop) {
             Put(fd, TcpFrame(TransactionOf(q), 0, 5, 7, kStatePdu), stop);
         },
         Reply::Garbled, 1000},
        // A byte every 0.3 s: whole after 3.3 s, past the exchange's deadline.
        {"drip",
         [](int fd, const Bytes& q, const Stop& stop) {
             Drip(fd, TcpFrame(TransactionOf(q), 0, 5, q[6], kStatePdu), 300, stop);
         },
         Reply::Garbled, 2500},
        // Late "nobody answered" for other units, without end: the deadline
        // cuts one of them, and it is no answer to this request either.
        {"stream of old exceptions",
         [](int fd, const Bytes& q, const Stop& stop) {
             Stream(fd, TcpFrame(static_cast<uint16_t>(TransactionOf(q) - 1), 0, 3, 7, {0x84, 0x0B}),
                    stop);
         },
         Reply::Silent, 2500},
        {"old answer only",
         [](int fd, const Bytes& q, const Stop& stop) {
             Put(fd, TcpFrame(static_cast<uint16_t>(TransactionOf(q) + 100), 0, 5, q[6], kStatePdu),
                 stop);
         },
         Reply::Silent, 2500},
        {"hang-up mid-frame",
         [](int fd, const Bytes& q, const Stop& stop) {
             const Bytes frame = TcpFrame(TransactionOf(q), 0, 5, q[6], kStatePdu);
             Put(fd, Bytes(frame.begin(), frame.begin() + 8), stop);
             ::shutdown(fd, SHUT_RDWR);
         },
         Reply::LineError, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostilePeer peer([&](int fd, const Stop& stop) { AnswerEach(c.react, fd, stop); });
        LineHold hold;
        DetectorLink link;
        ASSERT_TRUE(link.Open(hold, peer.Url("tcp").c_str(), {19200, 2}));
        const Steady::time_point start = Steady::now();
        const Exchange e = link.ReadState(5);
        EXPECT_EQ(e.reply, c.reply);
        EXPECT_LT(MsSince(start), c.maxMs);
        if (c.reply == Reply::Ok) {
            EXPECT_EQ(e.value, 0x0801);
        }
    }
}

// A gateway that answers the first request only after the exchange gave it
// up: that answer comes during the second and is not taken for it.
TEST(HostileModbusTcp, ALateAnswerToTheLastPollIsNotTakenForThisOne)
{
    std::mutex mutex;
    std::vector<uint16_t> transactions;
    auto note = [&](const Bytes& q) {
        std::lock_guard<std::mutex> lock(mutex);
        transactions.push_back(TransactionOf(q));
    };
    HostilePeer peer([&](int fd, const Stop& stop) {
        const Bytes first = TakeTcpRequest(fd, 3000, stop);
        if (first.empty())
            return;
        note(first);
        std::this_thread::sleep_for(std::chrono::milliseconds(1800));
        Put(fd, TcpFrame(TransactionOf(first), 0, 5, first[6], {0x04, 0x02, 0x08, 0x00}), stop);
        AnswerEach(
            [&](int fd2, const Bytes& q, const Stop& stop2) {
                note(q);
                Put(fd2, TcpStateAnswer(q, 0x0801), stop2);
            },
            fd, stop);
    });
    LineHold hold;
    DetectorLink link;
    ASSERT_TRUE(link.Open(hold, peer.Url("tcp").c_str(), {19200, 2}));
    EXPECT_EQ(link.ReadState(5).reply, Reply::Silent);
    const Exchange second = link.ReadState(5);
    EXPECT_EQ(second.reply, Reply::Ok);
    EXPECT_EQ(second.value, 0x0801);  // not the first poll's 0x0800
    const Exchange third = link.ReadState(5);
    EXPECT_EQ(third.reply, Reply::Ok);
    link.Close();
    hold.Release();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(transactions.size(), 3u);
    EXPECT_EQ(transactions[1], static_cast<uint16_t>(transactions[0] + 1));
    EXPECT_EQ(transactions[2], static_cast<uint16_t>(transactions[1] + 1));
}

// The command line's read and standby over a gateway that frames badly:
// a failure, never a state or a success.
TEST(HostileModbusTcp, ReadAndStandbyFailOnABadHeader)
{
    HostilePeer peer([&](int fd, const Stop& stop) {
        AnswerEach(
            [](int fd2, const Bytes& q, const Stop& stop2) {
                Bytes pdu(q.begin() + 7, q.end());  // a standby's echo, a state for a read
                if (q[7] == 0x04)
                    pdu = kStatePdu;
                Put(fd2, TcpFrame(TransactionOf(q), 0xBEEF, static_cast<uint16_t>(pdu.size() + 1),
                                  q[6], pdu),
                    stop2);
            },
            fd, stop);
    });
    for (int command : {CMD_READ_STATE, CMD_STANDBY_ONE}) {
        SCOPED_TRACE(command);
        bool succeeded = false;
        RequestSteps steps;
        steps.stateRead = [&](uint16_t) { succeeded = true; };
        steps.standbyOneDone = [&] { succeeded = true; };
        const std::string url = peer.Url("tcp");
        const unsigned short code =
            RunRequest(command, RequestLink{url.c_str(), 19200, 2, 5}, NewLink{1, 2, 19200}, steps);
        EXPECT_NE(code, ERR_NONE);
        EXPECT_FALSE(succeeded);
    }
}

// ---- Peers that never stop sending -------------------------------------

// Long enough for the client to have taken a whole answer alone.
void Pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

// Answers the first state read right, then streams without end.
void AnswerOnceThenStream(int fd, const Stop& stop, const Bytes& stream)
{
    if (Take(fd, 8, 3000, stop).size() == 8 && Put(fd, RtuStateAnswer(5, 0x0801), stop)) {
        Pause();
        Stream(fd, stream, stop);
    }
}

void NegotiateAnswerOnceThenStream(int fd, const Stop& stop, const Bytes& stream)
{
    if (AcceptComPort(fd, stop) && ConfirmSettings(fd, stop))
        AnswerOnceThenStream(fd, stop, stream);
}

struct StreamCase {
    const char* name;
    const char* scheme;
    std::function<void(int, const Stop&)> script;
};

const StreamCase kStreams[] = {
    {"raw bytes", "rtu+tcp",
     [](int fd, const Stop& stop) { AnswerOnceThenStream(fd, stop, {0x55, 0x05, 0x04}); }},
    {"telnet data", "rfc2217",
     [](int fd, const Stop& stop) { NegotiateAnswerOnceThenStream(fd, stop, {0x55, 0x05}); }},
    {"telnet NOPs", "rfc2217",
     [](int fd, const Stop& stop) { NegotiateAnswerOnceThenStream(fd, stop, {IAC, NOP}); }},
    {"Modbus TCP bytes", "tcp",
     [](int fd, const Stop& stop) {
         const Bytes q = TakeTcpRequest(fd, 3000, stop);
         if (!q.empty() && Put(fd, TcpStateAnswer(q, 0x0801), stop)) {
             Pause();
             Stream(fd, {0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x05}, stop);
         }
     }},
};

TEST(HostileStream, EveryExchangeAndListenEndsAndKeepsAFrameAtMost)
{
    for (const StreamCase& c : kStreams) {
        SCOPED_TRACE(c.name);
        HostilePeer peer(c.script);
        LineHold hold;
        DetectorLink link;
        Records records;
        ASSERT_TRUE(link.Open(hold, peer.Url(c.scheme).c_str(), {19200, 2}));
        link.SetObserver(records.Observer());
        ASSERT_EQ(link.ReadState(5).reply, Reply::Ok);
        const long before = ResidentKib();
        const Steady::time_point start = Steady::now();
        for (int i = 0; i < 3; ++i) {
            const Steady::time_point one = Steady::now();
            const Exchange e = link.ReadState(5);
            EXPECT_NE(e.reply, Reply::Ok);
            EXPECT_LT(MsSince(one), 2000);
            const Steady::time_point listen = Steady::now();
            link.Listen(100000);
            EXPECT_LT(MsSince(listen), 1000);
        }
        EXPECT_LT(MsSince(start), 6000);
        EXPECT_LE(records.largestAnswer, 260u);
        EXPECT_LT(ResidentKib() - before, 32 * 1024);
        link.Close();
    }
}

// The monitor stops within one exchange, and its memory stays flat.
TEST(HostileStream, TheMonitorStopsInTimeWithFlatMemory)
{
    for (const StreamCase& c : kStreams) {
        SCOPED_TRACE(c.name);
        HostilePeer peer(c.script);
        MonitorOptions o;
        o.device = peer.Url(c.scheme);
        o.targets = {{5, {19200, 2}, ""}};
        o.cyclePauseMs = 20;
        Records records;
        LineMonitor monitor(o);
        monitor.SetObserver(records.Observer());
        ASSERT_EQ(ERR_NONE, monitor.Start());
        const long before = ResidentKib();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const Steady::time_point stopping = Steady::now();
        monitor.Stop();
        EXPECT_LT(MsSince(stopping), 2000);
        EXPECT_FALSE(monitor.Running());
        std::lock_guard<std::mutex> lock(records.mutex);
        EXPECT_GE(records.count, 2u);
        EXPECT_LE(records.largestAnswer, 260u);
        EXPECT_LT(ResidentKib() - before, 32 * 1024);
    }
}

TEST(HostileStream, AScanOfFiveAddressesEndsInTime)
{
    for (const StreamCase& c : kStreams) {
        SCOPED_TRACE(c.name);
        HostilePeer peer(c.script);
        ScanOptions o;
        o.device = peer.Url(c.scheme);
        o.firstAddress = 5;
        o.lastAddress = 9;
        o.baudRates = {19200};
        o.stopBits = {2};
        const Steady::time_point start = Steady::now();
        const ScanOutcome out = RunScan(o, {}, nullptr);
        EXPECT_LT(MsSince(start), 15000);
        (void)out;
    }
}

// A right RTU answer a byte every 0.3 s, each gap within the byte time-out
// of 0.5 s: no frame at 19200 bit/s lasts 2 s, and the exchange ends at its
// deadline.
TEST(HostileDrip, AnRtuAnswerDrippedPastItsTimeIsNoAnswer)
{
    const std::pair<const char*, HostilePeer::Script> kinds[] = {
        {"rtu+tcp",
         [](int fd, const Stop& stop) {
             if (Take(fd, 8, 3000, stop).size() == 8)
                 Drip(fd, RtuStateAnswer(5, 0x0801), 300, stop);
             Linger(fd, stop);
         }},
        {"rfc2217",
         [](int fd, const Stop& stop) {
             if (AcceptComPort(fd, stop) && ConfirmSettings(fd, stop) &&
                 Take(fd, 8, 3000, stop).size() == 8)
                 Drip(fd, RtuStateAnswer(5, 0x0801), 300, stop);
             Linger(fd, stop);
         }},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.first);
        HostilePeer peer(k.second);
        LineHold hold;
        DetectorLink link;
        ASSERT_TRUE(link.Open(hold, peer.Url(k.first).c_str(), {19200, 2}));
        const Steady::time_point start = Steady::now();
        EXPECT_EQ(link.ReadState(5).reply, Reply::Garbled);
        EXPECT_LT(MsSince(start), 1500);
    }
}

// What an RTU stream still carries of an earlier exchange is never this
// one's answer: the tail of an answer cut at its deadline, and a late answer
// to the address polled before, both coming after the next request went.
TEST(HostileLeftovers, AnEarlierAnswersBytesAreNotTakenForTheNextAnswer)
{
    struct Case {
        const char* name;
        HostilePeer::Script script;
        int secondAddress;
        std::vector<Reply> firstReplies;  // what the first exchange may say
    };
    const Case cases[] = {
        {"a cut answer's tail",
         [](int fd, const Stop& stop) {
             const Bytes first = RtuStateAnswer(5, 0x0800);
             if (Take(fd, 8, 3000, stop).size() != 8 || !Put(fd, {first[0]}, stop))
                 return;
             std::this_thread::sleep_for(std::chrono::milliseconds(700));
             if (Put(fd, Bytes(first.begin() + 1, first.end()), stop) &&
                 Take(fd, 8, 3000, stop).size() == 8)
                 Put(fd, RtuStateAnswer(5, 0x0801), stop);
             Linger(fd, stop);
         },
         5, {Reply::Garbled}},
        {"a late answer to another address",
         [](int fd, const Stop& stop) {
             const Bytes late = RtuStateAnswer(5, 0x0800);
             if (Take(fd, 8, 3000, stop).size() != 8)
                 return;
             std::this_thread::sleep_for(std::chrono::milliseconds(350));
             if (!Put(fd, {late[0]}, stop))
                 return;
             std::this_thread::sleep_for(std::chrono::milliseconds(30));
             if (Put(fd, Bytes(late.begin() + 1, late.end()), stop) &&
                 Take(fd, 8, 3000, stop).size() == 8)
                 Put(fd, RtuStateAnswer(6, 0x0801), stop);
             Linger(fd, stop);
         },
         // Ok only on a machine so busy that the wait saw it in time.
         6, {Reply::Silent, Reply::Ok}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostilePeer peer(c.script);
        LineHold hold;
        DetectorLink link;
        ASSERT_TRUE(link.Open(hold, peer.Url("rtu+tcp").c_str(), {19200, 2}));
        ExchangeTiming t;
        t.firstByteMicros = 300000;
        t.byteTimeoutMicros = 20000;  // the monitor's, at 19200 bit/s
        link.SetTiming(t);
        const Exchange first = link.ReadState(5);
        EXPECT_NE(std::find(c.firstReplies.begin(), c.firstReplies.end(), first.reply),
                  c.firstReplies.end())
            << static_cast<int>(first.reply);
        t.firstByteMicros = 1500000;
        link.SetTiming(t);
        const Exchange second = link.ReadState(c.secondAddress);
        EXPECT_EQ(second.reply, Reply::Ok);
        EXPECT_EQ(second.value, 0x0801);
    }
}

// ---- RFC 2217 negotiation ----------------------------------------------

TEST(HostileRfc2217, AFloodBeforeTheNegotiationEndsTheConnectInTime)
{
    struct Flood {
        const char* name;
        Bytes first, again;  // sent once, then without end
    };
    const Flood floods[] = {
        {"NOPs", {}, {IAC, NOP}},
        {"data", {}, {0x01, 0x02, 0x03}},
        {"a subnegotiation never ended", {IAC, SB, 44, 101}, {0x11}},
    };
    for (const Flood& f : floods) {
        SCOPED_TRACE(f.name);
        HostilePeer peer([&](int fd, const Stop& stop) {
            if (Put(fd, f.first, stop))
                Stream(fd, f.again, stop);
        });
        LineHold hold;
        hold.SetConnectTimeout(400000);
        const long before = ResidentKib();
        const Steady::time_point start = Steady::now();
        EXPECT_FALSE(hold.Take(peer.Url("rfc2217").c_str()));
        EXPECT_LT(MsSince(start), 1500);
        EXPECT_LT(ResidentKib() - before, 32 * 1024);
    }
}

// A server that confirms another speed than asked: the monitor says so
// once and ends, instead of connecting again and again in silence.
TEST(HostileRfc2217, TheMonitorEndsOnceOnAnotherSpeedConfirmed)
{
    HostilePeer peer([](int fd, const Stop& stop) {
        if (AcceptComPort(fd, stop) && ConfirmSettings(fd, stop, 9600))
            Linger(fd, stop);
    });
    MonitorOptions o;
    o.device = peer.Url("rfc2217");
    o.targets = {{5, {19200, 2}, ""}};
    o.cyclePauseMs = 20;
    LineMonitor monitor(o);
    ASSERT_EQ(ERR_NONE, monitor.Start());
    std::vector<MonitorEvent> ended;
    for (int waited = 0; waited < 5000 && ended.empty(); waited += 20) {
        for (const MonitorEvent& e : monitor.TakeEvents())
            if (e.kind == MonitorEventKind::Ended)
                ended.push_back(e);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].error, ERR_NONE);
    EXPECT_NE(ended[0].text.find("9600"), std::string::npos) << ended[0].text;
    EXPECT_FALSE(monitor.Running());
    EXPECT_LE(peer.Connections(), 2);
}

// ---- Broadcast ---------------------------------------------------------

// A broadcast is done once its frame has had its time on the wire beyond
// the connection: 8 bytes at 1200 bit/s with 2 stop bits are 80 ms.
TEST(HostileBroadcast, WaitsItsTimeOnTheWire)
{
    const std::pair<const char*, HostilePeer::Script> kinds[] = {
        {"rtu+tcp", [](int fd, const Stop& stop) { Linger(fd, stop); }},
        {"tcp", [](int fd, const Stop& stop) { Linger(fd, stop); }},
        {"rfc2217",
         [](int fd, const Stop& stop) {
             if (AcceptComPort(fd, stop) && ConfirmSettings(fd, stop))
                 Linger(fd, stop);
         }},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.first);
        HostilePeer peer(k.second);
        LineHold hold;
        DetectorLink link;
        ASSERT_TRUE(link.Open(hold, peer.Url(k.first).c_str(), {1200, 2}));
        const Steady::time_point start = Steady::now();
        EXPECT_EQ(link.StandbyAll().reply, Reply::Ok);
        EXPECT_GE(MsSince(start), 80);
        EXPECT_LT(MsSince(start), 1000);
    }
}

}  // namespace
