// Linux layer of SerialGate. The system's COM ports are the character
// devices of the device directory (links followed) of these families, in
// this order, k = 0..255 within each: ttyS<k>, ttyUSB<k> and ttyACM<k> as
// they are, then the families that other drivers make for real hardware
// (kFamilies below), whose nodes count only with a device behind them in
// sysfs and never when the node is the system console. They are numbered
// COM1, COM2, ... in that scan order. The layer remembers which device each
// number stood for in its last listing and what it found out about it;
// Open, PortDevicePath and DescribePort go through that memory.
#include "serial/SerialGate.h"

#include "serial/Line.h"
#include "serial/SerialGateOs.h"
#include "serial/SerialGate_linux.h"
#include "serial/TermiosLine.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace
{
struct Family
{
    const char* stem;
    bool uart;      // ttyS<k>: the node exists whether or not a UART answers
    bool appended;  // listed only with a device behind it, never the console
};

// The order is part of the numbering: new families go at the end only.
const Family kFamilies[] = {
    {"ttyS", true, false},       {"ttyUSB", false, false},     {"ttyACM", false, false},
    {"ttyAMA", false, true},     // ARM PrimeCell UART (Raspberry Pi and others)
    {"ttyXRUSB", false, true},   // MaxLinear/Exar USB UARTs, vendor driver
    {"ttyCH343USB", false, true},  // WCH CH343/CH9102, vendor driver
    {"ttyCH9344USB", false, true}, // WCH CH9344 four-port converter, vendor driver
    {"ttySC", false, true},      // NXP SC16IS7xx on SPI or I2C
    {"ttymxc", false, true},     // NXP i.MX
    {"ttyLP", false, true},      // NXP LPUART
    {"ttyTHS", false, true},     // NVIDIA Tegra high-speed UART
    {"ttyO", false, true},       // TI OMAP and AM335x
    {"ttySAC", false, true},     // Samsung
    {"ttyMSM", false, true},     // Qualcomm
    {"ttyHS", false, true},      // Qualcomm high-speed UART
    {"ttyPS", false, true},      // Xilinx Zynq
    {"ttyUL", false, true},      // Xilinx UART Lite
    {"ttySTM", false, true},     // STMicroelectronics STM32
    {"ttyAML", false, true},     // Amlogic
    {"ttyMV", false, true},      // Marvell
    {"ttyMAX", false, true},     // Maxim MAX310x
};

// The family a device name belongs to: its stem, then the number 0..255 and
// nothing else ("ttyS3", not "ttySC3" or "ttyS3x"). Null for none.
const Family* FamilyOf(const std::string& name)
{
    for (const Family& family : kFamilies)
    {
        const std::size_t stem = std::strlen(family.stem);
        if (name.size() <= stem || name.size() > stem + 3 || name.compare(0, stem, family.stem) != 0)
            continue;
        if (name.find_first_not_of("0123456789", stem) != std::string::npos ||
            (name[stem] == '0' && name.size() > stem + 1))
            continue;
        if (std::stoi(name.substr(stem)) <= 255)
            return &family;
    }
    return nullptr;
}

// A port named by a link outside the families (/dev/serial/by-id/...) is of
// the family of the device it leads to.
const Family* FamilyOfPath(const std::string& path)
{
    const Family* family = FamilyOf(path.substr(path.rfind('/') + 1));
    if (family != nullptr)
        return family;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        return nullptr;
    const std::string target = resolved;
    return FamilyOf(target.substr(target.rfind('/') + 1));
}

struct Device
{
    std::string path;
    bool uart = false;
    dev_t rdev = 0;
    bool console = false;
    std::string description;
    bool refused = false;  // the last probe was refused for rights
    gid_t group = 0;       // owning group of the node
};

std::string s_deviceDirectory = "/dev";
std::vector<Device> s_lastListing;  // index = COM number - 1
serial_testing::OpenCall s_openCall;
serial_testing::SerialInfoCall s_serialInfoCall;

const Device* DeviceOf(int number)
{
    if (number < 1 || number > static_cast<int>(s_lastListing.size()))
        return nullptr;
    return &s_lastListing[number - 1];
}

int OpenPort(const char* path, int flags)
{
    return s_openCall ? s_openCall(path, flags) : ::open(path, flags);
}

int SerialInfo(int fd, unsigned long request, serial_struct* info)
{
    return s_serialInfoCall ? s_serialInfoCall(fd, request, info) : ::ioctl(fd, request, info);
}

bool IsConsole(dev_t rdev)
{
    const std::vector<dev_t> consoles = serial_linux::ConsoleDevices();
    return std::find(consoles.begin(), consoles.end(), rdev) != consoles.end();
}

std::string GroupName(gid_t gid)
{
    std::vector<char> buffer(4096);
    group entry;
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::to_string(gid);
    return found->gr_name;
}

// Opens a device for reading and writing, not as controlling terminal and
// without waiting for a carrier, and makes sure no one else holds it: no
// live UUCP lock, an exclusive flock, no TIOCEXCL (root gets past TIOCEXCL at
// open, so it is asked for), and for ttyS<k> a UART behind it. The system
// console is never opened. Returns the descriptor, or -1 with refused set
// when the system denied this user the device.
int OpenExclusive(const Device& device, bool* refused = nullptr)
{
    if (refused != nullptr)
        *refused = false;
    if (device.console || serial_linux::LockedByLiveProcess(device.path))
        return -1;
    const int fd = OpenPort(device.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        if (refused != nullptr)
            *refused = errno == EACCES;
        return -1;
    }
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    int exclusive = 0;
    if (!held && ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0)
        held = true;
    if (!held && device.uart)
    {
        serial_struct info;
        std::memset(&info, 0, sizeof info);
        if (SerialInfo(fd, TIOCGSERIAL, &info) == 0 && info.type == PORT_UNKNOWN)
            held = true;
    }
    if (held)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

speed_t SpeedCode(int baudRate, bool* known)
{
    static const struct
    {
        int rate;
        speed_t code;
    } kSpeeds[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& s : kSpeeds)
        if (s.rate == baudRate)
        {
            *known = true;
            return s.code;
        }
    *known = false;
    return B0;
}
}

namespace serial_testing
{
void SetDeviceDirectory(const std::string& dir)
{
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    s_deviceDirectory = d;
}

// Linux timers keep the resolution asked for: nothing to raise.
void SetTimerPeriodCalls(TimerPeriodCall, TimerPeriodCall) {}

void SetOpenCall(OpenCall call)
{
    s_openCall = std::move(call);
}

void SetSerialInfoCall(SerialInfoCall call)
{
    s_serialInfoCall = std::move(call);
}
}

namespace serial_os
{
std::vector<std::string> KnownPortNames()
{
    s_lastListing.clear();
    std::vector<std::string> names;

    // One pass over the folder instead of a stat for every possible name.
    std::unordered_set<std::string> present;
    if (DIR* dir = ::opendir(s_deviceDirectory.c_str()))
    {
        while (const dirent* e = ::readdir(dir))
            if (std::strncmp(e->d_name, "tty", 3) == 0)
                present.insert(e->d_name);
        ::closedir(dir);
    }
    const std::vector<dev_t> consoles = serial_linux::ConsoleDevices();

    const std::string base = s_deviceDirectory == "/" ? "/" : s_deviceDirectory + "/";
    for (const Family& family : kFamilies)
    {
        for (int k = 0; k <= 255; ++k)
        {
            if (s_lastListing.size() == static_cast<std::size_t>(PortList::kMaxEntries))
                return names;  // COM numbers stop at 255; later devices are left out
            const std::string name = family.stem + std::to_string(k);
            if (present.count(name) == 0)
                continue;
            Device device;
            device.path = base + name;
            struct stat st;
            // stat follows links: a dangling link or a plain file is no port.
            if (::stat(device.path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
                continue;
            device.uart = family.uart;
            device.rdev = st.st_rdev;
            device.console = std::find(consoles.begin(), consoles.end(), st.st_rdev) != consoles.end();
            if (family.appended && (device.console || !serial_linux::HasDeviceBehind(st.st_rdev)))
                continue;
            device.description = serial_linux::DescribeDevice(st.st_rdev);
            device.group = st.st_gid;
            s_lastListing.push_back(std::move(device));
            names.push_back("COM" + std::to_string(s_lastListing.size()));
        }
    }
    return names;
}

bool SameTextNoCase(const char* a, const char* b)
{
    for (;; ++a, ++b)
    {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
        if (x == '\0')
            return true;
    }
}

bool ProbePort(int number)
{
    if (DeviceOf(number) == nullptr)
        return false;
    Device& device = s_lastListing[static_cast<std::size_t>(number - 1)];
    const int fd = OpenExclusive(device, &device.refused);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

PortHandle NoHandle()
{
    return -1;
}

bool CloseHandle(PortHandle handle)
{
    return ::close(handle) == 0;
}

// Gives up once a second has gone by in all, as the port's write time-out
// does elsewhere.
int WriteSome(PortHandle handle, const unsigned char* buffer, int length)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(1000);
    int done = 0;
    while (done < length)
    {
        const ssize_t n = ::write(handle, buffer + done, static_cast<std::size_t>(length - done));
        if (n > 0)
        {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{handle, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            break;
    }
    return done;
}

int ReadSome(PortHandle handle, unsigned char* buffer, int length)
{
    const ssize_t n = ::read(handle, buffer, static_cast<std::size_t>(length));
    return n > 0 ? static_cast<int>(n) : 0;
}
}

bool SerialGate::Open(int port)
{
    if (portHandle != serial_os::NoHandle())
        return false;  // one port per object
    const Device* device = DeviceOf(port);
    if (device == nullptr)
        return false;
    const int fd = OpenExclusive(*device);
    if (fd < 0)
        return false;
    portHandle = fd;  // keeps the flock while open
    Configure(19200, 8, 0, 2);
    isOpen = true;
    return true;
}

void ApplyLineSettings(termios& t, int baudRate, int dataBits, int stopBits, int parity)
{
    // Bytes pass unchanged, as through a serial port anywhere; flow control
    // and special characters stay as the port had them.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Receive, and never wait for or hang up on modem lines.
    t.c_cflag |= CREAD | CLOCAL;
    // A read returns at once with what has arrived.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;

    bool known = false;
    const speed_t speed = SpeedCode(baudRate, &known);
    if (known)
    {
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
    }

    const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    if (dataBits >= 5 && dataBits <= 8)
    {
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
        t.c_cflag |= sizes[dataBits - 5];
    }

    // 0 one stop bit, 1 one and a half, 2 two. termios has no one and a
    // half: it takes two, the nearer safe choice for a receiver.
    if (stopBits == 0)
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    else if (stopBits == 1 || stopBits == 2)
        t.c_cflag |= CSTOPB;

    // 0 none, 1 odd, 2 even, 3 mark, 4 space; mark and space through CMSPAR.
    if (parity >= 0 && parity <= 4)
    {
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
        switch (parity)
        {
        case 1: t.c_cflag |= PARENB | PARODD; break;
        case 2: t.c_cflag |= PARENB; break;
        case 3: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case 4: t.c_cflag |= PARENB | CMSPAR; break;
        default: break;
        }
    }
}

bool SerialGate::Configure(int baudRate, int dataBits, int stopBits, int parity)
{
    // Like the other layer, failing calls are not looked at.
    termios t;
    if (::tcgetattr(portHandle, &t) == 0)
    {
        ApplyLineSettings(t, baudRate, dataBits, stopBits, parity);
        ::tcsetattr(portHandle, TCSANOW, &t);
    }
    return true;
}

void SerialGate::Purge()
{
    if (isOpen)
        ::tcflush(portHandle, TCIOFLUSH);
}

void PortDevicePath(const char* portName, char* out, std::size_t size)
{
    if (size == 0)
        return;
    out[0] = '\0';
    const Device* device = DeviceOf(serial_os::PortNumberOf(portName));
    if (device == nullptr)
        return;
    // A path too long for the buffer leaves it empty rather than cut, so
    // the request fails at context creation instead of opening another
    // device.
    JoinWhole(out, size, device->path.c_str(), "");
}

std::string PortOpenPath(const std::string& device)
{
    return device;
}

PortInfo DescribePort(int number)
{
    const Device* device = DeviceOf(number);
    if (device == nullptr)
        return PortInfo();
    return PortInfo{"COM" + std::to_string(number), device->path, device->description};
}

std::vector<RefusedPort> RefusedPorts()
{
    std::vector<RefusedPort> refused;
    for (std::size_t i = 0; i < s_lastListing.size(); ++i)
        if (s_lastListing[i].refused)
            refused.push_back(RefusedPort{"COM" + std::to_string(i + 1), s_lastListing[i].path,
                                          GroupName(s_lastListing[i].group)});
    return refused;
}

LineHold::LineHold() : handle(-1), held(false), lowLatencySet(false), fineTimer(false) {}

LineHold::~LineHold()
{
    Release();
}

// The same checks as the port search, on a descriptor that stays open: the
// flock then keeps every other program that asks for it off the line until
// Release, while the library opens the port again for itself. Programs that
// look for UUCP locks instead find ours. While held, a driver that knows the
// low-latency flag hands on received bytes at once (a USB converter
// otherwise waits up to its 16 ms latency timer).
bool LineHold::Take(const char* devicePath)
{
    Release();
    noSerialLine = false;
    if (IsNetworkLine(devicePath))
        return TakeNetwork(devicePath);
    if (devicePath == nullptr || devicePath[0] == '\0')
        return false;
    Device device;
    device.path = devicePath;
    const Family* family = FamilyOfPath(device.path);
    device.uart = family != nullptr && family->uart;
    struct stat st;
    device.console = ::stat(devicePath, &st) == 0 && IsConsole(st.st_rdev);
    handle = OpenExclusive(device);
    if (handle < 0)
        return false;
    // /dev/null, a file or a pipe takes every frame and never answers: no
    // line to watch, and none to come back.
    termios settings;
    if (::tcgetattr(handle, &settings) != 0 || ::tcsetattr(handle, TCSANOW, &settings) != 0)
    {
        ::close(handle);
        handle = -1;
        noSerialLine = true;
        return false;
    }
    if (!serial_linux::WriteOwnLocks(device.path, lockFiles))
    {
        ::close(handle);
        handle = -1;
        return false;
    }

    serial_struct info;
    std::memset(&info, 0, sizeof info);
    if (SerialInfo(handle, TIOCGSERIAL, &info) == 0 && (info.flags & ASYNC_LOW_LATENCY) == 0)
    {
        info.flags |= ASYNC_LOW_LATENCY;
        lowLatencySet = SerialInfo(handle, TIOCSSERIAL, &info) == 0;
    }
    held = true;
    return true;
}

void LineHold::Release()
{
    if (handle >= 0)
    {
        serial_struct info;
        std::memset(&info, 0, sizeof info);
        if (lowLatencySet && SerialInfo(handle, TIOCGSERIAL, &info) == 0)
        {
            info.flags &= ~ASYNC_LOW_LATENCY;
            SerialInfo(handle, TIOCSSERIAL, &info);
        }
        ::close(handle);
    }
    serial_linux::RemoveOwnLocks(lockFiles);
    handle = -1;
    held = false;
    lowLatencySet = false;
    net.reset();
}

// Closing the port puts its old line settings back at once, under any bytes
// still queued. The drain empties the driver's queue, but USB converters (and
// pseudo-terminals) report it empty while the frame is still on its way, so
// the frame's time on the wire is waited out as well.
bool LineHold::Drain(int baudRate, int frameBytes)
{
    bool ok = true;
    if (handle >= 0) {
        int rc;
        while ((rc = ::tcdrain(handle)) != 0 && errno == EINTR) {
        }
        ok = rc == 0;
    }
    // The UART's own shift register still holds the last character when the
    // driver's queue is empty; a signal must not cut the wait short.
    const int ms = FrameMilliseconds(baudRate, frameBytes);
    timespec wait{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    return ok;
}

InputWait WaitForInput(int descriptor, long timeoutMicros)
{
    if (descriptor < 0)
        return InputWait::CannotTell;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(timeoutMicros);
    for (;;) {
        const long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now()).count());
        const timespec wait{left > 0 ? left / 1000000 : 0, left > 0 ? (left % 1000000) * 1000L : 0};
        pollfd p{descriptor, POLLIN, 0};
        const int ready = ::ppoll(&p, 1, &wait, nullptr);
        if (ready > 0) {
            // A hung-up terminal also says it is readable, and then reads
            // nothing for ever.
            if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
                return InputWait::Gone;
            return (p.revents & POLLIN) ? InputWait::Arrived : InputWait::CannotTell;
        }
        if (ready == 0)
            return InputWait::Quiet;
        if (errno != EINTR)
            return InputWait::CannotTell;
    }
}

int ReadInput(int descriptor, unsigned char* buffer, int size)
{
    if (descriptor < 0)
        return -1;
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, static_cast<size_t>(size));
        if (got >= 0)
            return static_cast<int>(got);  // 0: nothing there (a hang-up shows in the wait)
        if (errno == EINTR)
            continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

bool FlushInput(int descriptor)
{
    return descriptor >= 0 && ::tcflush(descriptor, TCIFLUSH) == 0;
}
