// RTU on a serial port the tool reads itself, byte by byte with deadlines (Linux).
#include "detector/RtuTransport.h"

#include "detector/WireTiming.h"
#include "serial/SerialGate.h"

#include <algorithm>

namespace {

using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

constexpr size_t kMaxAnswerBytes = MODBUS_RTU_MAX_ADU_LENGTH;

// The gap that ends what is on the line: as lenient as a second try, since
// cutting an answer in two would garble the request after it.
long QuietMicros(LinkSetting s)
{
    return RetryByteTimeoutMicros(s.baudRate, s.stopBits) + SilenceMicros(s.baudRate, s.stopBits);
}

// How long bytes are read away once they have begun: the longest answer this
// tool asks for (a write's echo) and the quiet after it. A line that is never
// quiet (a second master, steady noise) must not hold a listen, nor the stop
// of whoever listens.
long ReadAwayLimitMicros(LinkSetting s)
{
    return static_cast<long>(kWriteAnswerBytes * CharacterMicros(s.baudRate, s.stopBits)) +
           QuietMicros(s);
}

// Reads what comes on descriptor until it has been quiet for `quiet`, or
// until `until`; `kept` grows to at most kRecordAnswerBytes, the rest is read
// and counted in `dropped`. False when the port hung up.
bool ReadAwayUntilQuiet(int descriptor, long quiet, SteadyClock::time_point until,
                        std::vector<uint8_t>& kept, size_t& dropped)
{
    for (;;) {
        const long left = MicrosBetween(SteadyClock::now(), until);
        if (left <= 0)
            return true;
        const InputWait next = WaitForInput(descriptor, std::min(quiet, left));
        if (next == InputWait::Gone)
            return false;
        if (next != InputWait::Arrived)
            return true;
        uint8_t buffer[kMaxAnswerBytes];
        const int got = ReadInput(descriptor, buffer, static_cast<int>(sizeof buffer));
        if (got <= 0)
            return false;  // readable but empty: hung up
        // A flood keeps its first bytes and the count of the rest.
        const size_t room = kRecordAnswerBytes - std::min(kRecordAnswerBytes, kept.size());
        const size_t keep = std::min(room, static_cast<size_t>(got));
        kept.insert(kept.end(), buffer, buffer + keep);
        dropped += static_cast<size_t>(got) - keep;
    }
}

SteadyClock::time_point ReadAwayEnd(LinkSetting s)
{
    return SteadyClock::now() + std::chrono::microseconds(ReadAwayLimitMicros(s));
}

}  // namespace

std::unique_ptr<Transport> MakeSerialTransport(const char* device, LinkSetting setting)
{
    // The library opens the path as it is, and a name as the user gave it
    // (COM10) is no path to Windows.
    modbus_t* ctx = modbus_new_rtu(PortOpenPath(device != nullptr ? device : "").c_str(),
                                   setting.baudRate, 'N', 8, setting.stopBits);
    if (ctx == nullptr)
        return nullptr;
#ifdef _WIN32
    // No descriptor to wait on: the library receives the answer.
    return std::unique_ptr<Transport>(new LibraryTransport(ctx, setting));
#else
    return std::unique_ptr<Transport>(new DescriptorTransport(ctx, setting));
#endif
}

FirstByte DescriptorTransport::WaitFirst(const ExchangeTiming& timing, const Outgoing&)
{
    switch (WaitForInput(Descriptor(), timing.firstByteMicros)) {
    case InputWait::Arrived: return FirstByte::Arrived;
    case InputWait::Quiet: return FirstByte::Quiet;
    case InputWait::Gone: return FirstByte::Gone;
    case InputWait::CannotTell: break;
    }
    return FirstByte::Receiver;  // the library's receive waits instead
}

void DescriptorTransport::TakeLate(const ExchangeTiming& timing, ExchangeRecord& record)
{
    const int descriptor = Descriptor();
    if (!timing.lateAsGarbled ||
        WaitForInput(descriptor, SilenceMicros(setting.baudRate, setting.stopBits)) !=
            InputWait::Arrived)
        return;
    // An answer that came too late: read it away whole, it belongs to
    // nobody, and its tail would spoil the next request.
    record.outcome.reply = Reply::Garbled;
    record.answeredAt = SystemClock::now();
    ReadAwayUntilQuiet(descriptor, QuietMicros(setting), ReadAwayEnd(setting), record.answer,
                       record.answerDropped);
}

void DescriptorTransport::Receive(FirstByte first, const std::vector<uint8_t>& pdu,
                                  int expectAnswerBytes, const ExchangeTiming& timing,
                                  const Outgoing& sent, ExchangeRecord& record)
{
    if (first != FirstByte::Arrived) {
        LibraryTransport::Receive(first, pdu, expectAnswerBytes, timing, sent, record);
        return;
    }
    Exchange& out = record.outcome;
    const double character = CharacterMicros(setting.baudRate, setting.stopBits);
    const long silence = SilenceMicros(setting.baudRate, setting.stopBits);
    const int descriptor = Descriptor();

    // The answer has begun: read it here, so that the bytes of a garbled or
    // cut answer are kept too, and check it as the library would.
    const SteadyClock::time_point arrived = SteadyClock::now();
    record.answeredAt = SystemClock::now();
    out.responseMicros = std::max(0L, MicrosBetween(sent.turnaround, arrived));
    uint8_t buffer[kMaxAnswerBytes];
    size_t have = 0;
    bool gone = false;
    int emptyReads = 0;
    // However the bytes keep coming, the answer is over once an answer of the
    // expected length would be whole, with a byte time-out or two for a
    // converter that hands it over in chunks, and the silence after it.
    const SteadyClock::time_point answerEnd =
        arrived + std::chrono::microseconds(
                      static_cast<long>(expectAnswerBytes * character) +
                      2 * timing.byteTimeoutMicros + silence);
    for (;;) {
        const int got = ReadInput(descriptor, buffer + have, static_cast<int>(sizeof buffer - have));
        // Readable but nothing to read, again and again: the port is gone.
        if (got < 0 || (got == 0 && ++emptyReads > 3)) {
            gone = true;
            break;
        }
        have += static_cast<size_t>(got);
        const size_t whole = AnswerLength(buffer, have, pdu[0], static_cast<size_t>(expectAnswerBytes));
        if (have >= sizeof buffer)
            break;
        // Once the answer is whole, a few characters of silence tell whether
        // anyone else is still talking, where another request follows on the
        // line; before that, the byte time-out.
        const bool wholeAnswer = whole != 0 && have >= whole;
        if (wholeAnswer && !timing.silenceAfter)
            break;
        const long left = MicrosBetween(SteadyClock::now(), answerEnd);
        if (left <= 0)
            break;
        const long wait = std::min(left, wholeAnswer ? silence : timing.byteTimeoutMicros);
        const InputWait next = WaitForInput(descriptor, wait);
        if (next == InputWait::Gone) {
            gone = true;
            break;
        }
        if (next != InputWait::Arrived)
            break;
    }
    record.answer.assign(buffer, buffer + have);
    if (gone && have == 0) {
        out.reply = Reply::LineError;
        return;
    }
    const AnswerCheck check =
        CheckAnswer(record.request.data(), record.request.size(), buffer, have);
    out.reply = ReplyOf(check.kind);
    out.value = check.value;
    out.exceptionCode = check.exceptionCode;
    if (out.reply == Reply::Silent)
        out.reply = Reply::Garbled;  // bytes were there, if none to keep
    if (gone && out.reply != Reply::Ok)
        out.reply = Reply::LineError;
    // A cut answer's tail, or whatever else garbled it, may still be on its
    // way: it goes with this exchange, not into the next request.
    if (out.reply == Reply::Garbled && !gone &&
        !ReadAwayUntilQuiet(descriptor, QuietMicros(setting), ReadAwayEnd(setting), record.answer,
                            record.answerDropped))
        out.reply = Reply::LineError;  // hung up meanwhile
}

bool DescriptorTransport::Listen(long micros, ExchangeRecord& stray)
{
    const int descriptor = Descriptor();
    if (descriptor < 0)
        return LibraryTransport::Listen(micros, stray);
    if (WaitForInput(descriptor, micros) != InputWait::Arrived)
        return false;
    // Read away until quiet, but only for so long: a hang-up is left to the
    // next exchange to say.
    stray.answeredAt = SystemClock::now();
    ReadAwayUntilQuiet(descriptor, QuietMicros(setting), ReadAwayEnd(setting), stray.answer,
                       stray.answerDropped);
    return true;
}
