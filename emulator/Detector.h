// What the detectors on one line do with a request: the pure part of the
// emulator, without any terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/ModbusFrame.h"

namespace emu {

// A few milliseconds, well inside the scan's default budget of 20 ms.
constexpr int kDefaultTurnaroundMs = 3;

struct DetectorConfig {
    int address = 1;      // 1..247
    uint16_t state = 0;   // the state register (input register 1)
    int baud = 19200;     // the speed it listens at
    int stopBits = 2;     // 1 or 2
    int turnaroundMs = kDefaultTurnaroundMs;  // from the end of a request to its answer
    uint8_t refuseWith = 0;  // not 0: a device that answers every request with this exception
    bool off = false;        // powered off or its pair cut: hears nothing
};

// Speed and stop bits that the master set on the terminal. 0 = unknown.
struct LineSettings {
    int baud = 0;
    int stopBits = 0;
};

inline bool operator==(const LineSettings& a, const LineSettings& b) {
    return a.baud == b.baud && a.stopBits == b.stopBits;
}
inline bool operator!=(const LineSettings& a, const LineSettings& b) { return !(a == b); }

inline bool operator==(const DetectorConfig& a, const DetectorConfig& b) {
    return a.address == b.address && a.state == b.state && a.baud == b.baud &&
           a.stopBits == b.stopBits && a.turnaroundMs == b.turnaroundMs &&
           a.refuseWith == b.refuseWith && a.off == b.off;
}

constexpr int kBroadcastAddress = 0;
constexpr uint16_t kStateRegister = 1;    // input register, function 0x04
constexpr uint16_t kControlRegister = 2;  // holding register, function 0x06
constexpr uint16_t kStandbyCode = 5;      // low byte of a standby word
constexpr uint16_t kLinkMark = 0x80;      // bit 7 of a link-parameter word
constexpr uint16_t kFireBit = 0x0001;
constexpr uint16_t kFaultBit = 0x0004;

// Modbus exception codes.
constexpr uint8_t kIllegalFunction = 0x01;
constexpr uint8_t kIllegalAddress = 0x02;
constexpr uint8_t kIllegalValue = 0x03;

// The speeds a detector can be given (speed code = speed / 1200).
bool IsDetectorBaud(int baud);

// Handles one request whose CRC is already known to be good, heard by the
// detectors under the master's line settings. Only a detector whose own
// speed and stop bits are those settings hears it. Returns the answer (CRC
// appended) or nothing for silence. A link-parameter word or a standby word
// is applied to `line` after the answer has been composed; a broadcast is
// obeyed by every detector that hears it and answered by none.
std::optional<Bytes> Serve(std::vector<DetectorConfig>& line, const Bytes& request,
                           LineSettings heard);

// One detector's answer and how long it waits before giving it.
struct Answer {
    Bytes bytes;
    int turnaroundMs = kDefaultTurnaroundMs;
};

// As Serve, but every detector at the address that hears the request
// answers (two on one address answer on top of each other). With tolerant
// stop bits a detector hears the master at either stop-bit setting of its
// speed, as most UARTs do, which check only the first stop bit.
std::vector<Answer> ServeAll(std::vector<DetectorConfig>& line, const Bytes& request,
                             LineSettings heard, bool tolerantStopBits);

// What the line carries when several detectors answer at once: a frame no
// master accepts, even when the answers were the same. A lone answer stays
// as it is.
Bytes Collide(const std::vector<Answer>& answers);

// The test lamp and the installer's hands: what a line on the emulator's
// standard input (or a test) does to the detectors at one address.
//   fire A     the lamp: fire mode, latched until a standby word
//   fault A    a fault, latched until a standby word
//   standby A  as if a standby word came
//   off A      stops answering (powered off, pair cut)
//   on A       answers again
enum class LampAction { Fire, Fault, Standby, Off, On };

struct LampCommand {
    LampAction action = LampAction::Fire;
    int address = 0;
};

// One line as typed ("fire 5"); false, with a one-line error, on anything
// else.
bool ParseLampCommand(const std::string& line, LampCommand& command, std::string& error);

// Applies it to every detector at the address, whatever its setting; the
// number of detectors it reached.
size_t ApplyLamp(std::vector<DetectorConfig>& line, const LampCommand& command);

}  // namespace emu
