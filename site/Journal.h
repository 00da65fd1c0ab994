// The traffic journal: every exchange a DetectorLink hands to its observer,
// with its meaning in plain words, the line's health from the same
// records, a capped view for a window and sinks that write every record to
// a file (text lines, or a capture file that Wireshark reads).
//
//     Journal journal;
//     std::string error;
//     auto capture = OpenCapture("line.pcap", error);   // before the line
//     if (!capture) ... error ...
//     journal.AddSink(std::move(capture));
//     link.SetObserver(journal.Observer());      // one line
//     other.SetObserver(journal.Observer(port));  // or each line its own
//     ...
//     journal.Finish();                                 // health, flush
//
// Threads: Add (and so the observer) may be called from any thread; the
// records keep the order in which they were added.
#ifndef ULMAR_SITE_JOURNAL_H
#define ULMAR_SITE_JOURNAL_H

#include "detector/DetectorLink.h"
#include "site/Health.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct JournalEntry {
    uint64_t number = 0;          // 1, 2, ... in the order added
    std::string line;             // the port as the user named it; "" from Observer()
    ExchangeRecord record;
    std::chrono::system_clock::time_point endedAt;  // when the link handed it over
    std::string requestText;      // what went out, in plain words
    std::string answerText;       // what came back, or that nothing did
};

// endedAt: the time the exchange was over; a silent answer's wait is
// measured up to it. An answer beyond kRecordAnswerBytes keeps its first
// bytes and counts the rest in answerDropped.
JournalEntry MakeJournalEntry(const ExchangeRecord& record,
                              std::chrono::system_clock::time_point endedAt);

// The time the answer's line shows: its first byte, or the end of the wait.
std::chrono::system_clock::time_point AnswerTime(const JournalEntry& entry);

// Two text lines, the request and the answer, each ending in '\n':
// "02:11:22.123456 → 19200/2  05 04 00 01 00 01 61 8E  чтение состояния, адрес 5"
// withLine: the entry's line after the time, as a trace of several lines has it:
// "02:11:22.123456 /dev/ttyUSB1 → 19200/2  05 04 ..."
std::string JournalEntryText(const JournalEntry& entry, bool withLine = false);

class JournalSink {
public:
    virtual ~JournalSink() = default;
    // The lines the journal knows so far, before any record of a new one:
    // with more than one, the records say whose they are.
    virtual void SetLines(const std::vector<std::string>& lines) = 0;
    virtual void Write(const JournalEntry& entry) = 0;
    // After the last record: the health summary where the format has room.
    virtual void Finish(const LineHealths& health) = 0;
    // False once anything failed to be written.
    virtual bool Good() const = 0;
    virtual const std::string& Path() const = 0;
};

// Each makes the file's temporary at once: a file that cannot be written
// gives nullptr and the text to show, before anything goes on the line. The
// file itself is replaced when the sink is finished (site/WholeFile.h); a
// sink dropped unfinished leaves the file as it was.
std::unique_ptr<JournalSink> OpenTextTrace(const std::string& path, std::string& error);
std::unique_ptr<JournalSink> OpenCapture(const std::string& path, std::string& error);

// The capture format, byte for byte: a pcap file of one link type, chosen
// by the first record's framing (a file holds one), while the journal knows
// one line when the first packet goes in. Of several lines: a pcapng file,
// one interface per line (and framing) with the line's name as its if_name,
// each packet an enhanced packet block of its interface, the packet's bytes
// the same as in a pcap file:
//  - RTU lines (a serial port, RTU over TCP, RFC 2217): LINKTYPE_RTAC_SERIAL,
//    one packet per frame with the 12-byte serial header (arrival seconds
//    and microseconds, event 1 sent / 2 received, control lines, footer;
//    network byte order) before the frame's bytes.
//  - Modbus TCP: LINKTYPE_RAW, each frame as the TCP segment it went in
//    between the connection's real ends (IPv4 or IPv6), with the sequence
//    numbers of one stream per connection.
// A packet longer than the snapshot length is cut to it, its length kept.
constexpr uint32_t kLinkTypeRtacSerial = 250;
constexpr uint32_t kLinkTypeRaw = 101;
constexpr uint32_t kCaptureSnapLength = 65535;
std::vector<uint8_t> PcapFileHeader(uint32_t linkType = kLinkTypeRtacSerial);
// pcapng: the section header, an interface, and the packet records of a
// pcap file (AppendPcapExchange, TcpStreams) as enhanced packet blocks.
std::vector<uint8_t> PcapngSectionHeader();
std::vector<uint8_t> PcapngInterface(uint32_t linkType, const std::string& name);
void AppendPcapngPackets(std::vector<uint8_t>& out, uint32_t interface,
                         const std::vector<uint8_t>& pcapRecords);
uint32_t CaptureLinkType(RecordFraming framing);
// originalBytes: how many the frame had on the line (more than frame.size()
// when the journal kept only its first bytes); 0: frame.size().
void AppendPcapFrame(std::vector<uint8_t>& out, std::chrono::system_clock::time_point at,
                     bool transmitted, const std::vector<uint8_t>& frame,
                     size_t originalBytes = 0);
// The packets of one RTU exchange: the request, then the answer if any bytes came.
void AppendPcapExchange(std::vector<uint8_t>& out, const JournalEntry& entry);

// The TCP streams of a Modbus TCP capture: the next sequence number each
// way of every connection seen.
class TcpStreams {
public:
    // The packets of one Modbus TCP exchange (nothing when its connection's
    // ends are not known).
    void AppendExchange(std::vector<uint8_t>& out, const JournalEntry& entry);

private:
    struct Stream {
        uint32_t localNext = 1;
        uint32_t peerNext = 1;
    };
    void AppendSegment(std::vector<uint8_t>& out, std::chrono::system_clock::time_point at,
                       const LineEnds& ends, bool fromLocal, const std::vector<uint8_t>& payload,
                       size_t dropped);
    std::vector<std::pair<std::vector<uint8_t>, Stream>> streams;  // by the ends' bytes
    uint16_t ipId = 0;
};

constexpr size_t kJournalKeep = 20000;  // exchanges kept in memory

class Journal {
public:
    explicit Journal(size_t keep = kJournalKeep);
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // line: the port as the user named it ("": the journal's one line).
    void Add(const ExchangeRecord& record, const std::string& line = std::string());
    // An observer that adds to this journal, which must outlive its links.
    ExchangeObserver Observer();
    // The same for one of several lines: the line is known from here on,
    // so that files started after it name every record's line.
    ExchangeObserver Observer(std::string line);

    void AddSink(std::unique_ptr<JournalSink> sink);
    // The health summary to every sink, and the files closed. False (and
    // error) when a file could not be written whole.
    bool Finish(std::string* error = nullptr);

    // The kept entries numbered above `after`, oldest first, at most max
    // (the newest of them).
    std::vector<JournalEntry> After(uint64_t after, size_t max) const;
    uint64_t LastNumber() const;
    // All lines together: the health of the journal's one line.
    LineHealth Health() const;
    // Each line's health since the last Clear, in the order the lines came.
    LineHealths HealthByLine() const;
    // Every line named so far, in that order.
    std::vector<std::string> Lines() const;
    // Forgets the kept entries and the health; sinks go on.
    void Clear();

private:
    mutable std::mutex mutex;
    size_t keep;
    std::deque<JournalEntry> kept;
    uint64_t last = 0;
    HealthTally tally;
    std::vector<std::string> lines;                          // never forgotten
    std::vector<std::pair<std::string, HealthTally>> byLine;  // since Clear
    std::vector<std::unique_ptr<JournalSink>> sinks;

    HealthTally& LineTally(const std::string& line);  // under the lock
    void KnowLine(const std::string& line);           // under the lock
    LineHealths FinalHealth() const;                  // under the lock
};

// Writes entries to a new file in one of the two formats; false and error
// when it cannot. The lines are the entries' own. A capture of one line
// holds the entries of the last entry's framing; left (may be null): how
// many of the other framing it could not hold. Of several lines it holds all.
bool SaveJournalText(const std::string& path, const std::vector<JournalEntry>& entries,
                     const LineHealths& health, std::string& error);
bool SaveJournalCapture(const std::string& path, const std::vector<JournalEntry>& entries,
                        std::string& error, size_t* left = nullptr);

// The setting column of a record: "19200/2"; "TCP" where a gateway fixes it.
std::string RecordSettingText(const ExchangeRecord& record);

#endif
