// The port search and the link handlers in the real window, against a
// private device directory of pseudo-terminals. Every event is the
// control's own, sent through the frame's bindings.
#include "support/GuiTesting.h"

#include "serial/LinkSettings.h"
#include "serial/SerialGate.h"
#include "serial/SerialGate_linux.h"

#include "support/FakeSysfs.h"
#include "support/PtyDir.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/panel.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include <grp.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

using serialtest::PtyDir;

// The exact no-ports text a box must carry. ExpectOneNoPortsBox compares it after conversion from
// UTF-8, and RefusedBox starts with the same line.
const char* const kNoPorts = "Доступные COM порты не найдены";

// Copies a choice's items in order as UTF-8, so a whole list compares in one EXPECT_EQ with its
// leading spaces and trailing newlines intact. An empty choice gives an empty vector.
std::vector<std::string> Entries(const wxChoice* choice)
{
    std::vector<std::string> out;
    for (unsigned i = 0; i < choice->GetCount(); ++i)
        out.push_back(choice->GetString(i).utf8_string());
    return out;
}

// Both speed choices hold these six entries, each with a leading space. Index 4 is " 19200", the
// selection ExpectFilled expects. Index 3 is " 9600", which the second-search test picks to get
// g_baudRate 9600.
const std::vector<std::string> kSpeeds = {" 1200", " 2400", " 4800", " 9600", " 19200", " 38400"};
// Index 1 is " 2", the stop-bits selection ExpectFilled expects after every search.
const std::vector<std::string> kStopBits = {" 1", " 2"};

// A copy of the six link globals, so that one EXPECT_EQ checks them all. The operator<< below lets
// gtest print both sides when they differ.
struct Links
{
    // The field order is the order of every brace initializer in the tests: for example {4800, 1,
    // 5, 2400, 1, 7} means speed 4800, one stop bit, address 5, new speed 2400, one new stop bit,
    // new address 7.
    int baudRate, stopBits, slaveAddress, newBaudRate, newStopBits, newSlaveAddress;
    bool operator==(const Links& o) const
    {
        return baudRate == o.baudRate && stopBits == o.stopBits && slaveAddress == o.slaveAddress &&
               newBaudRate == o.newBaudRate && newStopBits == o.newStopBits &&
               newSlaveAddress == o.newSlaveAddress;
    }
};

// Reads the globals in the same order that SetCurrent writes them, so SetCurrent(x) followed by
// Current() gives x back.
Links Current()
{
    return {g_baudRate, g_stopBits, g_slaveAddress, g_newBaudRate, g_newStopBits, g_newSlaveAddress};
}

void SetCurrent(const Links& l)
{
    g_baudRate = l.baudRate;
    g_stopBits = l.stopBits;
    g_slaveAddress = l.slaveAddress;
    g_newBaudRate = l.newBaudRate;
    g_newStopBits = l.newStopBits;
    g_newSlaveAddress = l.newSlaveAddress;
}

std::ostream& operator<<(std::ostream& os, const Links& l)
{
    return os << "{" << l.baudRate << ", " << l.stopBits << ", " << l.slaveAddress << ", "
              << l.newBaudRate << ", " << l.newStopBits << ", " << l.newSlaveAddress << "}";
}

// Each test gets a fresh directory of pseudo-terminals, a newly opened frame and pointers to its
// controls. TearDown puts the device directory, the sysfs root and the open call back to /dev,
// /sys and the plain open, so later tests never see this fixture's settings.
class PortSearchWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // COM1 free, COM2 held by another program, COM3 free.
        first = dir.NewPty();
        busy = dir.NewPty();
        third = dir.NewPty();
        // The tests see ttyS0 as COM1 and ttyUSB0 as COM3. ttyS1 is the link to the held terminal,
        // so a search leaves it out.
        dir.Link("ttyS0", first);
        dir.Link("ttyS1", busy);
        dir.Link("ttyUSB0", third);
        // Holding this terminal is why ExpectFilled gets only " COM1 \n" and " COM3 \n".
        dir.Hold(busy, true);
        // Points the serial code at the private directory in place of /dev; it must be set before
        // any search.
        serial_testing::SetDeviceDirectory(dir.Path());
        // Known starting values. The first test checks that a search leaves all six at {19200, 2,
        // 1, 19200, 2, 1}.
        SetCurrent({19200, 2, 1, 19200, 2, 1});

        frame = guitest::OpenFrame();
        ASSERT_NE(frame, nullptr);
        search = guitest::Find<wxButton>(UlmarFrame::ID_BUTTON1);
        send = guitest::Find<wxButton>(UlmarFrame::ID_BUTTON2);
        // Stored in ID order, so Choice(n) is ID_CHOICEn: Choice(1) is choices[0].
        for (long id : {UlmarFrame::ID_CHOICE1, UlmarFrame::ID_CHOICE2, UlmarFrame::ID_CHOICE3,
                        UlmarFrame::ID_CHOICE4, UlmarFrame::ID_CHOICE5, UlmarFrame::ID_CHOICE6,
                        UlmarFrame::ID_CHOICE7, UlmarFrame::ID_CHOICE8})
            choices.push_back(guitest::Find<wxChoice>(id));
        port = Choice(1);
        speed = Choice(2);
        stop = Choice(4);
        // Choice 8 is the new speed and choice 7 the new stop bits. The table in
        // ChoicesStoreOnlyTheirOwnSetting shows it: index 0 of choice 8 sets newBaudRate to 1200,
        // and index 1 of choice 7 sets newStopBits to 2.
        newSpeed = Choice(8);
        newStop = Choice(7);
        panel1 = guitest::Find<wxPanel>(UlmarFrame::ID_PANEL1);
        panel2 = guitest::Find<wxPanel>(UlmarFrame::ID_PANEL2);
        spin = guitest::Find<wxSpinCtrl>(UlmarFrame::ID_SPINCTRL1);
        newSpin = guitest::Find<wxSpinCtrl>(UlmarFrame::ID_SPINCTRL2);
        slider = guitest::Find<wxSlider>(UlmarFrame::ID_SLIDER1);
        addressLabel = guitest::Find<wxStaticText>(UlmarFrame::ID_STATICTEXT8);
        // A fatal failure in SetUp ends SetUp, and gtest then skips the test body, so no test runs
        // with a null control.
        ASSERT_TRUE(search && send && panel1 && panel2 && spin && newSpin && slider && addressLabel);
        for (wxChoice* c : choices)
            ASSERT_NE(c, nullptr);
    }
    void TearDown() override
    {
        // The frame is closed before the device directory and the open call are reset, so nothing
        // it does while closing reaches /dev.
        guitest::CloseFrame(frame);
        serial_testing::SetDeviceDirectory("/dev");
        serial_testing::SetSysfsRoot("/sys");
        serial_testing::SetOpenCall(nullptr);
    }

    // The system refuses this user the devices behind these links.
    void Refuse(const std::vector<std::string>& links)
    {
        std::vector<std::string> paths;
        for (const std::string& link : links)
            paths.push_back(dir.At(link));
        // The paths are resolved through dir.At once, when Refuse is called. Opens of those exact
        // paths fail with EACCES, and every other path goes to ::open. A later Refuse replaces the
        // whole list, and SetOpenCall(nullptr) or TearDown removes it.
        serial_testing::SetOpenCall([paths](const char* path, int flags) {
            for (const std::string& p : paths)
                if (p == path)
                {
                    errno = EACCES;
                    return -1;
                }
            return ::open(path, flags);
        });
    }

    // A port with no tool tip gives "", which several tests expect before a search and after a
    // failed one.
    std::string ToolTip() { return port->GetToolTipText().utf8_string(); }

    // One-based: n must lie in 1..8, and Choice(1) is the port choice.
    wxChoice* Choice(int n) { return choices[static_cast<std::size_t>(n - 1)]; }

    void Search()
    {
        // The click runs the search handler; the pump then lets the event loop run, so the checks
        // below see what the search left behind.
        guitest::Click(search);
        guitest::Pump(20);
    }

    // The seven choices the search fills, as they stand.
    void ExpectFilled(const std::vector<std::string>& ports)
    {
        // Each port entry has a leading space and a trailing " \n", for example " COM1 \n". The
        // first entry is always selected.
        EXPECT_EQ(Entries(port), ports);
        EXPECT_EQ(port->GetSelection(), 0);
        EXPECT_EQ(Entries(speed), kSpeeds);
        EXPECT_EQ(speed->GetSelection(), 4);
        EXPECT_EQ(Entries(Choice(3)), (std::vector<std::string>{" 6", " 7", " 8"}));
        EXPECT_EQ(Choice(3)->GetSelection(), 2);
        EXPECT_EQ(Entries(stop), kStopBits);
        EXPECT_EQ(stop->GetSelection(), 1);
        EXPECT_EQ(Entries(Choice(5)), (std::vector<std::string>{" none", " odd", " even"}));
        EXPECT_EQ(Choice(5)->GetSelection(), 0);
        EXPECT_EQ(Entries(newSpeed), kSpeeds);
        EXPECT_EQ(newSpeed->GetSelection(), 4);
        EXPECT_EQ(Entries(newStop), kStopBits);
        EXPECT_EQ(newStop->GetSelection(), 1);
    }

    void ExpectEmptyAndLocked()
    {
        // Choice 6 is left out because the search does not fill it. The other seven must end up
        // empty, and both panels and the address spin must be disabled.
        for (int n : {1, 2, 3, 4, 5, 7, 8})
            EXPECT_EQ(Choice(n)->GetCount(), 0u) << "ID_CHOICE" << n;
        EXPECT_FALSE(panel1->IsThisEnabled());
        EXPECT_FALSE(panel2->IsThisEnabled());
        EXPECT_FALSE(spin->IsThisEnabled());
    }

    void ExpectOneNoPortsBox(const guitest::DialogRecorder& boxes)
    {
        // ASSERT, so that Records()[0] below always exists. The style checks require OK and
        // centring, and forbid Cancel and Yes/No.
        ASSERT_EQ(boxes.Records().size(), 1u);
        const guitest::DialogRecord& box = boxes.Records()[0];
        EXPECT_EQ(box.message, wxString::FromUTF8(kNoPorts));
        EXPECT_EQ(box.caption, "Message");
        EXPECT_EQ(box.style & (wxOK | wxCENTRE), wxOK | wxCENTRE);
        EXPECT_EQ(box.style & (wxCANCEL | wxYES_NO), 0);
    }

    // Owns the pseudo-terminals. first, busy and third are the paths NewPty returned; Hold, chown
    // and DeviceNumber take these paths.
    PtyDir dir;
    std::string first, busy, third;
    UlmarFrame* frame = nullptr;
    wxButton* search = nullptr;
    wxButton* send = nullptr;
    std::vector<wxChoice*> choices;
    wxChoice *port = nullptr, *speed = nullptr, *stop = nullptr, *newSpeed = nullptr, *newStop = nullptr;
    wxPanel *panel1 = nullptr, *panel2 = nullptr;
    wxSpinCtrl *spin = nullptr, *newSpin = nullptr;
    wxSlider* slider = nullptr;
    wxStaticText* addressLabel = nullptr;
};

TEST_F(PortSearchWindow, SearchOffersTheOpenablePortsAndUnlocksTheControls)
{
    guitest::DialogRecorder boxes;
    Search();
    EXPECT_TRUE(boxes.Records().empty());
    ExpectFilled({" COM1 \n", " COM3 \n"});
    EXPECT_STREQ(g_portName, "COM1");
    EXPECT_EQ(std::string(g_deviceName), dir.At("ttyS0"));

    // Every control a found port should unlock, named in the failure message by its window name.
    for (wxWindow* w : std::vector<wxWindow*>{panel1, panel2, port, speed, stop, spin, slider, Choice(6),
                                              addressLabel, newSpeed})
        EXPECT_TRUE(w->IsThisEnabled()) << w->GetName();
    // Data bits and parity only show the fixed values; sending waits for a command.
    EXPECT_FALSE(Choice(3)->IsThisEnabled());
    EXPECT_FALSE(Choice(5)->IsThisEnabled());
    EXPECT_EQ(Choice(3)->GetStringSelection(), " 8");
    EXPECT_EQ(Choice(5)->GetStringSelection(), " none");
    EXPECT_FALSE(send->IsThisEnabled());
    // The search takes none of the other settings.
    EXPECT_EQ(Current(), (Links{19200, 2, 1, 19200, 2, 1}));

    // The search left the ports free for the request that follows.
    PortList list;
    // A fresh gate lists the three terminals. The first and third can still be opened, so the
    // search has closed each port it tried. The held second one is not checked.
    SerialGate gate;
    gate.ListPorts(list);
    ASSERT_EQ(list.count, 3);
    EXPECT_EQ(list.entries[0].openable, 1);
    EXPECT_EQ(list.entries[2].openable, 1);
}

TEST_F(PortSearchWindow, SecondSearchDuplicatesNothingAndKeepsTheChosenSpeed)
{
    Search();
    // Index 3 of the speeds is " 9600" and index 1 of the ports is " COM3 \n". Each choice stores
    // its setting at once.
    guitest::Choose(speed, 3);
    guitest::Choose(port, 1);
    EXPECT_EQ(g_baudRate, 9600);
    EXPECT_STREQ(g_portName, "COM3");

    Search();
    ExpectFilled({" COM1 \n", " COM3 \n"});
    // The refill shows " 19200" again, yet g_baudRate keeps 9600, so after a second search the
    // screen and the setting differ for speed while the port setting goes back to COM1.
    EXPECT_EQ(speed->GetStringSelection(), " 19200");
    EXPECT_EQ(g_baudRate, 9600);
    // Only the port follows the search.
    EXPECT_STREQ(g_portName, "COM1");
    EXPECT_EQ(std::string(g_deviceName), dir.At("ttyS0"));
}

TEST_F(PortSearchWindow, OnlyBusyPortsGiveTheBoxAndLockEvenAfterASuccess)
{
    Search();
    ASSERT_TRUE(panel1->IsThisEnabled());
    const std::string deviceBefore = g_deviceName;

    // With the two free terminals also held, no port can be opened. The earlier success must not
    // keep the panel unlocked.
    dir.Hold(first, true);
    dir.Hold(third, true);
    guitest::DialogRecorder boxes;
    Search();
    ExpectOneNoPortsBox(boxes);
    ExpectEmptyAndLocked();
    // The last port chosen stays; nothing can be sent with the panel locked.
    EXPECT_EQ(std::string(g_deviceName), deviceBefore);
}

TEST_F(PortSearchWindow, NoKnownPortGivesTheBox)
{
    // A directory with no links at all; it gives the same single box as a directory where every
    // port is held.
    PtyDir empty;
    serial_testing::SetDeviceDirectory(empty.Path());
    guitest::DialogRecorder boxes;
    Search();
    ExpectOneNoPortsBox(boxes);
    ExpectEmptyAndLocked();
}

TEST_F(PortSearchWindow, ChoicesStoreOnlyTheirOwnSetting)
{
    // The search unlocks the choices, so the selections below reach their handlers.
    Search();
    // Start each row from values no entry of the table gives, so that a
    // handler storing into the wrong setting shows.
    const Links start = {4800, 1, 5, 2400, 1, 7};
    const struct
    {
        int choice;
        int index;
        Links after;
    } cases[] = {
        {2, 3, {9600, 1, 5, 2400, 1, 7}},
        {2, 5, {38400, 1, 5, 2400, 1, 7}},
        {4, 1, {4800, 2, 5, 2400, 1, 7}},
        {8, 0, {4800, 1, 5, 1200, 1, 7}},
        {8, 4, {4800, 1, 5, 19200, 1, 7}},
        {7, 1, {4800, 1, 5, 2400, 2, 7}},
        {3, 0, start},  // data bits and parity store nothing
        {5, 2, start},
    };
    for (const auto& c : cases)
    {
        // Each row starts from the same values, so one handler's writes cannot leak into the next
        // row's check.
        SetCurrent(start);
        guitest::Choose(Choice(c.choice), c.index);
        EXPECT_EQ(Current(), c.after) << "ID_CHOICE" << c.choice << " index " << c.index;
    }
}

TEST_F(PortSearchWindow, PortChoiceGivesTheDevicePath)
{
    Search();
    // Index 1 maps back to ttyUSB0 and index 0 to ttyS0: the device path follows the entry, not
    // the position.
    guitest::Choose(port, 1);
    EXPECT_STREQ(g_portName, "COM3");
    EXPECT_EQ(std::string(g_deviceName), dir.At("ttyUSB0"));
    guitest::Choose(port, 0);
    EXPECT_STREQ(g_portName, "COM1");
    EXPECT_EQ(std::string(g_deviceName), dir.At("ttyS0"));

    // Texts the search never makes still stay inside the buffers.
    const struct
    {
        const char* entry;
        const char* portName;
        std::string device;
    } cases[] = {
        {"\tCOM3\r\n", "COM3", dir.At("ttyUSB0")},
        {"   COM1234567890123 \n", "COM123", ""},
        {"COMCOMCOMCOMCOMCOMCOMCOMCOMCOMCOMCOMCOM", "COMCOMCOM", ""},
        {"          ", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases)
    {
        // Appending makes the new entry the last one, so count - 1 selects it. Tabs, CR and LF
        // around the name are dropped before the lookup, and a name with no known device gives an
        // empty path.
        port->Append(wxString::FromUTF8(c.entry));
        guitest::Choose(port, static_cast<int>(port->GetCount()) - 1);
        EXPECT_STREQ(g_portName, c.portName) << '"' << c.entry << '"';
        EXPECT_EQ(std::string(g_deviceName), c.device) << '"' << c.entry << '"';
    }

    // No selection: the toolkit's own event, with nothing chosen.
    port->SetSelection(wxNOT_FOUND);
    wxCommandEvent none(wxEVT_CHOICE, port->GetId());
    none.SetEventObject(port);
    none.SetInt(wxNOT_FOUND);
    port->ProcessWindowEvent(none);
    EXPECT_STREQ(g_portName, "");
    EXPECT_STREQ(g_deviceName, "");
}

TEST_F(PortSearchWindow, SliderAndSpinFollowEachOther)
{
    Search();
    // Moving the slider to 17 sets the spin and g_slaveAddress to 17. Setting the spin to 200
    // moves the slider, so each control drives the other.
    guitest::SlideTo(slider, 17);
    EXPECT_EQ(spin->GetValue(), 17);
    EXPECT_EQ(g_slaveAddress, 17);

    guitest::SpinTo(spin, 200);
    EXPECT_EQ(slider->GetValue(), 200);
    EXPECT_EQ(g_slaveAddress, 200);

    guitest::SlideTo(slider, 247);
    EXPECT_EQ(spin->GetValue(), 247);
    EXPECT_EQ(g_slaveAddress, 247);

    // The new address is its own setting.
    guitest::SpinTo(newSpin, 33);
    EXPECT_EQ(g_newSlaveAddress, 33);
    EXPECT_EQ(g_slaveAddress, 247);
    EXPECT_EQ(slider->GetValue(), 247);
    EXPECT_EQ(spin->GetValue(), 247);
}

std::string RefusedBox(const std::string& first, const std::string& second)
{
    // The expected box when both COM1 and COM3 are refused: the no-ports line, one "name: device
    // path" line per refused port, then the group advice.
    return "Доступные COM порты не найдены\n"
           "Нет прав на открытие:\n"
           "COM1: " + first + "\n"
           "COM3: " + second + "\n"
           "Нужно членство в группе dialout:\n"
           "sudo usermod -aG dialout \"$USER\"\n"
           "затем выйдите из системы и войдите снова.";
}

TEST_F(PortSearchWindow, PortToolTipNamesTheDeviceAndWhatIsBehindIt)
{
    // What sysfs says of the terminal behind ttyUSB0: an FTDI converter.
    serialtest::FakeSysfs sys;
    // Fake sysfs entries: a USB device, and a tty whose device number is that of the third
    // terminal, so the lookup for ttyUSB0 finds the USB attributes.
    const std::string usb = "pci0000:00/0000:00:14.0/usb1/1-2";
    sys.Usb(usb, "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI");
    sys.Tty(serialtest::DeviceNumber(third), "ttyUSB0", usb + "/1-2:1.0/ttyUSB0", "ftdi_sio");
    serial_testing::SetSysfsRoot(sys.Root());

    EXPECT_EQ(ToolTip(), "") << "no tool tip before a search";
    Search();
    EXPECT_EQ(ToolTip(), "COM1: " + dir.At("ttyS0"));
    guitest::Choose(port, 1);
    // For COM3 the tool tip adds, in order, the last three strings given to sys.Usb. For COM1,
    // with no sysfs entry, only the name and the path are shown.
    EXPECT_EQ(ToolTip(), "COM3: " + dir.At("ttyUSB0") + ", FTDI, FT232R USB UART, A50285BI");
    // The panel around the choice keeps its own.
    EXPECT_EQ(panel1->GetToolTipText(), wxString::FromUTF8("Настройка COM порта"));

    // A search that finds nothing leaves no tool tip of a port it no longer offers.
    dir.Hold(first, true);
    dir.Hold(third, true);
    guitest::DialogRecorder boxes;
    Search();
    ExpectOneNoPortsBox(boxes);
    EXPECT_EQ(ToolTip(), "");
}

TEST_F(PortSearchWindow, RefusedPortsAreNamedInTheToolTipWhenOthersOpen)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to give the terminals the group dialout";
    const group* dialout = ::getgrnam("dialout");
    ASSERT_NE(dialout, nullptr);
    // uid -1 leaves the owner as it is and only moves the terminal to group dialout, so the
    // refusal below shows up with that group's advice.
    ASSERT_EQ(::chown(third.c_str(), static_cast<uid_t>(-1), dialout->gr_gid), 0);
    Refuse({"ttyUSB0"});
    guitest::DialogRecorder boxes;
    Search();
    EXPECT_TRUE(boxes.Records().empty());
    // The refused COM3 is not offered and no box appears, because COM1 opened. The refusal shows
    // up only in the tool tip, after COM1's own line.
    EXPECT_EQ(Entries(port), (std::vector<std::string>{" COM1 \n"}));
    EXPECT_EQ(ToolTip(), "COM1: " + dir.At("ttyS0") +
                             "\nНет прав на открытие:\nCOM3: " + dir.At("ttyUSB0") +
                             "\nНужно членство в группе dialout:\nsudo usermod -aG dialout \"$USER\"\n"
                             "затем выйдите из системы и войдите снова.");
}

TEST_F(PortSearchWindow, NoUsablePortButRefusedOnesExtendsTheBox)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to give the terminals the group dialout";
    const group* dialout = ::getgrnam("dialout");
    ASSERT_NE(dialout, nullptr);
    // Both free terminals go to group dialout and both are refused. The held ttyS1 stays
    // unreachable, so no port at all is usable.
    for (const std::string& pty : {first, third})
        ASSERT_EQ(::chown(pty.c_str(), static_cast<uid_t>(-1), dialout->gr_gid), 0);
    Refuse({"ttyS0", "ttyUSB0"});
    guitest::DialogRecorder boxes;
    Search();
    ASSERT_EQ(boxes.Records().size(), 1u);
    EXPECT_EQ(boxes.Records()[0].message.utf8_string(),
              RefusedBox(dir.At("ttyS0"), dir.At("ttyUSB0")));
    EXPECT_EQ(boxes.Records()[0].caption, "Message");
    ExpectEmptyAndLocked();
    EXPECT_EQ(ToolTip(), "");

    // A group that is not for serial ports is never given as the fix.
    serial_testing::SetOpenCall(nullptr);
    const group* tty = ::getgrnam("tty");
    ASSERT_NE(tty, nullptr);
    // COM1's terminal is now in group tty and is the only one refused; COM3 is held. The box then
    // ends after the COM1 line, with no group advice.
    ASSERT_EQ(::chown(first.c_str(), static_cast<uid_t>(-1), tty->gr_gid), 0);
    Refuse({"ttyS0"});
    dir.Hold(third, true);
    boxes.Clear();
    Search();
    ASSERT_EQ(boxes.Records().size(), 1u);
    EXPECT_EQ(boxes.Records()[0].message.utf8_string(),
              "Доступные COM порты не найдены\nНет прав на открытие:\nCOM1: " + dir.At("ttyS0"));
}

// The converter is pulled out while the request waits for its answer: the
// failure box comes at once, and the next search no longer offers the port.
TEST_F(PortSearchWindow, UnpluggedConverterEndsTheRequestAtOnce)
{
    Search();
    guitest::Choose(port, 1);
    ASSERT_EQ(std::string(g_deviceName), dir.At("ttyUSB0"));
    guitest::Choose(Choice(6), 1);  // read the state register
    ASSERT_TRUE(send->IsEnabled());

    bool requestSeen = false;
    // The far side of the terminal, on its own thread: it waits up to 3000 for the request, then
    // unplugs. requestSeen is read only after join, which orders the write before the read.
    std::thread converter([&] {
        requestSeen = dir.ReadFar(2, 3000);
        dir.Unplug(2, "ttyUSB0");
    });
    guitest::DialogRecorder boxes;
    const auto start = std::chrono::steady_clock::now();
    // Click returns only when the send handler has finished, so took measures the whole request.
    // Under 700 ms means the unplugging ended it, not a time-out.
    guitest::Click(send);
    const auto took = std::chrono::steady_clock::now() - start;
    converter.join();
    EXPECT_TRUE(requestSeen);
    ASSERT_EQ(boxes.Records().size(), 1u);
    EXPECT_EQ(boxes.Records()[0].message.utf8_string(),
              "  Сбой чтения. Проверьте \nномер порта, адрес и скорость.");
    EXPECT_LT(took, std::chrono::milliseconds(700)) << "the request waited for the time-out";

    boxes.Clear();
    Search();
    EXPECT_TRUE(boxes.Records().empty());
    // The ttyUSB0 link is gone after the unplug, so only COM1 is offered, and with one usable port
    // no box appears.
    EXPECT_EQ(Entries(port), (std::vector<std::string>{" COM1 \n"}));
}

}  // namespace
