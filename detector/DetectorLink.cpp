#include "detector/DetectorLink.h"

#include "detector/ControlWords.h"
#include "detector/NetExchange.h"
#include "detector/Protocol.h"
#include "detector/RtuFrame.h"
#include "detector/ScanTiming.h"
#include "serial/Line.h"
#include "serial/SerialGate.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace {

using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

constexpr size_t kReadAnswerBytes = 7;    // slave, 0x04, 2, value, CRC
constexpr size_t kWriteAnswerBytes = 8;   // the echo
constexpr size_t kMaxAnswerBytes = MODBUS_RTU_MAX_ADU_LENGTH;

void SetTimeout(modbus_t* ctx, long micros, int (*set)(modbus_t*, uint32_t, uint32_t))
{
    micros = std::max(0L, micros);
    set(ctx, static_cast<uint32_t>(micros / 1000000), static_cast<uint32_t>(micros % 1000000));
}

long MicrosBetween(SteadyClock::time_point from, SteadyClock::time_point to)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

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
// until `until`; the first kMaxAnswerBytes of it are kept in `kept`, the rest
// is read and dropped. False when the port hung up.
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

Reply ReplyOf(AnswerKind kind)
{
    switch (kind) {
    case AnswerKind::Valid: return Reply::Ok;
    case AnswerKind::Exception: return Reply::Exception;
    case AnswerKind::Invalid: return Reply::Garbled;
    case AnswerKind::None: break;
    }
    return Reply::Silent;
}

}  // namespace

DetectorLink::DetectorLink()
    : ctx(nullptr), line(nullptr), setting{0, 0}, timing(), connected(false)
{
}

DetectorLink::~DetectorLink()
{
    Close();
}

bool DetectorLink::Create(const char* devicePath, LinkSetting linkSetting)
{
    Close();
    device = devicePath != nullptr ? devicePath : "";
    setting = linkSetting;
    // A network line is framed on the connection its hold keeps.
    if (IsNetworkLine(devicePath)) {
        LineAddress address;
        if (ParseLineAddress(devicePath, address))
            net.reset(new NetFramer);
        return net != nullptr;
    }
    ctx = modbus_new_rtu(devicePath, linkSetting.baudRate, 'N', 8, linkSetting.stopBits);
    return ctx != nullptr;
}

bool DetectorLink::SetSlave(int address)
{
    if (net != nullptr)
        return address >= 0 && address <= 247;
    return ctx != nullptr && modbus_set_slave(ctx, address) != -1;
}

bool DetectorLink::Connect(LineHold& hold)
{
    if (net != nullptr) {
        if ((!hold.Held() && !hold.Take(device.c_str())) || hold.Network() == nullptr ||
            !net->Open(*hold.Network(), setting, kDefaultConnectMicros))
            return false;
        line = &hold;
        connected = true;
        return true;
    }
    if (ctx == nullptr)
        return false;
    // Another program on the same line would garble both sides' frames; the
    // line is taken before the library's connect changes its settings.
    if (!hold.Held() && !hold.Take(device.c_str()))
        return false;
    if (modbus_connect(ctx) == -1)
        return false;
    line = &hold;
    connected = true;
    return true;
}

void DetectorLink::SetTiming(const ExchangeTiming& t)
{
    timing = t;
}

bool DetectorLink::Open(LineHold& hold, const char* devicePath, LinkSetting linkSetting)
{
    if (devicePath == nullptr || devicePath[0] == '\0' || !Create(devicePath, linkSetting))
        return false;
    if (!Connect(hold)) {
        Close();
        return false;
    }
    if (net == nullptr && !FlushInput(Descriptor()))
        modbus_flush(ctx);
    return true;
}

void DetectorLink::Close()
{
    if (net != nullptr) {
        net.reset();  // the connection stays with its hold
        connected = false;
    }
    if (ctx == nullptr)
        return;
    if (connected)
        modbus_close(ctx);
    modbus_free(ctx);
    ctx = nullptr;
    connected = false;
}

void DetectorLink::SetObserver(ExchangeObserver o)
{
    observer = std::move(o);
}

int DetectorLink::Descriptor() const
{
    if (net != nullptr)
        return connected && line != nullptr && line->Network() != nullptr
                   ? line->Network()->Descriptor()
                   : -1;
    return connected ? modbus_get_socket(ctx) : -1;
}

Exchange DetectorLink::ReadState(int address)
{
    const std::vector<uint8_t> pdu{0x04, static_cast<uint8_t>(REG_STATE >> 8),
                                   static_cast<uint8_t>(REG_STATE & 0xFF), 0x00, 0x01};
    return Request(address, pdu, static_cast<int>(kReadAnswerBytes));
}

Exchange DetectorLink::WriteControl(int address, uint16_t word)
{
    const std::vector<uint8_t> pdu{0x06, static_cast<uint8_t>(REG_CONTROL >> 8),
                                   static_cast<uint8_t>(REG_CONTROL & 0xFF),
                                   static_cast<uint8_t>(word >> 8),
                                   static_cast<uint8_t>(word & 0xFF)};
    return Request(address, pdu, static_cast<int>(kWriteAnswerBytes));
}

Exchange DetectorLink::Standby(int address)
{
    return WriteControl(address, StandbyWord(address));
}

Exchange DetectorLink::StandbyAll()
{
    const uint16_t word = StandbyWord(0);
    const std::vector<uint8_t> pdu{0x06, static_cast<uint8_t>(REG_CONTROL >> 8),
                                   static_cast<uint8_t>(REG_CONTROL & 0xFF),
                                   static_cast<uint8_t>(word >> 8),
                                   static_cast<uint8_t>(word & 0xFF)};
    return Request(MODBUS_BROADCAST_ADDRESS, pdu, 0);
}

Exchange DetectorLink::Request(int address, const std::vector<uint8_t>& pdu, int expectAnswerBytes)
{
    ExchangeRecord record;
    record.setting = setting;
    record.address = address;
    record.broadcast = address == MODBUS_BROADCAST_ADDRESS;
    record.request = RtuFrame(address, pdu);
    Exchange& out = record.outcome;
    auto finish = [&]() {
        if (observer)
            observer(record);
        return out;
    };

    record.sentAt = SystemClock::now();
    record.answeredAt = record.sentAt;
    if (net != nullptr) {
        // The kind's own framing; the record holds the bytes as they went.
        if (!connected || address < 0 || address > 247) {
            out.reply = Reply::LineError;
            record.request.clear();
            return finish();
        }
        out = net->Request(address, pdu, expectAnswerBytes, timing, record);
        record.setting = setting;
        return finish();
    }
    if (!connected || pdu.empty() || address < 0 || address > 247 ||
        modbus_set_slave(ctx, address) == -1) {
        out.reply = Reply::LineError;
        record.request.clear();
        return finish();
    }
    // The library frames the request and adds the same CRC.
    std::vector<uint8_t> raw;
    raw.reserve(pdu.size() + 1);
    raw.push_back(static_cast<uint8_t>(address));
    raw.insert(raw.end(), pdu.begin(), pdu.end());
    const SteadyClock::time_point start = SteadyClock::now();
    const int sent = modbus_send_raw_request(ctx, raw.data(), static_cast<int>(raw.size()));
    if (sent != static_cast<int>(record.request.size())) {
        out.reply = Reply::LineError;
        return finish();
    }
    const int frameBytes = static_cast<int>(record.request.size());
    if (expectAnswerBytes <= 0) {
        // Nobody answers a broadcast: it counts once the whole frame has
        // left the port, so that closing the port cannot cut its tail.
        out.reply = line != nullptr && line->Drain(setting.baudRate, frameBytes) ? Reply::Ok
                                                                                   : Reply::LineError;
        return finish();
    }

    // The request is still on its way out when write() returns; its end, its
    // own time after the write began, is where the answer's turnaround
    // starts. Not the write's return: a thread kept off the CPU on its way
    // back from write() would count that time against the detector, and a
    // response time would come out shorter than the detector's own.
    const double character = CharacterMicros(setting.baudRate, setting.stopBits);
    const SteadyClock::time_point requestEnd =
        start + std::chrono::microseconds(static_cast<long>(frameBytes * character));
    const long silence = SilenceMicros(setting.baudRate, setting.stopBits);
    const int descriptor = Descriptor();

    const InputWait first = WaitForInput(descriptor, timing.firstByteMicros);
    if (first == InputWait::Gone) {
        out.reply = Reply::LineError;
        return finish();
    }
    if (first == InputWait::Quiet) {
        if (timing.lateAsGarbled && WaitForInput(descriptor, silence) == InputWait::Arrived) {
            // An answer that came too late: read it away whole, it belongs to
            // nobody, and its tail would spoil the next request.
            out.reply = Reply::Garbled;
            record.answeredAt = SystemClock::now();
            ReadAwayUntilQuiet(descriptor, QuietMicros(setting),
                               SteadyClock::now() +
                                   std::chrono::microseconds(ReadAwayLimitMicros(setting)),
                               record.answer, record.answerDropped);
        }
        return finish();
    }

    if (first == InputWait::CannotTell) {
        // No descriptor to wait on (Windows): the library receives the answer.
        SetTimeout(ctx, timing.byteTimeoutMicros, modbus_set_byte_timeout);
        SetTimeout(ctx, timing.firstByteMicros, modbus_set_response_timeout);
        uint8_t answer[kMaxAnswerBytes];
        errno = 0;
        const int got = modbus_receive_confirmation(ctx, answer);
        const SteadyClock::time_point received = SteadyClock::now();
        record.answeredAt = SystemClock::now();
        if (got > 0) {
            // The library hands the answer over whole and tells nothing of
            // when its first byte came. A detector sends its answer in one
            // go, so the first byte came at least the rest's time on the wire
            // before the library returned: the time kept is that, an upper
            // bound of the response time (a gap inside the answer, or the
            // system's own delay, only makes it later).
            const auto rest = std::chrono::microseconds(static_cast<long>((got - 1) * character));
            const SteadyClock::time_point firstByte = std::max(requestEnd, received - rest);
            record.answeredAt -= std::chrono::duration_cast<SystemClock::duration>(received - firstByte);
            record.answer.assign(answer, answer + got);
            const AnswerCheck check = CheckAnswer(record.request.data(), record.request.size(),
                                                  answer, static_cast<size_t>(got));
            out.reply = ReplyOf(check.kind);
            out.value = check.value;
            out.exceptionCode = check.exceptionCode;
            out.responseMicros = MicrosBetween(requestEnd, firstByte);
        } else if (got == -1 && errno == ETIMEDOUT) {
            out.reply = Reply::Silent;
        } else if (got == -1 && (errno == EMBBADCRC || errno == EMBBADDATA || errno == EMBBADSLAVE ||
                                 errno == EMBBADEXC || errno == EMBMDATA)) {
            out.reply = Reply::Garbled;
        } else {
            out.reply = got == 0 ? Reply::Garbled : Reply::LineError;
        }
        if (timing.silenceAfter)
            std::this_thread::sleep_for(std::chrono::microseconds(silence));
        return finish();
    }

    // The answer has begun: read it here, so that the bytes of a garbled or
    // cut answer are kept too, and check it as the library would.
    const SteadyClock::time_point arrived = SteadyClock::now();
    record.answeredAt = SystemClock::now();
    out.responseMicros = std::max(0L, MicrosBetween(requestEnd, arrived));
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
        return finish();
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
        !ReadAwayUntilQuiet(descriptor, QuietMicros(setting),
                            SteadyClock::now() +
                                std::chrono::microseconds(ReadAwayLimitMicros(setting)),
                            record.answer, record.answerDropped))
        out.reply = Reply::LineError;  // hung up meanwhile
    return finish();
}

bool DetectorLink::Listen(long micros)
{
    if (net != nullptr) {
        ExchangeRecord stray;
        stray.setting = setting;
        stray.sentAt = stray.answeredAt = SystemClock::now();
        stray.outcome.reply = Reply::Garbled;
        net->Describe(stray);
        const bool arrived =
            connected && net->Listen(micros,
                                     RetryByteTimeoutMicros(setting.baudRate, setting.stopBits) +
                                         SilenceMicros(setting.baudRate, setting.stopBits),
                                     &stray.answer);
        if (arrived && observer)
            observer(stray);
        return arrived;
    }
    const int descriptor = Descriptor();
    if (descriptor < 0) {
        if (connected && micros == 0)
            modbus_flush(ctx);
        return false;
    }
    ExchangeRecord record;
    record.setting = setting;
    record.sentAt = SystemClock::now();
    record.outcome.reply = Reply::Garbled;
    if (WaitForInput(descriptor, micros) != InputWait::Arrived)
        return false;
    // Read away until quiet, but only for so long: a hang-up is left to the
    // next exchange to say.
    record.answeredAt = SystemClock::now();
    ReadAwayUntilQuiet(descriptor, QuietMicros(setting),
                       SteadyClock::now() + std::chrono::microseconds(ReadAwayLimitMicros(setting)),
                       record.answer, record.answerDropped);
    if (observer)
        observer(record);
    return true;
}

bool ReadAtNewSettings(LineHold& hold, const char* device, LinkSetting to, int address,
                       const LinkWriteOptions& options, uint16_t& state)
{
    const SteadyClock::time_point until =
        SteadyClock::now() + std::chrono::milliseconds(options.readBackMs);
    DetectorLink link;
    if (!link.Open(hold, device, to))
        return false;
    ExchangeTiming t;
    t.firstByteMicros = options.readWaitMs * 1000L;
    t.byteTimeoutMicros = std::max(ByteTimeoutMicros(to.baudRate, to.stopBits) * 4, 20000L);
    link.SetTiming(t);
    link.SetObserver(options.observer);
    for (;;) {
        const Exchange e = link.ReadState(address);
        if (e.reply == Reply::Ok) {
            state = e.value;
            return true;
        }
        if (e.reply == Reply::LineError || SteadyClock::now() >= until)
            return false;
        // A detector may take a moment after its echo before it answers
        // under the new values.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}


NewPlace PlaceOnWire(const char* device, LinkSetting from, int address, int newAddress,
                     LinkSetting to)
{
    // Through a gateway every read goes at the gateway's own setting: it
    // shows nothing about a new one.
    if (from != to && LineFixesSetting(device))
        return NewPlace::Unseen;
    if (from == to && newAddress == address)
        return NewPlace::Own;
    return NewPlace::Free;
}

NewPlace LookAtNewPlace(LineHold& hold, const char* device, LinkSetting from, int address,
                        int newAddress, LinkSetting to, const LinkWriteOptions& options)
{
    const NewPlace place = PlaceOnWire(device, from, address, newAddress, to);
    if (place != NewPlace::Free)
        return place;
    DetectorLink link;
    if (!link.Open(hold, device, to)) {
        // A server that refuses the setting keeps its connection: no read
        // can be made there, after the write either.
        const bool stillThere = hold.Network() != nullptr && hold.Network()->Connected();
        return stillThere ? NewPlace::Unseen : NewPlace::LineError;
    }
    // As long as a read after the write waits: a detector too slow for
    // this look would answer that read all the same.
    ExchangeTiming t;
    t.firstByteMicros = options.readWaitMs * 1000L;
    t.byteTimeoutMicros = std::max(ByteTimeoutMicros(to.baudRate, to.stopBits) * 4, 20000L);
    t.silenceAfter = true;
    t.lateAsGarbled = true;  // a late answer is someone there all the same
    link.SetTiming(t);
    link.SetObserver(options.observer);
    switch (link.ReadState(newAddress).reply) {
    case Reply::Silent: return NewPlace::Free;
    case Reply::LineError: return NewPlace::LineError;
    case Reply::Ok:
    case Reply::Exception:
    case Reply::Garbled: break;
    }
    return NewPlace::Taken;
}

LinkWriteResult WriteLink(LineHold& hold, const char* device, LinkSetting from, int address,
                          int newAddress, LinkSetting to, const LinkWriteOptions& options)
{
    LinkWriteResult result;
    result.place = options.lookFirst
                       ? LookAtNewPlace(hold, device, from, address, newAddress, to, options)
                       : PlaceOnWire(device, from, address, newAddress, to);
    const bool provable = result.place == NewPlace::Free || result.place == NewPlace::Own;
    if (result.place == NewPlace::LineError) {
        result.status = LinkWriteStatus::LineError;
        return result;
    }
    if (!provable && !options.writeUnproven) {
        result.status = LinkWriteStatus::Withheld;
        return result;
    }
    {
        DetectorLink link;
        if (!link.Open(hold, device, from)) {
            result.status = LinkWriteStatus::LineError;
            return result;
        }
        link.SetTiming(options.writeTiming);
        link.SetObserver(options.observer);
        result.echo =
            link.WriteControl(address, LinkParameterWord(newAddress, to.stopBits, to.baudRate));
    }
    switch (result.echo.reply) {
    case Reply::Exception:
        result.status = LinkWriteStatus::Refused;
        return result;
    case Reply::LineError:
        result.status = LinkWriteStatus::LineError;
        return result;
    case Reply::Ok:
        // After the echo, an answer at its own place is still the written
        // detector's; elsewhere only where nothing answered before.
        result.status = LinkWriteStatus::Confirmed;
        if (!options.readAfterEcho || !provable)
            return result;
        break;
    default:
        // Without the echo, an answer where the detector already answered
        // says nothing about the write.
        result.status = LinkWriteStatus::NotConfirmed;
        if (result.place != NewPlace::Free)
            return result;
        break;
    }
    result.readBack = ReadAtNewSettings(hold, device, to, newAddress, options, result.state);
    if (result.status == LinkWriteStatus::NotConfirmed && result.readBack)
        result.status = LinkWriteStatus::ConfirmedByRead;
    return result;
}

const char* LinkWriteStatusText(LinkWriteStatus status)
{
    switch (status) {
    case LinkWriteStatus::Confirmed: return "подтверждено ответом";
    case LinkWriteStatus::ConfirmedByRead: return "ответ потерян, проверено чтением";
    case LinkWriteStatus::Refused: return "отказ извещателя";
    case LinkWriteStatus::NotConfirmed: return "не подтверждено";
    case LinkWriteStatus::Withheld: return "не записано: чтением не проверить";
    case LinkWriteStatus::LineError: return "сбой порта";
    }
    return "";
}
