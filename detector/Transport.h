// How a DetectorLink's exchange goes over one kind of line: the table each
// kind fills in, so that DetectorLink::Request is the same steps whatever the
// line is (frame, send, a broadcast's time on the wire, the first byte, the
// answer with its deadline and byte cap and its checks, then the record).
//
//   RTU on a serial port the tool reads itself (the library's descriptor,
//     WaitForInput / ReadInput): Transport_serial.cpp.
//   RTU on a serial port whose answer the library receives (Windows: no
//     descriptor to wait on): Transport_library.cpp.
//   Network lines (Modbus TCP, RTU over TCP, RFC 2217): NetFramer,
//     NetExchange.cpp.
//
// Internal to detector/: callers use DetectorLink.
#ifndef ULMAR_DETECTOR_TRANSPORT_H
#define ULMAR_DETECTOR_TRANSPORT_H

#include "detector/DetectorLink.h"
#include "detector/RtuFrame.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class LineHold;

constexpr size_t kReadAnswerBytes = 7;   // slave, 0x04, 2, value, CRC
constexpr size_t kWriteAnswerBytes = 8;  // the echo: the longest answer the tool asks for

// Where a sent request leaves the exchange: the answer's turnaround starts
// here (the request's end on the wire, or its hand-over to a connection).
struct Outgoing {
    std::chrono::steady_clock::time_point turnaround;
};

// What the wait for an answer's first byte saw.
enum class FirstByte {
    Arrived,   // bytes are there: Receive reads them
    Quiet,     // nothing within the wait: TakeLate looks for a late answer
    Gone,      // the line hung up or failed
    Receiver,  // this line cannot wait here: Receive waits for the answer itself
};

class Transport {
public:
    virtual ~Transport() = default;

    // The line's own address checks (the library's for a serial port).
    virtual bool SetSlave(int address) = 0;
    // On a line the hold has taken already.
    virtual bool Connect(LineHold& hold, LinkSetting setting) = 0;
    virtual void Disconnect() = 0;
    // Throws away what the port has received (on a fresh link).
    virtual void DropInput() = 0;
    // -1 where there is none to wait on.
    virtual int Descriptor() const = 0;

    // The request as this line frames it, into record.request (and the
    // record's framing). False when this line cannot take it.
    virtual bool Frame(int address, const std::vector<uint8_t>& pdu, ExchangeRecord& record) = 0;
    // False when the request did not go out whole.
    virtual bool Send(ExchangeRecord& record, Outgoing& sent) = 0;
    // Whether no answer is waited for: a broadcast, or nothing expected.
    virtual bool Unanswered(int address, int expectAnswerBytes) const = 0;
    // A request nobody answers is done once rtuFrameBytes have had their
    // time on the wire; false when the port failed on the way.
    virtual bool OnWire(size_t rtuFrameBytes, const Outgoing& sent) = 0;
    virtual FirstByte WaitFirst(const ExchangeTiming& timing, const Outgoing& sent) = 0;
    // After a quiet wait: bytes that still come are a late answer, Garbled
    // (only where timing.lateAsGarbled), read away with this exchange.
    virtual void TakeLate(const ExchangeTiming& timing, ExchangeRecord& record) = 0;
    // The answer after `first` (Arrived or Receiver): received within its
    // deadline and byte cap, checked; into record.answer and record.outcome.
    virtual void Receive(FirstByte first, const std::vector<uint8_t>& pdu, int expectAnswerBytes,
                         const ExchangeTiming& timing, const Outgoing& sent,
                         ExchangeRecord& record) = 0;
    // As DetectorLink::Listen: true when bytes came, kept in stray.
    virtual bool Listen(long micros, ExchangeRecord& stray) = 0;
};

// The transport of a serial port at setting; null when the library cannot
// make a context for it.
std::unique_ptr<Transport> MakeSerialTransport(const char* device, LinkSetting setting);
// The transport of a network line (serial/Line.h); null when the address is
// none.
std::unique_ptr<Transport> MakeNetTransport(const char* device);

inline Reply ReplyOf(AnswerKind kind)
{
    switch (kind) {
    case AnswerKind::Valid: return Reply::Ok;
    case AnswerKind::Exception: return Reply::Exception;
    case AnswerKind::Invalid: return Reply::Garbled;
    case AnswerKind::None: break;
    }
    return Reply::Silent;
}

inline long MicrosBetween(std::chrono::steady_clock::time_point from,
                          std::chrono::steady_clock::time_point to)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

#endif
