// Emulator lines where the port search finds them: a private device
// directory (serial_testing::SetDeviceDirectory) with each line's terminal
// linked under a name of its own, as converters plugged in, so that no test
// reaches a port of the machine.
#ifndef ULMAR_TESTS_SUPPORT_EMULATORLINES_H
#define ULMAR_TESTS_SUPPORT_EMULATORLINES_H

#include "emulator/DetectorLine.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace emutest {

// A new, empty device directory whose name starts with `prefix`; empty
// when none could be made.
inline std::string NewDeviceDirectory(const std::string& prefix = "/tmp/ul")
{
    std::string pattern = prefix + "XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Starts `line` and links its terminal as `device`; false when the link
// could not be made.
inline bool PlugIn(emu::DetectorLine& line, const std::string& device)
{
    line.Start();
    return symlink(line.SlavePath().c_str(), device.c_str()) == 0;
}

}  // namespace emutest

#endif
