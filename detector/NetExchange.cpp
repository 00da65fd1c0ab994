#include "detector/NetExchange.h"

#include "serial/Line.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr uint8_t kGatewayPathUnavailable = 0x0A;
constexpr uint8_t kGatewayTargetFailed = 0x0B;
constexpr int kTcpHeaderBytes = 7;  // transaction, protocol, length, unit
// The longest a gateway is given to say that nobody answered.
constexpr long kGatewayReplyMicros = 1000000;

uint16_t Crc16(const uint8_t* bytes, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

std::vector<uint8_t> Frame(int address, const std::vector<uint8_t>& pdu)
{
    std::vector<uint8_t> frame{static_cast<uint8_t>(address)};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    const uint16_t crc = Crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

long MicrosSince(Clock::time_point t)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
}

uint16_t Word(const uint8_t* at)
{
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

// What the answer's PDU (function first) says to a request's PDU.
Exchange CheckPdu(const uint8_t* request, size_t requestLength, const uint8_t* pdu,
                  size_t length)
{
    Exchange out;
    out.reply = Reply::Garbled;
    if (length < 2 || requestLength < 1)
        return out;
    const uint8_t function = request[0];
    if (pdu[0] == (function | 0x80)) {
        if (length != 2)
            return out;
        out.reply = Reply::Exception;
        out.exceptionCode = pdu[1];
        return out;
    }
    if (pdu[0] != function)
        return out;
    if (function == 0x03 || function == 0x04) {
        if (length < 2 || pdu[1] != length - 2 || pdu[1] < 2 || (pdu[1] & 1))
            return out;
        out.reply = Reply::Ok;
        out.value = Word(pdu + 2);
    } else if (function == 0x06) {
        if (length != requestLength || !std::equal(pdu, pdu + length, request))
            return out;  // a write is confirmed by its own echo only
        out.reply = Reply::Ok;
        out.value = Word(pdu + 3);
    } else {
        out.reply = Reply::Ok;
    }
    return out;
}

// The answer's whole length once its first bytes are known: an exception is
// 5 bytes, anything else what the request expects.
size_t AnswerLength(const std::vector<uint8_t>& have, uint8_t function, size_t normal)
{
    if (have.size() < 2)
        return 0;
    return have[1] == (function | 0x80) ? 5 : normal;
}

}  // namespace

Exchange CheckRtuAnswer(const std::vector<uint8_t>& request, const std::vector<uint8_t>& answer)
{
    Exchange out;
    if (answer.empty())
        return out;  // Silent
    out.reply = Reply::Garbled;
    if (request.size() < 4 || answer.size() < 5 || answer[0] != request[0])
        return out;
    const uint16_t crc = Crc16(answer.data(), answer.size() - 2);
    if (answer[answer.size() - 2] != (crc & 0xFF) || answer[answer.size() - 1] != (crc >> 8))
        return out;
    return CheckPdu(request.data() + 1, request.size() - 3, answer.data() + 1, answer.size() - 3);
}

NetFramer::~NetFramer()
{
    Close();
}

bool NetFramer::Open(NetLine& netLine, LinkSetting setting, long timeoutMicros)
{
    Close();
    if (!netLine.Connected() ||
        !netLine.Configure(setting.baudRate, setting.stopBits, timeoutMicros))
        return false;
    if (netLine.Framing() == LineFraming::ModbusTcp) {
        const LineAddress& a = netLine.Address();
        tcp = modbus_new_tcp_pi(a.host.c_str(), std::to_string(a.port).c_str());
        if (tcp == nullptr)
            return false;
        // The connection is the hold's: the library frames on it, never opens one.
        modbus_set_socket(tcp, netLine.Descriptor());
    }
    line = &netLine;
    return netLine.DropInput();
}

void NetFramer::Close()
{
    if (tcp != nullptr) {
        modbus_set_socket(tcp, -1);
        modbus_free(tcp);
        tcp = nullptr;
    }
    line = nullptr;
}

Exchange NetFramer::Request(int address, const std::vector<uint8_t>& pdu, int expectAnswerBytes,
                            const ExchangeTiming& timing, ExchangeRecord& record)
{
    record.address = address;
    record.broadcast = address == 0;
    record.request.clear();
    record.answer.clear();
    record.sentAt = record.answeredAt = Wall::now();
    Exchange out;
    out.reply = Reply::LineError;
    if (line == nullptr || pdu.empty()) {
        record.outcome = out;
        return out;
    }
    out = tcp != nullptr ? TcpRequest(address, pdu, expectAnswerBytes, timing, record)
                         : RtuRequest(address, pdu, expectAnswerBytes, timing, record);
    record.outcome = out;
    return out;
}

Exchange NetFramer::RtuRequest(int address, const std::vector<uint8_t>& pdu,
                               int expectAnswerBytes, const ExchangeTiming& timing,
                               ExchangeRecord& record)
{
    Exchange out;
    const std::vector<uint8_t> frame = Frame(address, pdu);
    record.request = frame;
    if (!line->DropInput() || !line->Send(frame.data(), frame.size())) {
        out.reply = Reply::LineError;
        return out;
    }
    const Clock::time_point sent = Clock::now();
    record.sentAt = Wall::now();
    if (address == 0 || expectAnswerBytes <= 0) {
        out.reply = Reply::Ok;  // the frame is on its way; nobody answers it
        return out;
    }
    const LineWait first = line->Wait(timing.firstByteMicros + line->RoundTripMicros());
    if (first == LineWait::Gone) {
        out.reply = Reply::LineError;
        return out;
    }
    if (first == LineWait::Quiet) {
        if (timing.lateAsGarbled && line->Wait(timing.byteTimeoutMicros) == LineWait::Arrived) {
            out.reply = Reply::Garbled;  // an answer that came too late
            line->DropInput();
        }
        return out;  // Silent
    }
    out.responseMicros = MicrosSince(sent);
    record.answeredAt = Wall::now();
    // Bytes of one answer can come in several segments; each gap may be a
    // byte time-out plus the network's own jitter of one round trip.
    const long gap = timing.byteTimeoutMicros + line->RoundTripMicros();
    std::vector<uint8_t>& got = record.answer;
    for (;;) {
        uint8_t buffer[256];
        const int n = line->Receive(buffer, sizeof buffer);
        if (n < 0) {
            out.reply = Reply::LineError;
            return out;
        }
        got.insert(got.end(), buffer, buffer + n);
        const size_t whole = AnswerLength(got, pdu[0], static_cast<size_t>(expectAnswerBytes));
        if (whole != 0 && got.size() >= whole) {
            // More than one answer's worth: a second talker; let it finish.
            if (line->Wait(0) == LineWait::Arrived)
                continue;
            break;
        }
        const LineWait more = line->Wait(gap);
        if (more == LineWait::Gone) {
            out.reply = Reply::LineError;
            return out;
        }
        if (more == LineWait::Quiet)
            break;
    }
    const Exchange checked = CheckRtuAnswer(frame, got);
    out.reply = checked.reply;
    out.value = checked.value;
    out.exceptionCode = checked.exceptionCode;
    return out;
}

Exchange NetFramer::TcpRequest(int address, const std::vector<uint8_t>& pdu, int expectAnswerBytes,
                               const ExchangeTiming& timing, ExchangeRecord& record)
{
    Exchange out;
    std::vector<uint8_t> raw{static_cast<uint8_t>(address)};
    raw.insert(raw.end(), pdu.begin(), pdu.end());
    // The library sends a raw request under transaction id 0: the header is known.
    const uint16_t length = static_cast<uint16_t>(raw.size());
    record.request = {0, 0, 0, 0, static_cast<uint8_t>(length >> 8),
                      static_cast<uint8_t>(length & 0xFF)};
    record.request.insert(record.request.end(), raw.begin(), raw.end());
    if (!line->DropInput() || modbus_set_slave(tcp, address) == -1 ||
        modbus_send_raw_request(tcp, raw.data(), static_cast<int>(raw.size())) == -1) {
        out.reply = Reply::LineError;
        return out;
    }
    const Clock::time_point sent = Clock::now();
    record.sentAt = Wall::now();
    if (address == 0 || expectAnswerBytes <= 0) {
        out.reply = Reply::Ok;
        return out;
    }
    // A gateway answers every request, with 0x0B when the line behind it
    // stayed quiet, after a wait of its own that this side cannot know: the
    // gateway's reply is waited for, so that it cannot fall on the next request.
    const long wait = std::max(timing.firstByteMicros + line->RoundTripMicros(), kGatewayReplyMicros);
    for (;;) {
        const long left = wait - MicrosSince(sent);
        const LineWait first = line->Wait(std::max(0L, left));
        if (first == LineWait::Gone) {
            out.reply = Reply::LineError;
            return out;
        }
        if (first == LineWait::Quiet)
            return out;  // Silent
        const long byteTimeout = timing.byteTimeoutMicros + line->RoundTripMicros();
        modbus_set_response_timeout(tcp, static_cast<uint32_t>(byteTimeout / 1000000),
                                    static_cast<uint32_t>(byteTimeout % 1000000));
        modbus_set_byte_timeout(tcp, static_cast<uint32_t>(byteTimeout / 1000000),
                                static_cast<uint32_t>(byteTimeout % 1000000));
        uint8_t answer[MODBUS_TCP_MAX_ADU_LENGTH];
        const int got = modbus_receive_confirmation(tcp, answer);
        if (got == -1) {
            // The library reports a peer that closed as a reset.
            const int error = errno;
            out.reply = error == ECONNRESET || error == EPIPE || error == ENOTCONN
                            ? Reply::LineError
                            : Reply::Garbled;
            return out;
        }
        record.answer.assign(answer, answer + got);
        record.answeredAt = Wall::now();
        out.responseMicros = MicrosSince(sent);
        if (got < kTcpHeaderBytes + 2 || answer[0] != 0 || answer[1] != 0) {
            out.reply = Reply::Garbled;
            return out;
        }
        const uint8_t* answerPdu = answer + kTcpHeaderBytes;
        const size_t pduLength = static_cast<size_t>(got - kTcpHeaderBytes);
        const bool gatewaySilence =
            answerPdu[0] == (pdu[0] | 0x80) && pduLength == 2 &&
            (answerPdu[1] == kGatewayPathUnavailable || answerPdu[1] == kGatewayTargetFailed);
        if (answer[6] != address) {
            // A gateway's late "nobody answered" to an earlier request.
            if (gatewaySilence)
                continue;
            out.reply = Reply::Garbled;
            return out;
        }
        if (gatewaySilence) {
            out.responseMicros = -1;
            return out;  // Silent: nobody answered at that address
        }
        const Exchange checked = CheckPdu(pdu.data(), pdu.size(), answerPdu, pduLength);
        out.reply = checked.reply;
        out.value = checked.value;
        out.exceptionCode = checked.exceptionCode;
        return out;
    }
}

bool NetFramer::Listen(long micros, long quietMicros)
{
    if (line == nullptr)
        return false;
    bool arrived = false;
    for (long wait = micros + line->RoundTripMicros();
         line->Wait(wait) == LineWait::Arrived; wait = quietMicros + line->RoundTripMicros()) {
        arrived = true;
        if (!line->DropInput())
            break;
    }
    return arrived;
}
