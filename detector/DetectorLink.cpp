// The typed operations on a held line and the checks every answer passes.
#include "detector/DetectorLink.h"

#include "detector/ControlWords.h"
#include "detector/Protocol.h"
#include "detector/RtuFrame.h"
#include "detector/Transport.h"
#include "detector/WireTiming.h"
#include "serial/Line.h"
#include "serial/SerialGate.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <thread>

namespace {

using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

}  // namespace

DetectorLink::DetectorLink()
    : line(nullptr), setting{0, 0}, timing(), connected(false)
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
    transport = IsNetworkLine(devicePath) ? MakeNetTransport(devicePath)
                                          : MakeSerialTransport(devicePath, linkSetting);
    return transport != nullptr;
}

bool DetectorLink::SetSlave(int address)
{
    return transport != nullptr && transport->SetSlave(address);
}

bool DetectorLink::Connect(LineHold& hold)
{
    if (transport == nullptr)
        return false;
    // Another program on the same line would garble both sides' frames; the
    // line is taken before the library's connect changes its settings.
    if ((!hold.Held() && !hold.Take(device.c_str())) || !transport->Connect(hold, setting))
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
    transport->DropInput();
    return true;
}

void DetectorLink::Close()
{
    transport.reset();  // a network line's connection stays with its hold
    connected = false;
}

void DetectorLink::SetObserver(ExchangeObserver o)
{
    observer = std::move(o);
}

int DetectorLink::Descriptor() const
{
    return connected ? transport->Descriptor() : -1;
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
    Exchange& out = record.outcome;
    auto finish = [&]() {
        if (observer)
            observer(record);
        return out;
    };

    record.sentAt = SystemClock::now();
    record.answeredAt = record.sentAt;
    // The line's own framing; the record holds the bytes as they go.
    if (!connected || pdu.empty() || address < 0 || address > 247 ||
        !transport->Frame(address, pdu, record)) {
        out.reply = Reply::LineError;
        record.request.clear();
        return finish();
    }
    Outgoing sent;
    if (!transport->Send(record, sent)) {
        out.reply = Reply::LineError;
        return finish();
    }
    if (transport->Unanswered(address, expectAnswerBytes)) {
        // Nobody answers: done once the whole frame (address, PDU, CRC) has
        // had its time on the wire.
        out.reply = transport->OnWire(pdu.size() + 3, sent) ? Reply::Ok : Reply::LineError;
        return finish();
    }
    const FirstByte first = transport->WaitFirst(timing, sent);
    switch (first) {
    case FirstByte::Gone:
        out.reply = Reply::LineError;
        break;
    case FirstByte::Quiet:
        out.reply = Reply::Silent;
        transport->TakeLate(timing, record);
        break;
    case FirstByte::Arrived:
    case FirstByte::Receiver:
        transport->Receive(first, pdu, expectAnswerBytes, timing, sent, record);
        break;
    }
    return finish();
}

bool DetectorLink::Listen(long micros)
{
    if (!connected)
        return false;
    ExchangeRecord stray;
    stray.setting = setting;
    stray.sentAt = stray.answeredAt = SystemClock::now();
    stray.outcome.reply = Reply::Garbled;
    const bool arrived = transport->Listen(micros, stray);
    if (arrived && observer)
        observer(stray);
    return arrived;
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
