// The framers of network lines under DetectorLink: one exchange at a time
// over the connection a LineHold keeps (serial/Line.h).
//
//   Modbus TCP: the header (a transaction id that counts up, protocol 0,
//     the length, the unit id that stands for the detector's address) and
//     the PDU. An answer counts only under the request's transaction id and
//     with a header checked whole; a late answer to an earlier request is
//     passed over. A gateway's exceptions 0x0A and 0x0B say that nobody
//     answered there: Silent.
//   RTU over TCP, RFC 2217: the RTU frame as on a serial port (address,
//     PDU, CRC) over the byte stream. A stream hands bytes over in pieces
//     whenever it likes, so a pause between them means nothing: the answer
//     ends at the length its own function code and byte count give, or at
//     the deadline of the whole answer, and is checked as the library checks
//     it (slave, function, length, CRC; a register write's echo is the
//     request; detector/RtuFrame.h, the checks of a serial port's answers).
//     What an earlier exchange still has on its way (the tail of an answer
//     cut at its deadline, the late answer of a request that went
//     unanswered) is passed over by its own length and CRC, before the next
//     request and while its answer comes, and never taken for that answer.
//
// Every wait adds the network's round trip measured at connect, and every
// exchange and listen ends at a deadline of its own and keeps no more than
// a frame's bytes, whatever the peer keeps sending.
#ifndef ULMAR_DETECTOR_NETEXCHANGE_H
#define ULMAR_DETECTOR_NETEXCHANGE_H

#include "detector/DetectorLink.h"
#include "detector/Transport.h"
#include "serial/Line.h"

#include <chrono>
#include <cstdint>
#include <vector>

constexpr int kTcpHeaderBytes = 7;  // transaction, protocol, length, unit
constexpr int kTcpMaxFrameBytes = 260;  // the header and a PDU of 253
constexpr int kRtuMaxFrameBytes = 256;
// The longest a Modbus TCP gateway is given to say that nobody answered
// (its own wait for the line, which this side cannot know).
constexpr long kGatewayReplyMicros = 1000000;
// How long a TCP stream may hold back the pieces of an answer beyond the
// answer's time on the wire: a sender's stack keeps a small segment until
// the one before is acknowledged, and this side may wait 40 ms (Linux) or
// 200 ms (Windows) before it acknowledges; converters gather bytes for a
// while of their own. Room for two such holds. A whole answer ends at its
// length, so only a cut one waits so long.
constexpr long kStreamHoldMicros = 400000;

// A Modbus TCP request: the header under transaction, the unit, the PDU.
std::vector<uint8_t> TcpRequestFrame(uint16_t transaction, int address,
                                     const std::vector<uint8_t>& pdu);

// An answer's frame as it comes off the connection: the header is checked
// as soon as it is there (protocol 0, a length of the unit and 1..253 bytes
// of PDU), then exactly the bytes it announces are asked for, so nothing of
// the next frame is read and nothing beyond one frame is kept.
class TcpAnswerReader {
public:
    enum class State { Reading, Whole, Broken };
    // How many bytes to read next; 0 once whole or broken.
    size_t Missing() const;
    // Takes up to Missing() of bytes; the rest is left out.
    void Take(const uint8_t* bytes, size_t n);
    State Now() const { return state; }
    bool Empty() const { return frame.empty(); }
    const std::vector<uint8_t>& Frame() const { return frame; }
    void Clear();

private:
    State state = State::Reading;
    std::vector<uint8_t> frame;
};

// What a whole, well-formed answer frame says to the request to address
// with pdu under transaction. False when it answers another transaction
// (a late answer to an earlier request: it is nobody's now); otherwise out
// is the outcome: the unit and PDU checked as an RTU answer's.
bool TcpAnswerExchange(uint16_t transaction, int address, const std::vector<uint8_t>& pdu,
                       const std::vector<uint8_t>& frame, Exchange& out);

// The network lines' transport (detector/Transport.h).
class NetFramer : public Transport {
public:
    NetFramer() = default;
    ~NetFramer() override;  // leaves the connection to its LineHold
    NetFramer(const NetFramer&) = delete;
    NetFramer& operator=(const NetFramer&) = delete;

    // Puts the line at setting where the far end lets us (RFC 2217) and
    // makes the framer. False when the server refused the setting or the
    // connection is gone.
    bool Open(NetLine& line, LinkSetting setting, long timeoutMicros);
    void Close();
    bool IsOpen() const { return line != nullptr; }

    bool SetSlave(int address) override;
    // Opens on the hold's connection within the default connect time.
    bool Connect(LineHold& hold, LinkSetting setting) override;
    void Disconnect() override;
    void DropInput() override;  // Open has done it
    int Descriptor() const override;

    // One request (address 0: a broadcast, no answer waited for, done once
    // it has had its time on the wire) with its answer, both recorded as
    // they went over the connection: Modbus TCP under its own header and
    // transaction id, the others as RTU frames.
    bool Frame(int address, const std::vector<uint8_t>& pdu, ExchangeRecord& record) override;
    bool Send(ExchangeRecord& record, Outgoing& sent) override;
    bool Unanswered(int address, int expectAnswerBytes) const override;
    // A broadcast is done once it has had its time on the wire beyond the
    // connection, so that no new setting or closed socket cuts it.
    bool OnWire(size_t rtuFrameBytes, const Outgoing& sent) override;
    // Modbus TCP: the gateway's reply is waited for in Receive.
    FirstByte WaitFirst(const ExchangeTiming& timing, const Outgoing& sent) override;
    void TakeLate(const ExchangeTiming& timing, ExchangeRecord& record) override;
    void Receive(FirstByte first, const std::vector<uint8_t>& pdu, int expectAnswerBytes,
                 const ExchangeTiming& timing, const Outgoing& sent,
                 ExchangeRecord& record) override;
    // As DetectorLink::Listen: waits up to micros for bytes, then reads until
    // the line has been quiet a few characters, for no longer than the
    // longest frame takes at the setting; keeps up to a frame's bytes.
    bool Listen(long micros, ExchangeRecord& stray) override;
    // The framing of this line's records, and its connection's ends.
    void Describe(ExchangeRecord& record) const;

private:
    // The request that may still have bytes of its answer on the way, and
    // those of them that came.
    struct Stale {
        std::vector<uint8_t> request;  // empty: nothing is on its way
        std::vector<uint8_t> answer;
        size_t normalBytes = 0;
    };
    enum class Fit { Unknown, Fits, Not };

    long WireMicros(size_t bytes) const;
    bool ListenFor(long micros, long quietMicros, std::vector<uint8_t>* bytes);
    Fit FitStale(const std::vector<uint8_t>& more, size_t& used) const;
    void PassStale(std::vector<uint8_t>& got);
    bool DropEarlier(const std::vector<uint8_t>& request);
    LineWait ReadAnswer(const std::vector<uint8_t>& request, size_t normalBytes,
                        std::chrono::steady_clock::time_point firstEnd, long allowance,
                        std::vector<uint8_t>& got, std::chrono::steady_clock::time_point& began);
    void KeepIfCut(const std::vector<uint8_t>& request, size_t normalBytes,
                   const std::vector<uint8_t>& got);
    Exchange RtuReceive(int expectAnswerBytes, const ExchangeTiming& timing,
                        const Outgoing& sent, ExchangeRecord& record);
    Exchange TcpReceive(int address, const std::vector<uint8_t>& pdu,
                        const ExchangeTiming& timing, const Outgoing& sent,
                        ExchangeRecord& record);

    LineHold* hold = nullptr;
    NetLine* line = nullptr;
    LinkSetting setting{0, 0};
    uint16_t transaction = 0;  // Modbus TCP: the request's, from Frame
    Stale stale;               // RTU on a stream
};

#endif
