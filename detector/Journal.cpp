/*
 * Turns each exchange record into a journal entry with its request and answer read out in words,
 * keeps the newest entries in a bounded, numbered list, and writes every entry to any open sinks:
 * a text trace or a pcap capture. Journal::Add builds the entry outside the lock, then under the
 * mutex numbers it, tallies line health, hands it to each sink and trims the list. Finish gives
 * each sink the health summary, closes it and drops it. After and LastNumber let a reader fetch
 * only entries newer than the last it saw. The Save functions write a list already taken to a new
 * file through the same sinks.
 */
#include "detector/Journal.h"

#include "detector/ExchangeMeaning.h"

#include <cerrno>
#include <cstring>

namespace {

using SystemClock = std::chrono::system_clock;

// Negative when to is earlier than from.
long MicrosBetween(SystemClock::time_point from, SystemClock::time_point to)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

// 19200 baud with 2 stop bits gives "19200/2".
std::string SettingText(const LinkSetting& s)
{
    return std::to_string(s.baudRate) + "/" + std::to_string(s.stopBits);
}

// The usual errno values get a short reason of their own; any other falls back to the system's
// strerror text.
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

// Owns the FILE it is given; a short write, a stream error or a failing close clears good, so Good
// after Finish tells whether the whole file was written.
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
        // Once Close has run, file is null, so later writes are dropped without touching good.
        if (file != nullptr && size > 0 && std::fwrite(data, 1, size, file) != size)
            good = false;
    }
    void Close()
    {
        if (file == nullptr)
            return;
        // A stream error seen earlier or a failing final close marks the file incomplete; nulling
        // file keeps the destructor from closing it a second time.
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
        // The header goes out once, before the first entry, dated from that entry's send time; a
        // trace with no entries gets no header.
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
    // The pcap file header is written at construction, so a capture with no exchanges is still a
    // readable file.
    CaptureSink(std::FILE* f, std::string p) : FileSink(f, std::move(p))
    {
        const std::vector<uint8_t> head = PcapFileHeader();
        Put(head.data(), head.size());
    }
    void Write(const JournalEntry& entry) override
    {
        // The buffer is reused for each entry instead of being built anew.
        buffer.clear();
        AppendPcapExchange(buffer, entry);
        Put(buffer.data(), buffer.size());
    }
    void Finish(const LineHealth&) override { Close(); }

private:
    std::vector<uint8_t> buffer;
};

std::FILE* OpenForWriting(const std::string& path, std::string& error)
{
    if (path.empty()) {
        error = "не указано имя файла";
        return nullptr;
    }
    // "wb" empties any existing file of that name.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        error = OpenErrorText(path, errno);
    return f;
}

// Least significant byte first: 0x01020304 goes out as 04 03 02 01.
void PutLittle32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Most significant byte first, as the per-frame serial header stores its time.
void PutBig32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

JournalEntry MakeJournalEntry(const ExchangeRecord& record, SystemClock::time_point endedAt)
{
    JournalEntry e;
    e.record = record;
    e.endedAt = endedAt;
    e.requestText = RequestMeaning(record.request);
    // The answer's words get the whole time from sending to the end of the exchange, not only
    // responseMicros.
    e.answerText = AnswerMeaning(record, MicrosBetween(record.sentAt, endedAt));
    return e;
}

// With no answer, answeredAt equals sentAt, so the end of the exchange stamps the answer line
// instead.
SystemClock::time_point AnswerTime(const JournalEntry& e)
{
    return e.record.answer.empty() ? e.endedAt : e.record.answeredAt;
}

std::string JournalEntryText(const JournalEntry& e)
{
    const ExchangeRecord& r = e.record;
    const std::string setting = SettingText(r.setting);
    std::string text;
    // A record without request bytes gets only its answer line.
    if (!r.request.empty())
        text += ClockText(r.sentAt) + " → " + setting + "  " + HexBytes(r.request) + "  " +
                e.requestText + "\n";
    text += ClockText(AnswerTime(e)) + " ← " + setting + "  " +
            (r.answer.empty() ? std::string("--") : HexBytes(r.answer)) + "  " + e.answerText;
    // A garbled answer gets no response time, since its first byte need not belong to a real
    // answer.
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

std::vector<uint8_t> PcapFileHeader()
{
    std::vector<uint8_t> h;
    PutLittle32(h, 0xA1B2C3D4);  // microsecond stamps, this file's byte order
    h.push_back(2);              // version 2.4
    h.push_back(0);
    h.push_back(4);
    h.push_back(0);
    PutLittle32(h, 0);           // time zone
    PutLittle32(h, 0);           // accuracy
    PutLittle32(h, 65535);       // snapshot length
    PutLittle32(h, kLinkTypeRtacSerial);
    return h;
}

void AppendPcapFrame(std::vector<uint8_t>& out, SystemClock::time_point at, bool transmitted,
                     const std::vector<uint8_t>& frame)
{
    // 1.5 s after the epoch is 1500000 µs: seconds 1, fraction 500000. Length counts the 12-byte
    // serial header before the frame; captured and original length are the same.
    const long long micros =
        std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    const uint32_t seconds = static_cast<uint32_t>(micros / 1000000);
    const uint32_t fraction = static_cast<uint32_t>(micros % 1000000);
    const uint32_t length = static_cast<uint32_t>(12 + frame.size());
    PutLittle32(out, seconds);
    PutLittle32(out, fraction);
    PutLittle32(out, length);
    PutLittle32(out, length);
    // The serial header repeats the time big-endian, then the direction: 1 for sent, 2 for
    // received.
    PutBig32(out, seconds);
    PutBig32(out, fraction);
    out.push_back(transmitted ? 1 : 2);
    out.push_back(0);  // control lines: none known
    out.push_back(0);  // footer
    out.push_back(0);
    out.insert(out.end(), frame.begin(), frame.end());
}

void AppendPcapExchange(std::vector<uint8_t>& out, const JournalEntry& e)
{
    if (!e.record.request.empty())
        AppendPcapFrame(out, e.record.sentAt, true, e.record.request);
    if (!e.record.answer.empty())
        AppendPcapFrame(out, e.record.answeredAt, false, e.record.answer);
}

// A keepCount of 0 keeps one entry.
Journal::Journal(size_t keepCount) : keep(keepCount == 0 ? 1 : keepCount) {}

void Journal::Add(const ExchangeRecord& record)
{
    // The words are made outside the lock: a window's reader never waits on them.
    JournalEntry entry = MakeJournalEntry(record, SystemClock::now());
    std::lock_guard<std::mutex> lock(mutex);
    // Numbers start at 1 and keep rising across Clear, which resets neither last nor the sinks.
    entry.number = ++last;
    tally.Add(entry.record);
    for (const std::unique_ptr<JournalSink>& sink : sinks)
        sink->Write(entry);
    kept.push_back(std::move(entry));
    // The oldest kept entries go; every sink has already been given them.
    while (kept.size() > keep)
        kept.pop_front();
}

ExchangeObserver Journal::Observer()
{
    // The observer holds this, so the journal must outlive every link given it.
    return [this](const ExchangeRecord& record) { Add(record); };
}

void Journal::AddSink(std::unique_ptr<JournalSink> sink)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A null sink, as a failed open returns, is ignored.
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
            // Every sink is still finished; error names only the first one left incomplete.
            if (good && error != nullptr)
                *error = "файл «" + sink->Path() + "» записан не полностью";
            good = false;
        }
    }
    // Later entries are still kept and tallied, but go to no file.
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
    // Kept numbers 5..9 and after 6: from is 6-5+1 = 2, giving 7, 8, 9; after 2 gives from 0. With
    // max 2, from becomes 5-2 = 3, giving 8 and 9.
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
    // Good is read after Finish, so a failing close counts as an incomplete file.
    if (!sink->Good())
        error = "файл «" + path + "» записан не полностью";
    return sink->Good();
}

bool SaveJournalCapture(const std::string& path, const std::vector<JournalEntry>& entries,
                        std::string& error)
{
    std::unique_ptr<JournalSink> sink = OpenCapture(path, error);
    if (!sink)
        return false;
    for (const JournalEntry& e : entries)
        sink->Write(e);
    // A capture's Finish does not use the health, so an empty summary is passed.
    sink->Finish(LineHealth{});
    if (!sink->Good())
        error = "файл «" + path + "» записан не полностью";
    return sink->Good();
}
