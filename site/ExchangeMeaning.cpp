// What an exchange's bytes mean, in plain words, from the bytes alone.
#include "site/ExchangeMeaning.h"

#include "detector/Protocol.h"
#include "detector/RtuFrame.h"
#include "site/LocalTime.h"

#include <cstdio>
#include <ctime>

namespace {

// Masks to 16 bits and pads to four upper-case digits, so 0x1A5 prints as "0x01A5".
std::string Hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFFu);
    return text;
}

std::string Hex2(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
    return text;
}

// 1 байт, 2 байта, 5 байт, 21 байт.
std::string Bytes(size_t count)
{
    // Russian plural of the byte count: a last digit of 2 to 4 takes "байта" unless the last two
    // digits are 11 to 14, so 22 gives "22 байта" and 12 gives "12 байт".
    const size_t tens = count % 100, ones = count % 10;
    const char* word = "байт";
    if ((tens < 11 || tens > 14) && ones >= 2 && ones <= 4)
        word = "байта";
    return std::to_string(count) + " " + word;
}

std::string StopBits(int bits)
{
    return std::to_string(bits) + (bits == 1 ? " стоп-бит" : " стоп-бита");
}

// Reads the two bytes at `at` high byte first. The caller must make sure at + 1 is inside b.
uint16_t Word(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

bool CrcOk(const std::vector<uint8_t>& frame)
{
    // A frame shorter than 4 bytes cannot hold at least one byte plus the two CRC bytes, so it
    // never passes.
    if (frame.size() < 4)
        return false;
    const uint16_t crc = ModbusCrc(frame.data(), frame.size() - 2);
    // The CRC sits at the frame's end low byte first, which is the order Modbus RTU sends it in.
    return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

std::string WriteMeaning(int address, int reg, uint16_t word)
{
    // Address 0 is the broadcast that every detector takes.
    const std::string to = address == 0 ? "всем извещателям" : "адрес " + std::to_string(address);
    if (reg != REG_CONTROL)
        return "запись регистра " + Hex4(reg) + " = " + Hex4(word) + ", " + to;
    // In a link word the high byte is the new address. In the low byte, bit 0x40 chooses 2 stop
    // bits and the six bits under 0x3F count steps of 1200 bit/s, so 16 there gives 19200.
    const int low = word & 0xFF;
    if (low & CTRL_LINK_MARK) {
        const int newAddress = word >> 8;
        const int stopBits = (low & 0x40) ? 2 : 1;
        const int baud = (low & 0x3F) * 1200;
        std::string text = "запись слова связи " + Hex4(word) + ": адрес " +
                           std::to_string(newAddress) + ", " + std::to_string(baud) + ", " +
                           StopBits(stopBits);
        return text + (address == 0 ? " (всем извещателям)"
                                    : " (извещатель " + std::to_string(address) + ")");
    }
    if (low == CTRL_STANDBY)
        return "дежурный режим, " + to;
    return "запись управляющего слова " + Hex4(word) + ", " + to;
}

constexpr size_t kTcpHeaderBytes = 7;  // transaction, protocol, length, unit

// A Modbus TCP frame's header: protocol 0 and a length that covers the unit
// and the PDU exactly.
bool TcpHeaderRight(const std::vector<uint8_t>& f)
{
    // The frame needs the 7 header bytes plus at least one PDU byte. The length word counts the
    // unit byte and the PDU, so a 12-byte frame must say 6.
    return f.size() >= kTcpHeaderBytes + 1 && f[2] == 0 && f[3] == 0 &&
           static_cast<size_t>(Word(f, 4)) == f.size() - 6;
}

std::vector<uint8_t> TcpAsRtu(const std::vector<uint8_t>& f)
{
    // Byte 6 is the unit, and everything after the header is the PDU. Both are passed to RtuFrame
    // so that the RTU readers below can read the TCP frame too.
    return RtuFrame(f[6], std::vector<uint8_t>(f.begin() + kTcpHeaderBytes, f.end()));
}

// Declared ahead because AnswerMeaning, which sits outside this namespace, calls AnswerMeaningOf
// before its definition.
std::string AnswerMeaningRtu(const ExchangeRecord& record, long waitedMicros);
std::string AnswerMeaningOf(const ExchangeRecord& record, long waitedMicros);

}  // namespace

RtuView RtuViewOf(const ExchangeRecord& r)
{
    RtuView v;
    // A record that is not Modbus TCP is already in RTU form and is passed through unchanged.
    if (r.framing != RecordFraming::ModbusTcp) {
        v.request = r.request;
        v.answer = r.answer;
        return v;
    }
    // An empty side counts as framed: there is no header on it to be wrong.
    v.requestFramed = r.request.empty() || TcpHeaderRight(r.request);
    v.request = !r.request.empty() && v.requestFramed ? TcpAsRtu(r.request) : r.request;
    v.answerFramed = r.answer.empty() || TcpHeaderRight(r.answer);
    // Under another transaction it answers another request: its bytes are
    // no answer to this one.
    v.otherTransaction = v.answerFramed && !r.answer.empty() && !r.request.empty() &&
                         v.requestFramed && Word(r.answer, 0) != Word(r.request, 0);
    // An answer whose header is wrong, or that belongs to another transaction, keeps its raw bytes
    // so that the meaning can show them as they came.
    v.answer = !r.answer.empty() && v.answerFramed && !v.otherTransaction ? TcpAsRtu(r.answer)
                                                                         : r.answer;
    return v;
}

bool IsGatewaySilence(const ExchangeRecord& r)
{
    // Only a 9-byte frame qualifies: header, function byte with the 0x80 exception bit set, and
    // the exception code. The code must be 0x0A or 0x0B, the two this file words as the gateway's
    // own answers.
    if (r.framing != RecordFraming::ModbusTcp || r.answer.size() != kTcpHeaderBytes + 2 ||
        !TcpHeaderRight(r.answer) || (r.answer[7] & 0x80) == 0)
        return false;
    return r.answer[8] == 0x0A || r.answer[8] == 0x0B;
}

std::string RecordRequestMeaning(const ExchangeRecord& r)
{
    const RtuView v = RtuViewOf(r);
    if (!v.requestFramed)
        return "неверный заголовок Modbus TCP: " + Bytes(r.request.size());
    return RequestMeaning(v.request);
}

uint16_t ModbusCrc(const uint8_t* data, size_t size)
{
    // Starts from 0xFFFF and shifts out one bit at a time against the reflected polynomial 0xA001,
    // the Modbus RTU CRC-16.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

std::string RequestMeaning(const std::vector<uint8_t>& r)
{
    // With no request the record was only listening to the line.
    if (r.empty())
        return "прослушивание линии";
    if (r.size() < 4)
        return "короткий кадр: " + Bytes(r.size());
    const int address = r[0];
    const int function = r[1];
    std::string text;
    // A request counts as a read or a write only at its full 8 bytes: address, function, two words
    // and the CRC. Any other frame is named only by its function and address.
    if (function == 0x04 && r.size() == 8) {
        const int reg = Word(r, 2), count = Word(r, 4);
        if (reg == REG_STATE && count == 1)
            text = "чтение состояния, адрес " + std::to_string(address);
        else
            text = "чтение входных регистров " + Hex4(reg) + " (" + std::to_string(count) +
                   "), адрес " + std::to_string(address);
    } else if (function == 0x06 && r.size() == 8) {
        text = WriteMeaning(address, Word(r, 2), Word(r, 4));
    } else {
        text = "функция 0x" + Hex2(function) + ", " +
               (address == 0 ? std::string("всем извещателям") : "адрес " + std::to_string(address));
    }
    // A wrong CRC does not hide the meaning; it is added to the end of it.
    if (!CrcOk(r))
        text += ", неверная CRC запроса";
    return text;
}

int ExpectedAnswerBytes(const std::vector<uint8_t>& r)
{
    if (r.size() < 2)
        return -1;
    // A broadcast is never answered, so 0 bytes are expected. -1 means the length cannot be known
    // from the request.
    if (r[0] == 0)
        return 0;
    // A read answer holds address, function, byte count, two bytes for each register and the CRC,
    // so a one-register read expects 7 bytes.
    if (r[1] == 0x04 && r.size() == 8)
        return 5 + 2 * Word(r, 4);
    if (r[1] == 0x06 && r.size() == 8)
        return 8;
    return -1;
}

bool IsWellFormedAnswer(const std::vector<uint8_t>& request, const std::vector<uint8_t>& answer)
{
    if (request.size() < 2 || answer.size() < 4 || !CrcOk(answer) || answer[0] != request[0])
        return false;
    // An exception answer is always 5 bytes: address, function with 0x80, code and CRC.
    if (answer[1] == (request[1] | 0x80))
        return answer.size() == 5;
    const int expected = ExpectedAnswerBytes(request);
    // When the expected length is unknown, a matching address, function and CRC are enough.
    return answer[1] == request[1] && (expected < 0 || static_cast<int>(answer.size()) == expected);
}

std::string AnswerMeaning(const ExchangeRecord& record, long waitedMicros)
{
    std::string text = AnswerMeaningOf(record, waitedMicros);
    // The note about dropped bytes follows every meaning, whatever the framing.
    if (record.answerDropped > 0)
        text += "; сохранены первые " + Bytes(record.answer.size()) + ", отброшено ещё " +
                Bytes(record.answerDropped);
    return text;
}

namespace {

std::string AnswerMeaningOf(const ExchangeRecord& record, long waitedMicros)
{
    if (record.framing != RecordFraming::ModbusTcp)
        return AnswerMeaningRtu(record, waitedMicros);
    const RtuView v = RtuViewOf(record);
    // A line error is worded the same way for both framings, so the TCP header is not looked at.
    if (record.outcome.reply == Reply::LineError && !record.request.empty())
        return AnswerMeaningRtu(record, waitedMicros);
    if (!record.answer.empty()) {
        if (!v.answerFramed)
            return "неверный заголовок Modbus TCP: " + Bytes(record.answer.size());
        if (v.otherTransaction)
            return "ответ на другой запрос: транзакция " + std::to_string(Word(record.answer, 0)) +
                   " вместо " + std::to_string(Word(record.request, 0));
        // The gateway's 0x0A/0x0B answer counts as silence only when the exchange was judged
        // Silent. Byte 6, the unit, names the address that did not answer.
        if (IsGatewaySilence(record) && record.outcome.reply == Reply::Silent)
            return std::string(record.answer[8] == 0x0A ? "шлюз: нет пути к адресу "
                                                        : "шлюз: не ответил адрес ") +
                   std::to_string(record.answer[6]) + " (исключение " + Hex2(record.answer[8]) + ")";
    }
    // The length is the PDU's: the frame's CRC above is ours, not the line's.
    const int expected = ExpectedAnswerBytes(v.request);
    // The lengths minus 3 are the PDU's, without the address and the two CRC bytes that only RTU
    // has. So a one-register read, which expects 7, has a PDU of 4.
    if (record.outcome.reply == Reply::Garbled && v.answer.size() >= 4 && v.request.size() >= 2 &&
        v.answer[0] == v.request[0] && v.answer[1] == v.request[1] && expected > 0 &&
        static_cast<int>(v.answer.size()) != expected)
        return "неверная длина PDU: " + Bytes(v.answer.size() - 3) + " вместо " +
               std::to_string(expected - 3);
    // A copy with the RTU view swapped in, so that the RTU wording applies to the unwrapped
    // frames.
    ExchangeRecord framed = record;
    framed.request = v.request;
    framed.answer = v.answer;
    return AnswerMeaningRtu(framed, waitedMicros);
}

std::string AnswerMeaningRtu(const ExchangeRecord& record, long waitedMicros)
{
    const std::vector<uint8_t>& q = record.request;
    const std::vector<uint8_t>& a = record.answer;
    const Exchange& o = record.outcome;

    if (q.empty()) {
        if (a.empty())
            return "тишина";
        // Heard while listening: a whole frame is an answer that came too late.
        if (a.size() >= 5 && CrcOk(a)) {
            std::string text = "запоздалый ответ адреса " + std::to_string(a[0]);
            if (a.size() == 7 && a[1] == 0x04 && a[2] == 2)
                text += ": " + Hex4(Word(a, 3));
            return text;
        }
        return "байты без запроса: " + Bytes(a.size());
    }
    if (o.reply == Reply::LineError)
        return "запрос не ушёл целиком или линия пропала";
    if (record.broadcast || q[0] == 0) {
        if (!a.empty())
            return "байты после широковещательного запроса: " + Bytes(a.size());
        return "ответа не ждут: всем извещателям";
    }
    const int expected = ExpectedAnswerBytes(q);
    switch (o.reply) {
    case Reply::Silent:
        if (!a.empty())
            return "неполный ответ: " + Bytes(a.size());
        // Rounds to the nearest millisecond: 1499 µs shows as 1 ms, 1500 µs as 2 ms.
        return "нет ответа за " + std::to_string((waitedMicros + 500) / 1000) + " мс";
    case Reply::Exception: {
        // The code is taken from the bytes when they hold an exception answer, and otherwise from
        // the outcome.
        const unsigned code = a.size() >= 3 && (a[1] & 0x80) ? a[2] : o.exceptionCode;
        return "исключение " + Hex2(code);
    }
    case Reply::Ok:
        // For a read the register word follows address, function and byte count. For a write echo
        // the value is the second word, after the register number.
        if (a.size() >= 7 && a[1] == 0x04)
            return "ответ " + Hex4(Word(a, 3));
        if (a.size() >= 8 && a[1] == 0x06)
            return "эхо записи " + Hex4(Word(a, 4));
        return "ответ";
    default:
        break;
    }

    // Garbled: say what is wrong with the bytes that came.
    if (IsWellFormedAnswer(q, a)) {
        std::string text = "запоздалый ответ";
        if (o.responseMicros >= 0)
            text += " через " + MillisText(o.responseMicros);
        return text;
    }
    // The expected length is added only where it is known and differs from what came.
    const std::string ofExpected =
        expected > 0 && static_cast<int>(a.size()) != expected ? " из " + std::to_string(expected) : "";
    if (a.empty())
        return "искажённый ответ";
    if (a.size() < 4)
        return "неполный ответ: " + Bytes(a.size()) + ofExpected;
    // The checks run from the coarsest fault down: length, CRC, address, function, and last the
    // length against the expected one.
    if (!CrcOk(a)) {
        std::string text = "неверная CRC";
        if (expected > 0 && static_cast<int>(a.size()) != expected)
            text += ", " + Bytes(a.size()) + " вместо " + std::to_string(expected);
        return text;
    }
    if (a[0] != q[0])
        return "ответ адреса " + std::to_string(a[0]) + " вместо " + std::to_string(q[0]);
    if ((a[1] & 0x7F) != q[1])
        return "неожиданная функция 0x" + Hex2(a[1]);
    return "неверная длина: " + Bytes(a.size()) + " вместо " + std::to_string(expected);
}

}  // namespace

std::string HexBytes(const std::vector<uint8_t>& bytes)
{
    std::string text;
    text.reserve(bytes.size() * 3);
    // Upper-case pairs separated by single spaces, so {1, 4} gives "01 04".
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            text += ' ';
        text += Hex2(bytes[i]);
    }
    return text;
}

namespace {

std::tm LocalTime(long long seconds)
{
    long offset = 0;
    return LocalTimeAndOffset(seconds, offset);
}

}  // namespace

std::string ClockText(std::chrono::system_clock::time_point at)
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(at.time_since_epoch()).count();
    long long seconds = micros / 1000000;
    // Division truncates toward zero, so before the epoch the remainder is negative. For -1 µs the
    // seconds are moved to -1 and the fraction to 999999.
    long long fraction = micros % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    const std::tm parts = LocalTime(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06lld", parts.tm_hour, parts.tm_min,
                  parts.tm_sec, fraction);
    return text;
}

std::string DateText(std::chrono::system_clock::time_point at)
{
    // struct tm counts years from 1900 and months from 0, hence the additions below.
    const std::tm parts = LocalTime(WallSeconds(at));
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday);
    return text;
}

std::string MillisText(long micros)
{
    char text[32];
    // One decimal place: 1234 µs shows as "1.2 мс".
    std::snprintf(text, sizeof text, "%.1f мс", micros / 1000.0);
    return text;
}
