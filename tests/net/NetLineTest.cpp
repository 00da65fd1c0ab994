// Network lines at the serial layer: names, and the bytes through real
// ser2net instances on loopback in front of the emulator's pseudo-terminal.
#include "emulator/DetectorLine.h"
#include "net/NetPeers.h"
#include "serial/Line.h"
#include "serial/SerialGate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <poll.h>

namespace {

TEST(LineAddressTest, NamesOfEveryKind)
{
    const std::string kTooLongHost = "tcp://" + std::string(254, 'a') + ":502";
    struct Case {
        const char* text;
        bool ok;
        LineKind kind;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"/dev/ttyUSB0", true, LineKind::SerialPort, "", 0},
        {"\\\\.\\COM3", true, LineKind::SerialPort, "", 0},
        {"tcp://10.0.0.7", true, LineKind::ModbusTcp, "10.0.0.7", 502},
        {"TCP://gw.site:1502", true, LineKind::ModbusTcp, "gw.site", 1502},
        {"tcp://[::1]:503/", true, LineKind::ModbusTcp, "::1", 503},
        {"tcp://[::1]", true, LineKind::ModbusTcp, "::1", 502},
        {"rtu+tcp://127.0.0.1:4001", true, LineKind::RtuOverTcp, "127.0.0.1", 4001},
        {"rfc2217://box:4002", true, LineKind::Rfc2217, "box", 4002},
        // Long names are whole names.
        {"rfc2217://converter-hall-3.plant.example.org:4001", true, LineKind::Rfc2217,
         "converter-hall-3.plant.example.org", 4001},
        {"rtu+tcp://[0:0:0:0:0:ffff:127.0.0.1]:4001", true, LineKind::RtuOverTcp,
         "0:0:0:0:0:ffff:127.0.0.1", 4001},
        // A serial server has no usual port; bad ports and hosts.
        {"rtu+tcp://127.0.0.1", false, LineKind::SerialPort, "", 0},
        {"rfc2217://box", false, LineKind::SerialPort, "", 0},
        {"tcp://", false, LineKind::SerialPort, "", 0},
        {"tcp://:502", false, LineKind::SerialPort, "", 0},
        {"tcp://h:0", false, LineKind::SerialPort, "", 0},
        {"tcp://h:65536", false, LineKind::SerialPort, "", 0},
        {"tcp://h:5o2", false, LineKind::SerialPort, "", 0},
        {"tcp://::1:502", false, LineKind::SerialPort, "", 0},
        {"tcp://h/x:1", false, LineKind::SerialPort, "", 0},
        {"", false, LineKind::SerialPort, "", 0},
        {kTooLongHost.c_str(), false, LineKind::SerialPort, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LineAddress a;
        EXPECT_EQ(ParseLineAddress(c.text, a), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
        if (c.kind != LineKind::SerialPort) {
            LineAddress again;  // the canonical text reads back the same
            ASSERT_TRUE(ParseLineAddress(LineAddressText(a).c_str(), again));
            EXPECT_EQ(again.host, a.host);
            EXPECT_EQ(again.port, a.port);
        }
    }
    EXPECT_TRUE(IsNetworkLine("rfc2217://x"));  // a scheme, even when invalid
    EXPECT_FALSE(IsNetworkLine("/dev/tcp"));
    EXPECT_TRUE(LineFixesSetting("tcp://h"));
    EXPECT_TRUE(LineFixesSetting("rtu+tcp://h:1"));
    EXPECT_FALSE(LineFixesSetting("rfc2217://h:1"));
    EXPECT_FALSE(LineFixesSetting("/dev/ttyUSB0"));
}

const std::vector<uint8_t> kReadOne = {0x01, 0x04, 0x00, 0x01, 0x00, 0x01, 0x60, 0x0A};

// Whatever arrives within waitMs after the first byte, until 30 ms of quiet.
std::vector<uint8_t> Collect(NetLine& line, long waitMicros)
{
    std::vector<uint8_t> got;
    for (long wait = waitMicros; line.Wait(wait) == LineWait::Arrived; wait = 30000) {
        uint8_t buffer[64];
        const int n = line.Receive(buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

struct NetLineFixture : ::testing::Test {
    NetLineFixture()
        : line({{1, 0x0000, 19200, 2, 3, 0}, {42, 0x0800, 4800, 1, 3, 0},
                {7, 0x00FF, 19200, 2, 3, 0}})
    {
        line.Start();
    }
    emu::DetectorLine line;
};

TEST_F(NetLineFixture, RawServerCarriesTheFramesAsTheyAre)
{
    nettest::Ser2net server(line.SlavePath(), false);
    LineHold hold;
    ASSERT_TRUE(hold.Take(server.Url().c_str()));
    NetLine* net = hold.Network();
    ASSERT_NE(net, nullptr);
    EXPECT_TRUE(net->FixedSetting());
    EXPECT_EQ(net->Framing(), LineFraming::Rtu);
    EXPECT_GT(net->RoundTripMicros(), 0);
    EXPECT_TRUE(net->Configure(4800, 1, 100000));  // the server's to set: nothing asked

    ASSERT_TRUE(net->Send(kReadOne.data(), kReadOne.size()));
    EXPECT_EQ(Collect(*net, 500000), (std::vector<uint8_t>{0x01, 0x04, 0x02, 0x00, 0x00, 0xB9, 0x30}));
    // The state 0x00FF puts an 0xFF into the stream: no escaping on a raw line.
    const std::vector<uint8_t> readSeven = {0x07, 0x04, 0x00, 0x01, 0x00, 0x01, 0x60, 0x6C};
    ASSERT_TRUE(net->Send(readSeven.data(), readSeven.size()));
    const std::vector<uint8_t> answer = Collect(*net, 500000);
    ASSERT_EQ(answer.size(), 7u);
    EXPECT_EQ(answer[4], 0xFF);
    EXPECT_EQ(line.LastSettings(), (emu::LineSettings{19200, 2}));
}

TEST_F(NetLineFixture, Rfc2217SetsTheLineAndEscapesTheData)
{
    nettest::Ser2net server(line.SlavePath(), true);
    LineHold hold;
    ASSERT_TRUE(hold.Take(server.Url().c_str()));
    NetLine* net = hold.Network();
    ASSERT_NE(net, nullptr);
    EXPECT_FALSE(net->FixedSetting());

    // Detector 42 listens at 4800/1 only: reached once the server set that.
    ASSERT_TRUE(net->Configure(4800, 1, 1000000));
    const std::vector<uint8_t> read42 = {0x2A, 0x04, 0x00, 0x01, 0x00, 0x01, 0x66, 0x11};
    ASSERT_TRUE(net->Send(read42.data(), read42.size()));
    const std::vector<uint8_t> answer = Collect(*net, 1000000);
    ASSERT_EQ(answer.size(), 7u);
    EXPECT_EQ(answer[0], 0x2A);
    EXPECT_EQ(line.LastSettings(), (emu::LineSettings{4800, 1}));

    ASSERT_TRUE(net->Configure(19200, 2, 1000000));
    const std::vector<uint8_t> readSeven = {0x07, 0x04, 0x00, 0x01, 0x00, 0x01, 0x60, 0x6C};
    ASSERT_TRUE(net->Send(readSeven.data(), readSeven.size()));
    const std::vector<uint8_t> seven = Collect(*net, 500000);
    ASSERT_EQ(seven.size(), 7u);  // the doubled 0xFF of the telnet stream read as one
    EXPECT_EQ(seven[3], 0x00);
    EXPECT_EQ(seven[4], 0xFF);
    EXPECT_EQ(line.LastSettings(), (emu::LineSettings{19200, 2}));
    ASSERT_FALSE(line.Frames().empty());
    EXPECT_EQ(line.Frames().back(), readSeven);

    // A request with an 0xFF in it reaches the line as it was sent.
    const std::vector<uint8_t> write = {0x63, 0x06, 0x00, 0x02, 0x00, 0xFF, 0x60, 0x08};
    line.ClearFrames();
    ASSERT_TRUE(net->Send(write.data(), write.size()));
    ASSERT_TRUE(line.WaitForFrames(1, 1000));
    EXPECT_EQ(line.Frames().front(), write);
}

TEST_F(NetLineFixture, AServerThatHangsUpIsGoneAndComesBack)
{
    nettest::Ser2net server(line.SlavePath(), true);
    LineHold hold;
    ASSERT_TRUE(hold.Take(server.Url().c_str()));
    NetLine* net = hold.Network();
    ASSERT_TRUE(net->Configure(19200, 2, 1000000));
    server.Stop();
    const auto start = std::chrono::steady_clock::now();
    net->Send(kReadOne.data(), kReadOne.size());  // may still go into the socket
    EXPECT_EQ(net->Wait(2000000), LineWait::Gone);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(hold.Reconnect());  // nobody listens now

    server.Start();
    ASSERT_TRUE(hold.Reconnect());
    net = hold.Network();
    ASSERT_TRUE(net->Configure(19200, 2, 1000000));
    ASSERT_TRUE(net->Send(kReadOne.data(), kReadOne.size()));
    EXPECT_EQ(Collect(*net, 500000).size(), 7u);
}

TEST(NetLineFailures, RefusedAndUnansweredConnectsEndWithinTheirTime)
{
    // Refused: a free port, nobody listening.
    const int port = nettest::FreeLoopbackPort();
    for (const std::string scheme : {"tcp://", "rtu+tcp://", "rfc2217://"}) {
        LineHold hold;
        hold.SetConnectTimeout(300000);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(hold.Take((scheme + "127.0.0.1:" + std::to_string(port)).c_str()));
        EXPECT_FALSE(hold.Held());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    }

    // A host that never answers the handshake: a listener whose queue is
    // full drops further connection requests, so connect waits.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {  // the queue takes one or two; the rest wait
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LineHold hold;
    hold.SetConnectTimeout(400000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(hold.Take(("rfc2217://127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str()));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(350));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    for (int f : fillers)
        ::close(f);
    ::close(listener);
}

}  // namespace

namespace {

TEST_F(NetLineFixture, ABusyRawServerIsNoLine)
{
    nettest::Ser2net server(line.SlavePath(), false);
    LineHold first;
    ASSERT_TRUE(first.Take(server.Url().c_str()));
    // ser2net takes one client: the second is told so and hung up on, at
    // once (no line) or soon after (the line is gone before any answer).
    LineHold second;
    if (second.Take(server.Url().c_str())) {
        NetLine* net = second.Network();
        net->Send(kReadOne.data(), kReadOne.size());
        std::vector<uint8_t> got;
        bool gone = false;
        for (int i = 0; i < 20 && !gone; ++i) {
            if (net->Wait(100000) == LineWait::Gone)
                gone = true;
            uint8_t buffer[64];
            const int n = net->Receive(buffer, sizeof buffer);
            if (n < 0)
                gone = true;
            else
                got.insert(got.end(), buffer, buffer + n);
        }
        EXPECT_TRUE(gone);
        EXPECT_TRUE(got.empty() || got[0] != 0x01) << "an answer through a busy server";
    }
    // The first client still has the line.
    ASSERT_TRUE(first.Network()->Send(kReadOne.data(), kReadOne.size()));
    EXPECT_EQ(Collect(*first.Network(), 500000).size(), 7u);
}

}  // namespace

namespace {

// A telnet peer of the test's own on loopback, to say what real servers
// say only now and then: a refusal, a changed value, commands in the data,
// bytes split anywhere.
class ScriptedServer {
public:
    explicit ScriptedServer(std::function<void(int client)> script)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, script] {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client >= 0) {
                script(client);
                ::close(client);
            }
        });
    }
    ~ScriptedServer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

void Put(int fd, std::vector<uint8_t> bytes)
{
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));  // its own segment
}

// Reads until `count` bytes came or the peer stops; what the client sent.
std::vector<uint8_t> Take(int fd, size_t count)
{
    std::vector<uint8_t> got;
    while (got.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
            break;
        uint8_t buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

constexpr uint8_t IAC = 255, SB = 250, SE = 240, DO = 253, DONT = 254, WILL = 251;

// The client's offer, then the four settings; answers each with `echo`.
void AnswerSettings(int fd, bool changeStopBits)
{
    Take(fd, 9);  // WILL COM-PORT, WILL BINARY, DO BINARY
    Put(fd, {IAC, DO, 44, IAC, WILL, 0});
    Take(fd, 4 * 6 + 3);  // four subnegotiations, the baud rate's four bytes
    // The answers, with a modem-state notice among them and split mid-command.
    Put(fd, {IAC, SB, 44, 101, 0, 0, 0x4B});
    Put(fd, {0x00, IAC, SE, IAC, SB, 44, 107, 0x30, IAC, SE, IAC, SB, 44, 102, 8, IAC, SE});
    Put(fd, {IAC, SB, 44, 103, 1, IAC, SE, IAC});
    Put(fd, {SB, 44, 104, static_cast<uint8_t>(changeStopBits ? 1 : 2), IAC, SE});
}

TEST(Rfc2217Telnet, SettingsAnsweredPiecemealAndDataWithCommandsInIt)
{
    ScriptedServer server([](int fd) {
        AnswerSettings(fd, false);
        // Data: 01 FF 02 with the doubled FF split across segments and a
        // notice between its halves' neighbours.
        Put(fd, {0x01, IAC});
        Put(fd, {IAC, IAC, SB, 44, 107, 0x10, IAC, SE, 0x02});
        Take(fd, 1);  // wait for the client to finish
    });
    LineHold hold;
    ASSERT_TRUE(hold.Take(server.Url().c_str()));
    NetLine* net = hold.Network();
    ASSERT_TRUE(net->Configure(19200, 2, 1000000));
    EXPECT_EQ(Collect(*net, 1000000), (std::vector<uint8_t>{0x01, 0xFF, 0x02}));
    hold.Release();
}

TEST(Rfc2217Telnet, ASettingAnsweredWithAnotherValueIsRefused)
{
    ScriptedServer server([](int fd) {
        AnswerSettings(fd, true);  // 1 stop bit, though 2 were asked for
        Take(fd, 1);
    });
    LineHold hold;
    ASSERT_TRUE(hold.Take(server.Url().c_str()));
    EXPECT_FALSE(hold.Network()->Configure(19200, 2, 1000000));
    hold.Release();
}

TEST(Rfc2217Telnet, AServerWithoutComPortControlIsNoLine)
{
    ScriptedServer refuses([](int fd) {
        Take(fd, 9);
        Put(fd, {IAC, DONT, 44});
        Take(fd, 1);
    });
    LineHold hold;
    EXPECT_FALSE(hold.Take(refuses.Url().c_str()));

    // One that never answers the offer: no line, within the connect time.
    ScriptedServer silent([](int fd) { Take(fd, 1000); });
    LineHold quiet;
    quiet.SetConnectTimeout(300000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(quiet.Take(silent.Url().c_str()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
}

}  // namespace
