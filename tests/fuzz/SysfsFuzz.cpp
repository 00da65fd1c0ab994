// What sysfs says about a port, as any device may fill it: a converter's
// USB strings, its ids, the console's list and a terminal's device number.
// The input holds the files' contents, cut at 0x1E; an empty field leaves
// its file out.
#include "fuzz/FuzzSupport.h"
#include "serial/SerialGate.h"
#include "serial/SerialGate_linux.h"
#include "support/FakeSysfs.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const std::string kUsb = "pci0000:00/0000:00:14.0/usb1/1-2";
const dev_t kUsbTty = makedev(188, 0);

void Put(const std::string& path, const std::string& contents)
{
    ::unlink(path.c_str());
    if (contents.empty())
        return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, contents.data(), contents.size()) ==
               static_cast<ssize_t>(contents.size()));
    ::close(fd);
}

// Shown in the window, printed as JSON: valid UTF-8, no control
// characters, no blanks at either end.
void CheckShowable(const std::string& text)
{
    FUZZ_CHECK(fuzz::StrictUtf8(text));
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    }
    if (!text.empty())
        FUZZ_CHECK(text.front() != ' ' && text.back() != ' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static serialtest::FakeSysfs sys;
    static bool made = false;
    if (!made) {
        sys.Usb(kUsb, "0403", "6001", "", "", "");
        sys.Tty(kUsbTty, "ttyUSB0", kUsb + "/1-2:1.0/ttyUSB0", "ftdi_sio");
        sys.Tty(makedev(4, 70), "ttyF", "", "");
        sys.Console("ttyF");
        made = true;
    }
    const std::vector<std::string> f = fuzz::Fields(data, size, '\x1e');
    auto field = [&f](size_t i) { return i < f.size() ? f[i] : std::string(); };
    const std::string usb = sys.Root() + "/devices/" + kUsb;
    Put(usb + "/manufacturer", field(0));
    Put(usb + "/product", field(1));
    Put(usb + "/serial", field(2));
    Put(usb + "/idVendor", field(3).empty() ? "0403\n" : field(3));  // keeps it a USB device
    Put(usb + "/idProduct", field(4));
    Put(sys.Root() + "/class/tty/console/active", field(5));
    Put(sys.Root() + "/devices/virtual/tty/ttyF/dev", field(6));
    serial_testing::SetSysfsRoot(sys.Root());

    const std::string description = serial_linux::DescribeDevice(kUsbTty);
    CheckShowable(description);
    FUZZ_CHECK(!description.empty());  // a USB device says at least its ids

    // Only the terminals the tree has can be the console: without its
    // number ttyF is none, and nothing outside the tree is ever read.
    for (dev_t d : serial_linux::ConsoleDevices())
        if (field(6).empty())
            FUZZ_CHECK(d == kUsbTty);
    return 0;
}
