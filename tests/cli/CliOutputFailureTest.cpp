// Output that cannot be written: a closed pipe, a full disk, a log past the
// file size limit. The real program against the emulator on a
// pseudo-terminal; the shell around it gives the broken output.
#include "tests/cli/CliProcess.h"

#include "emulator/DetectorLine.h"
#include "support/TextFiles.h"

#include <gtest/gtest.h>

#include <sys/file.h>

#include <fstream>

using clitest::CliProcess;
using clitest::Finished;
using clitest::TempDir;

namespace {

using texttest::ReadFile;

// The program under bash, so that the test can give it a shell's pipes,
// redirections and limits: script runs with "$0" the program and "$@" args.
// A program in a pipeline outlives a killed shell: give it a timeout.
Finished UnderShell(const std::string& script, const std::vector<std::string>& args,
                    int timeoutMs)
{
    std::vector<std::string> all{"-c", script, ULMAR_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    CliProcess shell(all, -1, "/bin/bash");
    return shell.Wait(timeoutMs);
}

bool PortFree(const std::string& device)
{
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

size_t CountWrites(const emu::DetectorLine& line)
{
    size_t n = 0;
    for (const emu::Bytes& f : line.Frames())
        n += f.size() > 1 && f[1] == 0x06;
    return n;
}

// A whole scan of this line is 12 settings of 247 addresses, minutes of it.
constexpr size_t kWholeScanFrames = 12 * 247;

TEST(OutputFailure, ScanIntoHeadEndsRightAfterTheFirstLine)
{
    emu::DetectorLine line({{2, 0x0801, 19200, 2}, {3, 0x0000, 19200, 2}, {200, 0, 1200, 1}});
    line.Start();
    const Finished f = UnderShell("set -o pipefail; timeout -s KILL 55 \"$0\" \"$@\" | head -1",
                                  {"scan", "--json", "--port", line.SlavePath()}, 60000);
    EXPECT_EQ(4, f.status) << f.err;
    EXPECT_EQ(0u, f.out.find("{\"address\":2,\"speed\":19200,\"stop_bits\":2,")) << f.out;
    EXPECT_EQ(f.out.size() - 1, f.out.find('\n')) << "one line only: " << f.out;
    EXPECT_EQ("ulmar-cli: вывод не записан: Broken pipe\n", f.err);
    // The quick pass (12 probes) and the sweep up to about when head read
    // its line (14 frames on a quiet machine), not the scan.
    EXPECT_LT(line.Frames().size(), 150u) << "of " << kWholeScanFrames;
    EXPECT_TRUE(PortFree(line.SlavePath()));
}

TEST(OutputFailure, FullDiskOnStandardOutputEndsTheSubcommand)
{
    emu::DetectorLine line({{2, 0x0801, 19200, 2}, {3, 0x0000, 19200, 2}});
    line.Start();
    const struct {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"read", {"read", "--address", "2"}},
        {"read, JSON", {"read", "--address", "3", "--json"}},
        // A human line waits for the other stop bits at the same speed,
        // which may add that it answers at both.
        {"scan", {"scan", "--speeds", "19200", "--stop-bits", "2"}},
        {"scan, JSON", {"scan", "--speeds", "19200", "--json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        line.ClearFrames();
        std::vector<std::string> args = c.args;
        args.push_back("--port");
        args.push_back(line.SlavePath());
        const Finished f = UnderShell("exec \"$0\" \"$@\" > /dev/full", args, 60000);
        EXPECT_EQ(4, f.status) << f.err;
        EXPECT_EQ("ulmar-cli: вывод не записан: No space left on device\n", f.err);
        // A scan stops at its first finding (address 2 of the sweep).
        EXPECT_LT(line.Frames().size(), 30u) << "of " << kWholeScanFrames;
        EXPECT_TRUE(PortFree(line.SlavePath()));
    }
}

// A read that went well, then a trace or capture that the disk had no room
// for: the output failure's exit code and its message, as for the output.
TEST(OutputFailure, ATraceOrCaptureNotWrittenExitsFour)
{
    emu::DetectorLine line({{2, 0x0801, 19200, 2}});
    line.Start();
    for (const char* option : {"--trace", "--capture"}) {
        SCOPED_TRACE(option);
        const Finished f = clitest::Cli(
            {"read", "--port", line.SlavePath(), "--address", "2", option, "/dev/full"}, 8000);
        EXPECT_EQ(4, f.status) << f.out << f.err;
        EXPECT_EQ(0u, f.out.find("00001000 00000001\n")) << f.out;  // the read went well
        EXPECT_EQ("ulmar-cli: файл «/dev/full» записан не полностью\n", f.err);
        EXPECT_TRUE(PortFree(line.SlavePath()));
    }
}

TEST(OutputFailure, ALogThatCannotBeWrittenStopsCommissioning)
{
    // No room for the header: nothing is written to any detector.
    {
        emu::DetectorLine line({});
        line.Start();
        line.Join({1, 0x0800, 19200, 2}, 0);
        const Finished f = clitest::Cli({"commission", "--port", line.SlavePath(),
                                         "--first-address", "2", "--log", "/dev/full"},
                                        8000);
        EXPECT_EQ(4, f.status) << f.out << f.err;
        EXPECT_EQ("ulmar-cli: журнал /dev/full не записан: No space left on device\n", f.err);
        EXPECT_EQ(0u, CountWrites(line));
        EXPECT_TRUE(PortFree(line.SlavePath()));
    }
    // The log reaches the file size limit with the first detector's line:
    // the detector has its address, the program says the record is missing
    // and stops instead of going on to the next detector unrecorded.
    emu::DetectorLine line({});
    line.SetWireTiming(true);
    line.Start();
    TempDir dir;
    const std::string log = dir.path + "/site.csv";
    std::string earlier = "time,port,address,speed,stop_bits,type,state\n";
    while (earlier.size() < 1000)
        earlier += "2026-12-16T08:30:01+01:00,/dev/ttyUSB0,9,19200,2,ИПП 3ИК,2048\n";
    earlier.resize(1020);
    std::ofstream(log) << earlier;
    line.Join({1, 0x0800, 19200, 2}, 200);
    const Finished f = UnderShell("ulimit -f 1; exec \"$0\" \"$@\"",
                                  {"commission", "--port", line.SlavePath(), "--first-address",
                                   "2", "--log", log},
                                  8000);
    EXPECT_EQ(4, f.status) << f.out << f.err;
    EXPECT_EQ((emu::DetectorConfig{2, 0x0800, 19200, 2}), line.Detector(0));
    EXPECT_EQ("Адрес 2 выдан, но в журнал не записан.\n"
              "ulmar-cli: журнал " + log + " не записан: File too large\n",
              f.err);
    EXPECT_EQ(std::string::npos, f.out.find("получил адрес")) << f.out;
    EXPECT_EQ(1u, CountWrites(line));
    EXPECT_EQ(earlier, ReadFile(log)) << "no line cut short";
    EXPECT_TRUE(PortFree(line.SlavePath()));
}

TEST(OutputFailure, ClosedOutputStopsCommissioningAtItsNextPoll)
{
    emu::DetectorLine line({});
    line.Start();
    // Its first lines fit the pipe; head has gone before the first poll ends.
    const Finished f = UnderShell("set -o pipefail; timeout -s KILL 7 \"$0\" \"$@\" | head -c 1 > /dev/null",
                                  {"commission", "--port", line.SlavePath(), "--first-address",
                                   "2"},
                                  8000);
    EXPECT_EQ(4, f.status) << f.err;
    EXPECT_EQ("ulmar-cli: вывод не записан: Broken pipe\n", f.err);
    EXPECT_TRUE(PortFree(line.SlavePath()));
}

}  // namespace
