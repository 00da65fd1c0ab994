// Windows layer of SerialGate: the spooler's port list, and the port as a
// file opened with share mode 0.
#include "serial/SerialGate.h"

#include "serial/LinkSettings.h"
#include "serial/Line.h"
#include "serial/SerialGateOs.h"
#include "serial/WindowsOpenCall.h"

#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>
#include <mmsystem.h>
#include <winspool.h>

namespace
{
serial_testing::CreateFileCall g_createFile = ::CreateFileA;

unsigned SystemTimeBeginPeriod(unsigned ms)
{
    return ::timeBeginPeriod(ms);
}

unsigned SystemTimeEndPeriod(unsigned ms)
{
    return ::timeEndPeriod(ms);
}

serial_testing::TimerPeriodCall g_timeBeginPeriod = SystemTimeBeginPeriod;
serial_testing::TimerPeriodCall g_timeEndPeriod = SystemTimeEndPeriod;

HANDLE OpenExclusive(const char* path)
{
    return g_createFile(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Opens the path exclusively and closes it at once: true when it opened and
// answers as a serial line. A device that opens but has no line settings is
// no port (the NUL device; under Wine, a COM port whose device has gone).
bool OpensAsSerialLine(const char* path)
{
    const HANDLE h = OpenExclusive(path);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    const bool serial = ::GetCommState(h, &dcb) != 0;
    ::CloseHandle(h);
    return serial;
}

HANDLE OpenExclusive(int number)
{
    char path[32];
    std::snprintf(path, sizeof path, "\\\\.\\COM%d", number);
    return OpenExclusive(path);
}
}

namespace serial_testing
{
// Windows has no device directory, sysfs or lock files to swap.
void SetDeviceDirectory(const std::string&) {}

void SetCreateFileCall(CreateFileCall call)
{
    g_createFile = call != nullptr ? call : ::CreateFileA;
}

void SetTimerPeriodCalls(TimerPeriodCall begin, TimerPeriodCall end)
{
    g_timeBeginPeriod = begin != nullptr ? begin : SystemTimeBeginPeriod;
    g_timeEndPeriod = end != nullptr ? end : SystemTimeEndPeriod;
}
void SetSysfsRoot(const std::string&) {}
void SetLockDirectory(const std::string&) {}
}

namespace serial_os
{
std::vector<std::string> KnownPortNames()
{
    std::vector<std::string> names;
    DWORD needed = 0;
    DWORD returned = 0;
    ::EnumPortsA(nullptr, 1, nullptr, 0, &needed, &returned);
    if (needed == 0)
        return names;
    std::vector<BYTE> buffer(needed);
    returned = 0;
    if (!::EnumPortsA(nullptr, 1, buffer.data(), needed, &needed, &returned))
        returned = 0;
    const PORT_INFO_1A* ports = reinterpret_cast<const PORT_INFO_1A*>(buffer.data());
    for (DWORD i = 0; i < returned; ++i)
        names.push_back(ports[i].pName != nullptr ? ports[i].pName : "");
    return names;
}

bool SameTextNoCase(const char* a, const char* b)
{
    return ::lstrcmpiA(a, b) == 0;
}

bool ProbePort(int number)
{
    char path[32];
    std::snprintf(path, sizeof path, "\\\\.\\COM%d", number);
    return OpensAsSerialLine(path);
}

PortHandle NoHandle()
{
    return INVALID_HANDLE_VALUE;
}

bool CloseHandle(PortHandle handle)
{
    return ::CloseHandle(handle) != 0;
}

int WriteSome(PortHandle handle, const unsigned char* buffer, int length)
{
    // On a time-out the call fails but still says how much went out.
    DWORD written = 0;
    ::WriteFile(handle, buffer, static_cast<DWORD>(length), &written, nullptr);
    return static_cast<int>(written);
}

int ReadSome(PortHandle handle, unsigned char* buffer, int length)
{
    DWORD got = 0;
    if (!::ReadFile(handle, buffer, static_cast<DWORD>(length), &got, nullptr))
        return 0;
    return static_cast<int>(got);
}
}

bool SerialGate::Open(int port)
{
    if (portHandle != serial_os::NoHandle())
        return false;  // one port per object
    const HANDLE h = OpenExclusive(port);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    portHandle = h;
    Configure(19200, 8, ONESTOPBIT, EVENPARITY);
    isOpen = true;
    return true;
}

bool SerialGate::Configure(int baudRate, int dataBits, int stopBits, int parity)
{
    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    ::GetCommState(portHandle, &dcb);

    COMMTIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 1000;
    ::SetCommTimeouts(portHandle, &timeouts);

    dcb.BaudRate = static_cast<DWORD>(baudRate);
    dcb.ByteSize = static_cast<BYTE>(dataBits);
    dcb.Parity = static_cast<BYTE>(parity);
    dcb.StopBits = static_cast<BYTE>(stopBits);
    ::SetCommState(portHandle, &dcb);
    return true;
}

void SerialGate::Purge()
{
    if (isOpen)
        ::PurgeComm(portHandle, PURGE_TXCLEAR | PURGE_RXCLEAR);
}

void PortDevicePath(const char* portName, char* out, std::size_t size)
{
    JoinWhole(out, size, g_devicePrefix, portName);
}

std::string PortOpenPath(const std::string& device)
{
    return serial_os::PortNumberOf(device.c_str()) > 0 ? "\\\\.\\" + device : device;
}

// The spooler's list says nothing about what is behind a port.
PortInfo DescribePort(int number)
{
    if (number < 1 || number > 255)
        return PortInfo();
    const std::string name = "COM" + std::to_string(number);
    return PortInfo{name, "\\\\.\\" + name, std::string()};
}

// An open that Windows refuses means the port is in use.
std::vector<RefusedPort> RefusedPorts()
{
    return std::vector<RefusedPort>();
}

LineHold::LineHold() : handle(nullptr), held(false), lowLatencySet(false), fineTimer(false) {}

LineHold::~LineHold()
{
    Release();
}

// Windows has no lock to take beside the open itself: a port that is
// missing, or held by another program, refuses an exclusive open, and one
// that opens as a serial line is there and free. The library opens it
// again, also with share mode 0, so the handle goes at once.
bool LineHold::Take(const char* devicePath)
{
    Release();
    // A network line's waits need the fine timer as much as a port's.
    held = IsNetworkLine(devicePath)
               ? TakeNetwork(devicePath)
               : devicePath != nullptr && devicePath[0] != '\0' &&
                     OpensAsSerialLine(PortOpenPath(devicePath).c_str());
    // Each granted raise is matched by one end with the same period, as the
    // system asks; a refused one is not ended.
    if (held)
        fineTimer = g_timeBeginPeriod(1) == TIMERR_NOERROR;
    return held;
}

void LineHold::Release()
{
    if (fineTimer)
        g_timeEndPeriod(1);
    fineTimer = false;
    held = false;
    net.reset();
}

// The library keeps its port handle to itself, so there is nothing to flush;
// wait as long as the frame takes on the wire.
bool LineHold::Drain(int baudRate, int frameBytes)
{
    // The library's synchronous write already said whether the frame went.
    ::Sleep(static_cast<DWORD>(FrameMilliseconds(baudRate, frameBytes)));
    return true;
}

// The library's port handle is not reachable through its descriptor here.
InputWait WaitForInput(int, long)
{
    return InputWait::CannotTell;
}

int ReadInput(int, unsigned char*, int)
{
    return -1;
}

bool FlushInput(int)
{
    return false;
}

// The library's exclusive open is the only lock here, and it says not whose.
bool HeldByThisProgram(const std::string&)
{
    return false;
}
