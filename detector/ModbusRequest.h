// One Modbus RTU exchange as the send button makes it, without the window:
// create the context, set the slave, connect, set the response time-out,
// run one command, close and free the context. Each failing step stores its
// code in g_errorCode and reports it at once, so boxes appear in step order.
// The command itself is one of the typed operations of DetectorLink; a
// broadcast that did not leave the port whole fails as a connect failure.
#ifndef ULMAR_DETECTOR_MODBUSREQUEST_H
#define ULMAR_DETECTOR_MODBUSREQUEST_H

#include "detector/DetectorLink.h"

#include <cstdint>
#include <functional>

class LineHold;

// Code of the last failure of the last request, 0 when it went through.
extern unsigned short g_errorCode;

struct RequestLink {
    const char* device;
    int baudRate;
    int stopBits;
    int slaveAddress;
    int responseMs = 1000;  // the window's 1 s; a retried read-back waits less each time
};

struct NewLink {
    int slaveAddress;
    int stopBits;
    int baudRate;
};

// Called from inside the request, before the context is closed.
struct RequestSteps {
    std::function<void(unsigned short code)> failed;
    std::function<void(uint16_t value)> stateRead;
    std::function<void()> linkWritten;
    // A link write whose echo was lost, when the detector answers a read at
    // the new settings all the same, where nothing answered before the write:
    // called before failed(ERR_WRITE_LINK). Set, it has the new settings
    // read once before the write too.
    std::function<void(uint16_t state)> linkAnswersAtNew;
    std::function<void()> standbyOneDone;
    std::function<void()> standbyAllDone;
    ExchangeObserver observer;  // every exchange, for the journal
};

// Returns g_errorCode. newLink is used by CMD_WRITE_LINK only.
unsigned short RunRequest(int command, const RequestLink& link, const NewLink& newLink,
                          const RequestSteps& steps);

// The same on a line the caller holds across several requests (a write and
// its read-back): takes it here only if it is not held yet, and leaves it
// held for the caller to release.
unsigned short RunRequest(int command, const RequestLink& link, const NewLink& newLink,
                          const RequestSteps& steps, LineHold& line);

#endif
