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
constexpr size_t kRtuCap = static_cast<size_t>(kRtuMaxFrameBytes);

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

// Whether bytes can still begin the answer to request: its slave, then its
// function or that function's exception.
bool AnswerBegins(const std::vector<uint8_t>& request, const uint8_t* bytes, size_t n)
{
    return (n < 1 || bytes[0] == request[0]) &&
           (n < 2 || bytes[1] == request[1] || bytes[1] == (request[1] | 0x80));
}

// Whether the first `whole` bytes are an answer to request that counts (a
// value, an echo or a refusal).
bool Answers(const std::vector<uint8_t>& request, const uint8_t* bytes, size_t whole)
{
    const AnswerKind kind = CheckAnswer(request.data(), request.size(), bytes, whole).kind;
    return kind == AnswerKind::Valid || kind == AnswerKind::Exception;
}

// The length of a normal answer to request, where its own bytes do not say.
size_t NormalAnswerBytes(const std::vector<uint8_t>& request)
{
    return request.size() > 1 && request[1] == 0x06 ? kWriteAnswerBytes : kReadAnswerBytes;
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
    const bool rtu = line->Framing() != LineFraming::ModbusTcp;
    if (!(rtu ? DropEarlier(record.request) : line->DropInput()) ||
        !line->Send(record.request.data(), record.request.size()))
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
    const size_t normal = NormalAnswerBytes(record.request);
    if (!timing.lateAsGarbled || line->Wait(timing.byteTimeoutMicros) != LineWait::Arrived) {
        // Its answer may come yet, during the next exchange.
        KeepIfCut(record.request, normal, {});
        return;
    }
    // An answer that came too late: read by its length, it belongs to
    // nobody, and its tail would spoil the next request.
    std::vector<uint8_t> got;
    Clock::time_point began = Clock::now();
    const LineWait read = ReadAnswer(record.request, normal, Clock::now(),
                                     std::max(timing.byteTimeoutMicros, kStreamHoldMicros), got,
                                     began);
    if (read == LineWait::Gone)
        return;  // hung up: the next exchange says so
    KeepIfCut(record.request, normal, got);
    if (got.empty())
        return;  // an older answer only: this one's may come yet
    record.outcome.reply = Reply::Garbled;
    record.answer = got;
    record.answeredAt = Wall::now() - std::chrono::duration_cast<Wall::duration>(Clock::now() - began);
}

void NetFramer::Receive(FirstByte, const std::vector<uint8_t>& pdu, int expectAnswerBytes,
                        const ExchangeTiming& timing, const Outgoing& sent,
                        ExchangeRecord& record)
{
    record.outcome = line->Framing() == LineFraming::ModbusTcp
                         ? TcpReceive(record.address, pdu, timing, sent, record)
                         : RtuReceive(expectAnswerBytes, timing, sent, record);
}

NetFramer::Fit NetFramer::FitStale(const std::vector<uint8_t>& more, size_t& used) const
{
    std::vector<uint8_t> answer = stale.answer;
    const size_t room = kRtuCap - std::min(kRtuCap, answer.size());
    answer.insert(answer.end(), more.begin(),
                  more.begin() + static_cast<long>(std::min(more.size(), room)));
    if (!AnswerBegins(stale.request, answer.data(), answer.size()))
        return Fit::Not;
    const size_t whole =
        AnswerLength(answer.data(), answer.size(), stale.request[1], stale.normalBytes);
    if (whole == 0 || answer.size() < whole)
        return answer.size() >= kRtuCap ? Fit::Not : Fit::Unknown;
    if (!Answers(stale.request, answer.data(), whole))
        return Fit::Not;
    used = whole - stale.answer.size();
    return Fit::Fits;
}

void NetFramer::PassStale(std::vector<uint8_t>& got)
{
    if (stale.request.empty())
        return;
    size_t used = 0;
    switch (FitStale(got, used)) {
    case Fit::Unknown: return;
    case Fit::Fits: got.erase(got.begin(), got.begin() + static_cast<long>(used)); break;
    case Fit::Not: break;
    }
    stale = Stale();
}

bool NetFramer::DropEarlier(const std::vector<uint8_t>& request)
{
    // Nothing that came before the request answers it; an earlier answer
    // these bytes begin may still have its tail on the way.
    uint8_t buffer[256];
    for (size_t dropped = 0; dropped < kDroppedLineBytes;) {
        const int n = line->Receive(buffer, sizeof buffer);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        dropped += static_cast<size_t>(n);
        if (stale.request.empty())
            continue;
        const std::vector<uint8_t> more(buffer, buffer + n);
        size_t used = 0;
        if (FitStale(more, used) == Fit::Unknown)
            stale.answer.insert(stale.answer.end(), more.begin(), more.end());
        else
            stale = Stale();  // whole now, or none of its answer
    }
    // The same request again: an answer to the one before is the same
    // detector's answer to this one.
    if (stale.answer.empty() && stale.request == request)
        stale = Stale();
    return true;
}

void NetFramer::KeepIfCut(const std::vector<uint8_t>& request, size_t normalBytes,
                          const std::vector<uint8_t>& got)
{
    stale = Stale();
    const size_t whole = AnswerLength(got.data(), got.size(), request[1], normalBytes);
    if (AnswerBegins(request, got.data(), got.size()) && (whole == 0 || got.size() < whole))
        stale = Stale{request, got, normalBytes};
}

LineWait NetFramer::ReadAnswer(const std::vector<uint8_t>& request, size_t normalBytes,
                               Clock::time_point firstEnd, long allowance,
                               std::vector<uint8_t>& got, Clock::time_point& began)
{
    // Each piece's first byte, counted over every byte read, and its time:
    // the answer began with the piece that holds its first byte.
    std::vector<std::pair<size_t, Clock::time_point>> pieces;
    size_t read = 0;
    size_t passed = 0;  // bytes of an earlier answer, in front
    for (;;) {
        uint8_t buffer[kRtuMaxFrameBytes];
        const int n = line->Receive(buffer, static_cast<int>(kRtuCap - got.size()));
        if (n < 0)
            return LineWait::Gone;
        if (n > 0) {
            pieces.emplace_back(read, Clock::now());
            read += static_cast<size_t>(n);
            got.insert(got.end(), buffer, buffer + n);
        }
        const size_t before = got.size();
        const size_t whole = AnswerLength(got.data(), got.size(), request[1], normalBytes);
        // An answer of this request's, whole, goes before any earlier one.
        if (whole != 0 && got.size() >= whole && Answers(request, got.data(), whole))
            stale = Stale();
        PassStale(got);
        passed += before - got.size();
        Clock::time_point end = firstEnd;
        if (!got.empty()) {
            for (const auto& piece : pieces)
                if (piece.first <= passed)
                    began = piece.second;
            const size_t length = AnswerLength(got.data(), got.size(), request[1], normalBytes);
            end = began + std::chrono::microseconds(line->RoundTripMicros() +
                                                    WireMicros(length != 0 ? length : normalBytes) +
                                                    allowance);
            if (length != 0 && got.size() >= length && stale.request.empty()) {
                // More than one answer's worth: a second talker; let it finish.
                if (got.size() < kRtuCap && MicrosUntil(end) > 0 &&
                    line->Wait(0) == LineWait::Arrived)
                    continue;
                return LineWait::Arrived;
            }
        }
        if (got.size() >= kRtuCap)
            return LineWait::Arrived;  // more than any frame: garbled, whatever follows
        const long left = MicrosUntil(end);
        if (left == 0)
            return got.empty() ? LineWait::Quiet : LineWait::Arrived;
        if (line->Wait(left) == LineWait::Gone)
            return LineWait::Gone;
    }
}

Exchange NetFramer::RtuReceive(int expectAnswerBytes, const ExchangeTiming& timing,
                               const Outgoing& sent, ExchangeRecord& record)
{
    Exchange out;
    const size_t normal = static_cast<size_t>(expectAnswerBytes);
    const std::vector<uint8_t>& frame = record.request;
    std::vector<uint8_t>& got = record.answer;
    // The first byte has come. The answer has its time on the wire after
    // it, with the line's byte time-out or a stream's hold for its pieces,
    // whichever is longer; an earlier answer passed over in front of it
    // leaves it the first byte's wait.
    Clock::time_point began = Clock::now();
    const Clock::time_point firstEnd =
        sent.turnaround +
        std::chrono::microseconds(timing.firstByteMicros + line->RoundTripMicros());
    const LineWait read = ReadAnswer(frame, normal, firstEnd,
                                     std::max(timing.byteTimeoutMicros, kStreamHoldMicros), got,
                                     began);
    if (read == LineWait::Gone) {
        out.reply = Reply::LineError;
        return out;
    }
    KeepIfCut(frame, normal, got);
    if (got.empty())
        return out;  // only an earlier answer came: silent
    out.responseMicros = std::max(0L, static_cast<long>(std::chrono::duration_cast<
                                                            std::chrono::microseconds>(
                                                            began - sent.turnaround)
                                                            .count()));
    record.answeredAt = Wall::now() - std::chrono::duration_cast<Wall::duration>(Clock::now() - began);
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
    const bool heard = ListenFor(micros,
                                 RetryByteTimeoutMicros(setting.baudRate, setting.stopBits) +
                                     SilenceMicros(setting.baudRate, setting.stopBits),
                                 &stray.answer);
    // Whatever an earlier answer still had on its way has been read away.
    if (heard)
        stale = Stale();
    return heard;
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
