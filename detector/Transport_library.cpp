// RTU on a serial port whose answer the library receives (Windows: no descriptor to wait on).
#include "detector/RtuTransport.h"

#include "detector/WireTiming.h"
#include "serial/SerialGate.h"

#include <algorithm>
#include <cerrno>
#include <thread>

namespace {

using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

constexpr size_t kMaxAnswerBytes = MODBUS_RTU_MAX_ADU_LENGTH;

void SetTimeout(modbus_t* ctx, long micros, int (*set)(modbus_t*, uint32_t, uint32_t))
{
    micros = std::max(0L, micros);
    set(ctx, static_cast<uint32_t>(micros / 1000000), static_cast<uint32_t>(micros % 1000000));
}

}  // namespace

LibraryTransport::LibraryTransport(modbus_t* context, LinkSetting linkSetting)
    : ctx(context), setting(linkSetting)
{
}

LibraryTransport::~LibraryTransport()
{
    Disconnect();
    modbus_free(ctx);
}

bool LibraryTransport::SetSlave(int address)
{
    return modbus_set_slave(ctx, address) != -1;
}

bool LibraryTransport::Connect(LineHold& lineHold, LinkSetting)
{
    if (modbus_connect(ctx) == -1)
        return false;
    hold = &lineHold;
    connected = true;
    return true;
}

void LibraryTransport::Disconnect()
{
    if (connected)
        modbus_close(ctx);
    connected = false;
}

void LibraryTransport::DropInput()
{
    if (!FlushInput(Descriptor()))
        modbus_flush(ctx);
}

int LibraryTransport::Descriptor() const
{
    return modbus_get_socket(ctx);
}

bool LibraryTransport::Frame(int address, const std::vector<uint8_t>& pdu, ExchangeRecord& record)
{
    if (modbus_set_slave(ctx, address) == -1)
        return false;
    // The library frames the request and adds the same CRC.
    record.request = RtuFrame(address, pdu);
    return true;
}

bool LibraryTransport::Send(ExchangeRecord& record, Outgoing& sent)
{
    // The library adds the CRC to the address and PDU.
    const std::vector<uint8_t> raw(record.request.begin(), record.request.end() - 2);
    const SteadyClock::time_point start = SteadyClock::now();
    const int wrote = modbus_send_raw_request(ctx, raw.data(), static_cast<int>(raw.size()));
    // The request is still on its way out when write() returns; its end, its
    // own time after the write began, is where the answer's turnaround
    // starts. Not the write's return: a thread kept off the CPU on its way
    // back from write() would count that time against the detector, and a
    // response time would come out shorter than the detector's own.
    const double character = CharacterMicros(setting.baudRate, setting.stopBits);
    sent.turnaround =
        start + std::chrono::microseconds(static_cast<long>(record.request.size() * character));
    return wrote == static_cast<int>(record.request.size());
}

bool LibraryTransport::Unanswered(int, int expectAnswerBytes) const
{
    return expectAnswerBytes <= 0;
}

bool LibraryTransport::OnWire(size_t rtuFrameBytes, const Outgoing&)
{
    // So that closing the port cannot cut its tail.
    return hold != nullptr && hold->Drain(setting.baudRate, static_cast<int>(rtuFrameBytes));
}

FirstByte LibraryTransport::WaitFirst(const ExchangeTiming&, const Outgoing&)
{
    return FirstByte::Receiver;  // the library's response time-out is the wait
}

void LibraryTransport::TakeLate(const ExchangeTiming&, ExchangeRecord&)
{
    // Never asked: the library's own receive has the whole wait, and what
    // comes after it is the library's to drop.
}

void LibraryTransport::Receive(FirstByte, const std::vector<uint8_t>&, int,
                               const ExchangeTiming& timing, const Outgoing& sent,
                               ExchangeRecord& record)
{
    Exchange& out = record.outcome;
    const double character = CharacterMicros(setting.baudRate, setting.stopBits);
    const SteadyClock::time_point requestEnd = sent.turnaround;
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
        std::this_thread::sleep_for(
            std::chrono::microseconds(SilenceMicros(setting.baudRate, setting.stopBits)));
}

bool LibraryTransport::Listen(long micros, ExchangeRecord&)
{
    // Nothing to wait on: only what is already there can go, with the
    // library's flush.
    if (micros == 0 && Descriptor() < 0)
        modbus_flush(ctx);
    return false;
}
