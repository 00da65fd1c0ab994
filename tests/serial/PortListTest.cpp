// The Linux layer against a private device directory of pseudo-terminals:
// which names count as ports, how they are numbered, what the probe finds,
// and the port operations on a real terminal.
#include "serial/SerialGate.h"
#include "serial/TermiosLine.h"

#include "support/PtyDir.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using serialtest::CountOpenDescriptors;
using serialtest::PtyDir;

// The list's bytes as they come back; unwritten bytes keep the fill.
std::vector<unsigned char> ListBytes(unsigned char fill = 0xA5)
{
    PortList list;
    // Filling every byte first lets the comparison catch bytes ListPorts should not touch:
    // Expected keeps all bytes past the entries at the same fill, and since it builds 511 bytes,
    // equality also needs sizeof(PortList) to be 511.
    std::memset(&list, fill, sizeof list);
    SerialGate gate;
    gate.ListPorts(list);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&list);
    // Returns the raw object image, so the tests compare unused entry slots too, not only the
    // count and the listed entries.
    return std::vector<unsigned char>(p, p + sizeof list);
}

// Builds the image a listing should leave: the (COM number, probe) pairs from the start, the fill
// after them, and the pair count in the last byte. For {1, 1, 2, 0} that is bytes 1, 1, 2, 0, then
// the fill at indexes 4 to 509, and 2 at index 510.
std::vector<unsigned char> Expected(const std::vector<unsigned char>& pairs, unsigned char fill = 0xA5)
{
    // 511 bytes are 255 two-byte entries (510 bytes) followed by one count byte.
    std::vector<unsigned char> bytes(511, fill);
    std::copy(pairs.begin(), pairs.end(), bytes.begin());
    bytes[510] = static_cast<unsigned char>(pairs.size() / 2);
    return bytes;
}

std::string DevicePath(const char* name)
{
    char out[32];
    // With the '#' fill, an empty result can only come from PortDevicePath putting the terminator
    // first, never from the buffer having started empty.
    std::memset(out, '#', sizeof out);
    PortDevicePath(name, out, sizeof out);
    return out;
}

class PortListTest : public ::testing::Test
{
protected:
    // The device directory set through serial_testing belongs to no test object, so without this
    // reset the next test would scan a removed temporary folder instead of /dev.
    void TearDown() override { serial_testing::SetDeviceDirectory("/dev"); }
};

// The mixed directory: free, locked, exclusive, and names that are no port.
class MixedDirectory : public PortListTest
{
protected:
    void SetUp() override
    {
        // The expected listing rests on this layout: only the five linked terminals whose names
        // are ttyS, ttyUSB or ttyACM with a plain number become ports, and they get COM1 to COM5
        // in that order.
        dir.Link("ttyS0", dir.NewPty());                  // COM1 free
        const std::string locked = dir.NewPty();
        dir.Link("ttyS1", locked);                        // COM2 flock'd by us
        // This hold, like the TIOCEXCL one below, makes the listing report the port with probe 0
        // while still giving it a number.
        dir.Hold(locked, true);
        dir.PlainFile("ttyS2");                           // named like a port
        dir.Link("ttyS3", dir.Path() + "/gone");          // dangling
        dir.Link("ttyUSB0", dir.NewPty());                // COM3 free
        dir.SubDir("ttyUSB1");                            // a folder
        const std::string exclusive = dir.NewPty();
        dir.Link("ttyACM0", exclusive);                   // COM4 in TIOCEXCL mode
        dir.Hold(exclusive, false, true);
        dir.Link("ttyACM1", dir.NewPty());                // COM5 free
        dir.Link("ttyUSB", dir.NewPty());                 // no number: no port
        dir.Link("ttyS01", dir.NewPty());                 // not a k of the scan
        serial_testing::SetDeviceDirectory(dir.Path());
    }
    PtyDir dir;
};

TEST_F(MixedDirectory, ListsCharacterDevicesInScanOrderWithTheirProbe)
{
    const int before = CountOpenDescriptors();
    // Each pair is (COM number, probe): 1 for the free terminals and 0 for the locked and the
    // exclusive one; the plain file, the dangling link, the folder and the names ttyUSB and ttyS01
    // get no number at all.
    EXPECT_EQ(ListBytes(), Expected({1, 1, 2, 0, 3, 1, 4, 0, 5, 1}));
    // Equal descriptor counts before and after show that the probe closed every device it opened.
    EXPECT_EQ(CountOpenDescriptors(), before) << "the listing left a descriptor open";
    // A second listing finds the same; the probe held nothing.
    EXPECT_EQ(ListBytes(0x00), Expected({1, 1, 2, 0, 3, 1, 4, 0, 5, 1}, 0x00));
    EXPECT_EQ(CountOpenDescriptors(), before);
}

TEST_F(MixedDirectory, PortNamesStandForTheDevicesOfTheLastListing)
{
    // DevicePath answers from the last listing, so one must run first; its bytes are not needed
    // here.
    ListBytes();
    const std::string d = dir.Path();
    // Only COM followed by a listed number with no leading zero maps to a device, in either letter
    // case; spaces, a colon, COM0, COM6, other prefixes and an over-long name all give an empty
    // path.
    const struct
    {
        const char* name;
        std::string path;
    } cases[] = {
        {"COM1", d + "/ttyS0"},
        {"COM2", d + "/ttyS1"},  // listed busy, still a known port
        {"COM3", d + "/ttyUSB0"},
        {"COM4", d + "/ttyACM0"},
        {"COM5", d + "/ttyACM1"},
        {"com3", d + "/ttyUSB0"},
        {"COM6", ""},
        {"COM0", ""},
        {"COM01", ""},
        {"COM", ""},
        {"CO", ""},
        {"", ""},
        {" COM1", ""},
        {"COM1 ", ""},
        {"COM1:", ""},
        {"LPT1", ""},
        {"COM1234567890123456789012345678901234567890", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DevicePath(c.name), c.path) << '"' << c.name << '"';
}

TEST_F(PortListTest, EmptyOrMissingDirectoryGivesNoEntry)
{
    PtyDir dir;
    serial_testing::SetDeviceDirectory(dir.Path());
    // With no devices, only the count byte, 0, is set and every other byte keeps the fill.
    EXPECT_EQ(ListBytes(), Expected({}));
    EXPECT_EQ(DevicePath("COM1"), "");
    // A folder that does not exist is treated like an empty one, and the listing still writes a
    // count of 0.
    serial_testing::SetDeviceDirectory(dir.Path() + "/none");
    EXPECT_EQ(ListBytes(), Expected({}));
}

TEST_F(PortListTest, NumbersFollowKindThenNumericOrder)
{
    PtyDir dir;
    const std::string pty = dir.NewPty();
    // All six names lead to one terminal, so only the names decide the numbering: kind first
    // (ttyS, ttyUSB, ttyACM), then by number, which puts ttyS2 before ttyS10 although text order
    // would not.
    for (const char* name : {"ttyACM0", "ttyUSB3", "ttyS10", "ttyS2", "ttyS255", "ttyUSB0"})
        dir.Link(name, pty);
    // The trailing slashes on the directory must not show in the device paths, which are compared
    // with those from dir.At.
    serial_testing::SetDeviceDirectory(dir.Path() + "//");
    EXPECT_EQ(ListBytes(), Expected({1, 1, 2, 1, 3, 1, 4, 1, 5, 1, 6, 1}));
    const char* order[] = {"ttyS2", "ttyS10", "ttyS255", "ttyUSB0", "ttyUSB3", "ttyACM0"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(DevicePath(("COM" + std::to_string(i + 1)).c_str()), dir.At(order[i])) << i;
}

TEST_F(PortListTest, AtMost255EntriesAndNoDescriptorLeft)
{
    PtyDir dir;
    const std::string pty = dir.NewPty();
    // ttyS0 to ttyS255 plus ttyUSB0 make 257 devices, two more than the 255 entries a list holds.
    for (int k = 0; k <= 255; ++k)
        dir.Link("ttyS" + std::to_string(k), pty);
    dir.Link("ttyUSB0", pty);
    serial_testing::SetDeviceDirectory(dir.Path());

    const int before = CountOpenDescriptors();
    const std::vector<unsigned char> bytes = ListBytes();
    EXPECT_EQ(CountOpenDescriptors(), before);
    // The count stops at 255, so the entries are ttyS0 to ttyS254, and ttyS255 and ttyUSB0 are
    // dropped.
    ASSERT_EQ(bytes[510], 255);
    for (int k = 0; k < 255; ++k)
    {
        ASSERT_EQ(bytes[2 * k], k + 1) << k;
        ASSERT_EQ(bytes[2 * k + 1], 1) << k;
    }
    // COM n is ttyS(n-1) here: COM12 is ttyS11 and COM255 is ttyS254, while COM256 was never
    // listed.
    EXPECT_EQ(DevicePath("COM12"), dir.At("ttyS11"));
    EXPECT_EQ(DevicePath("COM255"), dir.At("ttyS254"));
    EXPECT_EQ(DevicePath("COM256"), "");
}

TEST_F(PortListTest, PathThatWouldNotFitLeavesTheNameEmpty)
{
    PtyDir dir;
    const std::string pty = dir.NewPty();
    // "/tmp/ulXXXXXX/" is 14 characters; with "/ttyS0" a folder of 11 gives
    // a 31-character path, the most that fits in 32 bytes.
    const std::string fits = std::string(11, 'a');
    const std::string tooLong = std::string(12, 'b');
    dir.SubDir(fits);
    dir.SubDir(tooLong);
    dir.Link(fits + "/ttyS0", pty);
    dir.Link(tooLong + "/ttyS0", pty);

    // 31 characters plus the terminator fill the 32-byte buffer exactly.
    serial_testing::SetDeviceDirectory(dir.At(fits));
    EXPECT_EQ(ListBytes(), Expected({1, 1}));
    EXPECT_EQ(DevicePath("COM1"), dir.At(fits) + "/ttyS0");
    EXPECT_EQ(DevicePath("COM1").size(), 31u);

    // One more character makes 32, which leaves no room for the terminator: the port is still
    // listed and probed as free, and only its name lookup comes back empty.
    serial_testing::SetDeviceDirectory(dir.At(tooLong));
    EXPECT_EQ(ListBytes(), Expected({1, 1}));
    EXPECT_EQ(DevicePath("COM1"), "");
}

// ---- Port operations on a real terminal ----

class PortOperations : public PortListTest
{
protected:
    void SetUp() override
    {
        slave = dir.NewPty();
        // The master end is where the tests read what the port wrote and write what the port
        // should read.
        master = dir.MasterOf(0);
        dir.Link("ttyUSB0", slave);
        serial_testing::SetDeviceDirectory(dir.Path());
        // Open takes its COM number from the last listing, so the fixture lists once; the single
        // link makes the terminal COM1.
        ListBytes();
    }
    termios SlaveSettings()
    {
        // Opens the slave on its own to read the settings the terminal really holds, not whatever
        // SerialGate keeps.
        const int fd = dir.Hold(slave, false);
        termios t;
        EXPECT_EQ(::tcgetattr(fd, &t), 0);
        dir.Release(fd);
        return t;
    }
    PtyDir dir;
    std::string slave;
    int master = -1;
};

TEST_F(PortOperations, ClosedObjectDoesNothing)
{
    SerialGate gate;
    unsigned char buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(gate.Write(buffer, 4), 0);
    EXPECT_EQ(gate.Read(buffer, 4), 0);
    EXPECT_FALSE(gate.Close());
    gate.Purge();
    // Only COM1 exists in this fixture's listing; Open(0) checks that a zero number is refused as
    // well.
    EXPECT_FALSE(gate.Open(2)) << "COM2 is not in the listing";
    EXPECT_FALSE(gate.Open(0));
}

TEST_F(PortOperations, OpenHoldsThePortUntilClose)
{
    const int before = CountOpenDescriptors();
    {
        SerialGate gate;
        ASSERT_TRUE(gate.Open(1));
        // Held: the listing sees it busy and a second open fails.
        EXPECT_EQ(ListBytes(), Expected({1, 0}));
        SerialGate other;
        EXPECT_FALSE(other.Open(1));
        EXPECT_TRUE(gate.Close());
        // A second Close returns false, so its result tells whether a port was actually closed.
        EXPECT_FALSE(gate.Close());
        EXPECT_EQ(ListBytes(), Expected({1, 1}));
        ASSERT_TRUE(gate.Open(1));
    }  // destruction closes it
    // The destructor's close brings the descriptor count back to where it started.
    EXPECT_EQ(CountOpenDescriptors(), before);
    EXPECT_EQ(ListBytes(), Expected({1, 1}));
}

// A pseudo-terminal forces 8 data bits and no parity bit, but keeps speed,
// stop bits and the odd/mark flags: enough to see that the port takes them.
TEST_F(PortOperations, OpenAndConfigureReachTheTerminal)
{
    SerialGate gate;
    ASSERT_TRUE(gate.Open(1));
    termios t = SlaveSettings();
    // Open alone leaves 19200 baud, one stop bit, no odd or mark parity, and raw reads that return
    // at once.
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B19200));
    EXPECT_EQ(::cfgetispeed(&t), static_cast<speed_t>(B19200));
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARODD | CMSPAR), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    // Stop bits 2 and parity 3 code CSTOPB and PARENB | PARODD | CMSPAR (see the table below); the
    // terminal drops PARENB, so only the other three are checked.
    EXPECT_TRUE(gate.Configure(38400, 8, 2, 3));
    t = SlaveSettings();
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B38400));
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARODD | CMSPAR), static_cast<tcflag_t>(CSTOPB | PARODD | CMSPAR));

    EXPECT_TRUE(gate.Configure(1200, 8, 0, 0));
    t = SlaveSettings();
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B1200));
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARODD | CMSPAR), 0u);
}

TEST(ApplyLineSettings, Codings)
{
    const tcflag_t parityBits = PARENB | PARODD | CMSPAR;
    // Stop bits code 0 as one, and both 1 and 2 as CSTOPB. Parity 0 is none, 1 odd, 2 even, 3
    // PARENB|PARODD|CMSPAR and 4 PARENB|CMSPAR. Data bits 5 to 8 give CS5 to CS8.
    const struct
    {
        int baud, dataBits, stopBits, parity;
        speed_t speed;
        tcflag_t size, stop, parity_;
    } cases[] = {
        {19200, 8, 0, 2, B19200, CS8, 0, PARENB},
        {9600, 8, 0, 0, B9600, CS8, 0, 0},
        {1200, 7, 2, 1, B1200, CS7, CSTOPB, PARENB | PARODD},
        {38400, 8, 1, 2, B38400, CS8, CSTOPB, PARENB},  // one and a half: two
        {2400, 6, 0, 3, B2400, CS6, 0, PARENB | PARODD | CMSPAR},
        {4800, 5, 2, 4, B4800, CS5, CSTOPB, PARENB | CMSPAR},
        {115200, 8, 2, 0, B115200, CS8, CSTOPB, 0},
        // No termios form: the field keeps what the port had (B300, CS7,
        // two stop bits, odd parity below).
        {12345, 9, 3, 5, B300, CS7, CSTOPB, PARENB | PARODD},
        {0, 4, -1, -1, B300, CS7, CSTOPB, PARENB | PARODD},
    };
    for (const auto& c : cases)
    {
        // A port in cooked mode with hardware and software flow control.
        termios t;
        std::memset(&t, 0, sizeof t);
        // These start values differ from most cases' results, so a field left unchanged shows up
        // as B300, CS7, CSTOPB or odd parity.
        t.c_cflag = CS7 | CSTOPB | PARENB | PARODD | CRTSCTS;
        t.c_iflag = ICRNL | IXON | IXOFF;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = ICANON | ECHO | ISIG;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 5;
        t.c_cc[VSTART] = 0x11;
        ::cfsetispeed(&t, B300);
        ::cfsetospeed(&t, B300);

        // Works on the structure alone, without a device, so every flag can be checked, including
        // those a pseudo-terminal would drop.
        ApplyLineSettings(t, c.baud, c.dataBits, c.stopBits, c.parity);
        EXPECT_EQ(::cfgetospeed(&t), c.speed) << c.baud;
        EXPECT_EQ(::cfgetispeed(&t), c.speed) << c.baud;
        EXPECT_EQ(t.c_cflag & CSIZE, c.size) << c.baud;
        EXPECT_EQ(t.c_cflag & CSTOPB, c.stop) << c.baud;
        EXPECT_EQ(t.c_cflag & parityBits, c.parity_) << c.baud;
        // Raw, at-once reads, receiver on, modem lines ignored.
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_iflag & ICRNL, 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        // VMIN and VTIME both 0 make a read return at once with whatever is waiting, possibly
        // nothing.
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
        // Flow control and special characters as they were.
        EXPECT_EQ(t.c_cflag & CRTSCTS, static_cast<tcflag_t>(CRTSCTS));
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
        EXPECT_EQ(t.c_cc[VSTART], 0x11);
    }
}

TEST_F(PortOperations, ReadAndWriteMoveBytesAndReturnAtOnce)
{
    SerialGate gate;
    ASSERT_TRUE(gate.Open(1));
    unsigned char buffer[64];

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(gate.Read(buffer, sizeof buffer), 0);
    // The 100 ms bound shows that Read does not wait for bytes to arrive.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    const unsigned char request[] = {0x01, 0x04, 0x00, 0x01, 0x00, 0x01, 0x60, 0x0A};
    EXPECT_EQ(gate.Write(request, sizeof request), static_cast<int>(sizeof request));
    pollfd p{master, POLLIN, 0};
    // Waits up to one second for the request to become readable at the master.
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    unsigned char got[64];
    ASSERT_EQ(::read(master, got, sizeof got), static_cast<ssize_t>(sizeof request));
    EXPECT_EQ(std::memcmp(got, request, sizeof request), 0);

    const unsigned char answer[] = {0x01, 0x04, 0x02, 0x00, 0x0D, 0x0A, 0x00};
    ASSERT_EQ(::write(master, answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
    int n = 0;
    // Tries up to 100 times with 5 ms pauses, about half a second, since bytes written at the
    // master need not be readable at the slave at once.
    for (int i = 0; i < 100 && n == 0; ++i)
    {
        n = gate.Read(buffer, sizeof buffer);
        if (n == 0)
            ::usleep(5000);
    }
    ASSERT_EQ(n, static_cast<int>(sizeof answer)) << "binary bytes (CR, LF, NUL) come through unchanged";
    EXPECT_EQ(std::memcmp(buffer, answer, sizeof answer), 0);

    // A null buffer, a zero length and a negative length each give 0 instead of moving bytes.
    EXPECT_EQ(gate.Write(nullptr, 4), 0);
    EXPECT_EQ(gate.Write(request, 0), 0);
    EXPECT_EQ(gate.Read(buffer, -1), 0);
}

TEST_F(PortOperations, PurgeEmptiesWhatArrived)
{
    SerialGate gate;
    ASSERT_TRUE(gate.Open(1));
    const unsigned char junk[] = {'x', 'y', 'z'};
    ASSERT_EQ(::write(master, junk, sizeof junk), 3);
    ::usleep(50000);
    gate.Purge();
    unsigned char buffer[8];
    EXPECT_EQ(gate.Read(buffer, sizeof buffer), 0);
}

TEST_F(PortOperations, WriteGivesUpAfterASecond)
{
    SerialGate gate;
    ASSERT_TRUE(gate.Open(1));
    // Nobody reads the master, so the terminal's buffers fill up.
    std::vector<unsigned char> data(4 << 20, 0x55);
    const auto start = std::chrono::steady_clock::now();
    const int written = gate.Write(data.data(), static_cast<int>(data.size()));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(written, 0);
    EXPECT_LT(written, static_cast<int>(data.size()));
    // Write stops after about a second with part of the data sent; the bounds allow 950 to 1500
    // ms.
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
}

}  // namespace
