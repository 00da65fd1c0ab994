/*
 * Computes the Modbus RTU CRC bit by bit, appends and checks it low byte first, finds a request's
 * length from its function code, and formats frames as hex. AppendCrc and HasValidCrc both use
 * Crc16, so a frame built by one passes the other.
 */
#include "emulator/ModbusFrame.h"

#include <cstdio>

namespace emu {

uint16_t Crc16(const uint8_t* data, size_t size) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // Reflected shifting: the bit falling out on the right decides whether the polynomial
            // is folded in.
            if (crc & 1)
                crc = static_cast<uint16_t>((crc >> 1) ^ 0xA001);
            else
                crc = static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

uint16_t Crc16(const Bytes& data) { return Crc16(data.data(), data.size()); }

void AppendCrc(Bytes& frame) {
    const uint16_t crc = Crc16(frame);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}

bool HasValidCrc(const Bytes& frame) {
    if (frame.size() < 4)
        return false;
    const size_t n = frame.size() - 2;
    const uint16_t crc = Crc16(frame.data(), n);
    return frame[n] == (crc & 0xFF) && frame[n + 1] == (crc >> 8);
}

size_t RequestLength(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    switch (data[1]) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06:
        return 8;  // address, function, two 16-bit fields, CRC
    // Byte 6 is the byte count, so the length is 7 header bytes, the data and 2 CRC bytes; a count
    // of 4 gives 13.
    case 0x0F: case 0x10:
        // address, function, start, count, byte count, data, CRC
        return size < 7 ? 0 : 9 + static_cast<size_t>(data[6]);
    default:
        return 0;
    }
}

std::string ToHex(const Bytes& frame) {
    std::string text;
    char piece[4];
    for (size_t i = 0; i < frame.size(); ++i) {
        std::snprintf(piece, sizeof piece, i ? " %02X" : "%02X", frame[i]);
        text += piece;
    }
    return text;
}

}  // namespace emu
