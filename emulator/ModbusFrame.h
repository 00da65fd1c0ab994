// Modbus RTU framing as a detector sees it: CRC, request lengths, hex text.
// Written apart from the Modbus library the program uses, so that the two
// implementations check each other in the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

using Bytes = std::vector<uint8_t>;

// CRC-16 of Modbus (polynomial 0xA001 reflected, start 0xFFFF).
uint16_t Crc16(const uint8_t* data, size_t size);
uint16_t Crc16(const Bytes& data);

// Appends the CRC, low byte first, as it goes on the wire.
void AppendCrc(Bytes& frame);

// True when the frame is at least 4 bytes and its last two bytes are the
// CRC of the rest, low byte first.
bool HasValidCrc(const Bytes& frame);

// Length of the request frame that starts with `data`, CRC included, by its
// function code; 0 while it cannot be known (too few bytes so far) or for a
// function whose length the emulator does not know, which then ends at the
// next silence on the line.
size_t RequestLength(const uint8_t* data, size_t size);

// "01 04 00 01 00 01 60 0A"
std::string ToHex(const Bytes& frame);

}  // namespace emu
