// Modbus RTU frames as the detectors speak them: the CRC, and the checks an
// answer must pass before its bytes count (the ones the Modbus library makes:
// slave, function, length, CRC; for a register write, the echo itself).
// Plain functions on bytes from the line, so they can be tested by tables
// and fed anything.
#ifndef ULMAR_DETECTOR_RTUFRAME_H
#define ULMAR_DETECTOR_RTUFRAME_H

#include <cstddef>
#include <cstdint>
#include <vector>

// CRC-16 of Modbus RTU (polynomial 0xA001, start 0xFFFF); on the wire its
// low byte goes first.
uint16_t Crc16(const uint8_t* bytes, size_t length);

// pdu with the slave in front and the CRC behind.
std::vector<uint8_t> RtuFrame(int slave, const std::vector<uint8_t>& pdu);

// How many bytes the answer to a request of requestFunction will have in
// all, from its own first `have` bytes: an exception answer is 5 bytes, a
// register read's 3 + its byte count + 2, a register write's echo 8, any
// other normalBytes. 0 while it cannot tell yet (fewer than 2 bytes, or a
// read's byte count still to come).
size_t AnswerLength(const uint8_t* answer, size_t have, uint8_t requestFunction,
                    size_t normalBytes);

enum class AnswerKind { Valid, Exception, Invalid, None };

struct AnswerCheck {
    AnswerKind kind = AnswerKind::None;
    uint16_t value = 0;         // Valid: the register read, or the word echoed
    uint8_t exceptionCode = 0;  // Exception
};

// request: the whole frame sent (CRC included). answer: every byte that came
// for it. Anything beyond one whole answer makes it Invalid: a second
// talker on the line.
AnswerCheck CheckAnswer(const uint8_t* request, size_t requestLength, const uint8_t* answer,
                        size_t answerLength);

#endif
