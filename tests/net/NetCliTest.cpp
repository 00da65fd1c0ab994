// ulmar-cli on network lines: --port takes them, a scan of a line whose far
// end fixes the setting says so, a line that cannot be reached or drops is
// the connect failure with exit 3, in time, and the journal of a Modbus TCP
// line reads as Modbus TCP in its trace and in tshark.
#include "cli/CliProcess.h"
#include "emulator/DetectorLine.h"
#include "net/NetPeers.h"
#include "support/RemoveTree.h"
#include "support/Spawning.h"
#include "support/TextFiles.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using proctest::Shell;
using texttest::ReadFile;

const char kConnectFailure[] = "Невозможно соединиться с ведомым";

TEST(NetCliTest, ReadAndScanThroughServers)
{
    emu::DetectorLine line({{5, 0x0801, 19200, 2, 3, 0}, {42, 0x0800, 4800, 1, 3, 0}});
    line.Start();
    {
        nettest::Ser2net raw(line.SlavePath(), false);
        clitest::CliProcess read({"read", "--port", raw.Url(), "--address", "5", "--json"});
        const clitest::Finished r = read.Wait();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\"state\":2049"), std::string::npos) << r.out;

        clitest::CliProcess scan({"scan", "--port", raw.Url(), "--from", "1", "--to", "10"});
        const clitest::Finished s = scan.Wait(30000);
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_NE(s.err.find("поиск только по адресам"), std::string::npos) << s.err;
        EXPECT_NE(s.out.find("Адрес 5, 19200"), std::string::npos) << s.out;
    }
    nettest::Ser2net telnet(line.SlavePath(), true);
    clitest::CliProcess scan({"scan", "--port", telnet.Url(), "--from", "40", "--to", "44",
                              "--speeds", "19200,4800"});
    const clitest::Finished s = scan.Wait(30000);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.err.find("поиск только по адресам"), std::string::npos) << s.err;
    EXPECT_NE(s.out.find("Адрес 42, 4800 бит/сек, СтопБитов 1"), std::string::npos) << s.out;
}

TEST(NetCliTest, CommissionsThroughRfc2217AtNewSettings)
{
    emu::DetectorLine line({{30, 0x0800, 19200, 2, 3, 0}});
    line.Join({1, 0x0800, 19200, 2, 3, 0}, 500);
    line.Start();
    nettest::Ser2net telnet(line.SlavePath(), true);
    clitest::CliProcess commission({"commission", "--port", telnet.Url(), "--first-address", "2",
                                    "--count", "1", "--to-speed", "9600", "--to-stop-bits", "1"});
    const clitest::Finished f = commission.Wait(30000);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_NE(f.out.find("получил адрес 2, 9600 бит/сек, СтопБитов 1; проверено чтением"),
              std::string::npos)
        << f.out;
    ASSERT_EQ(line.DetectorCount(), 2u);
    EXPECT_EQ(line.Detector(1).address, 2);
    EXPECT_EQ(line.Detector(1).baud, 9600);
    EXPECT_EQ(line.Detector(1).stopBits, 1);
}

// A gateway or a raw serial server talks to the detectors at its own
// setting: a read through it shows nothing about a new speed, so such a
// write is refused before anything goes out, and a lost echo at the
// detector's own address claims nothing. An address of its own is still
// written and read back.
TEST(NetCliTest, LinkWritesThroughAFixedSettingClaimOnlyWhatTheReadShows)
{
    for (const bool gateway : {true, false}) {
        SCOPED_TRACE(gateway ? "tcp" : "rtu+tcp");
        emu::DetectorLine line({{1, 0x0801, 19200, 2, 3, 0}});
        line.Start();
        std::unique_ptr<nettest::Gateway> tcp;
        std::unique_ptr<nettest::Ser2net> raw;
        std::string url;
        if (gateway) {
            tcp.reset(new nettest::Gateway(ULMAR_TEST_GATEWAY, line.SlavePath()));
            url = tcp->Url();
        } else {
            raw.reset(new nettest::Ser2net(line.SlavePath(), false));
            url = raw->Url();
        }
        auto run = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"set-link", "--port", url});
            clitest::CliProcess cli(args);
            return cli.Wait(10000);
        };

        const clitest::Finished speed =
            run({"--address", "1", "--to-address", "1", "--to-speed", "9600", "--to-stop-bits", "1"});
        EXPECT_EQ(speed.status, 2) << speed.out;
        EXPECT_EQ(speed.out, "");
        EXPECT_NE(speed.err.find("задаёт её сервер"), std::string::npos) << speed.err;
        EXPECT_TRUE(line.Frames().empty());

        line.InjectFault(emu::LineFault::DropEcho);
        const clitest::Finished own = run(
            {"--address", "1", "--to-address", "1", "--to-speed", "19200", "--to-stop-bits", "2"});
        EXPECT_EQ(own.status, 1) << own.out;
        EXPECT_EQ(own.out, "");
        EXPECT_EQ(own.err, "Ошибка записи параметров\n");
        ASSERT_EQ(line.Frames().size(), 1u) << "the write alone: no read can prove it";
        EXPECT_EQ(line.Frames()[0].at(1), 0x06);

        line.ClearFrames();
        const clitest::Finished moved = run(
            {"--address", "1", "--to-address", "6", "--to-speed", "19200", "--to-stop-bits", "2"});
        EXPECT_EQ(moved.status, 0) << moved.err;
        EXPECT_NE(moved.out.find("Проверено чтением: Адрес 6, 19200 бит/сек, СтопБитов 2"),
                  std::string::npos)
            << moved.out;
        EXPECT_EQ(line.Detector(0).address, 6);
        EXPECT_EQ(line.Frames().size(), 3u);  // the look at 6, the write, the read at 6
    }
}

// An RFC 2217 server of the test's own that takes every setting but one
// speed, which it answers with the speed it keeps; it keeps the data bytes
// it was sent and answers none.
class OneSpeedRefused {
public:
    explicit OneSpeedRefused(uint32_t refused) : refused_(refused)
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
        thread_ = std::thread([this] { Serve(); });
    }
    ~OneSpeedRefused()
    {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    std::vector<uint8_t> Data() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_;
    }

private:
    static constexpr uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, DO = 253;

    void Serve()
    {
        pollfd p{listener_, POLLIN, 0};
        while (!stop_) {
            if (::poll(&p, 1, 50) <= 0 || (p.revents & POLLIN) == 0)
                continue;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0)
                return;
            Talk(client);
            ::close(client);
        }
    }

    void Talk(int fd)
    {
        std::vector<uint8_t> sub;
        bool inSub = false;
        int command = 0;  // the WILL/DO... byte awaiting its option
        bool iac = false;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (stop_)
                return;
            if (::poll(&p, 1, 50) <= 0)
                continue;
            uint8_t buffer[256];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            for (ssize_t i = 0; i < n; ++i) {
                const uint8_t b = buffer[i];
                if (command != 0) {
                    // Agrees to the client's offers: COM port control and binary.
                    if (command == WILL)
                        Send(fd, {IAC, DO, b});
                    else if (command == DO)
                        Send(fd, {IAC, WILL, b});
                    command = 0;
                } else if (iac) {
                    iac = false;
                    if (b == SB) {
                        inSub = true;
                        sub.clear();
                    } else if (b == SE) {
                        inSub = false;
                        Answer(fd, sub);
                    } else if (b == IAC) {  // a doubled IAC: the byte itself
                        if (inSub)
                            sub.push_back(b);
                        else
                            Keep(b);
                    } else {
                        command = b;
                    }
                } else if (b == IAC) {
                    iac = true;
                } else if (inSub) {
                    sub.push_back(b);
                } else {
                    Keep(b);
                }
            }
        }
    }

    // sub: 44, the client's code, its value; answered under code + 100.
    void Answer(int fd, const std::vector<uint8_t>& sub)
    {
        if (sub.size() < 3 || sub[0] != 44)
            return;
        std::vector<uint8_t> value(sub.begin() + 2, sub.end());
        if (sub[1] == 1 && value.size() == 4) {
            const uint32_t asked = static_cast<uint32_t>(value[0]) << 24 | value[1] << 16 |
                                   value[2] << 8 | value[3];
            if (asked == refused_)
                value = {0, 0, 0x4B, 0x00};  // it stays at 19200
        }
        std::vector<uint8_t> out{IAC, SB, 44, static_cast<uint8_t>(sub[1] + 100)};
        out.insert(out.end(), value.begin(), value.end());
        out.insert(out.end(), {IAC, SE});
        Send(fd, out);
    }

    void Keep(uint8_t b)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        data_.push_back(b);
    }

    static void Send(int fd, const std::vector<uint8_t>& bytes)
    {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    uint32_t refused_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<uint8_t> data_;
};

// A server that will not put its port at the new speed leaves nothing to
// read the detector at after the write: the write is held back, and with
// --force it is made, but the echo alone could confirm it.
TEST(NetCliTest, ALinkWriteToASpeedTheServerRefusesIsHeldBack)
{
    OneSpeedRefused server(9600);
    const std::vector<std::string> args = {"set-link", "--port", server.Url(), "--address", "1",
                                           "--to-address", "5", "--to-speed", "9600",
                                           "--to-stop-bits", "1"};
    clitest::CliProcess refused(args);
    const clitest::Finished f = refused.Wait(10000);
    EXPECT_EQ(f.status, 1) << f.out;
    EXPECT_EQ(f.err, "Линия " + server.Url() +
                         " не переходит на 9600 бит/сек, СтопБитов 1: извещатель с новыми "
                         "параметрами через неё не проверить. Параметры не записаны; записать "
                         "всё равно: --force\n");
    EXPECT_TRUE(server.Data().empty());

    std::vector<std::string> forced = args;
    forced.push_back("--force");
    clitest::CliProcess anyway(forced);
    const clitest::Finished g = anyway.Wait(10000);
    EXPECT_EQ(g.status, 1) << g.out;
    EXPECT_EQ(g.err, "Ошибка записи параметров\n");
    // The write alone went out, at the old setting, and nothing was read after it.
    const std::vector<uint8_t> data = server.Data();
    ASSERT_EQ(data.size(), 8u);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[1], 0x06);
}

TEST(NetCliTest, CommissioningThroughAGatewayGivesOnlyTheFactorySetting)
{
    emu::DetectorLine line({{1, 0x0800, 19200, 2, 3, 0}});
    line.Start();
    nettest::Gateway gateway(ULMAR_TEST_GATEWAY, line.SlavePath());
    clitest::CliProcess commission({"commission", "--port", gateway.Url(), "--first-address", "2",
                                    "--count", "1", "--to-speed", "9600", "--to-stop-bits", "1"});
    const clitest::Finished f = commission.Wait(10000);
    EXPECT_EQ(f.status, 2) << f.out;
    EXPECT_NE(f.err.find("только заводские 19200 бит/сек и СтопБитов 2"), std::string::npos)
        << f.err;
    EXPECT_TRUE(line.Frames().empty());
    EXPECT_EQ(line.Detector(0).address, 1);
}

TEST(NetCliTest, UnreachableLinesExitThree)
{
    const std::string nobody = "127.0.0.1:" + std::to_string(nettest::FreeLoopbackPort());
    for (const std::string& url : {"tcp://" + nobody, "rtu+tcp://" + nobody, "rfc2217://" + nobody}) {
        for (const char* subcommand : {"read", "scan"}) {
            SCOPED_TRACE(url + " " + subcommand);
            clitest::CliProcess cli({subcommand, "--port", url});
            const clitest::Finished f = cli.Wait();
            EXPECT_EQ(f.status, 3);
            EXPECT_NE(f.err.find(kConnectFailure), std::string::npos) << f.err;
            EXPECT_LT(f.ms, 2000);
        }
    }
    clitest::CliProcess bad({"read", "--port", "rfc2217://127.0.0.1"});
    EXPECT_EQ(bad.Wait().status, 2);  // a serial server's port must be given
}

// Each read is its own connection: the capture's segments go between the
// CLI's real port and the gateway's, and tshark decodes the header and PDU;
// the trace reads the unit id and the PDU, and the gateway's 0x0B is its
// word that nobody answered, not bytes of a detector.
TEST(NetCliTest, JournalOfAModbusTcpLineReadsAsModbusTcp)
{
    emu::DetectorLine line({{5, 0x0801, 19200, 2, 3, 0}, {66, 0x0000, 19200, 2, 3, 0x01}});
    line.Start();
    nettest::Gateway gateway(ULMAR_TEST_GATEWAY, line.SlavePath());
    char name[] = "/tmp/ulnjXXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;
    const std::string port = std::to_string(gateway.Port());

    struct Row {
        const char* address;
        int status;
        const char* fields;   // of the answer: unit id, function, exception, register
        const char* meaning;  // the answer's line in the trace
        const char* health;
    };
    const Row rows[] = {
        {"5", 0, "5,4,,2049", "ответ 0x0801", "верных 1, без ответа 0, искажённых 0, исключений 0"},
        {"66", 1, "66,4,1,", "исключение 01", "верных 0, без ответа 0, искажённых 0, исключений 1"},
        {"9", 1, "9,4,11,", "шлюз: не ответил адрес 9 (исключение 0B)",
         "ответов с байтами 0, верных 0, без ответа 1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        const std::string capture = dir + "/read" + row.address + ".pcap";
        const std::string trace = dir + "/read" + row.address + ".txt";
        clitest::CliProcess read({"read", "--port", gateway.Url(), "--address", row.address,
                                  "--capture", capture, "--trace", trace});
        const clitest::Finished f = read.Wait(15000);
        EXPECT_EQ(f.status, row.status) << f.err;

        // A valid file: raw IP packets within the snapshot length.
        const std::string info = Shell("capinfos -t -E " + capture + " 2>&1", false);
        EXPECT_NE(info.find("Raw IP"), std::string::npos) << info;
        // The gateway's port, as port 502 would be without telling.
        const std::string all = Shell("tshark -r " + capture + " -o mbtcp.tcp.port:" + port +
                                      " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE"
                                      " -T fields -E separator=, -e ip.src -e ip.dst -e tcp.srcport"
                                      " -e tcp.dstport -e ip.checksum.status -e tcp.checksum.status"
                                      " -e tcp.analysis.flags -e mbtcp.trans_id -e mbtcp.unit_id"
                                      " -e modbus.func_code -e modbus.exception_code"
                                      " -e modbus.regval_uint16 2>/dev/null",
                                      false);
        std::istringstream lines(all);
        std::string request, answer, more;
        std::getline(lines, request);
        std::getline(lines, answer);
        EXPECT_FALSE(std::getline(lines, more)) << all;
        // The request from the CLI's own port to the gateway's, the answer back.
        ASSERT_EQ(request.find("127.0.0.1,127.0.0.1,"), 0u) << all;
        const std::string local = request.substr(20, request.find(',', 20) - 20);
        EXPECT_NE(local, port);
        // Checksums good (1), no retransmission or lost segment in the stream.
        EXPECT_EQ(request, "127.0.0.1,127.0.0.1," + local + "," + port + ",1,1,,0," +
                               row.address + ",4,,") << all;
        EXPECT_EQ(answer, "127.0.0.1,127.0.0.1," + port + "," + local + ",1,1,,0," +
                              std::string(row.fields)) << all;

        const std::string text = ReadFile(trace);
        char unit[4];
        std::snprintf(unit, sizeof unit, "%02X", std::atoi(row.address));
        EXPECT_NE(text.find(" → TCP  00 00 00 00 00 06 " + std::string(unit) +
                            " 04 00 01 00 01  чтение состояния, адрес " + row.address + "\n"),
                  std::string::npos) << text;
        EXPECT_NE(text.find(row.meaning), std::string::npos) << text;
        EXPECT_NE(text.find(row.health), std::string::npos) << text;
        for (const char* wrong : {"CRC", "широковещательного", "всем извещателям", "скорость",
                                  "терминатор", "провода"})
            EXPECT_EQ(text.find(wrong), std::string::npos) << wrong << "\n" << text;
    }
    serialtest::RemoveTree(dir);
}

// A serial line and a Modbus TCP gateway's line scanned at once into one
// capture: a pcapng file with two interfaces of two link types, each named
// after its port, tshark decoding the one as Modbus RTU and the other as
// Modbus/TCP, every probe on its own line's interface.
TEST(NetCliTest, ACaptureOfASerialAndAModbusTcpLineHasBoth)
{
    emu::DetectorLine serial({{3, 0x0801, 19200, 2, 3, 0}});
    emu::DetectorLine behind({{5, 0x0800, 19200, 2, 3, 0}});
    serial.Start();
    behind.Start();
    nettest::Gateway gateway(ULMAR_TEST_GATEWAY, behind.SlavePath());
    char name[] = "/tmp/ulnmXXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name, capture = dir + "/lines.pcapng";
    const std::string port = std::to_string(gateway.Port());
    clitest::CliProcess scan({"scan", "--port", serial.SlavePath(), "--port", gateway.Url(),
                              "--from", "1", "--to", "6", "--speeds", "19200", "--stop-bits", "2",
                              "--capture", capture});
    const clitest::Finished f = scan.Wait(30000);
    EXPECT_EQ(f.status, 0) << f.err;

    const std::string info = Shell("capinfos " + capture + " 2>&1");
    EXPECT_NE(info.find("Number of interfaces in file: 2"), std::string::npos) << info;
    EXPECT_NE(info.find("Raw IP"), std::string::npos) << info;
    EXPECT_NE(info.find("RTAC"), std::string::npos) << info;
    const std::string all = Shell("tshark -r " + capture + " -d rtacser.data,mbrtu -o mbtcp.tcp.port:" +
                                  port + " -T fields -E separator=, -e frame.interface_name"
                                  " -e rtacser.eventtype -e mbrtu.unit_id -e tcp.dstport"
                                  " -e mbtcp.unit_id -e modbus.func_code 2>/dev/null");
    std::vector<int> serialAsked, gatewayAsked;
    int serialAnswers = 0, gatewayAnswers = 0, other = 0;
    std::istringstream lines(all);
    for (std::string l; std::getline(lines, l);) {
        int unit = 0;
        if (l.rfind(serial.SlavePath() + ",0x01,", 0) == 0 &&
            std::sscanf(l.c_str() + serial.SlavePath().size() + 6, "%d,,,4", &unit) == 1)
            serialAsked.push_back(unit);
        else if (l == serial.SlavePath() + ",0x02,3,,,4")
            ++serialAnswers;
        else if (l.rfind(gateway.Url() + ",,," + port + ",", 0) == 0 &&
                 std::sscanf(l.c_str() + gateway.Url().size() + 4 + port.size(), "%d,4", &unit) == 1)
            gatewayAsked.push_back(unit);
        else if (l.rfind(gateway.Url() + ",,,", 0) == 0 && l.find(",4") != std::string::npos)
            ++gatewayAnswers;
        else
            ++other;
    }
    std::vector<int> heard, heardBehind;
    for (const emu::Bytes& frame : serial.Frames())
        heard.push_back(frame[0]);
    for (const emu::Bytes& frame : behind.Frames())
        heardBehind.push_back(frame[0]);
    EXPECT_EQ(heard, serialAsked) << all;
    EXPECT_EQ(1, serialAnswers) << all;
    EXPECT_EQ(heardBehind, gatewayAsked) << all;
    EXPECT_EQ(gatewayAsked.size(), static_cast<size_t>(gatewayAnswers)) << all;  // data or "nobody"
    EXPECT_EQ(0, other) << all;
    serialtest::RemoveTree(dir);
}

// A host name (here the loopback in IPv6 form) longer than the window's
// device buffer is a whole address on the command line too.
TEST(NetCliTest, ALongAddressReads)
{
    emu::DetectorLine line({{5, 0x0801, 19200, 2, 3, 0}});
    line.Start();
    nettest::Ser2net raw(line.SlavePath(), false);
    const std::string url = "rtu+tcp://[0:0:0:0:0:ffff:127.0.0.1]:" + std::to_string(raw.Port());
    ASSERT_GT(url.size(), 31u);
    clitest::CliProcess read({"read", "--port", url, "--address", "5", "--json"});
    const clitest::Finished r = read.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"state\":2049"), std::string::npos) << r.out;
}

// An RFC 2217 server that confirms another speed than asked: the monitor
// says so once and ends with the connect failure, instead of connecting
// again and again in silence.
TEST(NetCliTest, TheMonitorSaysOnceThatTheServerKeptAnotherSpeed)
{
    using namespace nettest::hostile;
    nettest::HostilePeer peer([](int fd, const Stop& stop) {
        if (AcceptComPort(fd, stop) && ConfirmSettings(fd, stop, 9600))
            Linger(fd, stop);
    });
    clitest::CliProcess monitor(
        {"monitor", "--port", peer.Url("rfc2217"), "--addresses", "5", "--duration", "10"});
    const clitest::Finished f = monitor.Wait(15000);
    EXPECT_EQ(f.status, 3) << f.out << f.err;
    EXPECT_LT(f.ms, 5000);
    const std::string all = f.out + f.err;
    const std::string told = "Сервер портов не принял 19200 бит/сек, СтопБитов 2: он подтвердил 9600";
    const size_t first = all.find(told);
    EXPECT_NE(first, std::string::npos) << all;
    EXPECT_EQ(all.find(told, first + 1), std::string::npos) << all;
    EXPECT_LE(peer.Connections(), 2);
}

// The peak resident memory of a running process, in KiB.
long PeakKib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key)
        if (key == "VmHWM:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    return 0;
}

// A peer that answers once and then never stops sending: the monitor keeps
// its --duration, a read and a scan end in time, and memory stays flat.
TEST(NetCliTest, APeerThatStreamsHoldsNeitherTheTimeNorTheMemory)
{
    using namespace nettest::hostile;
    nettest::HostilePeer peer([](int fd, const Stop& stop) {
        if (Take(fd, 8, 3000, stop).size() == 8 && Put(fd, RtuStateAnswer(5, 0x0801), stop)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            Stream(fd, {0x55, 0x05, 0x04}, stop);
        }
    });
    const std::string url = peer.Url("rtu+tcp");
    {
        clitest::CliProcess monitor({"monitor", "--port", url, "--addresses", "5", "--duration", "3"});
        std::this_thread::sleep_for(std::chrono::milliseconds(2800));
        const long peak = PeakKib(monitor.Pid());
        const clitest::Finished f = monitor.Wait(10000);
        EXPECT_EQ(f.status, 0) << f.err;
        EXPECT_LT(f.ms, 4500);
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, 128 * 1024) << "KiB at the peak";
    }
    const std::vector<std::vector<std::string>> others = {
        {"read", "--port", url, "--address", "5"},
        {"scan", "--port", url, "--from", "5", "--to", "9"},
    };
    for (const std::vector<std::string>& args : others) {
        SCOPED_TRACE(args[0]);
        clitest::CliProcess cli(args);
        const clitest::Finished f = cli.Wait(15000);
        EXPECT_GE(f.status, 0);  // not killed
        EXPECT_LT(f.ms, 8000);
    }
}

}  // namespace
