// Which port ulmar-cli takes without --port, and how it names ports: in the
// process, over a private device directory.
#include "cli/CliRun.h"

#include "emulator/DetectorLine.h"
#include "serial/SerialGate.h"
#include "support/PrivateLocks.h"
#include "support/PtyDir.h"

#include <gtest/gtest.h>

namespace {

// What RunCli returned and the text it wrote to each of its two streams.
struct Captured {
    int status;
    std::string out;
    std::string err;
};

// RunCli leaves the position at the end of what it wrote, so rewind first; reads 512-byte chunks
// until fread returns 0, then closes the file, so each FILE can be read only once.
std::string Contents(std::FILE* f)
{
    std::rewind(f);
    std::string text;
    char chunk[512];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    std::fclose(f);
    return text;
}

// The size check comes first so that text.size() - end.size() cannot wrap round when end is
// longer.
bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Runs the command inside this process, not as a child, with two temporary files standing in for
// its output and error streams.
Captured RunIn(const std::vector<std::string>& args)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = RunCli(args, out, err);
    return {status, Contents(out), Contents(err)};
}

// Each test gets one detector at address 1 (state 0x0801, 19200 bit/s, 2 stop bits) and a device
// directory holding only the links the test makes; the destructor puts back /dev and the private
// lock folder for the tests that follow.
class CliPortChoice : public testing::Test {
protected:
    CliPortChoice() : line({{1, 0x0801, 19200, 2}})
    {
        line.Start();
        serial_testing::SetDeviceDirectory(dir.Path());
        // Lock files of its own: other tests' ttyUSB0 have the same lock name.
        dir.SubDir("lock");
        serial_testing::SetLockDirectory(dir.At("lock"));
    }
    ~CliPortChoice() override
    {
        serial_testing::SetDeviceDirectory("/dev");
        serial_testing::SetLockDirectory(PrivateLockDirectory());
    }
    emu::DetectorLine line;
    serialtest::PtyDir dir;
};

TEST_F(CliPortChoice, TheOnlyPortIsTaken)
{
    dir.Link("ttyUSB0", line.SlavePath());
    dir.PlainFile("ttyUSB1");  // no port
    const Captured c = RunIn({"read", "--json"});
    EXPECT_EQ(0, c.status) << c.err;
    // State 2049 is the detector's 0x0801 in decimal; the plain file ttyUSB1 is not offered, so
    // the one link is taken without --port.
    EXPECT_EQ(0u, c.out.find("{\"address\":1,\"speed\":19200,\"stop_bits\":2,\"state\":2049,")) << c.out;

    const Captured ports = RunIn({"ports"});
    EXPECT_EQ(0, ports.status);
    EXPECT_EQ("COM1  " + dir.At("ttyUSB0") + "\n", ports.out);
    const Captured json = RunIn({"ports", "--json"});
    EXPECT_EQ("{\"name\":\"COM1\",\"device\":" + std::string("\"") + dir.At("ttyUSB0") +
                  "\",\"description\":\"\"}\n",
              json.out);
}

TEST_F(CliPortChoice, ComNamesGoThroughThePortSearch)
{
    // The COM number follows the order of the found ports: ttyUSB0 is COM1 and ttyUSB1, where the
    // detector is, is COM2; lower case "com2" is accepted.
    dir.Link("ttyUSB0", dir.NewPty());
    dir.Link("ttyUSB1", line.SlavePath());
    const Captured c = RunIn({"read", "--port", "com2"});
    EXPECT_EQ(0, c.status) << c.err;
    EXPECT_EQ(0u, c.out.find("00001000 00000001\n"));

    const Captured missing = RunIn({"read", "--port", "COM9"});
    EXPECT_EQ(kExitPort, missing.status);
    EXPECT_EQ("ulmar-cli: порт COM9 не найден\nДоступные порты:\n  COM1  " + dir.At("ttyUSB0") +
                  "\n  COM2  " + dir.At("ttyUSB1") + "\n",
              missing.err);
}

TEST_F(CliPortChoice, SeveralPortsOrNoneIsWrongUsageWithTheList)
{
    // With no ports at all, read without --port is wrong usage, while ports itself is a failed
    // command.
    const Captured none = RunIn({"read"});
    EXPECT_EQ(kExitUsage, none.status);
    EXPECT_EQ("ulmar-cli: Доступные COM порты не найдены\nСправка: ulmar-cli read --help\n", none.err);
    const Captured noPorts = RunIn({"ports"});
    EXPECT_EQ(kExitFailed, noPorts.status);
    EXPECT_EQ("Доступные COM порты не найдены\n", noPorts.err);

    dir.Link("ttyUSB0", line.SlavePath());
    dir.Link("ttyACM0", dir.NewPty());
    const int held = dir.Hold(dir.At("ttyACM0"), true);  // busy: not offered
    // With ttyACM0 held, only ttyUSB0 is free, so --all finds a single port and succeeds.
    EXPECT_EQ(0, RunIn({"standby", "--all"}).status);
    dir.Release(held);

    // Once released, both ports are free: the program refuses to choose, lists them on the error
    // stream and writes nothing to the output.
    const Captured several = RunIn({"standby", "--all"});
    EXPECT_EQ(kExitUsage, several.status);
    EXPECT_EQ("ulmar-cli: портов несколько, укажите --port:\n  COM1  " + dir.At("ttyUSB0") +
                  "\n  COM2  " + dir.At("ttyACM0") +
                  "\n(в скриптах лучше /dev/serial/by-id/...)\nСправка: ulmar-cli standby --help\n",
              several.err);
    EXPECT_EQ("", several.out);
}

}  // namespace

// A port that this process holds already is named as its own, by any of
// its names; one another holder locks is still another program's.
TEST_F(CliPortChoice, APortThisProgramHoldsIsNamedAsItsOwn)
{
    dir.Link("ttyUSB0", line.SlavePath());
    // Held through the link; the read must see the same device both through the link and through
    // the terminal's own path.
    LineHold held;
    ASSERT_TRUE(held.Take(dir.At("ttyUSB0").c_str()));
    for (const std::string& port : {dir.At("ttyUSB0"), line.SlavePath()}) {
        const Captured c = RunIn({"read", "--port", port});
        EXPECT_EQ(3, c.status) << c.err;
        EXPECT_TRUE(EndsWith(c.err, "\nulmar-cli: порт " + port + " уже открыт этой программой\n"))
            << c.err;
    }
    held.Release();
    // The same port held elsewhere gets the other message, with the same exit code 3.
    const int other = dir.Hold(line.SlavePath(), true);
    const Captured c = RunIn({"read", "--port", line.SlavePath()});
    EXPECT_EQ(3, c.status) << c.err;
    EXPECT_TRUE(EndsWith(c.err, "\nulmar-cli: порт " + line.SlavePath() +
                                    " занят другой программой или не открывается\n"))
        << c.err;
    dir.Release(other);
}
