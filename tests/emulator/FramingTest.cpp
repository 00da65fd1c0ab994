// CRC and request lengths of the emulator's own framing, and what the
// detectors answer, without a terminal.
#include <gtest/gtest.h>

#include "emulator/Detector.h"
#include "emulator/ModbusFrame.h"

using emu::Bytes;
using emu::DetectorConfig;

// Each frame is checked three ways. Its trailer passes HasValidCrc. AppendCrc rebuilds the same
// two bytes in the same order from the body. Flipping one bit in any byte, the checksum bytes
// included, makes the check fail.
TEST(Crc, KnownFramesOfTheProgram) {
    const std::vector<Bytes> frames{
        {0x01, 0x04, 0x00, 0x01, 0x00, 0x01, 0x60, 0x0A},  // read slave 1
        {0x05, 0x06, 0x00, 0x02, 0x05, 0x05, 0xEA, 0xDD},  // standby of 5
        {0x00, 0x06, 0x00, 0x02, 0x00, 0x05, 0xE9, 0xD8},  // standby of all
        {0x01, 0x06, 0x00, 0x02, 0x01, 0xD0, 0x28, 0x06},  // link write, defaults
        {0x05, 0x84, 0x02, 0x83, 0x00},                    // exception answer
    };
    for (const Bytes& frame : frames) {
        SCOPED_TRACE(emu::ToHex(frame));
        EXPECT_TRUE(emu::HasValidCrc(frame));
        // Dropping the last two bytes leaves the body. Comparing the whole rebuilt frame also pins
        // the byte order in which AppendCrc writes the checksum.
        Bytes body(frame.begin(), frame.end() - 2);
        emu::AppendCrc(body);
        EXPECT_EQ(body, frame);
        for (size_t i = 0; i < frame.size(); ++i) {  // any one bit wrong is seen
            Bytes spoilt = frame;
            // XOR with 0x10 changes exactly one bit, and each byte gets a fresh copy, so every
            // case holds a single error.
            spoilt[i] ^= 0x10;
            EXPECT_FALSE(emu::HasValidCrc(spoilt)) << "byte " << i;
        }
    }
    // With no input, Crc16 returns 0xFFFF, the value it starts from.
    EXPECT_EQ(emu::Crc16(Bytes{}), 0xFFFF);
    EXPECT_FALSE(emu::HasValidCrc(Bytes{0xFF, 0xFF}));  // too short to be a frame
}

// RequestLength answers 0 until the bytes seen fix the frame's size. For functions 0x03, 0x04 and
// 0x06 the function byte is enough, and the frame is 8 bytes. For 0x10 it must also see the byte
// count at index 6, so a count of 0x04 gives 7 header bytes + 4 + 2 checksum bytes = 13.
TEST(Framing, RequestLengthByFunction) {
    struct Case { Bytes start; size_t length; };
    const Case cases[] = {
        {{}, 0},
        {{0x01}, 0},
        {{0x01, 0x04}, 8},
        {{0x01, 0x06, 0x00}, 8},
        {{0x01, 0x03}, 8},
        {{0x01, 0x10, 0x00, 0x02, 0x00, 0x02}, 0},        // byte count not yet there
        {{0x01, 0x10, 0x00, 0x02, 0x00, 0x02, 0x04}, 13},
        {{0x01, 0x2B, 0x0E}, 0},                          // unknown: ends at silence
    };
    // Only the given size is read, so each start stands for a frame still arriving.
    for (const Case& c : cases)
        EXPECT_EQ(emu::RequestLength(c.start.data(), c.start.size()), c.length)
            << emu::ToHex(c.start);
    // ToHex writes two upper-case digits per byte, with one space between bytes and none at the
    // end.
    EXPECT_EQ(emu::ToHex(Bytes{0x01, 0xAB, 0x00}), "01 AB 00");
}

namespace {

// Builds a six-byte request with both 16-bit fields high byte first, then the checksum. For a
// write it is also the echo the detector must send back.
Bytes Req(uint8_t address, uint8_t function, uint16_t a, uint16_t b) {
    Bytes f{address, function, uint8_t(a >> 8), uint8_t(a), uint8_t(b >> 8), uint8_t(b)};
    emu::AppendCrc(f);
    return f;
}

// An exception answer sets the top bit of the function, so 0x04 becomes 0x84 as in the frame list
// above; the code and the checksum follow.
Bytes Exception(uint8_t address, uint8_t function, uint8_t code) {
    Bytes f{address, uint8_t(function | 0x80), code};
    emu::AppendCrc(f);
    return f;
}

}  // namespace

TEST(Serve, AnswersAndRefusals) {
    struct Case {
        const char* what;
        Bytes request;
        std::optional<Bytes> answer;
        uint16_t stateAfter;
    };
    // The answer to reading register 1 is address, function, byte count 2, then the state 0x0805
    // high byte first.
    const Bytes stateAnswer = [] { Bytes f{7, 4, 2, 0x08, 0x05}; emu::AppendCrc(f); return f; }();
    const Case cases[] = {
        {"read state", Req(7, 0x04, 1, 1), stateAnswer, 0x0805},
        {"input register 0", Req(7, 0x04, 0, 1), Exception(7, 0x04, 0x02), 0x0805},
        {"two registers", Req(7, 0x04, 1, 2), Exception(7, 0x04, 0x02), 0x0805},
        {"no register", Req(7, 0x04, 1, 0), Exception(7, 0x04, 0x03), 0x0805},
        {"holding register 1", Req(7, 0x06, 1, 0x0705), Exception(7, 0x06, 0x02), 0x0805},
        {"read holding", Req(7, 0x03, 2, 1), Exception(7, 0x03, 0x01), 0x0805},
        {"write coil", Req(7, 0x05, 0, 0xFF00), Exception(7, 0x05, 0x01), 0x0805},
        {"unknown control word", Req(7, 0x06, 2, 0x0706), Exception(7, 0x06, 0x03), 0x0805},
        {"standby for another", Req(7, 0x06, 2, 0x0805), Exception(7, 0x06, 0x03), 0x0805},
        {"link to address 0", Req(7, 0x06, 2, 0x00D0), Exception(7, 0x06, 0x03), 0x0805},
        {"link to address 248", Req(7, 0x06, 2, 0xF8D0), Exception(7, 0x06, 0x03), 0x0805},
        {"link at 3600 bit/s", Req(7, 0x06, 2, 0x0783), Exception(7, 0x06, 0x03), 0x0805},
        {"standby", Req(7, 0x06, 2, 0x0705), Req(7, 0x06, 2, 0x0705), 0x0800},
        {"standby by word 0", Req(7, 0x06, 2, 0x0005), Req(7, 0x06, 2, 0x0005), 0x0800},
        {"other address", Req(8, 0x04, 1, 1), std::nullopt, 0x0805},
        {"broadcast read", Req(0, 0x04, 1, 1), std::nullopt, 0x0805},
        {"broadcast standby", Req(0, 0x06, 2, 0x0005), std::nullopt, 0x0800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh line, so a standby in one case cannot leave a changed state for
        // the next.
        std::vector<DetectorConfig> line{{7, 0x0805, 19200, 2}};
        // The second argument is the speed and stop bits the request was heard at. nullopt means
        // silence, as for another address or any broadcast, yet a broadcast standby still clears
        // the state.
        EXPECT_EQ(emu::Serve(line, c.request, {19200, 2}), c.answer);
        EXPECT_EQ(line[0].state, c.stateAfter);
        EXPECT_EQ(line[0].address, 7);
    }
}

TEST(Serve, LinkWordsTakeEffectAfterTheEcho) {
    struct Case { uint16_t word; DetectorConfig after; };
    const Case cases[] = {
        {0x0588, {5, 0x0801, 9600, 1}},
        {0x01D0, {1, 0x0801, 19200, 2}},
        {0xF7E0, {247, 0x0801, 38400, 2}},
        {0x0781, {7, 0x0801, 1200, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        std::vector<DetectorConfig> line{{7, 0x0801, 19200, 2}};
        const Bytes request = Req(7, 0x06, 2, c.word);
        // The echo equals the request and carries the old address 7, while line[0] already holds
        // the new address, speed and stop bits. The state 0x0801 is untouched.
        EXPECT_EQ(emu::Serve(line, request, {19200, 2}), request);
        EXPECT_EQ(line[0], c.after);
    }
    // A link word by broadcast moves every detector that heard it.
    std::vector<DetectorConfig> line{{1, 0, 19200, 2}, {2, 0, 19200, 2}, {3, 0, 9600, 1}};
    // The broadcast is heard at 19200 bit/s with two stop bits and gets no answer. It moves the
    // first two detectors to address 9 at 9600/1. The third detector was at 9600/1, did not hear
    // it, and keeps address 3.
    EXPECT_EQ(emu::Serve(line, Req(0, 0x06, 2, 0x0988), {19200, 2}), std::nullopt);
    EXPECT_EQ(line[0], (DetectorConfig{9, 0, 9600, 1}));
    EXPECT_EQ(line[1], (DetectorConfig{9, 0, 9600, 1}));
    EXPECT_EQ(line[2], (DetectorConfig{3, 0, 9600, 1}));
}
