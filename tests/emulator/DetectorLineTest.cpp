// The emulator on a real pseudo-terminal pair, driven by a termios master.
#include "support/Descriptors.h"
#include <gtest/gtest.h>

#include <dirent.h>
#include <time.h>

#include <thread>

#include "emulator/DetectorLine.h"
#include "emulator/Options.h"
#include "tests/emulator/TinyMaster.h"

using emu::Bytes;
using emu::DetectorConfig;
using emu::DetectorLine;
using emutest::ReadState;
using emutest::TinyMaster;
using emutest::WriteControl;

namespace {

// Builds the expected answer to a state read: address, function 0x04, byte count 2, the state word
// high byte first, then the CRC from AppendCrc.
Bytes StateAnswer(uint8_t address, uint16_t state) {
    Bytes answer{address, 0x04, 2, static_cast<uint8_t>(state >> 8),
                 static_cast<uint8_t>(state & 0xFF)};
    emu::AppendCrc(answer);
    return answer;
}


// CPU time of the whole process in milliseconds, so a spinning serving thread shows up even while
// the test thread sleeps.
double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Each test gets a started default line. The tests show it holding addresses 1, 5 and 17 with
// states 0x0000, 0x0801 and 0x0C04, all at 19200 bit/s and two stop bits, reached as indexes 0, 1
// and 2.
struct Line : ::testing::Test {
    DetectorLine line{emu::DefaultLine()};
    void SetUp() override { line.Start(); }
};

}  // namespace

TEST_F(Line, ReadsEachDetectorsStateAndRecordsTheFrames) {
    TinyMaster master(line.SlavePath(), 19200, 2);
    EXPECT_EQ(master.Exchange(ReadState(1), &line), StateAnswer(1, 0x0000));
    EXPECT_EQ(master.Exchange(ReadState(5), &line), StateAnswer(5, 0x0801));
    EXPECT_EQ(master.Exchange(ReadState(17), &line), StateAnswer(17, 0x0C04));

    const std::vector<Bytes> expected{ReadState(1), ReadState(5), ReadState(17)};
    EXPECT_EQ(line.Frames(), expected);
    // The request itself: address 1, function 0x04, register 1, one register, then two CRC bytes.
    EXPECT_EQ(line.Frames()[0], (Bytes{0x01, 0x04, 0x00, 0x01, 0x00, 0x01, 0x60, 0x0A}));
    EXPECT_EQ(line.Answers().size(), 3u);
    // The speed and stop bits at which the master's last frame was sent.
    EXPECT_EQ(line.LastSettings(), (emu::LineSettings{19200, 2}));

    // SetState takes an index, not an address: index 1 is the detector at address 5.
    line.SetState(1, 0x0FFF);
    EXPECT_EQ(master.Exchange(ReadState(5), &line), StateAnswer(5, 0x0FFF));
    // ClearFrames empties the recorded answers as well.
    line.ClearFrames();
    EXPECT_TRUE(line.Frames().empty());
    EXPECT_TRUE(line.Answers().empty());
}

TEST_F(Line, NoAnswerAtAnotherSpeedOrStopBits) {
    struct Case { int baud, stopBits; };
    // Each case differs from the detectors' 19200 bit/s and two stop bits in speed, in stop bits
    // or in both, and either mismatch alone keeps them deaf.
    for (const Case c : {Case{9600, 2}, Case{19200, 1}, Case{38400, 2}, Case{1200, 1}}) {
        SCOPED_TRACE(std::to_string(c.baud) + "/" + std::to_string(c.stopBits));
        TinyMaster master(line.SlavePath(), c.baud, c.stopBits);
        EXPECT_TRUE(master.Exchange(ReadState(5), &line).empty());
        EXPECT_EQ(line.LastSettings(), (emu::LineSettings{c.baud, c.stopBits}));
        // Nor is a standby word obeyed that the detector did not hear.
        EXPECT_TRUE(master.Exchange(WriteControl(5, 0x0505), &line).empty());
        EXPECT_EQ(line.Detector(1).state, 0x0801);
    }
    // Settings changed on an open terminal count from the next frame on.
    TinyMaster master(line.SlavePath(), 9600, 1);
    EXPECT_TRUE(master.Exchange(ReadState(5), &line).empty());
    // The settings change on the terminal that is already open.
    master.Configure(19200, 2);
    EXPECT_EQ(master.Exchange(ReadState(5), &line), StateAnswer(5, 0x0801));
}

TEST_F(Line, LinkWriteMovesTheDetectorToItsNewSettingsOnly) {
    TinyMaster master(line.SlavePath(), 19200, 2);
    // Address 9, one stop bit, 9600 bit/s: the echo comes at the old settings.
    const Bytes write = WriteControl(5, 0x0988);
    EXPECT_EQ(master.Exchange(write, &line), write);
    // Read as address, state, speed and stop bits: the address and link settings change, and the
    // state does not.
    EXPECT_EQ(line.Detector(1), (DetectorConfig{9, 0x0801, 9600, 1}));

    EXPECT_TRUE(master.Exchange(ReadState(5), &line).empty());  // old address, old settings
    EXPECT_TRUE(master.Exchange(ReadState(9), &line).empty());  // new address, old settings
    master.Configure(9600, 1);
    EXPECT_TRUE(master.Exchange(ReadState(5), &line).empty());  // old address, new settings
    EXPECT_EQ(master.Exchange(ReadState(9), &line), StateAnswer(9, 0x0801));
    // The others stay where they were.
    EXPECT_TRUE(master.Exchange(ReadState(1), &line).empty());
    master.Configure(19200, 2);
    EXPECT_EQ(master.Exchange(ReadState(1), &line), StateAnswer(1, 0x0000));

    // The default word of the program: address 1, two stop bits, 19200 bit/s.
    const Bytes defaults{0x01, 0x06, 0x00, 0x02, 0x01, 0xD0, 0x28, 0x06};
    // Writes 0x01D0 to register 2, the word LinkParameterWord gives for address 1, two stop bits
    // and 19200 bit/s. Detector 0 already has these settings, so it echoes the write and stays as
    // it was.
    EXPECT_EQ(master.Exchange(defaults, &line), defaults);
    EXPECT_EQ(line.Detector(0), (DetectorConfig{1, 0x0000, 19200, 2}));
}

TEST(LineOfTwo, EachDetectorAnswersOnlyItsOwnAddress) {
    // The given list of configurations replaces the default line.
    DetectorLine line({{3, 0x0100, 19200, 2}, {4, 0x0200, 19200, 2}});
    line.Start();
    TinyMaster master(line.SlavePath(), 19200, 2);
    EXPECT_EQ(master.Exchange(ReadState(3), &line), StateAnswer(3, 0x0100));
    EXPECT_EQ(master.Exchange(ReadState(4), &line), StateAnswer(4, 0x0200));
    for (uint8_t other : {1, 2, 5, 247})
        EXPECT_TRUE(master.Exchange(ReadState(other), &line).empty()) << int(other);
    // A standby word to 4 leaves 3 alone.
    line.SetState(0, 0x0805);
    // 0x0805 is the 0x0800 type bit plus the fire and fault bits 0x0001 and 0x0004. A standby word
    // clears those two and keeps the type bit.
    line.SetState(1, 0x0805);
    const Bytes standby = WriteControl(4, 0x0405);
    EXPECT_EQ(master.Exchange(standby, &line), standby);
    EXPECT_EQ(line.Detector(0).state, 0x0805);
    EXPECT_EQ(line.Detector(1).state, 0x0800);
}

TEST(LineOfTwo, SameAddressAtDifferentSpeedsAnswerApart) {
    // Both detectors share address 1. Each hears only its own speed and stop bits, so one answers
    // at a time and they never collide.
    DetectorLine line({{1, 0x0001, 9600, 1}, {1, 0x0004, 19200, 2}});
    line.Start();
    TinyMaster master(line.SlavePath(), 9600, 1);
    EXPECT_EQ(master.Exchange(ReadState(1), &line), StateAnswer(1, 0x0001));
    master.Configure(19200, 2);
    EXPECT_EQ(master.Exchange(ReadState(1), &line), StateAnswer(1, 0x0004));
}

TEST_F(Line, StandbyOfOneAndOfAll) {
    TinyMaster master(line.SlavePath(), 19200, 2);
    // WriteControl(5, 0x0505) spelled out: address 5, function 0x06, register 2, word 0x0505, then
    // the CRC.
    const Bytes standby5{0x05, 0x06, 0x00, 0x02, 0x05, 0x05, 0xEA, 0xDD};
    EXPECT_EQ(master.Exchange(standby5, &line), standby5);
    EXPECT_EQ(line.Detector(1).state, 0x0800);  // fire cleared, type kept
    EXPECT_EQ(line.Detector(2).state, 0x0C04);  // 17 untouched

    line.SetState(1, 0x0FFF);
    // Address 0 with 0x0005, the word StandbyWord(0) gives, meant for every detector.
    const Bytes all{0x00, 0x06, 0x00, 0x02, 0x00, 0x05, 0xE9, 0xD8};
    EXPECT_TRUE(master.Exchange(all, &line).empty());  // obeyed, never answered
    EXPECT_EQ(line.Detector(0).state, 0x0000);
    // 0x0FFF loses 0x0001 and 0x0004, and 0x0FFF − 5 = 0x0FFA. The detector at address 17 goes
    // from 0x0C04 to 0x0C00 in the same way.
    EXPECT_EQ(line.Detector(1).state, 0x0FFA);
    EXPECT_EQ(line.Detector(2).state, 0x0C00);
    // The only answer is the echo to address 5; the broadcast adds none.
    EXPECT_TRUE(line.Answers().size() == 1);
}

TEST(LineMixed, BroadcastReachesOnlyTheDetectorsThatHearIt) {
    // Sent at 9600 bit/s and one stop bit, which only the second detector uses.
    DetectorLine line({{1, 0x0805, 19200, 2}, {2, 0x0805, 9600, 1}});
    line.Start();
    TinyMaster master(line.SlavePath(), 9600, 1);
    EXPECT_TRUE(master.Exchange(WriteControl(0, 0x0005), &line).empty());
    EXPECT_EQ(line.Detector(0).state, 0x0805);
    EXPECT_EQ(line.Detector(1).state, 0x0800);
}

TEST_F(Line, ExceptionAnswers) {
    TinyMaster master(line.SlavePath(), 19200, 2);
    // Reading register 2 with function 0x04 draws the Modbus exception 0x84 with code 0x02,
    // illegal data address.
    const Bytes wrongRegister = master.Exchange(emutest::Request(5, 0x04, 2, 1), &line);
    EXPECT_EQ(wrongRegister, (Bytes{0x05, 0x84, 0x02, 0x83, 0x00}));
    EXPECT_TRUE(emu::HasValidCrc(wrongRegister));
    // Holding registers (0x03) are not served at all.
    const Bytes wrongFunction = master.Exchange(emutest::Request(5, 0x03, 2, 1), &line);
    EXPECT_EQ(wrongFunction.size(), 5u);
    EXPECT_EQ(wrongFunction[1], 0x83);
    EXPECT_EQ(wrongFunction[2], 0x01);
    EXPECT_TRUE(emu::HasValidCrc(wrongFunction));
}

TEST_F(Line, FrameOfUnknownLengthEndsAtSilence) {
    TinyMaster master(line.SlavePath(), 19200, 2);
    // The line does not know the length of function 0x2B, so this frame ends only at a silence. It
    // is answered with the exception 0xAB, code 0x01.
    Bytes odd{0x05, 0x2B, 0x0E, 0x01, 0x00};
    emu::AppendCrc(odd);
    const Bytes answer = master.Exchange(odd, &line);
    EXPECT_EQ(line.Frames().back(), odd);
    ASSERT_EQ(answer.size(), 5u);
    EXPECT_EQ(answer[1], 0xAB);
    EXPECT_EQ(answer[2], 0x01);
}

TEST_F(Line, BackToBackFramesAreCutByLength) {
    TinyMaster master(line.SlavePath(), 19200, 2);
    Bytes two = ReadState(1);
    const Bytes second = ReadState(17);
    two.insert(two.end(), second.begin(), second.end());
    // Both requests go out in one write with no silence between them, and the line parts them by
    // the eight-byte length of a state read.
    master.Send(two);
    // Reports whether two frames were recorded within 2000 ms.
    ASSERT_TRUE(line.WaitForFrames(2, 2000));
    Bytes expected = StateAnswer(1, 0x0000);
    const Bytes answer17 = StateAnswer(17, 0x0C04);
    expected.insert(expected.end(), answer17.begin(), answer17.end());
    // Receive gathers bytes until a silence, so both answers come back as one run.
    EXPECT_EQ(master.Receive(1000), expected);
    EXPECT_EQ(line.Frames(), (std::vector<Bytes>{ReadState(1), ReadState(17)}));
}

TEST_F(Line, FrameInTwoPiecesIsJoinedAndACutOneDropped) {
    TinyMaster master(line.SlavePath(), 19200, 2);
    const Bytes read = ReadState(5);
    master.Send(Bytes(read.begin(), read.begin() + 3));
    // A 15 ms gap inside the frame does not split it.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    master.Send(Bytes(read.begin() + 3, read.end()));
    ASSERT_TRUE(line.WaitForFrames(1, 2000));
    EXPECT_EQ(master.Receive(1000), StateAnswer(5, 0x0801));
    EXPECT_EQ(line.Frames().back(), read);

    // Never completed: dropped at the silence, and the next frame stands alone.
    master.Send(Bytes(read.begin(), read.begin() + 5));
    // The five bytes are recorded as a frame once the silence ends them, but they get no answer.
    ASSERT_TRUE(line.WaitForFrames(2, 2000));
    EXPECT_EQ(line.Frames().back(), Bytes(read.begin(), read.begin() + 5));
    EXPECT_EQ(master.Exchange(ReadState(17), &line), StateAnswer(17, 0x0C04));
}

TEST_F(Line, RequestWithBadCrcIsRecordedButNotAnswered) {
    TinyMaster master(line.SlavePath(), 19200, 2);
    Bytes bad = WriteControl(5, 0x0505);
    // Flips the lowest bit of the last CRC byte.
    bad[7] ^= 0x01;
    EXPECT_TRUE(master.Exchange(bad, &line).empty());
    EXPECT_EQ(line.Frames().back(), bad);
    EXPECT_EQ(line.Detector(1).state, 0x0801);  // not obeyed either
    // A short burst that is not a whole frame is dropped as well.
    EXPECT_TRUE(master.Exchange(Bytes{0x05}, &line).empty());
    EXPECT_EQ(line.Frames().back(), Bytes{0x05});
    EXPECT_EQ(master.Exchange(ReadState(5), &line), StateAnswer(5, 0x0801));
}

TEST_F(Line, SilentModeHearsButNeverAnswersNorObeys) {
    TinyMaster master(line.SlavePath(), 19200, 2);
    // Frames are still recorded, but none is answered or carried out.
    line.SetSilent(true);
    EXPECT_TRUE(master.Exchange(ReadState(5), &line).empty());
    EXPECT_TRUE(master.Exchange(WriteControl(5, 0x0505), &line).empty());
    EXPECT_EQ(line.Frames().size(), 2u);
    EXPECT_TRUE(line.Answers().empty());
    EXPECT_EQ(line.Detector(1).state, 0x0801);
    line.SetSilent(false);
    EXPECT_EQ(master.Exchange(ReadState(5), &line), StateAnswer(5, 0x0801));
}

TEST_F(Line, BadCrcModeSpoilsOnlyTheCrc) {
    TinyMaster master(line.SlavePath(), 19200, 2);
    line.SetBadCrc(true);
    const Bytes answer = master.Exchange(ReadState(5), &line);
    const Bytes good = StateAnswer(5, 0x0801);
    ASSERT_EQ(answer.size(), good.size());
    EXPECT_FALSE(emu::HasValidCrc(answer));
    // Every byte except the two CRC bytes matches the good answer.
    EXPECT_TRUE(std::equal(good.begin(), good.end() - 2, answer.begin()));
    line.SetBadCrc(false);
    EXPECT_EQ(master.Exchange(ReadState(5), &line), good);
}

TEST_F(Line, MasterMayCloseAndReopenWithoutTheLineSpinning) {
    { TinyMaster first(line.SlavePath(), 19200, 2); first.Exchange(ReadState(1), &line); }
    // With nobody on the terminal the serving thread must sleep in poll.
    const double before = ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Less than 40 ms of CPU over a 400 ms sleep, a tenth, leaves room for wake-ups but not for a
    // thread looping on a closed terminal.
    EXPECT_LT(ProcessCpuMs() - before, 40.0);

    TinyMaster again(line.SlavePath(), 19200, 2);
    EXPECT_EQ(again.Exchange(ReadState(17), &line), StateAnswer(17, 0x0C04));
    line.Stop();
    // A second Stop must do nothing.
    line.Stop();
    EXPECT_TRUE(again.Exchange(ReadState(17)).empty());  // stopped: nobody answers
    // Start after Stop serves the same slave path again, and the master that stayed open is
    // answered.
    line.Start();
    EXPECT_EQ(again.Exchange(ReadState(17), &line), StateAnswer(17, 0x0C04));
}

TEST(LineLifetime, LeavesNoDescriptorBehind) {
    // Twenty lines are made, the odd ones stopped by hand and the even ones by the destructor,
    // plus one never started. The descriptor count must end where it began.
    const int before = CountOpenDescriptors();
    for (int i = 0; i < 20; ++i) {
        DetectorLine line(emu::DefaultLine());
        line.Start();
        TinyMaster master(line.SlavePath(), 19200, 2);
        ASSERT_EQ(master.Exchange(ReadState(5), &line), StateAnswer(5, 0x0801));
        if (i % 2)
            line.Stop();  // stopped by hand or by the destructor
    }
    { DetectorLine neverStarted(emu::DefaultLine()); }
    EXPECT_EQ(CountOpenDescriptors(), before);
}

// Wire timing: at 1200 bit/s with two stop bits a character is 9.17 ms; the
// request takes 73 ms, the turnaround 40 ms, the answer 64 ms, paced.
TEST(WireTiming, AnswerWaitsForTheRequestTheTurnaroundAndItsOwnTime) {
    // The fifth field, 40, is the turnaround. At 1200 bit/s a character is 11 bits (start, eight
    // data, two stop), so 11 / 1200 = 9.17 ms; the eight-byte request and the seven-byte answer
    // follow from that.
    DetectorLine line({{3, 0x0801, 1200, 2, 40}});
    line.SetWireTiming(true);
    line.Start();
    TinyMaster master(line.SlavePath(), 1200, 2);
    const auto start = std::chrono::steady_clock::now();
    master.Send(ReadState(3));
    Bytes got;
    std::vector<long> at;  // ms after the send of each chunk's arrival
    // Collects chunks until all seven answer bytes have arrived, noting when each chunk came.
    while (got.size() < 7) {
        const Bytes chunk = master.Receive(1000);
        ASSERT_FALSE(chunk.empty());
        got.insert(got.end(), chunk.begin(), chunk.end());
        at.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    }
    EXPECT_EQ(got, StateAnswer(3, 0x0801));
    // Receive gathers until 30 ms of silence, so the whole answer is one
    // chunk; it cannot be complete before 73 + 40 + 64 ms.
    EXPECT_GE(at.back(), 73 + 40 + 64);
    // The upper bound leaves 400 ms for scheduling.
    EXPECT_LT(at.back(), 73 + 40 + 64 + 400);
}

TEST(Collision, TwoAnswersTogetherNeverMakeAValidFrame) {
    // Two detectors at address 4 use 19200 bit/s with two stop bits; the third uses one stop bit.
    std::vector<DetectorConfig> detectors{{4, 0x0801, 19200, 2}, {4, 0x0801, 19200, 2},
                                          {4, 0x0000, 19200, 1}};
    // ServeAll returns the answer of each detector that hears the request at these settings; in
    // strict mode the one-stop-bit detector is not among them.
    const std::vector<emu::Answer> strict =
        emu::ServeAll(detectors, ReadState(4), {19200, 2}, false);
    ASSERT_EQ(strict.size(), 2u);
    EXPECT_EQ(strict[0].bytes, StateAnswer(4, 0x0801));
    // Collide merges answers sent at the same time, and the merged bytes must fail the CRC check.
    EXPECT_FALSE(emu::HasValidCrc(emu::Collide(strict)));  // even two equal answers
    // Tolerant stop bits: the one-stop-bit detector hears it too.
    const std::vector<emu::Answer> tolerant =
        emu::ServeAll(detectors, ReadState(4), {19200, 2}, true);
    ASSERT_EQ(tolerant.size(), 3u);
    EXPECT_FALSE(emu::HasValidCrc(emu::Collide(tolerant)));
    // A single answer passes through Collide unchanged.
    EXPECT_EQ(emu::Collide({tolerant[2]}), StateAnswer(4, 0x0000));
}

TEST(LineEvents, JoiningDetectorAndNoise) {
    DetectorLine line({});
    line.SetNoise(10);
    // The detector at address 9 joins 200 ms after Start: at 120 ms the line has none, and 150 ms
    // later it has one.
    line.Join({9, 0x0800, 19200, 2}, 200);
    line.Start();
    TinyMaster master(line.SlavePath(), 19200, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    // More than two noise bursts in the first 120 ms, and the master receives them.
    EXPECT_GT(line.NoiseBursts(), 2u);
    const Bytes noise = master.Receive(50);
    EXPECT_FALSE(noise.empty());
    EXPECT_EQ(line.DetectorCount(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    line.SetNoise(0);  // taken at the next start only: the noise goes on
    master.Send(ReadState(9));
    ASSERT_TRUE(line.WaitForFrames(1, 1000));
    EXPECT_EQ(line.DetectorCount(), 1u);
    EXPECT_EQ(line.Detector(0), (DetectorConfig{9, 0x0800, 19200, 2}));
    // The answer leaves after the request's time on the wire and the
    // turnaround, so it may not be out yet when the request is recorded.
    for (int i = 0; i < 100 && line.Answers().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(line.Answers().size(), 1u);
}

// The second master: its frame reaches the program over and over, whatever
// else goes on, and the detectors never hear it.
TEST(LineEvents, SecondMasterTalksAndOnlyTheProgramHearsIt) {
    DetectorLine line({{200, 0x0800, 19200, 2}});
    // The talker keeps repeating a read to address 200. The detector there is on the line, yet it
    // never answers, and no frame or answer is recorded.
    line.SetTalker(10, ReadState(200));
    line.Start();
    TinyMaster master(line.SlavePath(), 19200, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Bytes heard = master.Receive(50);
    // At least two copies in 200 ms, and the bytes heard begin with the frame itself.
    ASSERT_GE(heard.size(), 2 * ReadState(200).size());
    EXPECT_EQ(ReadState(200), Bytes(heard.begin(), heard.begin() + 8));
    EXPECT_GT(line.TalkerFrames(), 5u);
    EXPECT_TRUE(line.Frames().empty());
    EXPECT_TRUE(line.Answers().empty());
    line.Stop();
    // The count taken after Stop must not grow.
    const size_t talked = line.TalkerFrames();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(talked, line.TalkerFrames());  // it ends with the line
}

TEST(TestLamp, CommandsAsTyped) {
    // Each case gives the typed text, whether it parses, and the action and address expected when
    // it does.
    const struct {
        const char* text;
        bool ok;
        emu::LampAction action;
        int address;
    } cases[] = {
        {"fire 5", true, emu::LampAction::Fire, 5},
        {"  fault   17 ", true, emu::LampAction::Fault, 17},
        {"standby 247", true, emu::LampAction::Standby, 247},
        {"off 1", true, emu::LampAction::Off, 1},
        {"on 1", true, emu::LampAction::On, 1},
        {"fire", false, emu::LampAction::Fire, 0},
        {"fire 0", false, emu::LampAction::Fire, 0},
        {"fire 248", false, emu::LampAction::Fire, 0},
        {"fire 5x", false, emu::LampAction::Fire, 0},
        {"fire 5 6", false, emu::LampAction::Fire, 0},
        {"smoke 5", false, emu::LampAction::Fire, 0},
        {"", false, emu::LampAction::Fire, 0},
    };
    // Accepted: one action word and one address from 1 to 247, with spaces allowed around them.
    // Rejected, each with an error text: no address, 0, 248, trailing characters, a second number,
    // an unknown word and empty input.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        emu::LampCommand command;
        std::string error;
        ASSERT_EQ(emu::ParseLampCommand(c.text, command, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(command.action, c.action);
            EXPECT_EQ(command.address, c.address);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

// The lamp latches fire or fault until a standby word from the master; off
// silences a detector without touching its state.
TEST_F(Line, LampLatchesUntilAStandbyWord) {
    TinyMaster master(line.SlavePath(), 19200, 2);
    // Returns 1 for the detector at address 1, and 0 for address 99, which no detector has.
    EXPECT_EQ(line.Lamp({emu::LampAction::Fire, 1}), 1u);
    EXPECT_EQ(line.Lamp({emu::LampAction::Fault, 99}), 0u);
    // Fire sets 0x0001 on the 0x0000 state. It holds on a second read, and fault then adds 0x0004,
    // giving 0x0005.
    EXPECT_EQ(master.Exchange(ReadState(1), &line), StateAnswer(1, 0x0001));
    EXPECT_EQ(master.Exchange(ReadState(1), &line), StateAnswer(1, 0x0001));  // latched
    EXPECT_EQ(line.Lamp({emu::LampAction::Fault, 1}), 1u);
    EXPECT_EQ(master.Exchange(ReadState(1), &line), StateAnswer(1, 0x0005));

    // A standby word to address 1 is echoed and clears both bits, back to 0x0000.
    EXPECT_EQ(master.Exchange(WriteControl(1, 0x0105), &line), WriteControl(1, 0x0105));
    EXPECT_EQ(master.Exchange(ReadState(1), &line), StateAnswer(1, 0x0000));

    // Off makes detector 5 deaf: a read gets no answer, and the broadcast standby leaves its
    // 0x0801 as it is.
    line.Lamp({emu::LampAction::Off, 5});
    EXPECT_TRUE(master.Exchange(ReadState(5), &line).empty());
    EXPECT_TRUE(master.Exchange(WriteControl(0, 0x0005), &line).empty());  // heard by none
    EXPECT_EQ(line.Detector(1).state, 0x0801);
    // On brings it back with its state unchanged.
    line.Lamp({emu::LampAction::On, 5});
    EXPECT_EQ(master.Exchange(ReadState(5), &line), StateAnswer(5, 0x0801));
}
