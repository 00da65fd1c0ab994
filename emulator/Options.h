// Command line of ulmar-emulator, read by a plain function.
#pragma once

#include <string>
#include <vector>

#include "emulator/Detector.h"

namespace emu {

struct Options {
    std::vector<DetectorConfig> detectors;  // the line to serve
    std::string pathFile;  // write the terminal's path into this file
    std::string linkPath;  // make a symbolic link here to the terminal
    bool help = false;
};

struct ParseResult {
    bool ok = false;
    std::string error;  // one line, when !ok
    Options options;
};

// The line served when no --detector is given: an infra-red/ultra-violet
// detector in standby at 1, a triple infra-red in fire at 5, and a triple
// infra-red in fault with its heater off at 17.
std::vector<DetectorConfig> DefaultLine(int baud = 19200, int stopBits = 2);

// args excludes the program name.
ParseResult ParseOptions(const std::vector<std::string>& args);

std::string UsageText(const std::string& program);

}  // namespace emu
