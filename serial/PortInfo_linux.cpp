// Linux layer: what sysfs says about a port. The entry is found by device
// number (<sysfs>/dev/char/MAJOR:MINOR), never by name, since a link in the
// device directory may carry any name.
#include "serial/SerialGate.h"
#include "serial/SerialGate_linux.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace
{
std::string s_sysfsRoot = "/sys";

// The console is chosen at boot, so it is read once (again after the root
// changes); a scan's thread may ask while the window lists.
std::mutex s_consoleMutex;
bool s_consoleRead = false;
std::vector<dev_t> s_consoleDevices;

std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        return std::string();
    return resolved;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string Parent(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string Basename(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Strict UTF-8: an overlong form, a surrogate or a code point above
// U+10FFFF is not text the window or a JSON reader would take.
bool ValidUtf8(const std::string& s)
{
    for (std::size_t i = 0; i < s.size();)
    {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int more = -1;
        unsigned char low = 0x80, high = 0xBF;  // the range of the byte after the lead
        if (c < 0x80)
            more = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            more = 1;
        else if (c >= 0xE0 && c <= 0xEF)
        {
            more = 2;
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        }
        else if (c >= 0xF0 && c <= 0xF4)
        {
            more = 3;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        }
        if (more < 0 || i + static_cast<std::size_t>(more) >= s.size())
            return false;
        for (int k = 1; k <= more; ++k)
        {
            const unsigned char b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF))
                return false;
        }
        i += static_cast<std::size_t>(more) + 1;
    }
    return true;
}

// The first line of a sysfs attribute, trimmed; control characters become
// blanks and text that is not UTF-8 keeps only its ASCII, so that a
// device's strings can always be shown.
std::string ReadAttribute(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0)
        return std::string();
    std::string line(buffer, static_cast<std::size_t>(n));
    line = line.substr(0, line.find('\n'));
    const bool utf8 = ValidUtf8(line);
    std::string out;
    for (char ch : line)
    {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            out += ' ';
        else if (c >= 0x80 && !utf8)
            out += '?';
        else
            out += ch;
    }
    const std::size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

std::string EntryOf(dev_t rdev)
{
    return s_sysfsRoot + "/dev/char/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
}

// The device behind rdev, resolved; empty when there is none.
std::string DeviceDirectory(dev_t rdev)
{
    return RealPath(EntryOf(rdev) + "/device");
}
}

namespace serial_testing
{
void SetSysfsRoot(const std::string& dir)
{
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    const std::lock_guard<std::mutex> lock(s_consoleMutex);
    s_sysfsRoot = d;
    s_consoleRead = false;
}
}

namespace serial_linux
{
std::string DescribeDevice(dev_t rdev)
{
    const std::string device = DeviceDirectory(rdev);
    if (device.empty())
        return std::string();

    // A USB converter's strings are on the USB device, the nearest folder
    // above the port (and its interface) that has a vendor id.
    const std::string top = RealPath(s_sysfsRoot);
    for (std::string dir = device; dir.size() > top.size() && dir.compare(0, top.size(), top) == 0;
         dir = Parent(dir))
    {
        if (!Exists(dir + "/idVendor"))
            continue;
        std::string text;
        for (const char* name : {"manufacturer", "product", "serial"})
        {
            const std::string value = ReadAttribute(dir + "/" + name);
            if (value.empty())
                continue;
            if (!text.empty())
                text += ", ";
            text += value;
        }
        if (text.empty())
            text = "USB " + ReadAttribute(dir + "/idVendor") + ":" + ReadAttribute(dir + "/idProduct");
        return text;
    }
    return Basename(RealPath(device + "/driver"));
}

bool HasDeviceBehind(dev_t rdev)
{
    return !DeviceDirectory(rdev).empty();
}

std::vector<dev_t> ConsoleDevices()
{
    const std::lock_guard<std::mutex> lock(s_consoleMutex);
    std::vector<dev_t>& devices = s_consoleDevices;
    if (s_consoleRead)
        return devices;
    s_consoleRead = true;
    devices.clear();
    std::istringstream names(ReadAttribute(s_sysfsRoot + "/class/tty/console/active"));
    std::string name;
    while (names >> name)
    {
        if (name.find('/') != std::string::npos || name == "." || name == "..")
            continue;
        unsigned maj = 0, min = 0;
        const std::string number = ReadAttribute(s_sysfsRoot + "/class/tty/" + name + "/dev");
        if (std::sscanf(number.c_str(), "%u:%u", &maj, &min) == 2)
            devices.push_back(makedev(maj, min));
    }
    return devices;
}
}
