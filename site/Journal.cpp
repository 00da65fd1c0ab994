// The traffic journal: its records, texts, trace and capture files, and its capped view.
#include "site/Journal.h"

#include "site/ExchangeMeaning.h"
#include "site/WholeFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

using SystemClock = std::chrono::system_clock;

// Truncates the difference to whole microseconds; it is negative when to comes before from.
long MicrosBetween(SystemClock::time_point from, SystemClock::time_point to)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

// Common errno values get short Russian reasons, with EACCES and EPERM sharing one; any other
// value falls back to the C library's strerror text.
std::string OpenErrorText(const std::string& path, int error)
{
    const char* why = nullptr;
    switch (error) {
    case ENOENT: why = "нет такой папки"; break;
    case EACCES:
    case EPERM: why = "нет прав на запись"; break;
    case EISDIR: why = "это папка"; break;
    case EROFS: why = "диск только для чтения"; break;
    case ENOSPC: why = "на диске нет места"; break;
    default: why = std::strerror(error); break;
    }
    return "не удаётся записать файл «" + path + "»: " + why;
}

// Written whole: the file is replaced only once it is finished, so a run
// that ends early leaves the one from before.
class FileSink : public JournalSink {
public:
    // Takes ownership of the open file. good starts true, and after one failed write or commit it
    // stays false.
    FileSink(std::unique_ptr<WholeFile> f, std::string p) : file(std::move(f)), path(std::move(p))
    {
    }
    bool Good() const override { return good; }
    const std::string& Path() const override { return path; }

protected:
    void Put(const void* data, size_t size)
    {
        // After Close the file pointer is null, so later writes are dropped without touching good;
        // empty writes are skipped.
        if (file && size > 0 && !file->Write(data, size))
            good = false;
    }
    void Close()
    {
        if (!file)
            return;
        // A failed commit marks the sink bad. Resetting the pointer makes a second Close do
        // nothing.
        if (!file->Commit())
            good = false;
        file.reset();
    }

private:
    std::unique_ptr<WholeFile> file;
    std::string path;
    bool good = true;
};

class TextTraceSink : public FileSink {
public:
    using FileSink::FileSink;
    // The journal calls this again each time it learns of a new line, so the list can grow after
    // the header is written.
    void SetLines(const std::vector<std::string>& known) override { lines = known; }
    void Write(const JournalEntry& entry) override
    {
        // A trace of one line reads as it always did; of several, each
        // record names its line.
        const bool several = lines.size() > 1;
        // The header is written when the first record arrives, dated by that record's send time. A
        // trace that never got a record has no header, only the health summary. The header lists
        // only the lines known at that moment.
        if (!headed) {
            std::string head = "# ulmar: журнал обмена, " + DateText(entry.record.sentAt) +
                               ", время местное\n";
            if (several) {
                head += "# линии:";
                for (size_t i = 0; i < lines.size(); ++i)
                    head += (i == 0 ? " " : ", ") + lines[i];
                head += "\n";
            }
            Put(head.data(), head.size());
            headed = true;
        }
        // Whether records name their line is decided at each write, so once a second line appears,
        // records from then on carry line names.
        const std::string text = JournalEntryText(entry, several);
        Put(text.data(), text.size());
    }
    void Finish(const LineHealths& health) override
    {
        // Finish is the only call that closes a text trace: the health summary goes last, then the
        // file is committed.
        const std::string text = HealthText(health);
        Put(text.data(), text.size());
        Close();
    }

private:
    bool headed = false;
    std::vector<std::string> lines;
};

// The packets of one exchange as a pcap file has them.
void AppendExchangePackets(std::vector<uint8_t>& out, const JournalEntry& entry,
                           TcpStreams& streams)
{
    // Modbus TCP records become IP/TCP packets that continue the given stream state; all other
    // records become serial frames.
    if (entry.record.framing == RecordFraming::ModbusTcp)
        streams.AppendExchange(out, entry);
    else
        AppendPcapExchange(out, entry);
}

class CaptureSink : public FileSink {
public:
    using FileSink::FileSink;
    void SetLines(const std::vector<std::string>& known) override { lineCount = known.size(); }
    void Write(const JournalEntry& entry) override
    {
        // The first record with bytes names the file's kind and link type
        // (one that failed before any went out has no framing to tell).
        if (entry.record.request.empty() && entry.record.answer.empty())
            return;
        // The first record with bytes fixes the file kind: pcapng only when more than one line was
        // known at that moment. A line that appears later cannot turn a pcap into pcapng, so the
        // check below drops its records.
        if (!headed)
            Head(entry);
        buffer.clear();
        if (!pcapng) {
            // Of one line and one framing: another has no place in it.
            if (entry.record.framing != framing || entry.line != line)
                return;
            AppendExchangePackets(buffer, entry, streams);
            Put(buffer.data(), buffer.size());
            return;
        }
        // The interface id is the position of a (line, framing) pair in order of first appearance.
        // Each interface keeps its own TcpStreams, so sequence numbers continue within that
        // interface only.
        size_t index = 0;
        while (index < interfaces.size() && (interfaces[index].line != entry.line ||
                                             interfaces[index].framing != entry.record.framing))
            ++index;
        if (index == interfaces.size()) {
            // pcapng lets an interface come anywhere before its first packet.
            interfaces.push_back(Interface{entry.line, entry.record.framing, TcpStreams()});
            // The interface block goes into buffer first, so it lands in the same Put just before
            // the packets that need it.
            buffer = PcapngInterface(CaptureLinkType(entry.record.framing), entry.line);
        }
        // The packets are first built as classic pcap records, a 16-byte header plus data, and
        // then rewrapped as pcapng enhanced packet blocks.
        packets.clear();
        AppendExchangePackets(packets, entry, interfaces[index].streams);
        AppendPcapngPackets(buffer, static_cast<uint32_t>(index), packets);
        Put(buffer.data(), buffer.size());
    }
    void Finish(const LineHealths&) override
    {
        // A capture that saw no bytes still gets a file header, so it opens as an empty capture;
        // the 24 bytes are the six 4-byte fields that PcapFileHeader writes.
        if (!headed)
            Put(PcapFileHeader().data(), 24);
        Close();
    }

private:
    struct Interface {
        std::string line;
        RecordFraming framing;
        TcpStreams streams;
    };
    void Head(const JournalEntry& entry)
    {
        headed = true;
        // lineCount comes from the latest SetLines call before this first record.
        pcapng = lineCount > 1;
        framing = entry.record.framing;
        line = entry.line;
        const std::vector<uint8_t> head =
            pcapng ? PcapngSectionHeader() : PcapFileHeader(CaptureLinkType(framing));
        Put(head.data(), head.size());
    }
    size_t lineCount = 0;
    bool headed = false;
    bool pcapng = false;
    // pcap: the one line and framing.
    RecordFraming framing = RecordFraming::Rtu;
    std::string line;
    TcpStreams streams;
    // pcapng: by interface id.
    std::vector<Interface> interfaces;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> packets;
};

std::unique_ptr<WholeFile> OpenForWriting(const std::string& path, std::string& error)
{
    // An empty path is refused before the file system is touched. On any failure, error holds the
    // text and the result is null.
    if (path.empty()) {
        error = "не указано имя файла";
        return nullptr;
    }
    auto file = std::make_unique<WholeFile>();
    if (!file->Open(path)) {
        error = OpenErrorText(path, file->Error());
        return nullptr;
    }
    return file;
}

// Least significant byte first: 0x0588 becomes 88 05 00 00. PutBig32 below writes 00 00 05 88, the
// order used inside IP and TCP headers.
void PutLittle32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutBig32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutLittle16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

uint32_t Little32At(const std::vector<uint8_t>& in, size_t at)
{
    // The caller must guarantee four bytes at at; AppendPcapngPackets does this by checking for a
    // whole 16-byte record.
    return static_cast<uint32_t>(in[at]) | static_cast<uint32_t>(in[at + 1]) << 8 |
           static_cast<uint32_t>(in[at + 2]) << 16 | static_cast<uint32_t>(in[at + 3]) << 24;
}

// A pcapng option: its code, length, and value padded to four bytes.
void PutOption(std::vector<uint8_t>& out, uint16_t code, const std::string& value)
{
    PutLittle16(out, code);
    // The length field holds the unpadded size. The value is padded to a multiple of four: 5 bytes
    // get 3 zero bytes, and 4 bytes get none.
    PutLittle16(out, static_cast<uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    out.resize(out.size() + (4 - value.size() % 4) % 4, 0);
}

// A pcapng block: its type and total length around the body, which is
// padded to four bytes already.
void PutBlock(std::vector<uint8_t>& out, uint32_t type, const std::vector<uint8_t>& body)
{
    // Twelve bytes go around the body: the type, the leading length and the trailing length.
    // Writing the length at both ends lets a reader walk blocks in either direction.
    const uint32_t total = static_cast<uint32_t>(12 + body.size());
    PutLittle32(out, type);
    PutLittle32(out, total);
    out.insert(out.end(), body.begin(), body.end());
    PutLittle32(out, total);
}

void PutBig16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// The packet record's header: the stamp, the bytes kept, the bytes there were.
void PutPacketHeader(std::vector<uint8_t>& out, SystemClock::time_point at, size_t kept,
                     size_t original)
{
    const long long micros =
        std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    // The stamp is split into whole seconds and microseconds. The kept length is capped at
    // kCaptureSnapLength, and the original length at UINT32_MAX.
    PutLittle32(out, static_cast<uint32_t>(micros / 1000000));
    PutLittle32(out, static_cast<uint32_t>(micros % 1000000));
    PutLittle32(out, static_cast<uint32_t>(std::min<size_t>(kept, kCaptureSnapLength)));
    PutLittle32(out, static_cast<uint32_t>(std::min<size_t>(original, UINT32_MAX)));
}

// The Internet checksum's running sum of 16-bit words.
uint32_t SumWords(uint32_t sum, const uint8_t* bytes, size_t size)
{
    // Sums big-endian 16-bit words, and a trailing odd byte counts as the high half of a word.
    // Calls can be chained as long as the earlier parts had even length; addresses of 4 or 16
    // bytes keep that true.
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (size % 2 != 0)
        sum += static_cast<uint32_t>(bytes[size - 1] << 8);
    return sum;
}

uint16_t FoldSum(uint32_t sum)
{
    // Adds the carries back in until the sum fits in 16 bits, then complements it: 0x1FFFE folds
    // to 0xFFFF, which gives 0x0000.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

// A segment's payload stays well inside an IP packet's 16-bit length.
constexpr size_t kSegmentBytes = 60000;

}  // namespace

JournalEntry MakeJournalEntry(const ExchangeRecord& record, SystemClock::time_point endedAt)
{
    JournalEntry e;
    e.record = record;
    // Bytes past kRecordAnswerBytes are cut off and added to answerDropped. The capture's original
    // length still shows the full size, and the meaning text can report what was dropped.
    if (e.record.answer.size() > kRecordAnswerBytes) {
        e.record.answerDropped += e.record.answer.size() - kRecordAnswerBytes;
        e.record.answer.resize(kRecordAnswerBytes);
        e.record.answer.shrink_to_fit();
    }
    const ExchangeRecord& kept = e.record;
    e.endedAt = endedAt;
    e.requestText = RecordRequestMeaning(kept);
    // The meanings are read from the bytes that were kept. The wait passed to AnswerMeaning runs
    // from the send time to the moment the entry is made.
    e.answerText = AnswerMeaning(kept, MicrosBetween(kept.sentAt, endedAt));
    return e;
}

SystemClock::time_point AnswerTime(const JournalEntry& e)
{
    // A silent exchange has no answer time of its own, so its line is stamped with the moment the
    // entry was made.
    return e.record.answer.empty() ? e.endedAt : e.record.answeredAt;
}

std::string JournalEntryText(const JournalEntry& e, bool withLine)
{
    const ExchangeRecord& r = e.record;
    const std::string setting = RecordSettingText(r);
    const std::string line = withLine ? " " + e.line : std::string();
    std::string text;
    // A record that only listened has no request, and so no → line.
    if (!r.request.empty())
        text += ClockText(r.sentAt) + line + " → " + setting + "  " + HexBytes(r.request) + "  " +
                e.requestText + "\n";
    text += ClockText(AnswerTime(e)) + line + " ← " + setting + "  " +
            (r.answer.empty() ? std::string("--") : HexBytes(r.answer)) + "  " + e.answerText;
    // The time is shown only when bytes came, a time was measured, and the answer was not garbled;
    // a late answer shows no time.
    if (!r.answer.empty() && r.outcome.responseMicros >= 0 && r.outcome.reply != Reply::Garbled)
        text += ", через " + MillisText(r.outcome.responseMicros);
    return text + "\n";
}

std::unique_ptr<JournalSink> OpenTextTrace(const std::string& path, std::string& error)
{
    std::unique_ptr<WholeFile> f = OpenForWriting(path, error);
    if (!f)
        return nullptr;
    return std::make_unique<TextTraceSink>(std::move(f), path);
}

std::unique_ptr<JournalSink> OpenCapture(const std::string& path, std::string& error)
{
    std::unique_ptr<WholeFile> f = OpenForWriting(path, error);
    if (!f)
        return nullptr;
    return std::make_unique<CaptureSink>(std::move(f), path);
}

std::vector<uint8_t> PcapFileHeader(uint32_t linkType)
{
    std::vector<uint8_t> h;
    // The magic is written in this file's own byte order, which is how readers tell the byte
    // order; it also marks the stamps as microseconds.
    PutLittle32(h, 0xA1B2C3D4);  // microsecond stamps, this file's byte order
    h.push_back(2);              // version 2.4
    h.push_back(0);
    h.push_back(4);
    h.push_back(0);
    PutLittle32(h, 0);           // time zone
    PutLittle32(h, 0);           // accuracy
    PutLittle32(h, kCaptureSnapLength);
    PutLittle32(h, linkType);
    return h;
}

std::vector<uint8_t> PcapngSectionHeader()
{
    std::vector<uint8_t> body;
    PutLittle32(body, 0x1A2B3C4D);  // this file's byte order
    PutLittle16(body, 1);           // version 1.0
    PutLittle16(body, 0);
    // The two all-ones words make the 64-bit section length −1, meaning not given. The option list
    // ends with code 0 and length 0.
    PutLittle32(body, 0xFFFFFFFF);  // the section's length: not given
    PutLittle32(body, 0xFFFFFFFF);
    PutOption(body, 4, "ulmar");    // shb_userappl
    PutOption(body, 0, "");
    std::vector<uint8_t> out;
    PutBlock(out, 0x0A0D0D0A, body);
    return out;
}

std::vector<uint8_t> PcapngInterface(uint32_t linkType, const std::string& name)
{
    std::vector<uint8_t> body;
    // The link type takes 16 bits, followed by 16 reserved bits and the snap length. The name is
    // cut to 0xFFFF bytes because an option's length field holds only 16 bits.
    PutLittle16(body, static_cast<uint16_t>(linkType));
    PutLittle16(body, 0);
    PutLittle32(body, kCaptureSnapLength);
    // Stamps in microseconds, the default: no if_tsresol.
    if (!name.empty()) {
        PutOption(body, 2, name.substr(0, 0xFFFF));  // if_name
        PutOption(body, 0, "");
    }
    std::vector<uint8_t> out;
    PutBlock(out, 1, body);
    return out;
}

void AppendPcapngPackets(std::vector<uint8_t>& out, uint32_t interface,
                         const std::vector<uint8_t>& records)
{
    std::vector<uint8_t> body;
    // Reads classic pcap records from records and writes each as an enhanced packet block (type
    // 6). The loop stops once fewer than 16 bytes remain.
    for (size_t at = 0; at + 16 <= records.size();) {
        // Joins seconds and microseconds into one 64-bit count: 2 s and 500 µs give 2000500,
        // written high word first.
        const uint64_t micros = uint64_t{Little32At(records, at)} * 1000000 + Little32At(records, at + 4);
        const uint32_t kept = Little32At(records, at + 8);
        const uint32_t original = Little32At(records, at + 12);
        at += 16;
        // The size is clamped to the bytes that actually follow, so a short final record never
        // reads past the end.
        const size_t size = std::min<size_t>(kept, records.size() - at);
        body.clear();
        PutLittle32(body, interface);
        PutLittle32(body, static_cast<uint32_t>(micros >> 32));
        PutLittle32(body, static_cast<uint32_t>(micros & 0xFFFFFFFF));
        PutLittle32(body, static_cast<uint32_t>(size));
        PutLittle32(body, original);
        body.insert(body.end(), records.begin() + static_cast<std::ptrdiff_t>(at),
                    records.begin() + static_cast<std::ptrdiff_t>(at + size));
        body.resize(body.size() + (4 - size % 4) % 4, 0);
        PutBlock(out, 6, body);
        at += size;
    }
}

uint32_t CaptureLinkType(RecordFraming framing)
{
    return framing == RecordFraming::ModbusTcp ? kLinkTypeRaw : kLinkTypeRtacSerial;
}

// Each serial frame gets a 12-byte prefix: big-endian seconds and microseconds, a direction byte
// (1 sent, 2 received), a control-lines byte and two footer bytes. The kept length includes the
// prefix and is capped at the snap length.
void AppendPcapFrame(std::vector<uint8_t>& out, SystemClock::time_point at, bool transmitted,
                     const std::vector<uint8_t>& frame, size_t originalBytes)
{
    const long long micros =
        std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    const uint32_t seconds = static_cast<uint32_t>(micros / 1000000);
    const uint32_t fraction = static_cast<uint32_t>(micros % 1000000);
    const size_t length = 12 + frame.size();
    const size_t kept = std::min<size_t>(length, kCaptureSnapLength);
    // The original length counts the prefix plus the larger of the frame's size and originalBytes.
    // A 1024-byte answer with 500 bytes dropped therefore records 12 + 1524 = 1536.
    PutPacketHeader(out, at, kept, 12 + std::max(frame.size(), originalBytes));
    PutBig32(out, seconds);
    PutBig32(out, fraction);
    out.push_back(transmitted ? 1 : 2);
    out.push_back(0);  // control lines: none known
    out.push_back(0);  // footer
    out.push_back(0);
    out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(kept - 12));
}

void AppendPcapExchange(std::vector<uint8_t>& out, const JournalEntry& e)
{
    if (!e.record.request.empty())
        AppendPcapFrame(out, e.record.sentAt, true, e.record.request);
    if (!e.record.answer.empty())
        AppendPcapFrame(out, e.record.answeredAt, false, e.record.answer,
                        e.record.answer.size() + e.record.answerDropped);
}

void TcpStreams::AppendExchange(std::vector<uint8_t>& out, const JournalEntry& e)
{
    const ExchangeRecord& r = e.record;
    // Only IPv4 and IPv6 ends can be written as packets; a record with any other family adds
    // nothing.
    if (r.ends.family != 4 && r.ends.family != 6)
        return;
    if (!r.request.empty())
        AppendSegment(out, r.sentAt, r.ends, true, r.request, 0);
    if (!r.answer.empty())
        AppendSegment(out, r.answeredAt, r.ends, false, r.answer, r.answerDropped);
}

void TcpStreams::AppendSegment(std::vector<uint8_t>& out, SystemClock::time_point at,
                               const LineEnds& ends, bool fromLocal,
                               const std::vector<uint8_t>& payload, size_t dropped)
{
    // The stream's key is the local address, the peer address and the two big-endian ports. Each
    // connection therefore keeps its own sequence numbers, found by a linear search.
    const size_t addressBytes = ends.family == 4 ? 4 : 16;
    std::vector<uint8_t> key(ends.local, ends.local + addressBytes);
    key.insert(key.end(), ends.peer, ends.peer + addressBytes);
    PutBig16(key, ends.localPort);
    PutBig16(key, ends.peerPort);
    auto found = std::find_if(streams.begin(), streams.end(),
                              [&](const std::pair<std::vector<uint8_t>, Stream>& s) {
                                  return s.first == key;
                              });
    if (found == streams.end()) {
        streams.emplace_back(key, Stream());
        found = streams.end() - 1;
    }
    Stream& stream = found->second;
    const uint8_t* from = fromLocal ? ends.local : ends.peer;
    const uint8_t* to = fromLocal ? ends.peer : ends.local;
    const uint16_t fromPort = fromLocal ? ends.localPort : ends.peerPort;
    const uint16_t toPort = fromLocal ? ends.peerPort : ends.localPort;

    // The payload is split into segments of kSegmentBytes: 130000 bytes become 60000, 60000 and
    // 10000. An empty payload adds no packet.
    for (size_t offset = 0; offset < payload.size(); offset += kSegmentBytes) {
        const size_t size = std::min(kSegmentBytes, payload.size() - offset);
        // Each direction has its own next sequence number, and the acknowledgement is the other
        // direction's next one, so both sides read as a continuous exchange.
        uint32_t& seq = fromLocal ? stream.localNext : stream.peerNext;
        const uint32_t ack = fromLocal ? stream.peerNext : stream.localNext;

        std::vector<uint8_t> tcp;
        PutBig16(tcp, fromPort);
        PutBig16(tcp, toPort);
        PutBig32(tcp, seq);
        PutBig32(tcp, ack);
        // The header length in 32-bit words goes in the high nibble: 5 words make 20 bytes.
        tcp.push_back(5 << 4);  // 20 bytes of header, no options
        tcp.push_back(0x18);    // PSH, ACK
        PutBig16(tcp, 0xFFFF);  // window
        PutBig16(tcp, 0);       // checksum, below
        PutBig16(tcp, 0);       // urgent pointer
        tcp.insert(tcp.end(), payload.begin() + static_cast<std::ptrdiff_t>(offset),
                   payload.begin() + static_cast<std::ptrdiff_t>(offset + size));
        // The pseudo-header: both addresses, the protocol, the segment's length.
        uint32_t sum = SumWords(0, from, addressBytes);
        sum = SumWords(sum, to, addressBytes);
        // The protocol number (6) and the TCP length are added as plain values. The checksum field
        // is still zero while summing and is filled in at bytes 16–17 afterwards.
        sum += 6;
        sum += static_cast<uint32_t>(tcp.size());
        const uint16_t tcpSum = FoldSum(SumWords(sum, tcp.data(), tcp.size()));
        tcp[16] = static_cast<uint8_t>(tcpSum >> 8);
        tcp[17] = static_cast<uint8_t>(tcpSum & 0xFF);

        std::vector<uint8_t> ip;
        if (ends.family == 4) {
            ip.push_back(0x45);
            ip.push_back(0);
            // The total length counts the 20-byte IPv4 header plus the segment. ipId rises by one
            // per packet across all streams of this object. The header checksum is taken with its
            // field at bytes 10–11 still zero.
            PutBig16(ip, static_cast<uint16_t>(20 + tcp.size()));
            PutBig16(ip, ++ipId);
            PutBig16(ip, 0x4000);  // don't fragment
            ip.push_back(64);      // time to live
            ip.push_back(6);       // TCP
            PutBig16(ip, 0);       // checksum, below
            ip.insert(ip.end(), from, from + 4);
            ip.insert(ip.end(), to, to + 4);
            const uint16_t ipSum = FoldSum(SumWords(0, ip.data(), ip.size()));
            ip[10] = static_cast<uint8_t>(ipSum >> 8);
            ip[11] = static_cast<uint8_t>(ipSum & 0xFF);
        } else {
            // Version 6 sits in the top nibble. The payload length counts only the TCP segment,
            // and the IPv6 header carries no checksum.
            PutBig32(ip, 0x60000000);
            PutBig16(ip, static_cast<uint16_t>(tcp.size()));
            ip.push_back(6);   // TCP
            ip.push_back(64);  // hop limit
            ip.insert(ip.end(), from, from + 16);
            ip.insert(ip.end(), to, to + 16);
        }
        // Bytes the journal did not keep went on the wire after the last
        // segment's: its record says they were there.
        const bool last = offset + size >= payload.size();
        const size_t packet = ip.size() + tcp.size();
        // The dropped bytes are added only on the last segment, and the sequence number advances
        // past them too. The next segment in that direction thus continues after the bytes that
        // were not kept.
        PutPacketHeader(out, at, packet, packet + (last ? dropped : 0));
        out.insert(out.end(), ip.begin(), ip.end());
        // The bytes written are capped at the snap length, and the cut falls in the TCP part
        // because the IP header is written whole.
        out.insert(out.end(), tcp.begin(),
                   tcp.begin() + static_cast<std::ptrdiff_t>(
                                     std::min<size_t>(packet, kCaptureSnapLength) - ip.size()));
        seq += static_cast<uint32_t>(size + (last ? dropped : 0));
    }
}

std::string RecordSettingText(const ExchangeRecord& r)
{
    if (r.framing == RecordFraming::ModbusTcp)
        return "TCP";
    // For example «9600/1»: the speed and the stop-bit count.
    return std::to_string(r.setting.baudRate) + "/" + std::to_string(r.setting.stopBits);
}

// A journal keeps at least one entry; 0 becomes 1.
Journal::Journal(size_t keepCount) : keep(keepCount == 0 ? 1 : keepCount) {}

void Journal::Add(const ExchangeRecord& record, const std::string& line)
{
    // The words are made outside the lock: a window's reader never waits on them.
    JournalEntry entry = MakeJournalEntry(record, SystemClock::now());
    entry.line = line;
    std::lock_guard<std::mutex> lock(mutex);
    // Under the lock the order is: learn the line, so sinks hear of it before its first record;
    // number the entry; tally it; write it to sinks; keep it. Numbers start at 1 and rise by one
    // per record, and Clear does not restart them.
    KnowLine(line);
    entry.number = ++last;
    // LineTally must run before tally.Add. On a second line's first record, it copies the
    // all-lines tally into the first line's own tally, and the new record must not be in that
    // copy.
    HealthTally& own = LineTally(line);
    tally.Add(entry.record);
    // While there is only one line, own is the all-lines tally itself, and this check keeps the
    // record from being counted twice.
    if (&own != &tally)
        own.Add(entry.record);
    for (const std::unique_ptr<JournalSink>& sink : sinks)
        sink->Write(entry);
    kept.push_back(std::move(entry));
    // The oldest entries leave first, so at most keep entries stay for readers.
    while (kept.size() > keep)
        kept.pop_front();
}

ExchangeObserver Journal::Observer()
{
    // The observer holds this, so the journal must outlive every observer it hands out.
    return [this](const ExchangeRecord& record) { Add(record); };
}

ExchangeObserver Journal::Observer(std::string line)
{
    {
        // Registers the line and its tally ahead of any record, so a line that never records still
        // appears in Lines and in the health.
        std::lock_guard<std::mutex> lock(mutex);
        KnowLine(line);
        LineTally(line);
    }
    return [this, line = std::move(line)](const ExchangeRecord& record) { Add(record, line); };
}

void Journal::KnowLine(const std::string& line)
{
    // Lines stay in order of first appearance. Every new one resends the whole list to every sink.
    if (std::find(lines.begin(), lines.end(), line) != lines.end())
        return;
    lines.push_back(line);
    for (const std::unique_ptr<JournalSink>& sink : sinks)
        sink->SetLines(lines);
}

HealthTally& Journal::LineTally(const std::string& line)
{
    // While there is one line, the tally of all is its own: one count per
    // record. A second line gets its own from its first record, the first
    // line what all had until then.
    for (auto& [name, own] : byLine)
        if (name == line)
            return byLine.size() == 1 ? tally : own;
    // Example: line A has 5 records, then line B's first record arrives. byLine grows to two, A's
    // own tally receives a copy of the 5, and B starts empty. If both lines are registered through
    // Observer before any record, A's copy is empty.
    byLine.emplace_back(line, HealthTally());
    if (byLine.size() == 1)
        return tally;
    if (byLine.size() == 2)
        byLine.front().second = tally;
    return byLine.back().second;
}

LineHealths Journal::FinalHealth() const
{
    // With zero lines or one, the all-lines tally is reported, under the one line's name or under
    // an empty name.
    if (byLine.size() <= 1)
        return {{byLine.empty() ? std::string() : byLine.front().first, tally.Summary()}};
    LineHealths health;
    for (const auto& [name, own] : byLine)
        health.emplace_back(name, own.Summary());
    return health;
}

void Journal::AddSink(std::unique_ptr<JournalSink> sink)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A null sink is ignored. A new sink learns the known lines before its first write and sees
    // only records added after it.
    if (!sink)
        return;
    sink->SetLines(lines);
    sinks.push_back(std::move(sink));
}

bool Journal::Finish(std::string* error)
{
    std::lock_guard<std::mutex> lock(mutex);
    const LineHealths health = FinalHealth();
    bool good = true;
    // Every sink is finished with the same health, even after one fails. error names only the
    // first failure. The sinks are dropped afterwards, so a second Finish writes nothing and
    // returns true.
    for (const std::unique_ptr<JournalSink>& sink : sinks) {
        sink->Finish(health);
        if (!sink->Good()) {
            if (good && error != nullptr)
                *error = "файл «" + sink->Path() + "» записан не полностью";
            good = false;
        }
    }
    sinks.clear();
    return good;
}

std::vector<JournalEntry> Journal::After(uint64_t after, size_t max) const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<JournalEntry> entries;
    if (kept.empty() || max == 0 || last <= after)
        return entries;
    // Example: with entries 101..150 kept, after = 120 and max = 10, from starts at 20. Thirty
    // entries remain, more than 10, so from becomes 40 and 141..150 come back. An after older than
    // the first kept entry starts from the first kept one.
    const uint64_t first = kept.front().number;
    size_t from = after < first ? 0 : static_cast<size_t>(after - first + 1);
    if (kept.size() - from > max)
        from = kept.size() - max;
    entries.assign(kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end());
    return entries;
}

uint64_t Journal::LastNumber() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return last;
}

LineHealth Journal::Health() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // Always the all-lines tally, whatever lines there are.
    return tally.Summary();
}

LineHealths Journal::HealthByLine() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // Unlike FinalHealth, this returns nothing at all when no line was ever known.
    if (byLine.empty())
        return {};
    return FinalHealth();
}

std::vector<std::string> Journal::Lines() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

void Journal::Clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Known lines, sinks and the entry number stay, so entries numbered after a clear continue the
    // old count.
    kept.clear();
    tally.Clear();
    byLine.clear();
}

namespace {

// The entries' lines in the order they first come.
std::vector<std::string> EntryLines(const std::vector<JournalEntry>& entries)
{
    // Linear search keeps the order of first appearance; a few lines are expected.
    std::vector<std::string> lines;
    for (const JournalEntry& e : entries)
        if (std::find(lines.begin(), lines.end(), e.line) == lines.end())
            lines.push_back(e.line);
    return lines;
}

}  // namespace

bool SaveJournalText(const std::string& path, const std::vector<JournalEntry>& entries,
                     const LineHealths& health, std::string& error)
{
    // Writes the given entries to a fresh trace. The lines are taken from the entries, so naming
    // follows what is saved, not the journal.
    std::unique_ptr<JournalSink> sink = OpenTextTrace(path, error);
    if (!sink)
        return false;
    sink->SetLines(EntryLines(entries));
    for (const JournalEntry& e : entries)
        sink->Write(e);
    sink->Finish(health);
    if (!sink->Good())
        error = "файл «" + path + "» записан не полностью";
    return sink->Good();
}

bool SaveJournalCapture(const std::string& path, const std::vector<JournalEntry>& entries,
                        std::string& error, size_t* left)
{
    std::unique_ptr<JournalSink> sink = OpenCapture(path, error);
    if (!sink)
        return false;
    const std::vector<std::string> lines = EntryLines(entries);
    sink->SetLines(lines);
    // Of one line, the one open now is the one asked about: the last entry's.
    const RecordFraming framing =
        entries.empty() ? RecordFraming::Rtu : entries.back().record.framing;
    // With a single line, only records of the last entry's framing are written, and the rest are
    // counted into *left. With several lines, every record goes into the pcapng, one interface per
    // line and framing.
    size_t others = 0;
    for (const JournalEntry& e : entries) {
        if (lines.size() > 1 || e.record.framing == framing)
            sink->Write(e);
        else
            ++others;
    }
    if (left != nullptr)
        *left = others;
    // A capture carries no health summary, so its sink is finished with an empty one.
    sink->Finish(LineHealths{});
    if (!sink->Good())
        error = "файл «" + path + "» записан не полностью";
    return sink->Good();
}
