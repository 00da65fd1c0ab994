// The traffic journal: its records, texts, trace and capture files, and its capped view.
#include "site/Journal.h"

#include "site/ExchangeMeaning.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

using SystemClock = std::chrono::system_clock;

long MicrosBetween(SystemClock::time_point from, SystemClock::time_point to)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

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

class FileSink : public JournalSink {
public:
    FileSink(std::FILE* f, std::string p) : file(f), path(std::move(p)) {}
    ~FileSink() override
    {
        if (file != nullptr)
            std::fclose(file);
    }
    bool Good() const override { return good; }
    const std::string& Path() const override { return path; }

protected:
    void Put(const void* data, size_t size)
    {
        if (file != nullptr && size > 0 && std::fwrite(data, 1, size, file) != size)
            good = false;
    }
    void Close()
    {
        if (file == nullptr)
            return;
        if (std::ferror(file) || std::fclose(file) != 0)
            good = false;
        file = nullptr;
    }

private:
    std::FILE* file;
    std::string path;
    bool good = true;
};

class TextTraceSink : public FileSink {
public:
    using FileSink::FileSink;
    void Write(const JournalEntry& entry) override
    {
        if (!headed) {
            const std::string head = "# ulmar: журнал обмена, " +
                                     DateText(entry.record.sentAt) + ", время местное\n";
            Put(head.data(), head.size());
            headed = true;
        }
        const std::string text = JournalEntryText(entry);
        Put(text.data(), text.size());
    }
    void Finish(const LineHealth& health) override
    {
        const std::string text = HealthText(health);
        Put(text.data(), text.size());
        Close();
    }

private:
    bool headed = false;
};

class CaptureSink : public FileSink {
public:
    using FileSink::FileSink;
    void Write(const JournalEntry& entry) override
    {
        // The first record with bytes names the file's link type (one that
        // failed before any went out has no framing to tell); a record of
        // the other framing has no place in it.
        if (entry.record.request.empty() && entry.record.answer.empty())
            return;
        if (!headed)
            Head(entry.record.framing);
        if (entry.record.framing != framing)
            return;
        buffer.clear();
        if (framing == RecordFraming::ModbusTcp)
            streams.AppendExchange(buffer, entry);
        else
            AppendPcapExchange(buffer, entry);
        Put(buffer.data(), buffer.size());
    }
    void Finish(const LineHealth&) override
    {
        if (!headed)
            Head(RecordFraming::Rtu);
        Close();
    }

private:
    void Head(RecordFraming f)
    {
        framing = f;
        headed = true;
        const std::vector<uint8_t> head = PcapFileHeader(CaptureLinkType(f));
        Put(head.data(), head.size());
    }
    bool headed = false;
    RecordFraming framing = RecordFraming::Rtu;
    TcpStreams streams;
    std::vector<uint8_t> buffer;
};

std::FILE* OpenForWriting(const std::string& path, std::string& error)
{
    if (path.empty()) {
        error = "не указано имя файла";
        return nullptr;
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        error = OpenErrorText(path, errno);
    return f;
}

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
    PutLittle32(out, static_cast<uint32_t>(micros / 1000000));
    PutLittle32(out, static_cast<uint32_t>(micros % 1000000));
    PutLittle32(out, static_cast<uint32_t>(std::min<size_t>(kept, kCaptureSnapLength)));
    PutLittle32(out, static_cast<uint32_t>(std::min<size_t>(original, UINT32_MAX)));
}

// The Internet checksum's running sum of 16-bit words.
uint32_t SumWords(uint32_t sum, const uint8_t* bytes, size_t size)
{
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (size % 2 != 0)
        sum += static_cast<uint32_t>(bytes[size - 1] << 8);
    return sum;
}

uint16_t FoldSum(uint32_t sum)
{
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
    if (e.record.answer.size() > kRecordAnswerBytes) {
        e.record.answerDropped += e.record.answer.size() - kRecordAnswerBytes;
        e.record.answer.resize(kRecordAnswerBytes);
        e.record.answer.shrink_to_fit();
    }
    const ExchangeRecord& kept = e.record;
    e.endedAt = endedAt;
    e.requestText = RecordRequestMeaning(kept);
    e.answerText = AnswerMeaning(kept, MicrosBetween(kept.sentAt, endedAt));
    return e;
}

SystemClock::time_point AnswerTime(const JournalEntry& e)
{
    return e.record.answer.empty() ? e.endedAt : e.record.answeredAt;
}

std::string JournalEntryText(const JournalEntry& e)
{
    const ExchangeRecord& r = e.record;
    const std::string setting = RecordSettingText(r);
    std::string text;
    if (!r.request.empty())
        text += ClockText(r.sentAt) + " → " + setting + "  " + HexBytes(r.request) + "  " +
                e.requestText + "\n";
    text += ClockText(AnswerTime(e)) + " ← " + setting + "  " +
            (r.answer.empty() ? std::string("--") : HexBytes(r.answer)) + "  " + e.answerText;
    if (!r.answer.empty() && r.outcome.responseMicros >= 0 && r.outcome.reply != Reply::Garbled)
        text += ", через " + MillisText(r.outcome.responseMicros);
    return text + "\n";
}

std::unique_ptr<JournalSink> OpenTextTrace(const std::string& path, std::string& error)
{
    std::FILE* f = OpenForWriting(path, error);
    if (f == nullptr)
        return nullptr;
    return std::make_unique<TextTraceSink>(f, path);
}

std::unique_ptr<JournalSink> OpenCapture(const std::string& path, std::string& error)
{
    std::FILE* f = OpenForWriting(path, error);
    if (f == nullptr)
        return nullptr;
    return std::make_unique<CaptureSink>(f, path);
}

std::vector<uint8_t> PcapFileHeader(uint32_t linkType)
{
    std::vector<uint8_t> h;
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

uint32_t CaptureLinkType(RecordFraming framing)
{
    return framing == RecordFraming::ModbusTcp ? kLinkTypeRaw : kLinkTypeRtacSerial;
}

void AppendPcapFrame(std::vector<uint8_t>& out, SystemClock::time_point at, bool transmitted,
                     const std::vector<uint8_t>& frame, size_t originalBytes)
{
    const long long micros =
        std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    const uint32_t seconds = static_cast<uint32_t>(micros / 1000000);
    const uint32_t fraction = static_cast<uint32_t>(micros % 1000000);
    const size_t length = 12 + frame.size();
    const size_t kept = std::min<size_t>(length, kCaptureSnapLength);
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

    for (size_t offset = 0; offset < payload.size(); offset += kSegmentBytes) {
        const size_t size = std::min(kSegmentBytes, payload.size() - offset);
        uint32_t& seq = fromLocal ? stream.localNext : stream.peerNext;
        const uint32_t ack = fromLocal ? stream.peerNext : stream.localNext;

        std::vector<uint8_t> tcp;
        PutBig16(tcp, fromPort);
        PutBig16(tcp, toPort);
        PutBig32(tcp, seq);
        PutBig32(tcp, ack);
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
        sum += 6;
        sum += static_cast<uint32_t>(tcp.size());
        const uint16_t tcpSum = FoldSum(SumWords(sum, tcp.data(), tcp.size()));
        tcp[16] = static_cast<uint8_t>(tcpSum >> 8);
        tcp[17] = static_cast<uint8_t>(tcpSum & 0xFF);

        std::vector<uint8_t> ip;
        if (ends.family == 4) {
            ip.push_back(0x45);
            ip.push_back(0);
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
        PutPacketHeader(out, at, packet, packet + (last ? dropped : 0));
        out.insert(out.end(), ip.begin(), ip.end());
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
    return std::to_string(r.setting.baudRate) + "/" + std::to_string(r.setting.stopBits);
}

Journal::Journal(size_t keepCount) : keep(keepCount == 0 ? 1 : keepCount) {}

void Journal::Add(const ExchangeRecord& record)
{
    // The words are made outside the lock: a window's reader never waits on them.
    JournalEntry entry = MakeJournalEntry(record, SystemClock::now());
    std::lock_guard<std::mutex> lock(mutex);
    entry.number = ++last;
    tally.Add(entry.record);
    for (const std::unique_ptr<JournalSink>& sink : sinks)
        sink->Write(entry);
    kept.push_back(std::move(entry));
    while (kept.size() > keep)
        kept.pop_front();
}

ExchangeObserver Journal::Observer()
{
    return [this](const ExchangeRecord& record) { Add(record); };
}

void Journal::AddSink(std::unique_ptr<JournalSink> sink)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (sink)
        sinks.push_back(std::move(sink));
}

bool Journal::Finish(std::string* error)
{
    std::lock_guard<std::mutex> lock(mutex);
    const LineHealth health = tally.Summary();
    bool good = true;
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
    return tally.Summary();
}

void Journal::Clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    kept.clear();
    tally.Clear();
}

bool SaveJournalText(const std::string& path, const std::vector<JournalEntry>& entries,
                     const LineHealth& health, std::string& error)
{
    std::unique_ptr<JournalSink> sink = OpenTextTrace(path, error);
    if (!sink)
        return false;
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
    // The line open now is the one asked about: the last entry's.
    const RecordFraming framing =
        entries.empty() ? RecordFraming::Rtu : entries.back().record.framing;
    size_t others = 0;
    for (const JournalEntry& e : entries) {
        if (e.record.framing == framing)
            sink->Write(e);
        else
            ++others;
    }
    if (left != nullptr)
        *left = others;
    sink->Finish(LineHealth{});
    if (!sink->Good())
        error = "файл «" + path + "» записан не полностью";
    return sink->Good();
}
