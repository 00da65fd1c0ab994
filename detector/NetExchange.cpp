// The network lines' framers: one exchange over a held connection.
#include "detector/NetExchange.h"

#include "detector/RtuFrame.h"
#include "detector/WireTiming.h"
#include "serial/Line.h"
#include "serial/SerialGate.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr uint8_t kGatewayPathUnavailable = 0x0A;
constexpr uint8_t kGatewayTargetFailed = 0x0B;

long MicrosSince(Clock::time_point t)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
}

long MicrosUntil(Clock::time_point t)
{
    return std::max(0L, static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              t - Clock::now())
                                              .count()));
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

uint16_t Word(const std::vector<uint8_t>& bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

std::vector<uint8_t> TcpRequestFrame(uint16_t transaction, int address,
                                     const std::vector<uint8_t>& pdu)
{
    const size_t length = pdu.size() + 1;
    // Sized once and filled in place: GCC 12 misreads an insert after an
    // initializer list as a write out of bounds.
    std::vector<uint8_t> frame(static_cast<size_t>(kTcpHeaderBytes) + pdu.size());
    frame[0] = static_cast<uint8_t>(transaction >> 8);
    frame[1] = static_cast<uint8_t>(transaction & 0xFF);
    frame[4] = static_cast<uint8_t>(length >> 8);
    frame[5] = static_cast<uint8_t>(length & 0xFF);
    frame[6] = static_cast<uint8_t>(address);
    std::copy(pdu.begin(), pdu.end(), frame.begin() + kTcpHeaderBytes);
    return frame;
}

size_t TcpAnswerReader::Missing() const
{
    if (state != State::Reading)
        return 0;
    if (frame.size() < static_cast<size_t>(kTcpHeaderBytes))
        return static_cast<size_t>(kTcpHeaderBytes) - frame.size();
    // The length counts the unit, which is the header's last byte.
    return static_cast<size_t>(kTcpHeaderBytes - 1) + Word(frame, 4) - frame.size();
}

void TcpAnswerReader::Take(const uint8_t* bytes, size_t n)
{
    while (n > 0 && state == State::Reading) {
        const size_t step = std::min(n, Missing());
        frame.insert(frame.end(), bytes, bytes + step);
        bytes += step;
        n -= step;
        if (frame.size() == static_cast<size_t>(kTcpHeaderBytes)) {
            const uint16_t length = Word(frame, 4);
            if (Word(frame, 2) != 0 || length < 2 || length > kTcpMaxFrameBytes - kTcpHeaderBytes + 1)
                state = State::Broken;  // no gateway's header: the stream is out of step
        }
        if (state == State::Reading && Missing() == 0)
            state = State::Whole;
    }
}

void TcpAnswerReader::Clear()
{
    state = State::Reading;
    frame.clear();
}

bool TcpAnswerExchange(uint16_t transaction, int address, const std::vector<uint8_t>& pdu,
                       const std::vector<uint8_t>& frame, Exchange& out)
{
    out = Exchange();
    if (frame.size() < static_cast<size_t>(kTcpHeaderBytes) + 1 || Word(frame, 0) != transaction)
        return false;
    const uint8_t unit = frame[kTcpHeaderBytes - 1];
    const std::vector<uint8_t> answerPdu(frame.begin() + kTcpHeaderBytes, frame.end());
    if (unit != address || pdu.empty()) {
        out.reply = Reply::Garbled;
        return true;
    }
    if (answerPdu.size() == 2 && answerPdu[0] == (pdu[0] | 0x80) &&
        (answerPdu[1] == kGatewayPathUnavailable || answerPdu[1] == kGatewayTargetFailed)) {
        out.reply = Reply::Silent;  // nobody answered at that address
        return true;
    }
    // The same checks as an RTU answer's: the unit and PDU as a frame (the
    // connection has no CRC of its own, so the frame gets a right one).
    const std::vector<uint8_t> request = RtuFrame(address, pdu);
    const std::vector<uint8_t> framed = RtuFrame(unit, answerPdu);
    out = ExchangeOf(CheckAnswer(request.data(), request.size(), framed.data(), framed.size()));
    if (out.reply == Reply::Silent)
        out.reply = Reply::Garbled;
    return true;
}

NetFramer::~NetFramer()
{
    Close();
}

bool NetFramer::Open(NetLine& netLine, LinkSetting linkSetting, long timeoutMicros)
{
    Close();
    if (!netLine.Connected() ||
        !netLine.Configure(linkSetting.baudRate, linkSetting.stopBits, timeoutMicros))
        return false;
    line = &netLine;
    setting = linkSetting;
    return netLine.DropInput();
}

void NetFramer::Close()
{
    line = nullptr;
}

bool NetFramer::SetSlave(int address)
{
    return address >= 0 && address <= 247;
}

bool NetFramer::Connect(LineHold& lineHold, LinkSetting linkSetting)
{
    if (lineHold.Network() == nullptr ||
        !Open(*lineHold.Network(), linkSetting, kDefaultConnectMicros))
        return false;
    hold = &lineHold;
    return true;
}

void NetFramer::Disconnect()
{
    Close();  // the connection stays with its hold
}

void NetFramer::DropInput()
{
}

int NetFramer::Descriptor() const
{
    // The hold's connection as it is now: it may have connected again.
    return hold != nullptr && hold->Network() != nullptr ? hold->Network()->Descriptor() : -1;
}

long NetFramer::WireMicros(size_t bytes) const
{
    return static_cast<long>(static_cast<double>(bytes) *
                             CharacterMicros(setting.baudRate, setting.stopBits));
}

bool NetFramer::Frame(int address, const std::vector<uint8_t>& pdu, ExchangeRecord& record)
{
    if (line == nullptr)
        return false;
    if (line->Framing() != LineFraming::ModbusTcp) {
        record.request = RtuFrame(address, pdu);
        return true;
    }
    Describe(record);
    transaction = line->NextTransaction();
    record.request = TcpRequestFrame(transaction, address, pdu);
    return true;
}

bool NetFramer::Send(ExchangeRecord& record, Outgoing& sent)
{
    if (!line->DropInput() || !line->Send(record.request.data(), record.request.size()))
        return false;
    sent.turnaround = Clock::now();
    record.sentAt = Wall::now();
    return true;
}

bool NetFramer::Unanswered(int address, int expectAnswerBytes) const
{
    return address == 0 || expectAnswerBytes <= 0;
}

bool NetFramer::OnWire(size_t rtuFrameBytes, const Outgoing&)
{
    // The frame reaches the far end within the round trip, then goes out at
    // the line's speed, with the silence that ends it (a Modbus TCP gateway
    // sends it as the RTU frame it makes of it).
    std::this_thread::sleep_for(std::chrono::microseconds(
        line->RoundTripMicros() + WireMicros(rtuFrameBytes) +
        SilenceMicros(setting.baudRate, setting.stopBits)));
    return true;  // it has gone out; nobody answers it
}

FirstByte NetFramer::WaitFirst(const ExchangeTiming& timing, const Outgoing&)
{
    if (line->Framing() == LineFraming::ModbusTcp)
        return FirstByte::Receiver;
    switch (line->Wait(timing.firstByteMicros + line->RoundTripMicros())) {
    case LineWait::Gone: return FirstByte::Gone;
    case LineWait::Quiet: return FirstByte::Quiet;
    case LineWait::Arrived: break;
    }
    return FirstByte::Arrived;
}

void NetFramer::TakeLate(const ExchangeTiming& timing, ExchangeRecord& record)
{
    if (timing.lateAsGarbled && line->Wait(timing.byteTimeoutMicros) == LineWait::Arrived) {
        record.outcome.reply = Reply::Garbled;  // an answer that came too late
        line->DropInput();
    }
}

void NetFramer::Receive(FirstByte, const std::vector<uint8_t>& pdu, int expectAnswerBytes,
                        const ExchangeTiming& timing, const Outgoing& sent,
                        ExchangeRecord& record)
{
    record.outcome = line->Framing() == LineFraming::ModbusTcp
                         ? TcpReceive(record.address, pdu, timing, sent, record)
                         : RtuReceive(pdu, expectAnswerBytes, timing, sent, record);
}

Exchange NetFramer::RtuReceive(const std::vector<uint8_t>& pdu, int expectAnswerBytes,
                               const ExchangeTiming& timing, const Outgoing& sent,
                               ExchangeRecord& record)
{
    Exchange out;
    out.responseMicros = MicrosSince(sent.turnaround);
    record.answeredAt = Wall::now();
    // Bytes of one answer can come in several segments; each gap may be a
    // byte time-out plus the network's own jitter of one round trip. The
    // whole of it, a second talker's bytes included, takes no longer than
    // the longest frame does on the wire.
    const long gap = timing.byteTimeoutMicros + line->RoundTripMicros();
    const Clock::time_point end =
        Clock::now() + std::chrono::microseconds(WireMicros(kRtuMaxFrameBytes) + gap);
    const std::vector<uint8_t>& frame = record.request;
    std::vector<uint8_t>& got = record.answer;
    for (;;) {
        uint8_t buffer[kRtuMaxFrameBytes];
        const int n = line->Receive(buffer, static_cast<int>(kRtuMaxFrameBytes - got.size()));
        if (n < 0) {
            out.reply = Reply::LineError;
            return out;
        }
        got.insert(got.end(), buffer, buffer + n);
        if (got.size() >= static_cast<size_t>(kRtuMaxFrameBytes))
            break;  // more than any frame: garbled, whatever follows
        const long left = MicrosUntil(end);
        if (left == 0)
            break;
        const size_t whole =
            AnswerLength(got.data(), got.size(), pdu[0], static_cast<size_t>(expectAnswerBytes));
        if (whole != 0 && got.size() >= whole) {
            // More than one answer's worth: a second talker; let it finish.
            if (line->Wait(0) == LineWait::Arrived)
                continue;
            break;
        }
        const LineWait more = line->Wait(std::min(gap, left));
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

Exchange NetFramer::TcpReceive(int address, const std::vector<uint8_t>& pdu,
                               const ExchangeTiming& timing, const Outgoing& outgoing,
                               ExchangeRecord& record)
{
    Exchange out;
    const Clock::time_point sent = outgoing.turnaround;
    // A gateway answers every request, with 0x0B when the line behind it
    // stayed quiet, after a wait of its own that this side cannot know: the
    // gateway's reply is waited for, and one that comes later still falls on
    // the next request under an old transaction id and is passed over there.
    // The answer's bytes have a byte time-out after that, and no more: a
    // peer that drips them or keeps sending old answers holds nobody longer.
    const long wait = std::max(timing.firstByteMicros + line->RoundTripMicros(), kGatewayReplyMicros);
    const Clock::time_point end =
        sent + std::chrono::microseconds(wait + timing.byteTimeoutMicros + line->RoundTripMicros());
    TcpAnswerReader reader;
    bool oldAnswers = false;
    Clock::time_point begun = sent;  // the frame's first byte
    Wall::time_point begunWall = record.sentAt;
    for (;;) {
        const long left = MicrosUntil(end);
        const LineWait more = left > 0 ? line->Wait(left) : LineWait::Quiet;
        if (more == LineWait::Gone) {
            out.reply = Reply::LineError;
            return out;
        }
        if (more == LineWait::Quiet) {
            // Nothing, or only old answers: silent. Cut off mid-frame: garbled
            // when the frame was ours or may have been; one more old answer
            // when its header says so or old answers came before it.
            if (!reader.Empty()) {
                record.answer = reader.Frame();
                const std::vector<uint8_t>& cut = reader.Frame();
                const bool old = cut.size() >= 2 ? Word(cut, 0) != transaction : oldAnswers;
                if (!old)
                    out.reply = Reply::Garbled;
            }
            return out;
        }
        uint8_t buffer[kTcpMaxFrameBytes];
        const int n = line->Receive(buffer, static_cast<int>(reader.Missing()));
        if (n < 0) {
            out.reply = Reply::LineError;
            return out;
        }
        if (n == 0)
            continue;
        if (reader.Empty()) {
            begun = Clock::now();
            begunWall = Wall::now();
        }
        reader.Take(buffer, static_cast<size_t>(n));
        if (reader.Now() == TcpAnswerReader::State::Reading)
            continue;
        record.answer = reader.Frame();
        if (reader.Now() == TcpAnswerReader::State::Broken) {
            out.reply = Reply::Garbled;
            return out;
        }
        Exchange checked;
        if (!TcpAnswerExchange(transaction, address, pdu, reader.Frame(), checked)) {
            oldAnswers = true;
            reader.Clear();
            continue;
        }
        out = checked;
        record.answeredAt = begunWall;
        out.responseMicros = out.reply == Reply::Silent ? -1 : MicrosSince(sent) - MicrosSince(begun);
        return out;
    }
}

bool NetFramer::Listen(long micros, ExchangeRecord& stray)
{
    Describe(stray);
    return ListenFor(micros,
                     RetryByteTimeoutMicros(setting.baudRate, setting.stopBits) +
                         SilenceMicros(setting.baudRate, setting.stopBits),
                     &stray.answer);
}

bool NetFramer::ListenFor(long micros, long quietMicros, std::vector<uint8_t>* bytes)
{
    if (line == nullptr)
        return false;
    if (line->Wait(micros + line->RoundTripMicros()) != LineWait::Arrived)
        return false;
    // Stray bytes are a frame at most, or the tail of one: a peer that keeps
    // sending is listened to for no longer than the longest frame lasts.
    const Clock::time_point end =
        Clock::now() + std::chrono::microseconds(WireMicros(kRtuMaxFrameBytes) + quietMicros +
                                                 line->RoundTripMicros());
    size_t kept = bytes != nullptr ? bytes->size() : 0;
    do {
        uint8_t buffer[256];
        const int n = line->Receive(buffer, sizeof buffer);
        if (n < 0)
            break;  // hung up: the next exchange says so
        if (bytes != nullptr && kept < static_cast<size_t>(kRtuMaxFrameBytes)) {
            const size_t take =
                std::min(static_cast<size_t>(n), static_cast<size_t>(kRtuMaxFrameBytes) - kept);
            bytes->insert(bytes->end(), buffer, buffer + take);
            kept += take;
        }
    } while (MicrosUntil(end) > 0 &&
             line->Wait(std::min(MicrosUntil(end), quietMicros + line->RoundTripMicros())) ==
                 LineWait::Arrived);
    return true;
}

void NetFramer::Describe(ExchangeRecord& record) const
{
    if (line == nullptr || line->Framing() != LineFraming::ModbusTcp)
        return;
    record.framing = RecordFraming::ModbusTcp;
    record.ends = line->Ends();
}

std::unique_ptr<Transport> MakeNetTransport(const char* device)
{
    LineAddress address;
    if (!ParseLineAddress(device, address))
        return nullptr;
    return std::unique_ptr<Transport>(new NetFramer);
}
