// The typed operations on a held line, against the emulator on a pty and
// its faults of a real line; the answer checks by table.
#include "detector/ControlWords.h"
#include "detector/DetectorLink.h"
#include "detector/RtuFrame.h"
#include "emulator/DetectorLine.h"
#include "serial/SerialGate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Appends the Crc16 of the bytes so far, low byte first and then high byte, so a hand-built frame
// ends the way a Modbus RTU frame does and can serve as a valid request or answer.
Bytes WithCrc(Bytes b)
{
    const uint16_t crc = Crc16(b.data(), b.size());
    b.push_back(static_cast<uint8_t>(crc & 0xFF));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

// One row of the CheckAnswer table: the request as sent, the bytes that came back, and the kind,
// register value and exception code expected; value and exceptionCode stay 0 where the kind has
// none.
struct CheckCase {
    const char* what;
    Bytes request;
    Bytes answer;
    AnswerKind kind;
    uint16_t value;
    uint8_t exceptionCode;
};

TEST(CheckAnswerTest, TellsValidExceptionAndEveryKindOfBadAnswer)
{
    // Slave 5, function 0x04, one register starting at register 1; a valid answer carries a byte
    // count of 2 and then the register high byte first, so 08 01 must read as 0x0801.
    const Bytes read = WithCrc({5, 0x04, 0x00, 0x01, 0x00, 0x01});
    // Function 0x06 writes 0x0505 to register 2; the valid answer to such a write is the request
    // itself, byte for byte, as the "the write's echo" row expects.
    const Bytes write = WithCrc({5, 0x06, 0x00, 0x02, 0x05, 0x05});
    // Flipping the lowest bit of the last CRC byte leaves slave, function and count correct, so
    // only the CRC check can reject this answer.
    Bytes badCrc = WithCrc({5, 0x04, 0x02, 0x08, 0x01});
    badCrc.back() ^= 0x01;
    // A complete valid answer followed by one more byte; the row expects Invalid, so trailing
    // bytes spoil an answer that is good on its own.
    Bytes twoAnswers = WithCrc({5, 0x04, 0x02, 0x08, 0x01});
    twoAnswers.push_back(0x42);
    // The exception rows set the function's high bit (0x04 becomes 0x84, 0x06 becomes 0x86) and
    // carry the code in the third byte, which must come back in exceptionCode while value stays 0.
    const std::vector<CheckCase> cases = {
        {"a read's answer", read, WithCrc({5, 0x04, 0x02, 0x08, 0x01}), AnswerKind::Valid, 0x0801, 0},
        {"nothing", read, {}, AnswerKind::None, 0, 0},
        {"bad CRC", read, badCrc, AnswerKind::Invalid, 0, 0},
        {"another slave", read, WithCrc({6, 0x04, 0x02, 0x08, 0x01}), AnswerKind::Invalid, 0, 0},
        {"another function", read, WithCrc({5, 0x03, 0x02, 0x08, 0x01}), AnswerKind::Invalid, 0, 0},
        {"wrong byte count", read, WithCrc({5, 0x04, 0x04, 0x08, 0x01, 0, 0}), AnswerKind::Invalid, 0, 0},
        {"cut short", read, {5, 0x04, 0x02}, AnswerKind::Invalid, 0, 0},
        {"a second talker behind it", read, twoAnswers, AnswerKind::Invalid, 0, 0},
        {"exception 02", read, WithCrc({5, 0x84, 0x02}), AnswerKind::Exception, 0, 2},
        {"the write's echo", write, write, AnswerKind::Valid, 0x0505, 0},
        {"an echo of another word", write, WithCrc({5, 0x06, 0x00, 0x02, 0x05, 0x06}),
         AnswerKind::Invalid, 0, 0},
        {"a write refused", write, WithCrc({5, 0x86, 0x03}), AnswerKind::Exception, 0, 3},
    };
    // All three fields are checked for every row, and the row's label names the failing case.
    for (const CheckCase& c : cases) {
        const AnswerCheck check =
            CheckAnswer(c.request.data(), c.request.size(), c.answer.data(), c.answer.size());
        EXPECT_EQ(c.kind, check.kind) << c.what;
        EXPECT_EQ(c.value, check.value) << c.what;
        EXPECT_EQ(c.exceptionCode, check.exceptionCode) << c.what;
    }
}

// RtuFrame puts the address before the given function and data bytes and the CRC after them; the
// second frame uses broadcast address 0 and is the same request later expected from StandbyAll.
TEST(RtuFrameTest, FramesAsTheDetectorsExpect)
{
    EXPECT_EQ(emu::ToHex({0x01, 0x04, 0x00, 0x01, 0x00, 0x01, 0x60, 0x0A}),
              emu::ToHex(RtuFrame(1, {0x04, 0x00, 0x01, 0x00, 0x01})));
    EXPECT_EQ("00 06 00 02 00 05 E9 D8", emu::ToHex(RtuFrame(0, {0x06, 0x00, 0x02, 0x00, 0x05})));
}

// The emulated line holds two detectors: 5 answers a read with 0x0801, and 9 is set up so that a
// read of it is refused with exception 2, as the tests below expect.
class DetectorLinkTest : public testing::Test {
protected:
    DetectorLinkTest() : line({{5, 0x0801, 19200, 2}, {9, 0x0000, 19200, 2, 3, 0x02}})
    {
        // The line is started in the constructor, so it is already running when a test's Open or
        // hold.Take uses its SlavePath.
        line.Start();
    }
    // A failed ASSERT here leaves only this helper, and the test that called it goes on. The waits
    // are 100 ms for the first byte and 20 ms between bytes, and the observer keeps every exchange
    // so that it can be compared with what the emulator received.
    void Open()
    {
        ASSERT_TRUE(link.Open(hold, line.SlavePath().c_str(), {19200, 2}));
        ExchangeTiming t;
        t.firstByteMicros = 100000;
        t.byteTimeoutMicros = 20000;
        t.lateAsGarbled = true;
        link.SetTiming(t);
        link.SetObserver([this](const ExchangeRecord& r) { records.push_back(r); });
    }
    emu::DetectorLine line;
    LineHold hold;
    DetectorLink link;
    std::vector<ExchangeRecord> records;
};

TEST_F(DetectorLinkTest, EachOperationSaysWhatHappenedAndKeepsTheBytes)
{
    Open();
    const Exchange read = link.ReadState(5);
    EXPECT_EQ(Reply::Ok, read.reply);
    EXPECT_EQ(0x0801, read.value);
    EXPECT_GE(read.responseMicros, 0);

    // No detector has address 17, so the read gets no bytes at all.
    EXPECT_EQ(Reply::Silent, link.ReadState(17).reply);

    const Exchange refused = link.ReadState(9);
    EXPECT_EQ(Reply::Exception, refused.reply);
    EXPECT_EQ(2, refused.exceptionCode);

    EXPECT_EQ(Reply::Ok, link.Standby(5).reply);
    EXPECT_EQ(Reply::Ok, link.StandbyAll().reply);

    // Five requests reach the line: three reads, a standby to 5 and a broadcast standby.
    ASSERT_TRUE(line.WaitForFrames(5, 1000));
    const std::vector<emu::Bytes> frames = line.Frames();
    const std::vector<emu::Bytes> answers = line.Answers();
    // Only detectors 5 and 9 answered, so the emulator's answers[1] belongs to records[2]: the
    // silent read at records[1] left no answer on the line.
    ASSERT_EQ(5u, records.size());
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(emu::ToHex(frames[i]), emu::ToHex(records[i].request)) << i;
    EXPECT_EQ(emu::ToHex(answers[0]), emu::ToHex(records[0].answer));
    EXPECT_TRUE(records[1].answer.empty());
    EXPECT_EQ(emu::ToHex(answers[1]), emu::ToHex(records[2].answer));
    // The broadcast standby goes to address 0 with function 0x06, writing 5 to register 2, and the
    // record marks it as a broadcast.
    EXPECT_EQ("00 06 00 02 00 05 E9 D8", emu::ToHex(records[4].request));
    EXPECT_TRUE(records[4].broadcast);
}

struct FaultCase {
    const char* what;
    emu::LineFault fault;
    int delayMs;
    Reply reply;
    // The byte counts are 0 for a dropped or late answer and 3 for the partial one.
    size_t answerBytes;  // what the record keeps of the answer
    bool strayAfter;     // bytes still come after the exchange
};

TEST_F(DetectorLinkTest, FaultsOfARealLineAreNeverAnAnswer)
{
    Open();
    const std::vector<FaultCase> cases = {
        {"answer dropped", emu::LineFault::DropAnswer, 0, Reply::Silent, 0, false},
        {"half an answer", emu::LineFault::PartialAnswer, 0, Reply::Garbled, 3, false},
        {"an answer after the wait", emu::LineFault::LateAnswer, 150, Reply::Silent, 0, true},
    };
    for (const FaultCase& c : cases) {
        // Cleared for each case, so records[0] is always this case's read.
        records.clear();
        // The 150 ms delay of the late answer is longer than the 100 ms first-byte wait set in
        // Open, so the answer only arrives after ReadState has returned Silent.
        line.InjectFault(c.fault, 1, c.delayMs);
        const Exchange e = link.ReadState(5);
        EXPECT_EQ(c.reply, e.reply) << c.what;
        ASSERT_EQ(1u, records.size()) << c.what;
        EXPECT_EQ(c.answerBytes, records[0].answer.size()) << c.what;
        // Whatever comes late is read away before the next request.
        EXPECT_EQ(c.strayAfter, link.Listen(200000)) << c.what;
        // A plain read after each fault must succeed, so no stray byte may be taken for its
        // answer.
        EXPECT_EQ(Reply::Ok, link.ReadState(5).reply) << c.what;
    }
    // The bad CRC stays set, so this is the last read against this line.
    line.SetBadCrc(true);
    EXPECT_EQ(Reply::Garbled, link.ReadState(5).reply);
}

// Milliseconds until call returns. One that has not returned after limitMs
// is let go by unblock (the line falls quiet), so that the test fails
// instead of hanging.
long MsUntilReturn(const std::function<void()>& call, int limitMs,
                   const std::function<void()>& unblock)
{
    // Time is measured from before the thread starts, so thread start-up counts towards the
    // result.
    const Clock::time_point start = Clock::now();
    std::promise<Clock::time_point> returned;
    std::future<Clock::time_point> at = returned.get_future();
    // The thread captures by reference; this is sound because it is joined before any captured
    // object goes out of scope.
    std::thread t([&] {
        call();
        returned.set_value(Clock::now());
    });
    // If call has not finished within limitMs, unblock stops the line so that call can return and
    // join does not wait forever; the time it then reports is measured to that late return.
    if (at.wait_for(std::chrono::milliseconds(limitMs)) != std::future_status::ready)
        unblock();
    t.join();
    // The future holds the moment call returned, not the moment of join.
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(at.get() - start).count());
}

// A second master sending a frame every 10 ms, or steady noise: the line
// never falls quiet for the few characters a listen waits for. A listen
// still ends after the longest answer and its quiet (about 27 ms at
// 19200/2), and a request after its answer's own time.
TEST(DetectorLinkBusyLine, EveryReadEndsWhateverTheLineCarries)
{
    struct Case {
        const char* what;
        // Each case sets only one of these two fields; the other is 0.
        int talkEveryMs;
        int noiseGapMs;
    };
    const Case cases[] = {
        {"a second master", 10, 0},
        {"steady noise", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        emu::DetectorLine line({{5, 0x0801, 19200, 2}});
        // The second master's frame is a well-formed read addressed to slave 200, so it is traffic
        // for no detector on this line.
        line.SetTalker(c.talkEveryMs, WithCrc({200, 0x04, 0x00, 0x01, 0x00, 0x01}));
        line.SetNoise(c.noiseGapMs);
        line.Start();
        LineHold hold;
        DetectorLink link;
        ASSERT_TRUE(link.Open(hold, line.SlavePath().c_str(), {19200, 2}));
        ExchangeTiming t;
        t.firstByteMicros = 100000;
        t.byteTimeoutMicros = 20000;
        t.silenceAfter = true;
        t.lateAsGarbled = true;
        link.SetTiming(t);
        std::vector<ExchangeRecord> records;
        link.SetObserver([&records](const ExchangeRecord& r) { records.push_back(r); });
        // The pause puts the talker or the noise on the line before the listen starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

        bool heard = false;
        // Listen(0) must return in under 150 ms even though the line never falls quiet, and it
        // must have heard something.
        EXPECT_LT(MsUntilReturn([&] { heard = link.Listen(0); }, 3000, [&] { line.Stop(); }), 150);
        EXPECT_TRUE(heard);
        ASSERT_EQ(1u, records.size());
        EXPECT_FALSE(records[0].answer.empty());

        Exchange e;
        EXPECT_LT(MsUntilReturn([&] { e = link.ReadState(5); }, 3000, [&] { line.Stop(); }), 300);
        // Any reply except LineError or Silent passes, since the answer may collide with the
        // talker or the noise.
        EXPECT_NE(Reply::LineError, e.reply);
        EXPECT_NE(Reply::Silent, e.reply);  // the line was never quiet
    }
}

TEST_F(DetectorLinkTest, UnpluggedConverterIsALineErrorForEveryOperation)
{
    Open();
    // The converter is unplugged and the line stopped before any request, so every operation meets
    // a dead device.
    line.Unplug();
    line.Stop();
    EXPECT_EQ(Reply::LineError, link.ReadState(5).reply);
    EXPECT_EQ(Reply::LineError, link.Standby(5).reply);
    EXPECT_EQ(Reply::LineError, link.StandbyAll().reply);
}

TEST_F(DetectorLinkTest, UnpluggedDuringTheWaitIsALineError)
{
    Open();
    // Here the unplug happens while the read waits for its answer.
    line.InjectFault(emu::LineFault::Unplug);
    EXPECT_EQ(Reply::LineError, link.ReadState(5).reply);
}

TEST_F(DetectorLinkTest, LinkWriteWithALostEchoIsFoundAtTheNewSettings)
{
    // The detector applies the write but sends no echo, so WriteLink can only confirm by reading
    // at address 6 and 9600/1, where detector 5 now answers with its state 0x0801.
    line.InjectFault(emu::LineFault::DropEcho);
    // WriteLink is given the hold, and the hold is taken on the device first.
    ASSERT_TRUE(hold.Take(line.SlavePath().c_str()));
    LinkWriteOptions options;
    options.writeTiming.firstByteMicros = 100000;
    const LinkWriteResult r =
        WriteLink(hold, line.SlavePath().c_str(), {19200, 2}, 5, 6, {9600, 1}, options);
    EXPECT_EQ(LinkWriteStatus::ConfirmedByRead, r.status);
    EXPECT_TRUE(r.readBack);
    EXPECT_EQ(0x0801, r.state);
    EXPECT_EQ(Reply::Silent, r.echo.reply);
    // Detector(0) is the first configured detector, which was at address 5.
    EXPECT_EQ(6, line.Detector(0).address);
}

TEST_F(DetectorLinkTest, LinkWriteOutcomes)
{
    ASSERT_TRUE(hold.Take(line.SlavePath().c_str()));
    LinkWriteOptions options;
    options.writeTiming.firstByteMicros = 100000;
    options.readBackMs = 300;
    const char* device = line.SlavePath().c_str();

    const LinkWriteResult echoed = WriteLink(hold, device, {19200, 2}, 5, 6, {9600, 1}, options);
    EXPECT_EQ(LinkWriteStatus::Confirmed, echoed.status);
    EXPECT_TRUE(echoed.readBack);

    // A device that refuses: the look at the new settings before the
    // write, and nothing read after it.
    const size_t before = line.Frames().size();
    const LinkWriteResult refused = WriteLink(hold, device, {19200, 2}, 9, 10, {9600, 1}, options);
    EXPECT_EQ(LinkWriteStatus::Refused, refused.status);
    EXPECT_FALSE(refused.readBack);
    ASSERT_EQ(before + 2, line.Frames().size());
    EXPECT_EQ(emu::ToHex(RtuFrame(10, {0x04, 0x00, 0x01, 0x00, 0x01})),
              emu::ToHex(line.Frames()[before]));
    EXPECT_EQ(0x06, line.Frames()[before + 1].at(1));

    // Nobody there at all.
    const LinkWriteResult nobody = WriteLink(hold, device, {19200, 2}, 30, 31, {9600, 1}, options);
    EXPECT_EQ(LinkWriteStatus::NotConfirmed, nobody.status);
}

// A read at the new settings proves a write only if its answer can come
// from the written detector alone: not where another detector (or this one,
// deaf to stop bits) answered before the write, and, without the echo, not
// at the detector's own place.
struct ProofCase {
    const char* what;
    std::vector<emu::DetectorConfig> detectors;  // the first is the one written, if it is there
    // Makes the emulated detector answer whatever stop bits are used.
    bool tolerantStopBits;
    bool wireTiming;  // answers after their turnaround, at the line's speed
    int address;
    LinkSetting from;
    int newAddress;
    LinkSetting to;
    bool dropEcho;
    // Sends the write even where the look found the new place taken.
    bool writeUnproven;
    LinkWriteStatus status;
    NewPlace place;
    bool readBack;
    size_t frames;   // sent in all: the look, the write, the reads after it
    int addressAfter;  // of the first detector
};

TEST(LinkWriteProofTest, AReadBackCountsOnlyWhereNothingElseCouldAnswer)
{
    const emu::DetectorConfig written{5, 0x0801, 19200, 2};
    const emu::DetectorConfig other{9, 0x0C04, 9600, 1};
    emu::DetectorConfig slowOther = other;
    slowOther.turnaroundMs = 100;  // far past the scan's wait, well inside a read-back's
    using S = LinkWriteStatus;
    using P = NewPlace;
    // Own-place rows send no look, which is why they need one frame fewer. Example "a free place,
    // echo lost": the look at 6 and 9600/1 is silent, the write is sent, and the read there
    // answers, making three frames.
    const std::vector<ProofCase> cases = {
        {"a write to nobody, another detector at the new place", {written, other}, false, false,
         200, {19200, 2}, 9, {9600, 1}, false, false, S::Withheld, P::Taken, false, 1, 5},
        {"the same, written anyway", {written, other}, false, false,
         200, {19200, 2}, 9, {9600, 1}, false, true, S::NotConfirmed, P::Taken, false, 2, 5},
        {"a slow detector at the new place is heard all the same", {written, slowOther}, false, true,
         200, {19200, 2}, 9, {9600, 1}, false, false, S::Withheld, P::Taken, false, 1, 5},
        {"written anyway onto a taken place, echoed", {written, other}, false, false,
         5, {19200, 2}, 9, {9600, 1}, false, true, S::Confirmed, P::Taken, false, 2, 9},
        {"a receiver deaf to stop bits answers at the new ones itself", {written}, true, false,
         5, {19200, 2}, 5, {19200, 1}, false, false, S::Withheld, P::Taken, false, 1, 5},
        {"its own place, echo lost", {written}, false, false,
         5, {19200, 2}, 5, {19200, 2}, true, false, S::NotConfirmed, P::Own, false, 1, 5},
        {"its own place, echoed", {written}, false, false,
         5, {19200, 2}, 5, {19200, 2}, false, false, S::Confirmed, P::Own, true, 2, 5},
        {"a free place, echo lost", {written, other}, false, false,
         5, {19200, 2}, 6, {9600, 1}, true, false, S::ConfirmedByRead, P::Free, true, 3, 6},
    };
    for (const ProofCase& c : cases) {
        SCOPED_TRACE(c.what);
        emu::DetectorLine line(c.detectors);
        line.SetTolerantStopBits(c.tolerantStopBits);
        line.SetWireTiming(c.wireTiming);
        line.Start();
        if (c.dropEcho)
            line.InjectFault(emu::LineFault::DropEcho);
        LineHold hold;
        ASSERT_TRUE(hold.Take(line.SlavePath().c_str()));
        LinkWriteOptions options;
        options.writeTiming.firstByteMicros = 100000;
        options.readBackMs = 300;
        options.writeUnproven = c.writeUnproven;
        const LinkWriteResult r = WriteLink(hold, line.SlavePath().c_str(), c.from, c.address,
                                            c.newAddress, c.to, options);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.place, r.place);
        EXPECT_EQ(c.readBack, r.readBack);
        EXPECT_TRUE(line.WaitForFrames(c.frames, 1000));
        const std::vector<emu::Bytes> frames = line.Frames();
        EXPECT_EQ(c.frames, frames.size());
        // The look is a read, never a write.
        if (c.place == NewPlace::Taken || c.place == NewPlace::Free) {
            EXPECT_EQ(emu::ToHex(RtuFrame(c.newAddress, {0x04, 0x00, 0x01, 0x00, 0x01})),
                      emu::ToHex(frames.at(0)));
        }
        // Function byte 0x06 marks a write: exactly one is sent unless the write was withheld,
        // when none is.
        size_t writes = 0;
        for (const emu::Bytes& f : frames)
            writes += f.at(1) == 0x06 ? 1 : 0;
        EXPECT_EQ(c.status == LinkWriteStatus::Withheld ? 0u : 1u, writes);
        // A withheld write leaves the written detector at its old address.
        EXPECT_EQ(c.addressAfter, line.Detector(0).address);
    }
}

TEST(LinkWriteProofTest, TheSettingsAloneTellTheOwnPlace)
{
    struct Row {
        const char* device;
        LinkSetting from;
        int address;
        int newAddress;
        LinkSetting to;
        NewPlace place;
    };
    // For a serial device, the own place is a new address and setting equal to the old ones; any
    // difference makes the place free.
    const Row rows[] = {
        {"/dev/ttyUSB0", {19200, 2}, 5, 5, {19200, 2}, NewPlace::Own},
        {"/dev/ttyUSB0", {19200, 2}, 5, 6, {19200, 2}, NewPlace::Free},
        {"/dev/ttyUSB0", {19200, 2}, 5, 5, {9600, 1}, NewPlace::Free},
        // A gateway reads at its own setting whatever is asked.
        {"tcp://127.0.0.1:502", {19200, 2}, 1, 1, {9600, 1}, NewPlace::Unseen},
        {"rtu+tcp://127.0.0.1:4001", {19200, 2}, 1, 7, {19200, 1}, NewPlace::Unseen},
        {"tcp://127.0.0.1:502", {9600, 1}, 1, 7, {9600, 1}, NewPlace::Free},
        {"tcp://127.0.0.1:502", {9600, 1}, 1, 1, {9600, 1}, NewPlace::Own},
        // An RFC 2217 server sets the speed it is asked for.
        {"rfc2217://127.0.0.1:4002", {19200, 2}, 1, 1, {9600, 1}, NewPlace::Free},
    };
    // PlaceOnWire gets the device string and both settings and sends nothing; a failure prints the
    // device, the address change and the new baud rate.
    for (const Row& r : rows)
        EXPECT_EQ(r.place, PlaceOnWire(r.device, r.from, r.address, r.newAddress, r.to))
            << r.device << " " << r.address << "->" << r.newAddress << " " << r.to.baudRate;
}

}  // namespace
