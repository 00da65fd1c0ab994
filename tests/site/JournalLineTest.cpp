// The journal on a real line: the typed operations against the emulator on
// a pseudo-terminal, the emulator's own record of every byte on the wire
// beside the journal's.
#include "detector/DetectorLink.h"
#include "emulator/DetectorLine.h"
#include "serial/SerialGate.h"
#include "site/ExchangeMeaning.h"
#include "site/Journal.h"
#include "site/Scan.h"
#include "support/PtyDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Flat(const std::vector<Bytes>& frames)
{
    Bytes all;
    for (const Bytes& f : frames)
        all.insert(all.end(), f.begin(), f.end());
    return all;
}

std::vector<Bytes> Requests(const std::vector<JournalEntry>& entries)
{
    std::vector<Bytes> frames;
    for (const JournalEntry& e : entries)
        if (!e.record.request.empty())
            frames.push_back(e.record.request);
    return frames;
}

Bytes AnswerBytes(const std::vector<JournalEntry>& entries)
{
    Bytes all;
    for (const JournalEntry& e : entries)
        all.insert(all.end(), e.record.answer.begin(), e.record.answer.end());
    return all;
}

std::vector<std::string> Meanings(const std::vector<JournalEntry>& entries)
{
    std::vector<std::string> texts;
    for (const JournalEntry& e : entries)
        texts.push_back(e.requestText + " | " + e.answerText);
    return texts;
}

bool Has(const std::vector<std::string>& texts, const std::string& part)
{
    for (const std::string& t : texts)
        if (t.find(part) != std::string::npos)
            return true;
    return false;
}

class JournalLine : public testing::Test {
protected:
    JournalLine()
        : line({{5, 0x0801, 19200, 2}, {7, 0x0000, 19200, 2, 3, 0x02}, {9, 0x0800, 19200, 2, 60}})
    {
        line.SetWireTiming(true);
        line.Start();
    }

    // A quick wait, as the scan has it: the slow detector at 9 answers late.
    ExchangeTiming Quick()
    {
        ExchangeTiming t;
        t.firstByteMicros = 30000;
        t.byteTimeoutMicros = 5000;
        t.silenceAfter = true;
        t.lateAsGarbled = true;
        return t;
    }

    std::vector<JournalEntry> All() { return journal.After(0, 100000); }

    emu::DetectorLine line;
    Journal journal;
};

// Every case in one session, so that the order of the whole is checked too.
TEST_F(JournalLine, JournalBytesAreTheLineBytesInOrder)
{
    const std::string device = line.SlavePath();
    LineHold hold;
    ASSERT_TRUE(hold.Take(device.c_str()));
    {
        DetectorLink link;
        ASSERT_TRUE(link.Open(hold, device.c_str(), {19200, 2}));
        link.SetObserver(journal.Observer());
        EXPECT_EQ(Reply::Ok, link.ReadState(5).reply);           // a read
        EXPECT_EQ(Reply::Exception, link.ReadState(7).reply);    // an exception
        EXPECT_EQ(Reply::Ok, link.Standby(5).reply);             // a standby
        EXPECT_EQ(Reply::Ok, link.StandbyAll().reply);           // a broadcast
        link.SetTiming(Quick());
        EXPECT_EQ(Reply::Silent, link.ReadState(30).reply);      // a silent address
        const Exchange late = link.ReadState(9);                 // a late answer
        EXPECT_NE(Reply::Ok, late.reply);
        link.Listen(200000);                                     // what is left of it
        line.SetBadCrc(true);
        EXPECT_EQ(Reply::Garbled, link.ReadState(5).reply);     // a garbled answer
        line.SetBadCrc(false);
        line.InjectFault(emu::LineFault::PartialAnswer);
        EXPECT_NE(Reply::Ok, link.ReadState(5).reply);          // half an answer
        line.InjectFault(emu::LineFault::LateAnswer, 1, 80);
        EXPECT_NE(Reply::Ok, link.ReadState(5).reply);          // the converter's delay
        link.Listen(300000);
    }
    // A link write, with its read at the new settings.
    LinkWriteOptions options;
    options.observer = journal.Observer();
    const LinkWriteResult written =
        WriteLink(hold, device.c_str(), {19200, 2}, 5, 5, {9600, 1}, options);
    EXPECT_EQ(LinkWriteStatus::Confirmed, written.status);
    ASSERT_TRUE(line.WaitForFrames(line.Frames().size(), 1000));

    const std::vector<JournalEntry> entries = All();
    EXPECT_EQ(line.Frames(), Requests(entries));
    // What came back, byte for byte: the late answer belongs to whichever
    // record heard it, but no byte is lost, added or moved.
    EXPECT_EQ(Flat(line.Answers()), AnswerBytes(entries));

    const std::vector<std::string> texts = Meanings(entries);
    EXPECT_TRUE(Has(texts, "чтение состояния, адрес 5 | ответ 0x0801")) << texts[0];
    EXPECT_TRUE(Has(texts, "чтение состояния, адрес 7 | исключение 02"));
    EXPECT_TRUE(Has(texts, "дежурный режим, адрес 5 | эхо записи 0x0505"));
    EXPECT_TRUE(Has(texts, "дежурный режим, всем извещателям | ответа не ждут"));
    EXPECT_TRUE(Has(texts, "чтение состояния, адрес 30 | нет ответа за "));
    EXPECT_TRUE(Has(texts, "чтение состояния, адрес 5 | неверная CRC"));
    EXPECT_TRUE(Has(texts, "чтение состояния, адрес 5 | неполный ответ: 3 байта"));
    // Standby cleared its fire bit.
    EXPECT_TRUE(Has(texts, "прослушивание линии | запоздалый ответ адреса 5: 0x0800"));
    EXPECT_TRUE(Has(texts, "прослушивание линии | запоздалый ответ адреса 9: 0x0800"));
    EXPECT_TRUE(Has(texts, "запись слова связи 0x0588: адрес 5, 9600, 1 стоп-бит (извещатель 5) | "
                           "эхо записи 0x0588"));
    // The write's check reads at the new settings.
    bool readAtNew = false;
    for (const JournalEntry& e : entries)
        readAtNew = readAtNew || (e.record.setting == LinkSetting{9600, 1} &&
                                  e.record.outcome.reply == Reply::Ok);
    EXPECT_TRUE(readAtNew);

    // Times: each answer after its request, records in time order.
    for (size_t i = 0; i < entries.size(); ++i) {
        const ExchangeRecord& r = entries[i].record;
        EXPECT_GE(r.answeredAt, r.sentAt);
        if (i > 0) {
            EXPECT_GE(r.sentAt, entries[i - 1].record.sentAt);
        }
        if (r.outcome.reply == Reply::Ok && !r.broadcast) {
            EXPECT_GT(r.outcome.responseMicros, 0);
        }
    }

    const LineHealth health = journal.Health();
    EXPECT_GE(health.line.exceptions, 1);
    EXPECT_GE(health.line.silent, 1);
    EXPECT_GE(health.line.garbled, 1);
}

// A line with known noise: the detector at 5 is read 40 times while bursts
// of noise fall on the line now and then; every garbled read is one whose
// answer the emulator sent with noise beside it, and the health counts add up.
TEST_F(JournalLine, HealthOfANoisyLineAddsUp)
{
    emu::DetectorLine noisy({{5, 0x0801, 19200, 2}});
    noisy.SetWireTiming(true);
    noisy.SetNoise(80, 7);
    noisy.Start();
    const std::string device = noisy.SlavePath();
    LineHold hold;
    ASSERT_TRUE(hold.Take(device.c_str()));
    DetectorLink link;
    ASSERT_TRUE(link.Open(hold, device.c_str(), {19200, 2}));
    link.SetObserver(journal.Observer());
    link.SetTiming(Quick());
    const int reads = 40;
    int ok = 0, garbled = 0, silent = 0;
    for (int i = 0; i < reads; ++i) {
        switch (link.ReadState(5).reply) {
        case Reply::Ok: ++ok; break;
        case Reply::Garbled: ++garbled; break;
        case Reply::Silent: ++silent; break;
        default: break;
        }
    }
    const LineHealth h = journal.Health();
    ASSERT_EQ(1u, h.detectors.size());
    const HealthRow& row = h.detectors[0];
    EXPECT_EQ(reads, row.framesOut);
    EXPECT_EQ(ok, row.valid);
    EXPECT_EQ(garbled, row.garbled);
    EXPECT_EQ(silent, row.silent);
    EXPECT_GT(ok, reads / 2);  // noise hits some reads, not most
    EXPECT_GT(noisy.NoiseBursts(), 0u);
    EXPECT_LE(row.minMicros, row.medianMicros);
    EXPECT_LE(row.medianMicros, row.maxMicros);
    if (garbled > 0) {
        EXPECT_NE(row.hints.end(),
                  std::find_if(row.hints.begin(), row.hints.end(), [](const std::string& h) {
                      return h.rfind("Часть ответов искажена", 0) == 0;
                  }));
    }
}

// The scan hands every probe to the observer: each probe's request is in
// the journal, in the emulator's order.
TEST_F(JournalLine, ScanProbesAreJournalled)
{
    ScanOptions options;
    options.device = line.SlavePath();
    options.firstAddress = 1;
    options.lastAddress = 12;
    options.baudRates = {19200};
    options.stopBits = {2};
    options.observer = journal.Observer();
    const ScanOutcome outcome = RunScan(options, {}, nullptr);
    ASSERT_EQ(0, outcome.error);
    const std::vector<JournalEntry> entries = All();
    EXPECT_EQ(line.Frames(), Requests(entries));
    EXPECT_EQ(Flat(line.Answers()), AnswerBytes(entries));
    EXPECT_EQ(outcome.probes, Requests(entries).size());
}

// A port that floods bytes while the link listens: the link's record keeps
// the first of them and counts the rest, however many came.
TEST(JournalFlood, AListenOnAFloodingPortKeepsItsFirstBytesAndCountsTheRest)
{
    serialtest::PtyDir dir;
    const std::string device = dir.NewPty();
    LineHold hold;
    DetectorLink link;
    ASSERT_TRUE(link.Open(hold, device.c_str(), {19200, 2}));
    std::vector<ExchangeRecord> records;
    link.SetObserver([&](const ExchangeRecord& r) { records.push_back(r); });
    const size_t flood = 100000;
    std::thread talker([&] {
        const std::vector<uint8_t> chunk(1000, 0x55);
        for (size_t sent = 0; sent < flood;) {
            const ssize_t n = ::write(dir.MasterOf(0), chunk.data(), chunk.size());
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
    });
    EXPECT_TRUE(link.Listen(2000000));
    talker.join();
    while (link.Listen(100000)) {
    }
    // However the bursts fell into records, every byte is kept or counted.
    size_t heard = 0, cut = 0;
    for (const ExchangeRecord& r : records) {
        EXPECT_LE(r.answer.size(), kRecordAnswerBytes);
        if (r.answerDropped > 0) {
            EXPECT_EQ(kRecordAnswerBytes, r.answer.size());
            ++cut;
        }
        heard += r.answer.size() + r.answerDropped;
    }
    EXPECT_GE(cut, 1u) << records.size() << " records";
    EXPECT_EQ(flood, heard);
}

}  // namespace
