// What the Linux layer reads from sysfs, against a fake tree: what is behind
// a device number, which nodes of the appended families count, and that the
// console is never listed among them nor opened.
#include "serial/PortTexts.h"
#include "serial/SerialGate.h"
#include "serial/SerialGate_linux.h"

#include "support/FakeSysfs.h"
#include "support/PtyDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

using serialtest::DeviceNumber;
using serialtest::FakeSysfs;
using serialtest::PtyDir;

const std::string kUsbPort = "pci0000:00/0000:00:14.0/usb1/1-2";

class SysfsTest : public ::testing::Test
{
protected:
    void SetUp() override { serial_testing::SetSysfsRoot(sys.Root()); }
    void TearDown() override
    {
        serial_testing::SetSysfsRoot("/sys");
        serial_testing::SetDeviceDirectory("/dev");
        serial_testing::SetOpenCall(nullptr);
    }
    FakeSysfs sys;
};

TEST_F(SysfsTest, WhatIsBehindADeviceNumber)
{
    // USB-serial converter: port device under the interface under the USB device.
    sys.Usb(kUsbPort, "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI");
    sys.Tty(makedev(188, 0), "ttyUSB0", kUsbPort + "/1-2:1.0/ttyUSB0", "ftdi_sio");
    // CDC ACM: the device is the interface itself.
    sys.Usb("pci0000:00/0000:00:14.0/usb1/1-3", "0483", "5740", "STMicroelectronics",
            "STM32 Virtual ComPort", "");
    sys.Tty(makedev(166, 0), "ttyACM0", "pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0", "cdc_acm");
    // A CH340 gives only a product; another converter gives no string at all.
    sys.Usb("pci0000:00/0000:00:14.0/usb1/1-4", "1a86", "7523", "", "USB Serial", "");
    sys.Tty(makedev(188, 1), "ttyUSB1", "pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/ttyUSB1", "ch341-uart");
    sys.Usb("pci0000:00/0000:00:14.0/usb1/1-5", "10c4", "ea60", "", "", "");
    sys.Tty(makedev(188, 2), "ttyUSB2", "pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.0/ttyUSB2", "cp210x");
    // Strings that are not UTF-8 or hold control characters still show.
    sys.Usb("pci0000:00/0000:00:14.0/usb1/1-6", "0403", "6015", "\xff\xfe" "AB", "Line\tOne", "X1");
    sys.Tty(makedev(188, 3), "ttyUSB3", "pci0000:00/0000:00:14.0/usb1/1-6/1-6:1.0/ttyUSB3", "ftdi_sio");
    sys.Usb("pci0000:00/0000:00:14.0/usb1/1-7", "0403", "6015", "Завод", "", "");
    sys.Tty(makedev(188, 4), "ttyUSB4", "pci0000:00/0000:00:14.0/usb1/1-7/1-7:1.0/ttyUSB4", "ftdi_sio");
    // Byte sequences shaped like UTF-8 that are not: an overlong form, a
    // surrogate, a code point above U+10FFFF.
    sys.Usb("pci0000:00/0000:00:14.0/usb1/1-8", "0403", "6015", "h\xC0\xBD", "\xED\xA0\x80x",
            "\xF4\x90\x80\x80");
    sys.Tty(makedev(188, 5), "ttyUSB5", "pci0000:00/0000:00:14.0/usb1/1-8/1-8:1.0/ttyUSB5", "ftdi_sio");
    // Built-in UARTs: their driver.
    sys.Tty(makedev(4, 64), "ttyS0", "pnp0/00:04", "serial");
    sys.Tty(makedev(4, 65), "ttyS1", "platform/serial8250", "serial8250");
    sys.Tty(makedev(204, 64), "ttyAMA0", "platform/soc/fe201000.serial", "uart-pl011");
    // A device without a bound driver, and a virtual terminal without a device.
    sys.Tty(makedev(204, 65), "ttyAMA1", "platform/soc/fe201400.serial", "");
    sys.Tty(makedev(4, 1), "tty1", "", "");

    const struct
    {
        dev_t rdev;
        const char* description;
        bool device;
    } cases[] = {
        {makedev(188, 0), "FTDI, FT232R USB UART, A50285BI", true},
        {makedev(166, 0), "STMicroelectronics, STM32 Virtual ComPort", true},
        {makedev(188, 1), "USB Serial", true},
        {makedev(188, 2), "USB 10c4:ea60", true},
        {makedev(188, 3), "??AB, Line One, X1", true},
        {makedev(188, 4), "Завод", true},
        {makedev(188, 5), "h??, ???x, ????", true},
        {makedev(4, 64), "serial", true},
        {makedev(4, 65), "serial8250", true},
        {makedev(204, 64), "uart-pl011", true},
        {makedev(204, 65), "", true},
        {makedev(4, 1), "", false},
        {makedev(136, 7), "", false},  // nothing in sysfs: a pseudo-terminal
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(serial_linux::DescribeDevice(c.rdev), c.description) << FakeSysfs::Number(c.rdev);
        EXPECT_EQ(serial_linux::HasDeviceBehind(c.rdev), c.device) << FakeSysfs::Number(c.rdev);
    }
}

TEST_F(SysfsTest, ConsoleDevicesByNumber)
{
    EXPECT_TRUE(serial_linux::ConsoleDevices().empty()) << "no console list";
    sys.Tty(makedev(4, 0), "tty0", "", "");
    sys.Tty(makedev(4, 64), "ttyS0", "pnp0/00:04", "serial");
    sys.Console("tty0 ttyS0 ttyGONE ../ttyS0");
    serial_testing::SetSysfsRoot(sys.Root());  // the list is read once for each root
    EXPECT_EQ(serial_linux::ConsoleDevices(), (std::vector<dev_t>{makedev(4, 0), makedev(4, 64)}));
}

// A private device directory of pseudo-terminals under the names of real
// families, with the fake tree saying what is behind each.
class FamiliesTest : public SysfsTest
{
protected:
    // Links name to a new pseudo-terminal; returns its device number.
    dev_t Node(const std::string& name)
    {
        const std::string pty = dir.NewPty();
        dir.Link(name, pty);
        return DeviceNumber(pty);
    }
    std::vector<std::string> ListedNames()
    {
        PortList list;
        SerialGate gate;
        gate.ListPorts(list);
        std::vector<std::string> names;
        for (int i = 0; i < list.count; ++i)
        {
            const PortInfo info = DescribePort(list.entries[i].number);
            names.push_back(info.device.substr(info.device.rfind('/') + 1) +
                            (list.entries[i].openable ? "" : " busy"));
        }
        return names;
    }
    PtyDir dir;
};

TEST_F(FamiliesTest, AppendedFamiliesNeedADeviceAndNeverTheConsole)
{
    Node("ttyS0");                                                    // no sysfs entry: counts as ever
    const dev_t consoleS = Node("ttyS1");                             // the console, old family
    sys.Tty(consoleS, "ttyS1", "pnp0/00:05", "serial");
    sys.Tty(Node("ttyAMA0"), "ttyAMA0", "platform/soc/fe201000.serial", "uart-pl011");
    sys.Tty(Node("ttyAMA1"), "ttyAMA1", "", "");                      // no device behind it
    const dev_t consoleMxc = Node("ttymxc0");                         // the console, new family
    sys.Tty(consoleMxc, "ttymxc0", "platform/30860000.serial", "imx-uart");
    const dev_t usb = Node("ttyUSB0");
    sys.Usb(kUsbPort, "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI");
    sys.Tty(usb, "ttyUSB0", kUsbPort + "/1-2:1.0/ttyUSB0", "ftdi_sio");
    sys.Tty(Node("ttyXRUSB0"), "ttyXRUSB0", "pci0000:00/0000:00:14.0/usb1/1-8/1-8:1.0", "xr_usb_serial");
    Node("ttyTHS2");                                                  // nothing in sysfs
    Node("ttyACM0");
    sys.Console("tty0 ttyS1 ttymxc0");
    serial_testing::SetDeviceDirectory(dir.Path());

    std::vector<std::string> opened;
    serial_testing::SetOpenCall([&](const char* path, int flags) {
        opened.push_back(path);
        return ::open(path, flags);
    });

    EXPECT_EQ(ListedNames(), (std::vector<std::string>{"ttyS0", "ttyS1 busy", "ttyUSB0", "ttyACM0",
                                                       "ttyAMA0", "ttyXRUSB0"}));
    EXPECT_EQ(std::count(opened.begin(), opened.end(), dir.At("ttyS1")), 0) << "the console was opened";
    EXPECT_EQ(std::count(opened.begin(), opened.end(), dir.At("ttymxc0")), 0) << "the console was opened";

    const struct
    {
        int number;
        PortInfo info;
    } cases[] = {
        {1, {"COM1", dir.At("ttyS0"), ""}},
        {3, {"COM3", dir.At("ttyUSB0"), "FTDI, FT232R USB UART, A50285BI"}},
        {5, {"COM5", dir.At("ttyAMA0"), "uart-pl011"}},
        {6, {"COM6", dir.At("ttyXRUSB0"), "xr_usb_serial"}},  // no USB device above it here
        {7, {"", "", ""}},
        {0, {"", "", ""}},
    };
    for (const auto& c : cases)
    {
        const PortInfo got = DescribePort(c.number);
        EXPECT_EQ(got.name, c.info.name) << c.number;
        EXPECT_EQ(got.device, c.info.device) << c.number;
        EXPECT_EQ(got.description, c.info.description) << c.number;
    }
    EXPECT_EQ(PortToolTipFor("COM3"), "COM3: " + dir.At("ttyUSB0") + ", FTDI, FT232R USB UART, A50285BI");

    // A request does not take the console either.
    opened.clear();
    LineHold hold;
    EXPECT_FALSE(hold.Take(dir.At("ttyS1").c_str()));
    EXPECT_TRUE(opened.empty());
}

TEST_F(FamiliesTest, AppendedFamiliesComeInTheirFixedOrder)
{
    // Made in reverse, so that neither creation nor name order can give the result.
    const std::vector<std::string> order = {"ttyAMA0", "ttyXRUSB0", "ttyCH343USB0", "ttySC0",
                                            "ttymxc0", "ttyTHS0", "ttyTHS1"};
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        sys.Tty(Node(*it), *it, "platform/" + *it, "");
    Node("ttyUSB7");
    serial_testing::SetDeviceDirectory(dir.Path());
    std::vector<std::string> expected = {"ttyUSB7"};
    expected.insert(expected.end(), order.begin(), order.end());
    EXPECT_EQ(ListedNames(), expected);
}

}  // namespace
