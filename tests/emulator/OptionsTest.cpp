// Command line of ulmar-emulator.
#include <gtest/gtest.h>

#include "emulator/Options.h"

using emu::DetectorConfig;

// Each case parses one argument list. On success exactly one line must come out, with the listed
// detectors and an empty error. On failure the error need only contain errorPart, so the wording
// around it may change.
TEST(Options, Table) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::vector<DetectorConfig> detectors;  // when ok
        const char* errorPart;                  // when not ok
    };
    // This is the demo line used when no --detector is given. --baud and --stop-bits reach the
    // first three detectors, while the fourth keeps its own 4800 bit/s and one stop bit, as the
    // second case shows.
    const std::vector<DetectorConfig> defaults{
        {1, 0x0000, 19200, 2}, {5, 0x0801, 19200, 2}, {17, 0x0C04, 19200, 2},
        {42, 0x0800, 4800, 1}};
    // A detector is ADDR:STATE, optionally followed by SPEED:STOP and then a turnaround, so two,
    // four or five fields pass and three or six are refused. Addresses run from 1 to 247, and
    // states from 0 to 0xFFFF in decimal or 0x hex. Stop bits are 1 or 2. A value may follow as
    // the next argument or after '='. A speed too large for any integer still gets a speed error.
    const Case cases[] = {
        {{}, true, defaults, ""},
        {{"--baud", "9600", "--stop-bits", "1"}, true,
         {{1, 0x0000, 9600, 1}, {5, 0x0801, 9600, 1}, {17, 0x0C04, 9600, 1},
          {42, 0x0800, 4800, 1}}, ""},
        {{"--detector", "9:0:1200:1:45"}, true, {{9, 0, 1200, 1, 45}}, ""},
        // Two on one address and setting: both answer, and garble the line.
        {{"--detector", "4:0", "--detector", "4:1"}, true, {{4, 0, 19200, 2}, {4, 1, 19200, 2}}, ""},
        {{"--detector", "3:0x0801"}, true, {{3, 0x0801, 19200, 2}}, ""},
        {{"--detector=247:65535:38400:1"}, true, {{247, 0xFFFF, 38400, 1}}, ""},
        // The default speed applies to detectors without their own, wherever it stands.
        {{"--detector", "2:4", "--detector", "9:0:1200:1", "--baud=4800"}, true,
         {{2, 4, 4800, 2}, {9, 0, 1200, 1}}, ""},
        {{"--detector", "1:0:9600:1", "--detector", "1:0"}, true,
         {{1, 0, 9600, 1}, {1, 0, 19200, 2}}, ""},
        {{"--detector", "0:0"}, false, {}, "address '0'"},
        {{"--detector", "248:0"}, false, {}, "address '248'"},
        {{"--detector", "x:0"}, false, {}, "address 'x'"},
        {{"--detector", "1:0x10000"}, false, {}, "state '0x10000'"},
        {{"--detector", "1:-1"}, false, {}, "state '-1'"},
        {{"--detector", "1"}, false, {}, "ADDR:STATE"},
        {{"--detector", "1:0:9600"}, false, {}, "ADDR:STATE"},
        {{"--detector", "1:0:9601:1"}, false, {}, "speed '9601'"},
        {{"--detector", "1:0:9600:3"}, false, {}, "stop bits '3'"},
        {{"--detector", "1:0:9600:1:x"}, false, {}, "turnaround 'x'"},
        {{"--detector", "1:0:9600:1:2:3"}, false, {}, "ADDR:STATE"},
        {{"--noise", "0"}, false, {}, "noise gap '0'"},
        {{"--join", "x:1:0"}, false, {}, "bad join 'x:1:0'"},
        {{"--join", "5"}, false, {}, "bad join '5'"},
        {{"--join", "2:248:0"}, false, {}, "address '248'"},
        // Leading white space is no part of a number, whatever strtol would make of it.
        {{"--join", " 1:5:0"}, false, {}, "bad join ' 1:5:0'"},
        {{"--noise", "\t5"}, false, {}, "noise gap '\t5'"},
        {{"--detector", "\n7:0"}, false, {}, "address '\n7'"},
        {{"--no-wire-timing=1"}, false, {}, "takes no value"},
        {{"--baud", "57600"}, false, {}, "speed '57600'"},
        {{"--baud", "99999999999999999999"}, false, {}, "speed"},
        {{"--stop-bits", "0"}, false, {}, "stop bits '0'"},
        {{"--baud"}, false, {}, "needs a value"},
        {{"--link="}, false, {}, "needs a file name"},
        {{"--frobnicate"}, false, {}, "unknown option '--frobnicate'"},
        {{"5:0"}, false, {}, "unknown option '5:0'"},
        {{"--help=yes"}, false, {}, "takes no value"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        const emu::ParseResult r = emu::ParseOptions(c.args);
        // An ASSERT inside the loop ends the whole test at the first case whose outcome differs.
        ASSERT_EQ(r.ok, c.ok) << r.error;
        if (c.ok) {
            // Without --line, all options fall into a single line.
            ASSERT_EQ(r.options.lines.size(), 1u);
            EXPECT_EQ(r.options.lines[0].detectors, c.detectors);
            EXPECT_TRUE(r.error.empty());
        } else {
            EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << r.error;
        }
    }
}

// Without options, wire timing is on, stop bits are checked strictly, there is no noise and nobody
// joins. The second parse turns each of these over.
TEST(Options, LineBehaviour) {
    const emu::ParseResult plain = emu::ParseOptions({});
    ASSERT_TRUE(plain.ok);
    EXPECT_TRUE(plain.options.wireTiming);
    EXPECT_FALSE(plain.options.tolerantStopBits);
    ASSERT_EQ(plain.options.lines.size(), 1u);
    EXPECT_EQ(plain.options.lines[0].noiseGapMs, 0);
    EXPECT_TRUE(plain.options.lines[0].joining.empty());

    const emu::ParseResult r = emu::ParseOptions(
        {"--no-wire-timing", "--tolerant-stop-bits", "--noise=40", "--detector", "3:0",
         "--join", "1.5:1:0", "--join=0:7:0x0801:9600:1"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.options.wireTiming);
    EXPECT_TRUE(r.options.tolerantStopBits);
    ASSERT_EQ(r.options.lines.size(), 1u);
    EXPECT_EQ(r.options.lines[0].noiseGapMs, 40);
    // A joining detector without its own link is factory-fresh, whatever --baud says.
    const std::vector<emu::JoiningDetector> joining{{1500, {1, 0, 19200, 2}},
                                                    {0, {7, 0x0801, 9600, 1}}};
    EXPECT_EQ(r.options.lines[0].joining, joining);
}

// -h counts as --help and does not keep the other options from being parsed. The usage text must
// name every option and every console command form.
TEST(Options, FilesAndHelp) {
    const emu::ParseResult r =
        emu::ParseOptions({"--path-file", "/tmp/p", "--link=/tmp/ttyUSB0", "-h"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.options.pathFile, "/tmp/p");
    ASSERT_EQ(r.options.lines.size(), 1u);
    EXPECT_EQ(r.options.lines[0].linkPath, "/tmp/ttyUSB0");
    EXPECT_TRUE(r.options.help);
    EXPECT_FALSE(emu::ParseOptions({}).options.help);
    const std::string usage = emu::UsageText("ulmar-emulator");
    for (const char* option : {"--detector", "--baud", "--stop-bits", "--path-file", "--link", "--help",
                               "--join", "--noise", "--no-wire-timing", "--tolerant-stop-bits",
                               "fire ADDR", "fault ADDR", "standby ADDR", "off ADDR", "on ADDR",
                               "--line", "LINE/ADDR", "unplug [LINE]", "replug [LINE]",
                               "line N: PATH"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}

// --line starts a line of its own: the line options after it are its own,
// the whole emulator's options hold for all of them wherever they stand.
TEST(Options, SeveralLines) {
    // This is what each parsed line should hold; its joins are only counted.
    struct Line {
        std::vector<DetectorConfig> detectors;
        std::string link;
        int noiseGapMs;
        size_t joining;
    };
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::vector<Line> lines;  // when ok
        const char* errorPart;    // when not ok
    };
    const std::vector<DetectorConfig> demo{
        {1, 0x0000, 19200, 2}, {5, 0x0801, 19200, 2}, {17, 0x0C04, 19200, 2},
        {42, 0x0800, 4800, 1}};
    // Options for the whole emulator may sit in a line of their own, which then has no detectors
    // and becomes the demo line. A link path may go to one line only, and the error names both
    // lines, counting from 1.
    const Case cases[] = {
        // Options before the first --line make line 1 ...
        {{"--detector", "1:0", "--line", "--detector", "2:0"}, true,
         {{{{1, 0, 19200, 2}}, "", 0, 0}, {{{2, 0, 19200, 2}}, "", 0, 0}}, ""},
        // ... and a leading --line makes no empty line of its own.
        {{"--line", "--detector", "1:0", "--line", "--detector", "2:0"}, true,
         {{{{1, 0, 19200, 2}}, "", 0, 0}, {{{2, 0, 19200, 2}}, "", 0, 0}}, ""},
        {{"--line"}, true, {{demo, "", 0, 0}}, ""},
        // A line without detectors is the demo line, at that line's speed.
        {{"--detector", "3:0", "--line", "--baud", "9600"}, true,
         {{{{3, 0, 19200, 2}}, "", 0, 0},
          {{{1, 0x0000, 9600, 2}, {5, 0x0801, 9600, 2}, {17, 0x0C04, 9600, 2},
            {42, 0x0800, 4800, 1}}, "", 0, 0}}, ""},
        // Speed, stop bits, noise, joins and links stay with their line.
        {{"--baud", "4800", "--detector", "1:0", "--link", "/tmp/a", "--line", "--detector", "1:0",
          "--stop-bits", "1", "--noise", "30", "--join", "1:9:0", "--link=/tmp/b"},
         true,
         {{{{1, 0, 4800, 2}}, "/tmp/a", 0, 0}, {{{1, 0, 19200, 1}}, "/tmp/b", 30, 1}}, ""},
        // The whole emulator's options belong to no line.
        {{"--detector", "1:0", "--line", "--no-wire-timing", "--path-file", "/tmp/p", "--line",
          "--detector", "2:0"},
         true,
         {{{{1, 0, 19200, 2}}, "", 0, 0}, {demo, "", 0, 0}, {{{2, 0, 19200, 2}}, "", 0, 0}}, ""},
        {{"--line", "--link", "/tmp/a", "--line", "--link", "/tmp/a"}, false, {},
         "link '/tmp/a' given to lines 1 and 2"},
        {{"--line=2"}, false, {}, "takes no value"},
        {{"--line", "--detector", "0:0"}, false, {}, "address '0'"},
    };
    for (const Case& c : cases) {
        std::string text;
        for (const std::string& a : c.args)
            text += a + " ";
        SCOPED_TRACE(text);
        const emu::ParseResult r = emu::ParseOptions(c.args);
        ASSERT_EQ(r.ok, c.ok) << r.error;
        if (!c.ok) {
            EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << r.error;
            continue;
        }
        // Sizes are asserted first, so the indexing below stays within both vectors.
        ASSERT_EQ(r.options.lines.size(), c.lines.size());
        for (size_t n = 0; n < c.lines.size(); ++n) {
            // Lines are traced from 1, the way error messages number them.
            SCOPED_TRACE(n + 1);
            EXPECT_EQ(r.options.lines[n].detectors, c.lines[n].detectors);
            EXPECT_EQ(r.options.lines[n].linkPath, c.lines[n].link);
            EXPECT_EQ(r.options.lines[n].noiseGapMs, c.lines[n].noiseGapMs);
            EXPECT_EQ(r.options.lines[n].joining.size(), c.lines[n].joining);
        }
    }
    // Options for the whole emulator given under different lines all apply together.
    const emu::ParseResult global =
        emu::ParseOptions({"--line", "--no-wire-timing", "--line", "--tolerant-stop-bits",
                           "--path-file", "/tmp/p"});
    ASSERT_TRUE(global.ok);
    EXPECT_FALSE(global.options.wireTiming);
    EXPECT_TRUE(global.options.tolerantStopBits);
    EXPECT_EQ(global.options.pathFile, "/tmp/p");
}

// What is typed on the standard input, with three lines served.
TEST(Options, ConsoleCommands) {
    using Kind = emu::ConsoleCommand::Kind;
    using emu::LampAction;
    const struct {
        const char* text;
        bool ok;
        Kind kind;
        int line;
        LampAction action;
        int address;
        const char* errorPart;
    } cases[] = {
        {"fire 5", true, Kind::Lamp, 1, LampAction::Fire, 5, ""},
        {"fire 2/5", true, Kind::Lamp, 2, LampAction::Fire, 5, ""},
        {"  off\t3/247 ", true, Kind::Lamp, 3, LampAction::Off, 247, ""},
        {"standby 1/17", true, Kind::Lamp, 1, LampAction::Standby, 17, ""},
        {"unplug", true, Kind::Unplug, 1, LampAction::Fire, 0, ""},
        {"unplug 3", true, Kind::Unplug, 3, LampAction::Fire, 0, ""},
        {" replug  2 ", true, Kind::Replug, 2, LampAction::Fire, 0, ""},
        {"fire 4/5", false, Kind::Lamp, 0, LampAction::Fire, 0, "no line '4' (1 to 3)"},
        {"fire 0/5", false, Kind::Lamp, 0, LampAction::Fire, 0, "no line '0'"},
        {"fire /5", false, Kind::Lamp, 0, LampAction::Fire, 0, "no line ''"},
        {"fire 2/", false, Kind::Lamp, 0, LampAction::Fire, 0, "takes one address"},
        {"fire 2/248", false, Kind::Lamp, 0, LampAction::Fire, 0, "takes one address"},
        {"fire 2/5/1", false, Kind::Lamp, 0, LampAction::Fire, 0, "takes one address"},
        {"fire 2/5 6", false, Kind::Lamp, 0, LampAction::Fire, 0, "takes one address"},
        {"unplug 4", false, Kind::Unplug, 0, LampAction::Fire, 0, "no line '4'"},
        {"replug x", false, Kind::Replug, 0, LampAction::Fire, 0, "no line 'x'"},
        {"unplug 1 2", false, Kind::Unplug, 0, LampAction::Fire, 0, "at most a line number"},
        {"smoke 2/5", false, Kind::Lamp, 0, LampAction::Fire, 0, "unknown command 'smoke'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        emu::ConsoleCommand command;
        std::string error;
        ASSERT_EQ(emu::ParseConsoleCommand(c.text, 3, command, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(command.kind, c.kind);
        EXPECT_EQ(command.line, c.line);
        // Action and address are compared only for lamp commands.
        if (c.kind == Kind::Lamp) {
            EXPECT_EQ(command.lamp.action, c.action);
            EXPECT_EQ(command.lamp.address, c.address);
        }
    }
    emu::ConsoleCommand command;
    std::string error;
    EXPECT_FALSE(emu::ParseConsoleCommand("fire 2/5", 1, command, error));
    EXPECT_NE(error.find("only line 1"), std::string::npos) << error;
}
