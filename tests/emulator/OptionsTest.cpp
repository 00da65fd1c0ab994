// Command line of ulmar-emulator.
#include <gtest/gtest.h>

#include "emulator/Options.h"

using emu::DetectorConfig;

TEST(Options, Table) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::vector<DetectorConfig> detectors;  // when ok
        const char* errorPart;                  // when not ok
    };
    const std::vector<DetectorConfig> defaults{
        {1, 0x0000, 19200, 2}, {5, 0x0801, 19200, 2}, {17, 0x0C04, 19200, 2},
        {42, 0x0800, 4800, 1}};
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
        ASSERT_EQ(r.ok, c.ok) << r.error;
        if (c.ok) {
            EXPECT_EQ(r.options.detectors, c.detectors);
            EXPECT_TRUE(r.error.empty());
        } else {
            EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << r.error;
        }
    }
}

TEST(Options, LineBehaviour) {
    const emu::ParseResult plain = emu::ParseOptions({});
    ASSERT_TRUE(plain.ok);
    EXPECT_TRUE(plain.options.wireTiming);
    EXPECT_FALSE(plain.options.tolerantStopBits);
    EXPECT_EQ(plain.options.noiseGapMs, 0);
    EXPECT_TRUE(plain.options.joining.empty());

    const emu::ParseResult r = emu::ParseOptions(
        {"--no-wire-timing", "--tolerant-stop-bits", "--noise=40", "--detector", "3:0",
         "--join", "1.5:1:0", "--join=0:7:0x0801:9600:1"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.options.wireTiming);
    EXPECT_TRUE(r.options.tolerantStopBits);
    EXPECT_EQ(r.options.noiseGapMs, 40);
    // A joining detector without its own link is factory-fresh, whatever --baud says.
    const std::vector<emu::JoiningDetector> joining{{1500, {1, 0, 19200, 2}},
                                                    {0, {7, 0x0801, 9600, 1}}};
    EXPECT_EQ(r.options.joining, joining);
}

TEST(Options, FilesAndHelp) {
    const emu::ParseResult r =
        emu::ParseOptions({"--path-file", "/tmp/p", "--link=/tmp/ttyUSB0", "-h"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.options.pathFile, "/tmp/p");
    EXPECT_EQ(r.options.linkPath, "/tmp/ttyUSB0");
    EXPECT_TRUE(r.options.help);
    EXPECT_FALSE(emu::ParseOptions({}).options.help);
    const std::string usage = emu::UsageText("ulmar-emulator");
    for (const char* option : {"--detector", "--baud", "--stop-bits", "--path-file", "--link", "--help",
                               "--join", "--noise", "--no-wire-timing", "--tolerant-stop-bits",
                               "fire ADDR", "fault ADDR", "standby ADDR", "off ADDR", "on ADDR"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}
