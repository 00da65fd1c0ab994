// The serial port's transports (detector/Transport.h): the Modbus library's
// RTU context frames and sends; its answer is received by the library
// (LibraryTransport), or read by the tool itself on the context's descriptor
// (DescriptorTransport), so that a garbled or cut answer's bytes are kept
// and what is still coming goes with its exchange.
#ifndef ULMAR_DETECTOR_RTUTRANSPORT_H
#define ULMAR_DETECTOR_RTUTRANSPORT_H

#include "detector/Transport.h"

#include <modbus/modbus.h>

class LibraryTransport : public Transport {
public:
    LibraryTransport(modbus_t* ctx, LinkSetting setting);  // takes ctx
    ~LibraryTransport() override;
    LibraryTransport(const LibraryTransport&) = delete;
    LibraryTransport& operator=(const LibraryTransport&) = delete;

    bool SetSlave(int address) override;
    bool Connect(LineHold& hold, LinkSetting setting) override;
    void Disconnect() override;
    void DropInput() override;
    int Descriptor() const override;
    bool Frame(int address, const std::vector<uint8_t>& pdu, ExchangeRecord& record) override;
    bool Send(ExchangeRecord& record, Outgoing& sent) override;
    bool Unanswered(int address, int expectAnswerBytes) const override;
    bool OnWire(size_t rtuFrameBytes, const Outgoing& sent) override;
    FirstByte WaitFirst(const ExchangeTiming& timing, const Outgoing& sent) override;
    void TakeLate(const ExchangeTiming& timing, ExchangeRecord& record) override;
    void Receive(FirstByte first, const std::vector<uint8_t>& pdu, int expectAnswerBytes,
                 const ExchangeTiming& timing, const Outgoing& sent,
                 ExchangeRecord& record) override;
    bool Listen(long micros, ExchangeRecord& stray) override;

protected:
    modbus_t* ctx;
    LinkSetting setting;
    LineHold* hold = nullptr;
    bool connected = false;
};

class DescriptorTransport : public LibraryTransport {
public:
    using LibraryTransport::LibraryTransport;

    FirstByte WaitFirst(const ExchangeTiming& timing, const Outgoing& sent) override;
    void TakeLate(const ExchangeTiming& timing, ExchangeRecord& record) override;
    void Receive(FirstByte first, const std::vector<uint8_t>& pdu, int expectAnswerBytes,
                 const ExchangeTiming& timing, const Outgoing& sent,
                 ExchangeRecord& record) override;
    bool Listen(long micros, ExchangeRecord& stray) override;
};

#endif
