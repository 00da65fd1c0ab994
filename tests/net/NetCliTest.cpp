// ulmar-cli on network lines: --port takes them, a scan of a line whose far
// end fixes the setting says so, and a line that cannot be reached or drops
// is the connect failure with exit 3, in time.
#include "cli/CliProcess.h"
#include "emulator/DetectorLine.h"
#include "net/NetPeers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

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
