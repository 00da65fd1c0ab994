// RTU frames: the CRC and the checks an answer's bytes must pass.
#include "detector/RtuFrame.h"

namespace {

// An exception answer is the slave, the function with its high bit set, the exception code and two
// CRC bytes.
constexpr size_t kExceptionBytes = 5;
// A register write's echo is the slave, the function, the register, the value and two CRC bytes.
constexpr size_t kEchoBytes = 8;

bool CrcOk(const uint8_t* bytes, size_t length)
{
    // At least one byte must stand ahead of the two CRC bytes.
    if (length < 3)
        return false;
    const uint16_t crc = Crc16(bytes, length - 2);
    return bytes[length - 2] == (crc & 0xFF) && bytes[length - 1] == (crc >> 8);
}

uint16_t Word(const uint8_t* at)
{
    // Modbus words are big-endian, with the high byte first.
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

}  // namespace

uint16_t Crc16(const uint8_t* bytes, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

std::vector<uint8_t> RtuFrame(int slave, const std::vector<uint8_t>& pdu)
{
    std::vector<uint8_t> frame;
    frame.reserve(pdu.size() + 3);
    frame.push_back(static_cast<uint8_t>(slave));
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    const uint16_t crc = Crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

size_t AnswerLength(const uint8_t* answer, size_t have, uint8_t requestFunction,
                    size_t normalBytes)
{
    if (have < 2)
        return 0;
    // An exception is known by the request's function with its high bit set, whatever bytes
    // follow.
    if (answer[1] == (requestFunction | 0x80))
        return kExceptionBytes;
    if (answer[1] != requestFunction)
        return normalBytes;
    switch (requestFunction) {
    case 0x03:
    // A read's length comes from its byte count: a count of 2 gives 5 + 2 = 7 bytes, namely the
    // slave, the function, the count, one register and the CRC.
    case 0x04: return have < 3 ? 0 : 5 + static_cast<size_t>(answer[2]);
    case 0x06: return kEchoBytes;
    default: return normalBytes;
    }
}

AnswerCheck CheckAnswer(const uint8_t* request, size_t requestLength, const uint8_t* answer,
                        size_t answerLength)
{
    AnswerCheck out;
    if (answerLength == 0)
        return out;
    out.kind = AnswerKind::Invalid;
    // A wrong slave, a bad CRC, or fewer bytes than even an exception has leaves the answer
    // Invalid.
    if (requestLength < 4 || answerLength < kExceptionBytes || answer[0] != request[0] ||
        !CrcOk(answer, answerLength))
        return out;
    const uint8_t function = request[1];
    if (answer[1] == (function | 0x80)) {
        if (answerLength == kExceptionBytes) {
            out.kind = AnswerKind::Exception;
            out.exceptionCode = answer[2];
        }
        return out;
    }
    if (answer[1] != function)
        return out;
    switch (function) {
    case 0x03:
    case 0x04: {
        // One register asked for, one given: byte count 2.
        if (requestLength < 8)
            return out;
        const size_t count = Word(request + 4);
        // The register count is taken from the request. For one register, the byte count must be 2
        // and the answer 7 bytes long, and a count of 0 is refused. Only the first register's
        // value is kept.
        if (answer[2] != count * 2 || answerLength != 5 + count * 2 || count == 0)
            return out;
        out.kind = AnswerKind::Valid;
        out.value = Word(answer + 3);
        return out;
    }
    case 0x06:
        // The echo repeats the request; anything else took another word.
        if (answerLength != kEchoBytes || requestLength != kEchoBytes)
            return out;
        // Bytes 2 to 5 hold the register and the value written, and both must match the request.
        for (size_t i = 2; i < 6; ++i)
            if (answer[i] != request[i])
                return out;
        out.kind = AnswerKind::Valid;
        out.value = Word(answer + 4);
        return out;
    default:
        return out;
    }
}
