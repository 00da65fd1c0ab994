// Command line of ulmar-emulator, read by a plain function.
#pragma once

#include <string>
#include <vector>

#include "emulator/Detector.h"

namespace emu {

// A detector that joins the line some time after the start.
struct JoiningDetector {
    int afterMs = 0;
    DetectorConfig detector;
};

inline bool operator==(const JoiningDetector& a, const JoiningDetector& b) {
    return a.afterMs == b.afterMs && a.detector == b.detector;
}

// One line: its own pseudo-terminal and the detectors on it.
struct LineOptions {
    std::vector<DetectorConfig> detectors;
    std::vector<JoiningDetector> joining;
    int noiseGapMs = 0;    // mean gap between noise bursts; 0: none
    std::string linkPath;  // make a symbolic link here to the terminal
};

struct Options {
    std::vector<LineOptions> lines;  // at least one; line N is lines[N - 1]
    bool wireTiming = true;         // answers take the wire's own time
    bool tolerantStopBits = false;  // detectors hear either stop-bit setting
    std::string pathFile;  // write the terminals' paths into this file, one a line
    bool help = false;
};

struct ParseResult {
    bool ok = false;
    std::string error;  // one line, when !ok
    Options options;
};

// Three detectors at one setting: an infra-red/ultra-violet detector in
// standby at 1, a triple infra-red in fire at 5, and a triple infra-red in
// fault with its heater off at 17.
std::vector<DetectorConfig> DefaultLine(int baud = 19200, int stopBits = 2);

// The line served when no --detector is given: DefaultLine at the given
// setting, and a triple infra-red in standby at 42 with 4800 bit/s and one
// stop bit, which only a line scan finds.
std::vector<DetectorConfig> DemoLine(int baud = 19200, int stopBits = 2);

// args excludes the program name.
ParseResult ParseOptions(const std::vector<std::string>& args);

// A line typed on the emulator's standard input: the test lamp for a
// detector on a line ("fire 5" on line 1, "fire 2/5" on line 2), or a
// line's converter pulled out and put back ("unplug", "replug 2").
struct ConsoleCommand {
    enum class Kind { Lamp, Unplug, Replug };
    Kind kind = Kind::Lamp;
    int line = 1;  // 1-based
    LampCommand lamp;  // Kind::Lamp
};

// lineCount: how many lines the emulator serves; a command for any other
// line is an error.
bool ParseConsoleCommand(const std::string& text, int lineCount, ConsoleCommand& command,
                         std::string& error);

std::string UsageText(const std::string& program);

}  // namespace emu
