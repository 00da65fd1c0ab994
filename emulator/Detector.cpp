/*
 * Plays the detectors on one line. ServeSome decides which configured detectors hear a request
 * under the master's speed and stop bits, and AnswerOf builds each one's answer to a read of the
 * state register or a write of the control register. An accepted control word changes the
 * detector's configuration in place, and it is always checked before it is applied, so a refused
 * word changes nothing. Serve keeps the first answer; ServeAll keeps them all for Collide to merge
 * as the wire would. Lamp commands typed as text set or clear state bits, or switch detectors off
 * and on.
 */
#include "emulator/Detector.h"

#include <cstdlib>
#include <sstream>

namespace emu {

namespace {

uint16_t Word(const Bytes& frame, size_t at) {
    // Big-endian: the bytes 0x00 0x02 give 2. Every caller first checks that the frame is 8 bytes
    // long, so at + 1 is always in range.
    return static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]);
}

Bytes Exception(uint8_t address, uint8_t function, uint8_t code) {
    // The function code with its high bit set, so 0x04 becomes 0x84, followed by the exception
    // code and the CRC.
    Bytes answer{address, static_cast<uint8_t>(function | 0x80), code};
    AppendCrc(answer);
    return answer;
}

bool Hears(const DetectorConfig& d, LineSettings heard, bool tolerantStopBits) {
    // A detector that is off hears nothing. Tolerance waives only the stop-bit comparison; the
    // speed must still match.
    return !d.off && d.baud == heard.baud && (tolerantStopBits || d.stopBits == heard.stopBits);
}

// Checks a word written to the control register; 0 when the detector takes it.
uint8_t CheckControlWord(const DetectorConfig& d, uint16_t word) {
    // A link word carries the new address in the high byte, the stop bits in bit 6 (0 gives 1, 1
    // gives 2) and a speed code in bits 0-5. For example, 0x05C8 means address 5, 2 stop bits and
    // code 8, which is 9600 bit/s.
    if (word & kLinkMark) {
        const int address = word >> 8;
        const int baud = (word & 0x3F) * 1200;
        if (address < 1 || address > 247 || !IsDetectorBaud(baud))
            return kIllegalValue;
        return 0;
    }
    // Otherwise the word is a standby word. Its low byte must be 5, and its high byte must be the
    // detector's own address or 0, so detector 3 accepts 0x0305 and 0x0005.
    const int address = word >> 8;
    if ((word & 0xFF) != kStandbyCode)
        return kIllegalValue;
    if (address != kBroadcastAddress && address != d.address)
        return kIllegalValue;
    return 0;
}

void ApplyControlWord(DetectorConfig& d, uint16_t word) {
    if (word & kLinkMark) {
        d.address = word >> 8;
        // Bit 6 needs no check: both of its values are valid stop-bit settings.
        d.stopBits = ((word >> 6) & 1) + 1;
        d.baud = (word & 0x3F) * 1200;
    } else {
        // Standby clears only the fire and fault bits; the other state bits stay as they were.
        d.state = static_cast<uint16_t>(d.state & ~(kFireBit | kFaultBit));
    }
}

}  // namespace

// The speed codes are 1, 2, 4, 8, 16 and 32, and all of them fit the six-bit field of a link word.
bool IsDetectorBaud(int baud) {
    switch (baud) {
    case 1200: case 2400: case 4800: case 9600: case 19200: case 38400:
        return true;
    default:
        return false;
    }
}

namespace {

// The answer of one detector that heard a request addressed to it.
Bytes AnswerOf(DetectorConfig& target, const Bytes& request) {
    const uint8_t address = request[0];
    const uint8_t function = request[1];
    // A refusing detector answers with its exception before the request is examined, whatever the
    // function.
    if (target.refuseWith != 0)
        return Exception(address, function, target.refuseWith);
    switch (function) {
    case 0x04: {
        if (request.size() != 8)
            return Exception(address, function, kIllegalValue);
        const uint16_t start = Word(request, 2);
        const uint16_t count = Word(request, 4);
        // A bad count is reported as an illegal value even when the start register is wrong as
        // well.
        if (count < 1 || count > 125)
            return Exception(address, function, kIllegalValue);
        // Only register 1, read alone, exists. A read of two registers, or one starting elsewhere,
        // gets an illegal address.
        if (start != kStateRegister || count != 1)
            return Exception(address, function, kIllegalAddress);
        // A state of 0x0005 gives address, 04, 02, 00, 05 and then the CRC.
        Bytes answer{address, function, 2, static_cast<uint8_t>(target.state >> 8),
                     static_cast<uint8_t>(target.state & 0xFF)};
        AppendCrc(answer);
        return answer;
    }
    case 0x06: {
        if (request.size() != 8)
            return Exception(address, function, kIllegalValue);
        if (Word(request, 2) != kControlRegister)
            return Exception(address, function, kIllegalAddress);
        const uint16_t word = Word(request, 4);
        if (const uint8_t code = CheckControlWord(target, word))
            return Exception(address, function, code);
        // After the word is applied, the detector hears only at its new address, speed and stop
        // bits.
        Bytes echo = request;  // the echo is composed before the word takes effect
        ApplyControlWord(target, word);
        return echo;
    }
    default:
        return Exception(address, function, kIllegalFunction);
    }
}

std::vector<Answer> ServeSome(std::vector<DetectorConfig>& line, const Bytes& request,
                              LineSettings heard, bool tolerantStopBits, bool firstOnly) {
    std::vector<Answer> answers;
    // Address, function and a two-byte CRC are the least a request can hold; anything shorter gets
    // silence.
    if (request.size() < 4)
        return answers;
    const uint8_t address = request[0];
    const uint8_t function = request[1];

    // Each detector checks the broadcast word against its own address, so a broadcast link word
    // gives every detector that hears it the same new address and speed.
    if (address == kBroadcastAddress) {
        // Every detector that hears a broadcast write obeys it; none answers.
        if (function != 0x06 || request.size() != 8 || Word(request, 2) != kControlRegister)
            return answers;
        const uint16_t word = Word(request, 4);
        for (DetectorConfig& d : line)
            if (Hears(d, heard, tolerantStopBits) && CheckControlWord(d, word) == 0)
                ApplyControlWord(d, word);
        return answers;
    }
    for (DetectorConfig& d : line) {
        // Detectors are tried in the order of `line`. With firstOnly, a later detector at the same
        // address neither answers nor takes a written word.
        if (d.address == address && Hears(d, heard, tolerantStopBits)) {
            const int turnaround = d.turnaroundMs;
            answers.push_back({AnswerOf(d, request), turnaround});
            if (firstOnly)
                break;
        }
    }
    return answers;
}

}  // namespace

std::optional<Bytes> Serve(std::vector<DetectorConfig>& line, const Bytes& request,
                           LineSettings heard) {
    // Stop bits must match exactly here, and only the first detector that hears the request
    // answers.
    std::vector<Answer> answers = ServeSome(line, request, heard, false, true);
    if (answers.empty())
        return std::nullopt;
    return std::move(answers.front().bytes);
}

std::vector<Answer> ServeAll(std::vector<DetectorConfig>& line, const Bytes& request,
                             LineSettings heard, bool tolerantStopBits) {
    return ServeSome(line, request, heard, tolerantStopBits, false);
}

Bytes Collide(const std::vector<Answer>& answers) {
    if (answers.size() == 1)
        return answers.front().bytes;
    Bytes line;
    for (const Answer& a : answers) {
        if (a.bytes.size() > line.size())
            line.resize(a.bytes.size(), 0xFF);  // an idle line reads as ones
        // A driven zero wins over an idle one on the pair.
        for (size_t i = 0; i < a.bytes.size(); ++i)
            line[i] &= a.bytes[i];
    }
    // The two never start on the same bit: equal answers still come out
    // broken somewhere.
    if (HasValidCrc(line))
        line.back() ^= 0x5A;
    return line;
}

bool ParseLampCommand(const std::string& line, LampCommand& command, std::string& error) {
    // Splits the line on whitespace: a command, an address and, through `rest`, any extra word.
    std::istringstream in(line);
    std::string word, address, rest;
    in >> word >> address;
    if (word.empty()) {
        error = "empty command";
        return false;
    }
    static const struct {
        const char* name;
        LampAction action;
    } actions[] = {{"fire", LampAction::Fire},       {"fault", LampAction::Fault},
                   {"standby", LampAction::Standby}, {"off", LampAction::Off},
                   {"on", LampAction::On}};
    bool known = false;
    // Names must match exactly, in lower case.
    for (const auto& a : actions)
        if (word == a.name) {
            command.action = a.action;
            known = true;
        }
    if (!known) {
        error = "unknown command '" + word + "' (fire, fault, standby, off, on)";
        return false;
    }
    char* end = nullptr;
    // The end pointer rejects "5x". The range 1..247 rejects the broadcast address 0. With no
    // address, strtol is never called and `end` is never read.
    const long value = address.empty() ? 0 : std::strtol(address.c_str(), &end, 10);
    // Reading `rest` succeeds only if a third word was typed, and that counts as an error.
    if (address.empty() || *end != '\0' || value < 1 || value > 247 || (in >> rest)) {
        error = "'" + word + "' takes one address, 1-247";
        return false;
    }
    command.address = static_cast<int>(value);
    return true;
}

size_t ApplyLamp(std::vector<DetectorConfig>& line, const LampCommand& command) {
    size_t reached = 0;
    // Only the address is compared, so detectors that are off or set to another speed are reached
    // and counted too.
    for (DetectorConfig& d : line) {
        if (d.address != command.address)
            continue;
        ++reached;
        switch (command.action) {
        case LampAction::Fire: d.state |= kFireBit; break;
        case LampAction::Fault: d.state |= kFaultBit; break;
        case LampAction::Standby: d.state &= static_cast<uint16_t>(~(kFireBit | kFaultBit)); break;
        // The configuration is kept; while `off` is set, Hears refuses every request.
        case LampAction::Off: d.off = true; break;
        case LampAction::On: d.off = false; break;
        }
    }
    return reached;
}

}  // namespace emu
