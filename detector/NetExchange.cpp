// The network lines' framers: one exchange over a held connection.
#include "detector/NetExchange.h"

#include "detector/RtuFrame.h"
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

long MicrosSince(Clock::time_point t)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
}

Exchange ExchangeOf(const AnswerCheck& check)
{
    Exchange out;
    switch (check.kind) {
    case AnswerKind::Valid: out.reply = Reply::Ok; break;
    case AnswerKind::Exception: out.reply = Reply::Exception; break;
    case AnswerKind::Invalid: out.reply = Reply::Garbled; break;
    case AnswerKind::None: out.reply = Reply::Silent; break;
    }
    out.value = check.value;
    out.exceptionCode = check.exceptionCode;
    return out;
}

}  // namespace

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
    const std::vector<uint8_t> frame = RtuFrame(address, pdu);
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
        const size_t whole =
            AnswerLength(got.data(), got.size(), pdu[0], static_cast<size_t>(expectAnswerBytes));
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
    const Exchange checked = ExchangeOf(CheckAnswer(frame.data(), frame.size(), got.data(), got.size()));
    out.reply = checked.reply == Reply::Silent ? Reply::Garbled : checked.reply;
    out.value = checked.value;
    out.exceptionCode = checked.exceptionCode;
    return out;
}

Exchange NetFramer::TcpRequest(int address, const std::vector<uint8_t>& pdu, int expectAnswerBytes,
                               const ExchangeTiming& timing, ExchangeRecord& record)
{
    Exchange out;
    Describe(record);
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
        // The same checks as an RTU answer's: the unit and PDU as a frame
        // (the connection has no CRC of its own, so the frame gets a right one).
        const std::vector<uint8_t> request = RtuFrame(address, pdu);
        const std::vector<uint8_t> framed =
            RtuFrame(answer[6], std::vector<uint8_t>(answerPdu, answerPdu + pduLength));
        const Exchange checked =
            ExchangeOf(CheckAnswer(request.data(), request.size(), framed.data(), framed.size()));
        out.reply = checked.reply;
        out.value = checked.value;
        out.exceptionCode = checked.exceptionCode;
        return out;
    }
}

bool NetFramer::Listen(long micros, long quietMicros, std::vector<uint8_t>* bytes)
{
    if (line == nullptr)
        return false;
    bool arrived = false;
    for (long wait = micros + line->RoundTripMicros(); line->Wait(wait) == LineWait::Arrived;
         wait = quietMicros + line->RoundTripMicros()) {
        arrived = true;
        uint8_t buffer[256];
        int n = 0;
        while ((n = line->Receive(buffer, sizeof buffer)) > 0)
            if (bytes != nullptr)
                bytes->insert(bytes->end(), buffer, buffer + n);
        if (n < 0)
            break;  // hung up: the next exchange says so
    }
    return arrived;
}

void NetFramer::Describe(ExchangeRecord& record) const
{
    if (line == nullptr || tcp == nullptr)
        return;
    record.framing = RecordFraming::ModbusTcp;
    record.ends = line->Ends();
}
