// The framers of network lines under DetectorLink: one exchange at a time
// over the connection a LineHold keeps (serial/Line.h).
//
//   Modbus TCP: the Modbus library frames on the held socket (its header,
//     the unit id that stands for the detector's address). A gateway's
//     exceptions 0x0A and 0x0B say that nobody answered there: Silent.
//   RTU over TCP, RFC 2217: the RTU frame as on a serial port (address,
//     PDU, CRC) over the byte stream; the answer is collected up to its
//     length or the byte time-out and checked as the library checks it
//     (slave, function, length, CRC; a register write's echo is the request;
//     detector/RtuFrame.h, the checks of a serial port's answers).
//
// Every wait adds the network's round trip measured at connect.
#ifndef ULMAR_DETECTOR_NETEXCHANGE_H
#define ULMAR_DETECTOR_NETEXCHANGE_H

#include "detector/DetectorLink.h"

#include <cstdint>
#include <vector>

class NetLine;
struct _modbus;

class NetFramer {
public:
    NetFramer() = default;
    ~NetFramer();  // leaves the connection to its LineHold
    NetFramer(const NetFramer&) = delete;
    NetFramer& operator=(const NetFramer&) = delete;

    // Puts the line at setting where the far end lets us (RFC 2217) and
    // makes the framer. False when the server refused the setting or the
    // connection is gone.
    bool Open(NetLine& line, LinkSetting setting, long timeoutMicros);
    void Close();
    bool IsOpen() const { return line != nullptr; }

    // One request (address 0: a broadcast, no answer waited for) with its
    // answer, both recorded as they went over the connection.
    Exchange Request(int address, const std::vector<uint8_t>& pdu, int expectAnswerBytes,
                     const ExchangeTiming& timing, ExchangeRecord& record);
    // As DetectorLink::Listen: waits up to micros for bytes, then reads until
    // the line has been quiet for quietMicros; keeps them in bytes (may be null).
    bool Listen(long micros, long quietMicros, std::vector<uint8_t>* bytes);
    // The framing of this line's records, and its connection's ends.
    void Describe(ExchangeRecord& record) const;

private:
    Exchange RtuRequest(int address, const std::vector<uint8_t>& pdu, int expectAnswerBytes,
                        const ExchangeTiming& timing, ExchangeRecord& record);
    Exchange TcpRequest(int address, const std::vector<uint8_t>& pdu, int expectAnswerBytes,
                        const ExchangeTiming& timing, ExchangeRecord& record);

    NetLine* line = nullptr;
    _modbus* tcp = nullptr;  // Modbus TCP: the library's context on the held socket
};

#endif
