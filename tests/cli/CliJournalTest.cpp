// --trace and --capture through the real program against the emulator, the
// capture read back by Debian's tshark.
#include "tests/cli/CliProcess.h"

#include "emulator/DetectorLine.h"
#include "support/RemoveTree.h"
#include "support/Spawning.h"
#include "support/TextFiles.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>

using clitest::Cli;
using clitest::Finished;

namespace {

using proctest::Shell;
using texttest::Lines;
using texttest::ReadFile;

// unit id, function, request or response, for each Modbus RTU frame.
std::vector<std::string> Decoded(const std::string& capture)
{
    return Lines(Shell("tshark -r " + capture +
                       " -d rtacser.data,mbrtu -o mbrtu.crc_verification:TRUE -T fields "
                       "-E separator=, -e rtacser.eventtype -e mbrtu.unit_id -e modbus.func_code "
                       "-e mbrtu.crc16.status"));
}

class CliJournal : public testing::Test {
protected:
    CliJournal()
    {
        char name[] = "/tmp/ulcjXXXXXX";
        if (mkdtemp(name) != nullptr)
            dir = name;
    }
    ~CliJournal() override { serialtest::RemoveTree(dir); }
    std::string dir;
};

TEST_F(CliJournal, ReadWritesTraceAndCaptureThatTsharkDecodes)
{
    emu::DetectorLine line({{5, 0x0801, 19200, 2}});
    line.SetWireTiming(true);
    line.Start();
    const std::string trace = dir + "/read.txt", capture = dir + "/read.pcap";
    const Finished f = Cli({"read", "--port", line.SlavePath(), "--address", "5", "--trace", trace,
                            "--capture", capture});
    ASSERT_EQ(0, f.status) << f.err;

    const std::vector<std::string> text = Lines(ReadFile(trace));
    ASSERT_GE(text.size(), 4u);
    EXPECT_EQ(0u, text[0].rfind("# ulmar: журнал обмена, ", 0));
    EXPECT_NE(std::string::npos,
              text[1].find(" → 19200/2  05 04 00 01 00 01 61 8E  чтение состояния, адрес 5"));
    EXPECT_NE(std::string::npos, text[2].find(" ← 19200/2  05 04 02 08 01 8E F0  ответ 0x0801, через "));
    EXPECT_EQ("# Состояние линии", text[3]);
    EXPECT_NE(std::string::npos, ReadFile(trace).find("# адрес 5: запросов 1, ответов с байтами 1, верных 1"));

    EXPECT_EQ((std::vector<std::string>{"0x01,5,4,1", "0x02,5,4,1"}), Decoded(capture));
}

// Every probe the line heard, in its order, decoded as a request, and every
// byte the detectors sent back, in order. On a busy machine an answer may
// come cut by a pause longer than the first try's byte time-out: the scan
// then asks that address (and the quiet one before it) again, and the cut
// answer's bytes stay together in its own exchange.
TEST_F(CliJournal, ScanCaptureHasEveryProbeAndAnswer)
{
    emu::DetectorLine line({{3, 0x0800, 19200, 2}, {6, 0x0000, 19200, 2, 3, 0x02}});
    line.SetWireTiming(true);
    line.Start();
    const std::string capture = dir + "/scan.pcap";
    const Finished f = Cli({"scan", "--port", line.SlavePath(), "--from", "1", "--to", "8",
                            "--speeds", "19200", "--stop-bits", "2", "--capture", capture},
                           30000);
    ASSERT_EQ(0, f.status) << f.err;
    std::vector<std::string> expected, requests, answers;
    for (const emu::Bytes& frame : line.Frames())
        expected.push_back("0x01," + std::to_string(frame[0]) + ",4,1");
    for (const std::string& p : Decoded(capture))
        (p.rfind("0x01,", 0) == 0 ? requests : answers).push_back(p);
    EXPECT_EQ(expected, requests);
    // Both detectors' answers are among them, whole.
    EXPECT_NE(answers.end(), std::find(answers.begin(), answers.end(), "0x02,3,4,1"));
    EXPECT_NE(answers.end(), std::find(answers.begin(), answers.end(), "0x02,6,4,1"));

    std::string sent, heard;
    for (const emu::Bytes& answer : line.Answers())
        for (const uint8_t byte : answer) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", byte);
            sent += hex;
        }
    for (const std::string& p : Lines(Shell("tshark -r " + capture +
                                            " -T fields -E separator=, -e rtacser.eventtype -e data.data")))
        if (p.rfind("0x02,", 0) == 0)
            heard += p.substr(5);
    EXPECT_EQ(sent, heard);

    // The exception answer of 6, each time it was asked, and nobody else's.
    const std::vector<std::string> exceptions =
        Lines(Shell("tshark -r " + capture +
                    " -d rtacser.data,mbrtu -Y modbus.exception_code "
                    "-T fields -e mbrtu.unit_id -e modbus.exception_code"));
    EXPECT_FALSE(exceptions.empty());
    for (const std::string& e : exceptions)
        EXPECT_EQ("6\t2", e);
}

TEST_F(CliJournal, MonitorPollsGoIntoTheTrace)
{
    emu::DetectorLine line({{5, 0x0801, 19200, 2}});
    line.SetWireTiming(true);
    line.Start();
    const std::string trace = dir + "/monitor.txt";
    const Finished f = Cli({"monitor", "--port", line.SlavePath(), "--addresses", "5",
                            "--duration", "1", "--trace", trace},
                           15000);
    ASSERT_EQ(0, f.status) << f.err;
    const std::string text = ReadFile(trace);
    size_t reads = 0;
    for (size_t at = 0; (at = text.find("чтение состояния, адрес 5\n", at)) != std::string::npos; ++at)
        ++reads;
    EXPECT_GE(reads, 2u);
    // Every poll the emulator heard is a request line, no more, no less.
    size_t polls = 0;
    for (const emu::Bytes& frame : line.Frames())
        polls += frame.size() > 1 && frame[0] == 5 && frame[1] == 0x04;
    EXPECT_EQ(polls, reads);
    EXPECT_NE(std::string::npos, text.find("# адрес 5: запросов " + std::to_string(reads)));
}

TEST_F(CliJournal, AFileThatCannotBeWrittenStopsBeforeTheLine)
{
    emu::DetectorLine line({{1, 0x0801, 19200, 2}});
    line.Start();
    for (const char* option : {"--trace", "--capture"}) {
        const std::string bad = dir + "/missing/x";
        const Finished f = Cli({"standby", "--port", line.SlavePath(), "--all", option, bad});
        EXPECT_EQ(2, f.status) << option;
        EXPECT_EQ("ulmar-cli: не удаётся записать файл «" + bad + "»: нет такой папки\n", f.err);
    }
    EXPECT_TRUE(line.Frames().empty());
}

// Two lines scanned at once: one pcapng capture with an interface per port,
// named after it, each holding that line's probes and answers and nothing
// of the other's; a trace whose every record names its port, with the
// health of each line under its name.
TEST_F(CliJournal, ScanOfTwoLinesNamesEachExchangesPort)
{
    emu::DetectorLine first({{3, 0x0800, 19200, 2}});
    emu::DetectorLine second({{6, 0x0801, 19200, 2}, {7, 0x0801, 19200, 2}});
    for (emu::DetectorLine* line : {&first, &second}) {
        line->SetWireTiming(true);
        line->Start();
    }
    const std::string trace = dir + "/lines.txt", capture = dir + "/lines.pcapng";
    const Finished f = Cli({"scan", "--port", first.SlavePath(), "--port", second.SlavePath(),
                            "--from", "1", "--to", "8", "--speeds", "19200", "--stop-bits", "2",
                            "--trace", trace, "--capture", capture},
                           30000);
    ASSERT_EQ(0, f.status) << f.err;

    const std::string info = Shell("capinfos " + capture + " 2>&1");
    EXPECT_NE(std::string::npos, info.find("pcapng")) << info;
    EXPECT_NE(std::string::npos, info.find("Number of interfaces in file: 2")) << info;
    const std::vector<std::string> packets =
        Lines(Shell("tshark -r " + capture +
                    " -d rtacser.data,mbrtu -o mbrtu.crc_verification:TRUE -T fields "
                    "-E separator=, -e frame.interface_name -e rtacser.eventtype -e mbrtu.unit_id "
                    "-e modbus.func_code -e mbrtu.crc16.status"));
    // The frames' own bytes, undecoded.
    const std::vector<std::string> payloads =
        Lines(Shell("tshark -r " + capture + " -T fields -E separator=, -e frame.interface_name "
                    "-e rtacser.eventtype -e data.data"));
    const std::string text = ReadFile(trace);
    struct Row {
        emu::DetectorLine* line;
        std::vector<int> answering;
    };
    const Row rows[] = {{&first, {3}}, {&second, {6, 7}}};
    size_t named = 0;
    for (const Row& r : rows) {
        const std::string port = r.line->SlavePath();
        SCOPED_TRACE(port);
        // Every probe the line heard, in its order, on its interface, and
        // every byte it sent back. An answer may come after the scan's wait
        // on a busy machine, cut in two: its bytes are all there all the same.
        std::vector<std::string> expected, requests;
        for (const emu::Bytes& frame : r.line->Frames())
            expected.push_back(port + ",0x01," + std::to_string(frame[0]) + ",4,1");
        for (const std::string& p : packets) {
            if (p.rfind(port + ",0x01,", 0) == 0)
                requests.push_back(p);
            named += p.rfind(port + ",", 0) == 0;
        }
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(expected, requests);
        std::string sent, heard;
        for (const emu::Bytes& answer : r.line->Answers())
            for (const uint8_t byte : answer) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", byte);
                sent += hex;
            }
        for (const std::string& p : payloads)
            if (p.rfind(port + ",0x02,", 0) == 0)
                heard += p.substr(port.size() + 6);
        EXPECT_LE(7 * r.answering.size(), sent.size() / 2);  // each answered at least once
        EXPECT_EQ(sent, heard);

        size_t traced = 0;
        for (size_t at = 0; (at = text.find(" " + port + " → 19200/2  ", at)) != std::string::npos; ++at)
            ++traced;
        EXPECT_EQ(r.line->Frames().size(), traced);
        const std::string block = "# Состояние линии " + port + "\n# вся линия: запросов " +
                                  std::to_string(traced) + ", ";
        EXPECT_NE(std::string::npos, text.find(block)) << text;
    }
    EXPECT_EQ(packets.size(), named) << "every packet on its line's interface";
    // No record without its port.
    size_t unnamed = 0;
    for (const std::string& l : Lines(text))
        unnamed += !l.empty() && l[0] != '#' && l.find(" " + first.SlavePath() + " ") == std::string::npos &&
                   l.find(" " + second.SlavePath() + " ") == std::string::npos;
    EXPECT_EQ(0u, unnamed);
}

}  // namespace
