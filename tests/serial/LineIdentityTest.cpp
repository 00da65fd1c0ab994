// What a report prints for a line: the by-id name that links to the
// device, found in a private by-id folder of links to pseudo-terminals;
// anything else as given. And whether a port is there, without opening it.
#include "support/PtyDir.h"
#include "serial/LineIdentity.h"

#include <gtest/gtest.h>

#include <string>

TEST(LineIdentityTest, ByIdNameWhereOneLinksToTheDeviceElseTheNameAsGiven)
{
    serialtest::PtyDir byId;   // the system's /dev/serial/by-id, in small
    serialtest::PtyDir other;  // a folder of other names for the same ports
    const std::string linked = byId.NewPty();
    const std::string twice = byId.NewPty();
    const std::string bare = byId.NewPty();
    byId.Link("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", linked);
    byId.Link("usb-Ulmar_RS485_B-if00-port0", twice);
    byId.Link("usb-Ulmar_RS485_A-if00-port0", twice);
    other.Link("ttyUSB0", linked);

    struct Case {
        const char* what;
        std::string port;
        std::string identity;
    };
    const Case cases[] = {
        {"the device itself", linked, byId.At("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0")},
        {"another link to it", other.At("ttyUSB0"),
         byId.At("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0")},
        {"already the by-id name", byId.At("usb-Ulmar_RS485_B-if00-port0"),
         byId.At("usb-Ulmar_RS485_B-if00-port0")},
        {"two names: always the first", twice, byId.At("usb-Ulmar_RS485_A-if00-port0")},
        {"no link to it", bare, bare},
        {"not there", other.At("ttyUSB9"), other.At("ttyUSB9")},
        {"a Modbus TCP line", "tcp://127.0.0.1:1502", "tcp://127.0.0.1:1502"},
        {"RTU over TCP", "rtu+tcp://[::1]:4001", "rtu+tcp://[::1]:4001"},
        {"nothing", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.identity, LineIdentityIn(c.port, byId.Path()));
    }
    // No by-id folder at all (no USB converter ever plugged in).
    EXPECT_EQ(linked, LineIdentityIn(linked, other.At("by-id")));
}

TEST(LineIdentityTest, SameDeviceUnderTwoNames)
{
    serialtest::PtyDir dir;
    const std::string one = dir.NewPty();
    const std::string two = dir.NewPty();
    dir.Link("usb-A-if00-port0", one);
    dir.Link("ttyUSB0", dir.At("usb-A-if00-port0"));  // a link to a link
    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {one, one, true},
        {one, dir.At("usb-A-if00-port0"), true},
        {dir.At("ttyUSB0"), one, true},
        {one, two, false},
        {dir.At("ttyUSB0"), two, false},
        {dir.At("gone"), dir.At("gone2"), false},
        {"tcp://127.0.0.1:1502", "tcp://127.0.0.1:1502", true},
        {"tcp://127.0.0.1:1502", "tcp://127.0.0.1:1503", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.same, SameDevice(c.a, c.b)) << c.a << " " << c.b;
}

TEST(LineIdentityTest, PortPresentTellsMissingFromThereWithoutOpening)
{
    serialtest::PtyDir dir;
    const std::string pty = dir.NewPty();
    dir.Link("ttyUSB0", pty);
    const int before = CountOpenDescriptors();
    EXPECT_TRUE(PortPresent(pty));
    EXPECT_TRUE(PortPresent(dir.At("ttyUSB0")));
    EXPECT_FALSE(PortPresent(dir.At("ttyUSB1")));
    EXPECT_TRUE(PortPresent("tcp://127.0.0.1:1502"));  // only a connect tells
    EXPECT_EQ(before, CountOpenDescriptors());
}
