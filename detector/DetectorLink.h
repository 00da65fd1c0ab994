// Typed operations on a detector line the caller holds: the one checked path
// of every frame the tool sends. The window's request, the command line,
// commissioning, the scan and the line monitor all go through a
// DetectorLink; each operation returns what happened, never just -1.
//
//     LineHold hold;                                   // keeps others off
//     DetectorLink link;
//     if (!link.Open(hold, device, {19200, 2})) ...     // busy or gone
//     Exchange e = link.ReadState(5);
//     if (e.reply == Reply::Ok) ... e.value ...
//
// A DetectorLink is one library context at one setting. The line (LineHold)
// outlives the links made on it, so a write and its check at the new
// settings keep other programs off in between.
//
// Threads: every call blocks on the line; use a link from one thread at a
// time, off the GUI thread for long work.
#ifndef ULMAR_DETECTOR_DETECTORLINK_H
#define ULMAR_DETECTOR_DETECTORLINK_H

#include "detector/LinkSetting.h"
#include "serial/Line.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class LineHold;
class NetFramer;
struct _modbus;

// What one request came to.
enum class Reply {
    Ok,         // a valid answer: right slave, function, length and CRC
    Exception,  // the device answered with an exception: it refused
    Garbled,    // bytes came but no valid answer (CRC, wrong slave, short,
                // a late answer, two detectors at once, noise)
    Silent,     // nothing came within the wait
    LineError,  // the request did not go out whole, or the line is gone
};

struct Exchange {
    Reply reply = Reply::Silent;
    uint16_t value = 0;         // Ok: the register read, or the word echoed
    uint8_t exceptionCode = 0;  // Exception
    long responseMicros = -1;   // end of the request to the answer's first byte; -1: none came
                                // (where the library receives the answer: an upper bound)
};

// How long an exchange waits. The window's requests wait the library's way
// (a response time-out, the library's byte time-out); the scan and the
// monitor wait for the first byte only as long as a detector can take.
struct ExchangeTiming {
    long firstByteMicros = 1000000;  // from the write's return
    long byteTimeoutMicros = 500000;  // between two bytes of an answer
    bool silenceAfter = false;        // keep the 3.5 characters after an answer
    bool lateAsGarbled = false;       // bytes within the silence after a quiet wait
};

// How a record's bytes are framed: an RTU frame (address, PDU, CRC), or
// Modbus TCP (the 7-byte header, its unit id the address, then the PDU).
enum class RecordFraming { Rtu, ModbusTcp };

// The bytes of an answer a record keeps; a line that floods keeps the
// first of them and counts the rest (answerDropped).
constexpr size_t kRecordAnswerBytes = 1024;

// The journal's view of an exchange: the bytes as they went and came, with
// their times. Given to the observer after every exchange.
struct ExchangeRecord {
    std::chrono::system_clock::time_point sentAt;      // the request handed to the port
    std::chrono::system_clock::time_point answeredAt;  // first byte; == sentAt when none came
    LinkSetting setting;
    int address = 0;                  // 0: broadcast
    std::vector<uint8_t> request;     // with its CRC, as written
    std::vector<uint8_t> answer;      // as received, valid or not
    Exchange outcome;
    bool broadcast = false;
    RecordFraming framing = RecordFraming::Rtu;
    LineEnds ends;                    // Modbus TCP: the connection, for a capture
    size_t answerDropped = 0;         // bytes that came after the answer's kept ones
};
using ExchangeObserver = std::function<void(const ExchangeRecord&)>;

class DetectorLink {
public:
    DetectorLink();
    ~DetectorLink();  // closes
    DetectorLink(const DetectorLink&) = delete;
    DetectorLink& operator=(const DetectorLink&) = delete;

    // The window's steps, one by one, so that each failure gets its own box:
    // Create (ERR_CREATE), SetSlave (ERR_ADDRESS), Connect (ERR_CONNECT).
    bool Create(const char* device, LinkSetting setting);
    bool SetSlave(int address);  // 0..247, as the library checks it
    // Takes the line here if it is not held yet (false when it is busy), then
    // opens and sets up the port.
    bool Connect(LineHold& line);
    void SetTiming(const ExchangeTiming& timing);
    // Create and Connect at once, input thrown away.
    bool Open(LineHold& line, const char* device, LinkSetting setting);
    void Close();
    bool IsOpen() const { return connected; }
    LinkSetting Setting() const { return setting; }
    const ExchangeTiming& Timing() const { return timing; }

    // Every exchange of this link is handed to observer (may be empty).
    void SetObserver(ExchangeObserver observer);

    // Function 0x04, input register 1.
    Exchange ReadState(int address);
    // Function 0x06, register 2; Ok only when the echo is the request itself.
    Exchange WriteControl(int address, uint16_t word);
    Exchange Standby(int address);
    // The broadcast standby: nobody answers it, so Ok means the whole frame
    // was written and has left the port; LineError when it did not.
    Exchange StandbyAll();

    // Any request, built here with its CRC: one exchange with the checks
    // the library makes (slave, function, length, CRC). expectAnswerBytes is
    // the answer's whole length, CRC included; 0 for none (a broadcast).
    // Bounded whatever the line carries: the first-byte wait, then the
    // answer's own time with its byte time-outs; after a garbled answer what
    // is still coming is read away with it, as a listen would.
    Exchange Request(int address, const std::vector<uint8_t>& pdu, int expectAnswerBytes);

    // Bytes waiting now, or arriving within micros, are read away until the
    // line has been quiet a few characters, but for no longer than the
    // longest answer and that quiet: a line that never falls quiet (a second
    // master, steady noise) cannot hold it. True when any came.
    bool Listen(long micros);

    // The library's descriptor (-1 where the system has none to wait on).
    int Descriptor() const;

private:
    _modbus* ctx;
    std::unique_ptr<NetFramer> net;  // a network line (serial/Line.h) instead of ctx
    std::string device;
    LineHold* line;
    LinkSetting setting;
    ExchangeTiming timing;
    ExchangeObserver observer;
    bool connected;
};

// The link-parameter write with its check at the new settings. After any
// write that was not plainly refused (an exception answer), the detector may
// already have taken the new settings though its echo was lost: it is read
// at them, and one that answers there counts as set. That read proves the
// write only if its answer can come from the written detector alone, so the
// new settings are looked at before the write (NewPlace).
enum class LinkWriteStatus {
    Confirmed,        // the echo came back
    ConfirmedByRead,  // no echo, but it answers at the new settings, where nothing did before
    Refused,          // an exception answer: nothing changed
    NotConfirmed,     // no echo, and no answer at the new settings that proves it took
    Withheld,         // not written: no read could prove it (place says why)
    LineError,        // the port failed
};

// Where a read at the new settings lands, seen before the write.
enum class NewPlace {
    Free,       // nothing answered there: only the written detector can
    Taken,      // something answered there already (another detector, or this
                // one where its receiver does not tell the stop bits apart)
    Own,        // the detector's own place: the same address at the same
                // setting on the wire, where it answered before the write
    Unseen,     // no read at the new setting: the far end fixes the line's
                // setting (serial/Line.h, LineFixesSetting), or would not take it
    LineError,  // the port failed
};

struct LinkWriteResult {
    LinkWriteStatus status = LinkWriteStatus::NotConfirmed;
    NewPlace place = NewPlace::Free;
    Exchange echo;
    bool readBack = false;  // answered a state read at the new settings, and only it could
    uint16_t state = 0;     // readBack: its state
};

struct LinkWriteOptions {
    bool readAfterEcho = true;  // check an echoed write too (the command line does)
    int readBackMs = 1000;      // how long the new settings are tried
    int readWaitMs = 250;       // each read's wait there
    ExchangeTiming writeTiming;  // the write's own wait
    ExchangeObserver observer;
    // The look at the new settings before the write: one state read that
    // waits as long as each read after it, so that whatever could answer
    // those answers it. A caller that has just found them silent itself
    // may leave it out.
    bool lookFirst = true;
    // Write even where the new settings are Taken or Unseen; the echo is
    // then the only proof.
    bool writeUnproven = false;
};

// from: where the detector is now; address: its address there. The line must
// be held (or is taken by the write's Connect).
LinkWriteResult WriteLink(LineHold& line, const char* device, LinkSetting from, int address,
                          int newAddress, LinkSetting to, const LinkWriteOptions& options);

// What the settings alone tell: Own, Unseen, or Free for the ones that only
// a read can tell.
NewPlace PlaceOnWire(const char* device, LinkSetting from, int address, int newAddress,
                     LinkSetting to);
// The same, and where that leaves Free, one state read at newAddress under
// `to` (a read only, never a write) waiting options.readWaitMs: any bytes
// there make it Taken.
NewPlace LookAtNewPlace(LineHold& line, const char* device, LinkSetting from, int address,
                        int newAddress, LinkSetting to, const LinkWriteOptions& options);

// The check alone: true when the detector answers a state read at address
// under `to` within options.readBackMs; its state in state.
bool ReadAtNewSettings(LineHold& line, const char* device, LinkSetting to, int address,
                       const LinkWriteOptions& options, uint16_t& state);

// Texts: how a write was known to have taken.
const char* LinkWriteStatusText(LinkWriteStatus status);

#endif
