// The detector commands in the real window, through the controls' own
// events, against the emulator behind a private device directory.
#include "support/Descriptors.h"
#include "detector/ModbusRequest.h"
#include "detector/Protocol.h"
#include "emulator/DetectorLine.h"
#include "serial/LinkSettings.h"
#include "serial/SerialGate.h"
#include "support/GuiTesting.h"
#include "support/LineWindowTest.h"
#include "support/PortHolders.h"
#include "support/StuckPort.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dcclient.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using guitest::Find;
using Clock = std::chrono::steady_clock;
using guitest::Utf8;

// Whole milliseconds only, which is enough for the bounds of hundreds of milliseconds that the
// tests check.
long MsSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}


// The list box's rows converted to UTF-8 in their shown order, so a whole list can be compared in
// one expectation.
std::vector<std::string> Rows(wxListBox* list)
{
    std::vector<std::string> rows;
    for (unsigned i = 0; i < list->GetCount(); ++i)
        rows.push_back(Utf8(list->GetString(i)));
    return rows;
}

// A fresh program: link settings at their start values, a window whose port
// search found only ttyUSB0 of a private device directory, linked to the
// emulator's terminal.
class CommandWindow : public guitest::LineWindowTest {
protected:
    // SetUp resets the program's global values that give the new link's defaults (19200, two stop
    // bits, address 1). These globals outlive a test, so a value left by an earlier test would
    // otherwise leak into the next.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LineWindowTest::SetUp());
        g_newBaudRate = 19200;
        g_newStopBits = 2;
        g_newSlaveAddress = 1;
    }

    void Open(std::vector<emu::DetectorConfig> detectors)
    {
        // A fatal failure inside PlugInLine only returns from that helper, so it is re-asserted
        // here and stops Open before the window is made.
        ASSERT_NO_FATAL_FAILURE(PlugInLine(std::move(detectors), false));
        frame_ = guitest::OpenFrame();
        // Pressing ID_BUTTON1 runs the port search. Exactly one entry must come back; on failure
        // the message lists who holds the device.
        guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON1));
        ASSERT_EQ(1u, Choice(UlmarFrame::ID_CHOICE1)->GetCount())
            << serialtest::PortHolders(device_);
        ASSERT_TRUE(Choice(UlmarFrame::ID_CHOICE6)->IsEnabled());
    }

    static wxChoice* Choice(long id) { return Find<wxChoice>(id); }
    static wxStaticText* Text(long id) { return Find<wxStaticText>(id); }
    static wxWindow* Window(long id) { return guitest::FindById(id); }
    static wxListBox* List() { return Find<wxListBox>(UlmarFrame::ID_LISTBOX1); }
    static wxSpinCtrl* AddressSpin() { return Find<wxSpinCtrl>(UlmarFrame::ID_SPINCTRL1); }
    static wxSlider* AddressSlider() { return Find<wxSlider>(UlmarFrame::ID_SLIDER1); }

    // Chooses the command and presses the send button; returns the time the
    // send handler took.
    long Send(int command)
    {
        // The choice goes through the control's own event, so the window changes its look as it
        // would for a user, before the send button is pressed.
        guitest::Choose(Choice(UlmarFrame::ID_CHOICE6), command);
        const Clock::time_point start = Clock::now();
        guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON2));
        const long ms = MsSince(start);
        // Pump runs pending events after the handler returns, so the window is settled before the
        // caller checks it.
        guitest::Pump(5);
        return ms;
    }

    std::string LastFrame() const
    {
        // An empty string when nothing reached the line, so a comparison fails with a readable
        // value instead of crashing.
        const std::vector<emu::Bytes> frames = line_->Frames();
        return frames.empty() ? std::string() : emu::ToHex(frames.back());
    }
};

// kDescriptions is indexed by the command number chosen in ID_CHOICE6, in the same order as
// kLooks; entries 0 and 2 expect an empty description.
const char* const kDescriptions[] = {
    "",
    "Чтение регистра состояния\nвыбранного извещателя и вывод\nв виде значений битов и параметров:",
    "",
    "Команда переводит заданный извещатель в Дежурный режим. \n\nУкажите адрес извещателя и "
    "произведите перевод.\n",
    "\nКоманда сбрасывает состояние всех извещателей в Дежурный режим.\n\n",
};

struct Look {
    bool bitPattern, addressPanel, newLinkPanel, instructions, sendEnabled;
};

// One row per command number, 0 to 4. Only row 0 leaves the send button disabled and shows the
// instructions panel, and only row 4 hides the address panel.
const Look kLooks[] = {
    {false, true, false, true, false},
    {true, true, false, false, true},
    {false, true, true, false, true},
    {false, true, false, false, true},
    {false, false, false, false, true},
};

TEST_F(CommandWindow, EachCommandGivesItsLook)
{
    ASSERT_NO_FATAL_FAILURE(Open({{1, 0x0801, 19200, 2}}));
    guitest::DialogRecorder boxes;
    // Before each choice, one result or the other is on show.
    const int priming[] = {CMD_READ_STATE, CMD_STANDBY_ALL};
    // Each of the five commands is chosen twice, once after a read and once after a standby of
    // all, so every look is checked over both kinds of earlier result.
    for (int n = 0; n < 5; ++n) {
        for (int before : priming) {
            SCOPED_TRACE(testing::Message() << "command " << n << " after " << before);
            Send(before);
            guitest::Choose(Choice(UlmarFrame::ID_CHOICE6), n);
            const Look& look = kLooks[n];
            wxStaticText* pattern = Text(UlmarFrame::ID_STATICTEXT9);
            EXPECT_EQ(look.bitPattern, pattern->IsShown());
            if (look.bitPattern) {
                // The pattern label is shown but empty: choosing a command clears what the earlier
                // read had written there.
                EXPECT_EQ("", Utf8(pattern->GetLabel()));
            }
            EXPECT_FALSE(Text(UlmarFrame::ID_STATICTEXT11)->IsShown());
            EXPECT_FALSE(List()->IsShown());
            EXPECT_FALSE(Text(UlmarFrame::ID_STATICTEXT2)->IsShown());
            EXPECT_EQ(kDescriptions[n], Utf8(Text(UlmarFrame::ID_STATICTEXT15)->GetLabel()));
            EXPECT_EQ(look.addressPanel, Window(UlmarFrame::ID_PANEL4)->IsShown());
            EXPECT_EQ(look.newLinkPanel, Window(UlmarFrame::ID_PANEL6)->IsShown());
            EXPECT_EQ(look.instructions, Window(UlmarFrame::ID_PANEL3)->IsShown());
            EXPECT_EQ(look.sendEnabled, Window(UlmarFrame::ID_BUTTON2)->IsEnabled());
        }
    }
    // No message box may appear in any of the ten sends.
    EXPECT_TRUE(boxes.Records().empty());
}

TEST_F(CommandWindow, DescriptionsAreShownWhole)
{
    ASSERT_NO_FATAL_FAILURE(Open({{1, 0, 19200, 2}}));
    for (int n : {CMD_READ_STATE, CMD_STANDBY_ONE, CMD_STANDBY_ALL}) {
        SCOPED_TRACE(n);
        guitest::Choose(Choice(UlmarFrame::ID_CHOICE6), n);
        wxStaticText* text = Text(UlmarFrame::ID_STATICTEXT15);
        // The label's needed size is measured with its own font. Each dimension must fit within
        // the control, or part of the text would be cut off.
        wxClientDC dc(text);
        dc.SetFont(text->GetFont());
        const wxSize need = dc.GetMultiLineTextExtent(text->GetLabel());
        EXPECT_GE(text->GetSize().x, need.x);
        EXPECT_GE(text->GetSize().y, need.y);
    }
}

TEST_F(CommandWindow, ReadShowsPatternTypeAndRowsUnderTheChosenLine)
{
    ASSERT_NO_FATAL_FAILURE(Open({{1, 0x0801, 9600, 1}}));
    guitest::DialogRecorder boxes;
    // The window's line must match the detector's 9600 baud and one stop bit, or the detector
    // would not answer.
    guitest::Choose(Choice(UlmarFrame::ID_CHOICE2), 3);  // " 9600"
    guitest::Choose(Choice(UlmarFrame::ID_CHOICE4), 0);  // " 1"

    Send(CMD_READ_STATE);
    EXPECT_TRUE(boxes.Records().empty());
    EXPECT_EQ("01 04 00 01 00 01 60 0A", LastFrame());
    EXPECT_EQ((emu::LineSettings{9600, 1}), line_->LastSettings());
    // The pattern is the state's high and low bytes in binary: 0x0801 gives 0x08 as 00001000 and
    // 0x01 as 00000001.
    EXPECT_EQ("00001000 00000001", Utf8(Text(UlmarFrame::ID_STATICTEXT9)->GetLabel()));
    EXPECT_TRUE(Text(UlmarFrame::ID_STATICTEXT11)->IsShown());
    EXPECT_EQ(" ИПП 3ИК ", Utf8(Text(UlmarFrame::ID_STATICTEXT11)->GetLabel()));
    EXPECT_TRUE(List()->IsShown());
    EXPECT_EQ((std::vector<std::string>{" Подогрев вкл", " Чувствительность высокая",
                                        " Самотестирование вкл", " Перегрузки нет",
                                        " Режим Пожар"}),
              Rows(List()));
    EXPECT_EQ("", Utf8(Text(UlmarFrame::ID_STATICTEXT2)->GetLabel()));

    // A second read replaces the rows of the first.
    line_->SetState(0, 0x0000);
    // The read command stays chosen, so a second click repeats it without choosing it again.
    guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON2));
    EXPECT_EQ("00000000 00000000", Utf8(Text(UlmarFrame::ID_STATICTEXT9)->GetLabel()));
    EXPECT_EQ(" ИПП ИК/УФ ", Utf8(Text(UlmarFrame::ID_STATICTEXT11)->GetLabel()));
    EXPECT_EQ((std::vector<std::string>{" Чувствительность высокая", " Самотестирование вкл",
                                        " Перегрузки нет", " Дежурный режим"}),
              Rows(List()));
    EXPECT_TRUE(boxes.Records().empty());
}

TEST_F(CommandWindow, WriteCommandsPutTheirFramesOnTheLine)
{
    // There are two detectors, at addresses 1 and 5, so the standby of one can be seen to leave
    // the other alone.
    ASSERT_NO_FATAL_FAILURE(Open({{1, 0x0001, 19200, 2}, {5, 0x0005, 19200, 2}}));
    guitest::DialogRecorder boxes;
    wxStaticText* result = Text(UlmarFrame::ID_STATICTEXT2);

    Send(CMD_WRITE_LINK);  // the defaults: address 1, two stop bits, 19200
    EXPECT_EQ("01 06 00 02 01 D0 28 06", LastFrame());
    EXPECT_EQ("Установлены \n Скорость 19200 бит/сек ,  СтопБитов 2 , Адрес извещателя 1",
              Utf8(result->GetLabel()));
    EXPECT_TRUE(result->IsShown());

    guitest::SpinTo(AddressSpin(), 5);
    Send(CMD_STANDBY_ONE);
    EXPECT_EQ("05 06 00 02 05 05 EA DD", LastFrame());
    EXPECT_EQ("Извещатель с адресом  5  переведен в Дежурный режим", Utf8(result->GetLabel()));
    EXPECT_TRUE(result->IsShown());
    // Only the detector at address 5 (index 1) is put into standby; the one at address 1 keeps its
    // state.
    EXPECT_EQ(0x0000, line_->Detector(1).state);
    EXPECT_EQ(0x0001, line_->Detector(0).state);

    // Nobody answers a broadcast, and nobody is waited for.
    const long ms = Send(CMD_STANDBY_ALL);
    EXPECT_LT(ms, 500);
    // The three frames are the link write, the standby of one and the broadcast. The wait allows
    // the last one to arrive after the handler has already returned.
    ASSERT_TRUE(line_->WaitForFrames(3, 1000));
    EXPECT_EQ("00 06 00 02 00 05 E9 D8", LastFrame());
    EXPECT_EQ("Все извещатели переведены в Дежурный режим", Utf8(result->GetLabel()));
    EXPECT_TRUE(result->IsShown());
    EXPECT_EQ(0x0000, line_->Detector(0).state);
    EXPECT_EQ(3u, line_->Frames().size());
    EXPECT_TRUE(boxes.Records().empty());
}

// The broadcast leaves while the request's own line settings still hold, so
// detectors at a speed other than the terminal's earlier one obey it too.
TEST_F(CommandWindow, StandbyOfAllGoesOutUnderTheChosenLine)
{
    ASSERT_NO_FATAL_FAILURE(Open({{1, 0x0805, 9600, 1}, {7, 0x0C05, 9600, 1}}));
    guitest::DialogRecorder boxes;
    guitest::Choose(Choice(UlmarFrame::ID_CHOICE2), 3);
    guitest::Choose(Choice(UlmarFrame::ID_CHOICE4), 0);
    // Five rounds, each with states set back and frames cleared, so every broadcast is checked on
    // its own, not only the first.
    for (int round = 0; round < 5; ++round) {
        line_->SetState(0, 0x0805);
        line_->SetState(1, 0x0C05);
        line_->ClearFrames();
        Send(CMD_STANDBY_ALL);
        ASSERT_TRUE(line_->WaitForFrames(1, 1000));
        EXPECT_EQ("00 06 00 02 00 05 E9 D8", LastFrame());
        EXPECT_EQ((emu::LineSettings{9600, 1}), line_->LastSettings());
        // After the broadcast the low byte is cleared and the high byte stays: 0x0805 becomes
        // 0x0800 and 0x0C05 becomes 0x0C00.
        EXPECT_EQ(0x0800, line_->Detector(0).state);
        EXPECT_EQ(0x0C00, line_->Detector(1).state);
    }
    EXPECT_TRUE(boxes.Records().empty());
}

TEST_F(CommandWindow, LinkWriteMovesTheWindowToTheNewLink)
{
    ASSERT_NO_FATAL_FAILURE(Open({{1, 0x0800, 19200, 2}}));
    guitest::DialogRecorder boxes;
    guitest::Choose(Choice(UlmarFrame::ID_CHOICE6), CMD_WRITE_LINK);
    guitest::Choose(Choice(UlmarFrame::ID_CHOICE8), 3);  // " 9600"
    guitest::Choose(Choice(UlmarFrame::ID_CHOICE7), 0);  // " 1"
    guitest::SpinTo(Find<wxSpinCtrl>(UlmarFrame::ID_SPINCTRL2), 5);

    Send(CMD_WRITE_LINK);
    EXPECT_TRUE(boxes.Records().empty());
    // Only the first six bytes are compared: six bytes as two hex digits each, with five spaces
    // between, make 17 characters.
    EXPECT_EQ("01 06 00 02 05 88", LastFrame().substr(0, 17));
    // The write itself still goes out at the old settings, 19200 baud and two stop bits, where the
    // detector listens.
    EXPECT_EQ((emu::LineSettings{19200, 2}), line_->LastSettings());
    // Once the write is confirmed, the controls and the globals all move to address 5 at 9600 baud
    // with one stop bit.
    EXPECT_EQ(5, AddressSpin()->GetValue());
    EXPECT_EQ(5, AddressSlider()->GetValue());
    EXPECT_EQ(" 9600", Utf8(Choice(UlmarFrame::ID_CHOICE2)->GetStringSelection()));
    EXPECT_EQ(0, Choice(UlmarFrame::ID_CHOICE4)->GetSelection());
    EXPECT_EQ(5, g_slaveAddress);
    EXPECT_EQ(9600, g_baudRate);
    EXPECT_EQ(1, g_stopBits);

    // The two-line confirmation is seen whole and keeps its centre.
    wxStaticText* result = Text(UlmarFrame::ID_STATICTEXT2);
    EXPECT_TRUE(result->IsShown());
    EXPECT_EQ("Установлены \n Скорость 9600 бит/сек ,  СтопБитов 1 , Адрес извещателя 5",
              Utf8(result->GetLabel()));
    {
        wxClientDC dc(result);
        dc.SetFont(result->GetFont());
        const wxSize need = dc.GetMultiLineTextExtent(result->GetLabel());
        EXPECT_GE(result->GetSize().x, need.x);
        EXPECT_GE(result->GetSize().y, need.y);
        const wxRect r = result->GetRect();
        // The label's centre must lie within one pixel of x = 50 + 311 = 361.
        EXPECT_NEAR(50 + 622 / 2, r.x + r.width / 2, 1);
    }

    // The next read goes to address 5 at 9600 baud with one stop bit and gets an answer, which
    // proves that the window and the detector now agree.
    Send(CMD_READ_STATE);
    EXPECT_TRUE(boxes.Records().empty());
    EXPECT_EQ("05 04 00 01 00 01", LastFrame().substr(0, 17));
    EXPECT_EQ((emu::LineSettings{9600, 1}), line_->LastSettings());
    EXPECT_EQ(" ИПП 3ИК ", Utf8(Text(UlmarFrame::ID_STATICTEXT11)->GetLabel()));
}

TEST_F(CommandWindow, LinkWriteWithALostEchoSaysWhereTheDetectorAnswers)
{
    ASSERT_NO_FATAL_FAILURE(Open({{1, 0x0800, 19200, 2}}));
    guitest::DialogRecorder boxes;
    guitest::Choose(Choice(UlmarFrame::ID_CHOICE6), CMD_WRITE_LINK);
    guitest::Choose(Choice(UlmarFrame::ID_CHOICE8), 3);  // " 9600"
    guitest::Choose(Choice(UlmarFrame::ID_CHOICE7), 0);  // " 1"
    guitest::SpinTo(Find<wxSpinCtrl>(UlmarFrame::ID_SPINCTRL2), 5);
    line_->InjectFault(emu::LineFault::DropEcho);

    Send(CMD_WRITE_LINK);
    ASSERT_EQ(1u, boxes.Records().size());
    EXPECT_EQ("Ошибка записи параметров\n\nИзвещатель отвечает с новыми параметрами: "
              "Скорость 9600 бит/сек, СтопБитов 1, Адрес извещателя 5",
              Utf8(boxes.Records()[0].message));
    EXPECT_EQ("Message", Utf8(boxes.Records()[0].caption));
    // The window keeps its own link: the write was not confirmed.
    EXPECT_EQ(1, AddressSpin()->GetValue());
    EXPECT_EQ(1, g_slaveAddress);
    EXPECT_EQ(19200, g_baudRate);
    EXPECT_EQ(2, g_stopBits);
    EXPECT_FALSE(Text(UlmarFrame::ID_STATICTEXT2)->IsShown());
    EXPECT_EQ(5, line_->Detector(0).address);

    // Nobody at the new values either: the box says only its own text.
    boxes.Clear();
    // A silent line also leaves the check at the new values without an answer, so the box carries
    // no claim that the write took.
    line_->SetSilent(true);
    Send(CMD_WRITE_LINK);
    ASSERT_EQ(1u, boxes.Records().size());
    EXPECT_EQ("Ошибка записи параметров", Utf8(boxes.Records()[0].message));
}

// The line under the failure box is a claim that the write took: it is made
// only when the answer at the new values can have come from the detector
// written to, not from one that already answered there, nor from the
// detector itself at its own address and values.
TEST_F(CommandWindow, LinkWriteClaimsNothingAReadCannotProve)
{
    // Each case expects the same bare failure box but a different set of frames on the line.
    const struct {
        const char* what;
        int address;  // the window's
        int newAddress;
        int newSpeedEntry;  // of ID_CHOICE8
        int newStopEntry;   // of ID_CHOICE7
        bool dropEcho;
        std::vector<std::string> frames;  // each frame's first six bytes
    } cases[] = {
        {"a write to nobody, another detector at the new values", 200, 9, 3, 0, false,
         {"09 04 00 01 00 01", "C8 06 00 02 09 88"}},
        {"its own address and values, echo lost", 1, 1, 4, 1, true, {"01 06 00 02 01 D0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Open({{1, 0x0800, 19200, 2}, {9, 0x0C04, 9600, 1}}));
        guitest::DialogRecorder boxes;
        guitest::SpinTo(AddressSpin(), c.address);
        guitest::Choose(Choice(UlmarFrame::ID_CHOICE6), CMD_WRITE_LINK);
        guitest::Choose(Choice(UlmarFrame::ID_CHOICE8), c.newSpeedEntry);
        guitest::Choose(Choice(UlmarFrame::ID_CHOICE7), c.newStopEntry);
        guitest::SpinTo(Find<wxSpinCtrl>(UlmarFrame::ID_SPINCTRL2), c.newAddress);
        if (c.dropEcho)
            line_->InjectFault(emu::LineFault::DropEcho);

        Send(CMD_WRITE_LINK);
        ASSERT_EQ(1u, boxes.Records().size());
        EXPECT_EQ("Ошибка записи параметров", Utf8(boxes.Records()[0].message));
        std::vector<std::string> frames;
        for (const emu::Bytes& f : line_->Frames())
            frames.push_back(emu::ToHex(f).substr(0, 17));
        // In the first case, the write goes to address 200 (0xC8), where nobody answers, and a
        // read goes to address 9. In the second case only the write frame appears.
        EXPECT_EQ(c.frames, frames);
        EXPECT_EQ(c.address, g_slaveAddress);
        EXPECT_EQ(19200, g_baudRate);
        EXPECT_FALSE(Text(UlmarFrame::ID_STATICTEXT2)->IsShown());

        // The framework still calls TearDown once after the loop, on the state left by the last
        // SetUp.
        TearDown();  // the next case on a fresh program
        SetUp();
    }
}

TEST_F(CommandWindow, StandbyOfAllThatNeverLeftThePortShowsTheConnectionBox)
{
    ASSERT_NO_FATAL_FAILURE(Open({{1, 0x0805, 19200, 2}}));
    serialtest::StuckPort stuck;
    ASSERT_TRUE(stuck.Ready());
    // The converter behind the chosen port stops taking bytes.
    unlink(device_.c_str());
    ASSERT_EQ(0, symlink(stuck.Path().c_str(), device_.c_str()));
    guitest::DialogRecorder boxes;
    Send(CMD_STANDBY_ALL);
    ASSERT_EQ(1u, boxes.Records().size());
    EXPECT_EQ("Невозможно соединиться с ведомым", Utf8(boxes.Records()[0].message));
    EXPECT_EQ("", Utf8(Text(UlmarFrame::ID_STATICTEXT2)->GetLabel()));
}

TEST_F(CommandWindow, HundredRequestsLeaveNoDescriptorOpen)
{
    ASSERT_NO_FATAL_FAILURE(Open({{1, 0x0801, 19200, 2}}));
    guitest::DialogRecorder boxes;
    // The first request opens whatever the toolkit keeps open for good. Counting only after it
    // makes the hundred requests below compare like with like.
    Send(CMD_READ_STATE);  // lets the toolkit open what it opens once
    const int before = CountOpenDescriptors();
    for (int i = 0; i < 100; ++i)
        guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON2));
    guitest::Pump(5);
    EXPECT_EQ(before, CountOpenDescriptors());
    EXPECT_EQ(101u, line_->Frames().size());
    EXPECT_TRUE(boxes.Records().empty());
}

class RequestFailure;

// One failure of a request: how the line is broken, the command, the box.
struct Failure {
    const char* name;
    // breakIt gets the fixture itself, so it can reach the line, the device path and the held
    // descriptor.
    std::function<void(RequestFailure&)> breakIt;
    int command;
    const char* box;
    bool reachesLine;  // the request's frame goes out
    bool takesTimeOut;
};

class RequestFailure : public CommandWindow, public testing::WithParamInterface<Failure> {
protected:
    int held_ = -1;
    // The descriptor that holds the port is closed before the base teardown, which removes the
    // device directory.
    void TearDown() override
    {
        if (held_ >= 0)
            close(held_);
        CommandWindow::TearDown();
    }

public:
    void Silence() { line_->SetSilent(true); }
    void SpoilCrc() { line_->SetBadCrc(true); }
    void RemovePort() { unlink(device_.c_str()); }
    void HoldPort()
    {
        // An exclusive lock without waiting: the program's own open then finds the port taken, and
        // the table expects no frame on the line.
        held_ = open(device_.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(held_, 0);
        ASSERT_EQ(0, flock(held_, LOCK_EX | LOCK_NB));
    }
};

const char* const kReadFailed = "  Сбой чтения. Проверьте \nномер порта, адрес и скорость.";
const char* const kNoConnection = "Невозможно соединиться с ведомым";

// reachesLine is false only where the port cannot be used at all. takesTimeOut is true only where
// no answer comes, so the handler waits about a second.
const Failure kFailures[] = {
    {"SilentRead", [](RequestFailure& t) { t.Silence(); },
     CMD_READ_STATE, kReadFailed, true, true},
    {"SilentLinkWrite", [](RequestFailure& t) { t.Silence(); },
     CMD_WRITE_LINK, "Ошибка записи параметров", true, true},
    {"SilentStandbyOne", [](RequestFailure& t) { t.Silence(); },
     CMD_STANDBY_ONE, "Ошибка установки Дежурного режима по адресу", true, true},
    {"BadCrc", [](RequestFailure& t) { t.SpoilCrc(); },
     CMD_READ_STATE, kReadFailed, true, false},
    // A speed no detector knows: the detector answers with an exception.
    {"ExceptionAnswer", [](RequestFailure&) { g_newBaudRate = 57600; }, CMD_WRITE_LINK,
     "Ошибка записи параметров", true, false},
    {"PortCannotBeOpened", [](RequestFailure& t) { t.RemovePort(); },
     CMD_READ_STATE, kNoConnection, false, false},
    {"PortHeldByAnotherProgram",
     [](RequestFailure& t) { t.HoldPort(); }, CMD_READ_STATE,
     kNoConnection, false, false},
    {"EmptyDeviceName", [](RequestFailure&) { g_deviceName[0] = '\0'; }, CMD_STANDBY_ALL,
     "Не создать соединение по MODBUS RTU", false, false},
};

TEST_P(RequestFailure, ShowsItsBoxAndLeavesTheWindowAsItWas)
{
    const Failure& f = GetParam();
    // The state 0x0FFF fills the pattern and the list, so a cleared result is easy to tell apart.
    ASSERT_NO_FATAL_FAILURE(Open({{1, 0x0FFF, 19200, 2}}));
    guitest::DialogRecorder boxes;
    // A result on show that the failed request has to clear.
    Send(CMD_READ_STATE);
    ASSERT_TRUE(List()->IsShown());
    guitest::Choose(Choice(UlmarFrame::ID_CHOICE6), f.command);
    // Choosing a command hides the earlier result. For the read command, a second click puts a
    // result back on show, for the failing read to clear.
    if (f.command == CMD_READ_STATE) {
        guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON2));
        ASSERT_TRUE(List()->IsShown());
    }
    line_->ClearFrames();
    // HoldPort asserts, and its fatal failure would only end the lambda, so it is re-asserted
    // here.
    ASSERT_NO_FATAL_FAILURE(f.breakIt(*this));
    // The link globals are taken after breakIt, because ExceptionAnswer changes a global itself.
    const int baud = g_baudRate, stopBits = g_stopBits, slave = g_slaveAddress;
    // Behind the box the earlier result is already gone.
    boxes.onOpen = []() {
        EXPECT_EQ("", Utf8(Text(UlmarFrame::ID_STATICTEXT9)->GetLabel()));
        EXPECT_FALSE(Text(UlmarFrame::ID_STATICTEXT11)->IsShown());
        EXPECT_FALSE(List()->IsShown());
    };

    const Clock::time_point start = Clock::now();
    guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON2));
    const long ms = MsSince(start);
    guitest::Pump(5);

    ASSERT_EQ(1u, boxes.Records().size());
    const guitest::DialogRecord& box = boxes.Records()[0];
    EXPECT_EQ(f.box, Utf8(box.message));
    EXPECT_EQ("Message", Utf8(box.caption));
    EXPECT_EQ(wxOK | wxCENTRE, box.style & (wxOK | wxCENTRE));
    EXPECT_EQ(0, box.style & (wxCANCEL | wxYES_NO));
    EXPECT_EQ(wxICON_INFORMATION, box.style & wxICON_MASK);
    // A silent line makes the handler wait its one-second timeout, checked within 950 to 1600 ms.
    // Every other failure must return in under 900 ms.
    if (f.takesTimeOut) {
        EXPECT_GE(ms, 950);
        EXPECT_LT(ms, 1600);
    } else {
        EXPECT_LT(ms, 900);
    }
    // The frame must appear within a second when the request reaches the line. When it must not,
    // 100 ms of silence is accepted.
    EXPECT_EQ(f.reachesLine, line_->WaitForFrames(1, f.reachesLine ? 1000 : 100));

    EXPECT_EQ("", Utf8(Text(UlmarFrame::ID_STATICTEXT2)->GetLabel()));
    EXPECT_EQ("", Utf8(Text(UlmarFrame::ID_STATICTEXT9)->GetLabel()));
    EXPECT_FALSE(Text(UlmarFrame::ID_STATICTEXT11)->IsShown());
    EXPECT_FALSE(List()->IsShown());
    EXPECT_EQ(baud, g_baudRate);
    EXPECT_EQ(stopBits, g_stopBits);
    EXPECT_EQ(slave, g_slaveAddress);
    // The address controls and the window's speed and stop-bit entries (4 and 1) stay at the start
    // values that Open found.
    EXPECT_EQ(1, AddressSpin()->GetValue());
    EXPECT_EQ(1, AddressSlider()->GetValue());
    EXPECT_EQ(4, Choice(UlmarFrame::ID_CHOICE2)->GetSelection());
    EXPECT_EQ(1, Choice(UlmarFrame::ID_CHOICE4)->GetSelection());
}

// Each test is named after its row's name field, so those names must stay unique and valid as
// identifiers.
INSTANTIATE_TEST_SUITE_P(Table, RequestFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<Failure>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

namespace {

// An address the library refuses (the address controls cannot make one, so
// it is set directly): its box, and the connection's box when the port is
// gone as well, in that order, under the same caption.
TEST_F(CommandWindow, RefusedAddressShowsItsBoxThenTheConnectionBox)
{
    const struct {
        const char* name;
        bool portRemoved;
        std::vector<std::string> boxes;
    } cases[] = {
        {"port present", false, {"Ошибка в адресе извещателя"}},
        {"port removed", true, {"Ошибка в адресе извещателя", "Невозможно соединиться с ведомым"}},
    };
    // Both cases run on one window. The first leaves the port in place; the second removes it.
    ASSERT_NO_FATAL_FAILURE(Open({{1, 0x0801, 19200, 2}}));
    guitest::Choose(Choice(UlmarFrame::ID_CHOICE6), CMD_READ_STATE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.portRemoved)
            unlink(device_.c_str());
        // The address is set again in each round, past what the address controls allow, since the
        // first round's request may have changed it.
        g_slaveAddress = 248;
        line_->ClearFrames();
        guitest::DialogRecorder boxes;
        guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON2));
        guitest::Pump(5);
        std::vector<std::string> messages;
        for (const guitest::DialogRecord& box : boxes.Records()) {
            messages.push_back(Utf8(box.message));
            EXPECT_EQ("Message", Utf8(box.caption));
            // The mask includes Cancel and Yes/No, so each box must have exactly OK and centring
            // among these style bits.
            EXPECT_EQ(wxOK | wxCENTRE, box.style & (wxOK | wxCENTRE | wxCANCEL | wxYES_NO));
        }
        EXPECT_EQ(c.boxes, messages);
        // The last error recorded is the connection failure when the port is gone, otherwise the
        // refused address.
        EXPECT_EQ(c.portRemoved ? ERR_CONNECT : ERR_ADDRESS, g_errorCode);
        // A refused address never reaches the line: no frame arrives within 100 ms.
        EXPECT_FALSE(line_->WaitForFrames(1, 100));
        EXPECT_FALSE(List()->IsShown());
    }
}

}  // namespace
