// ulmar-cli on network lines: --port takes them, a scan of a line whose far
// end fixes the setting says so, a line that cannot be reached or drops is
// the connect failure with exit 3, in time, and the journal of a Modbus TCP
// line reads as Modbus TCP in its trace and in tshark.
#include "cli/CliProcess.h"
#include "emulator/DetectorLine.h"
#include "net/NetPeers.h"
#include "support/RemoveTree.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

std::string Shell(const std::string& command)
{
    std::string output;
    std::FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        output.append(buffer, n);
    pclose(p);
    return output;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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
        const std::string info = Shell("capinfos -t -E " + capture + " 2>&1");
        EXPECT_NE(info.find("Raw IP"), std::string::npos) << info;
        // The gateway's port, as port 502 would be without telling.
        const std::string all = Shell("tshark -r " + capture + " -o mbtcp.tcp.port:" + port +
                                      " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE"
                                      " -T fields -E separator=, -e ip.src -e ip.dst -e tcp.srcport"
                                      " -e tcp.dstport -e ip.checksum.status -e tcp.checksum.status"
                                      " -e tcp.analysis.flags -e mbtcp.trans_id -e mbtcp.unit_id"
                                      " -e modbus.func_code -e modbus.exception_code"
                                      " -e modbus.regval_uint16 2>/dev/null");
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

}  // namespace
