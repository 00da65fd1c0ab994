// Common part of SerialGate: the port listing and the checks that every
// layer shares. The system calls are behind serial_os (SerialGateOs.h).
#include "serial/SerialGate.h"

#include "serial/LinkSettings.h"
#include "serial/SerialGateOs.h"

#include <cstring>

SerialGate::SerialGate() : portHandle(serial_os::NoHandle()), isOpen(false) {}

SerialGate::~SerialGate()
{
    isOpen = false;
    if (portHandle != serial_os::NoHandle())
    {
        serial_os::CloseHandle(portHandle);
        portHandle = serial_os::NoHandle();
    }
}

void SerialGate::ListPorts(PortList& list)
{
    const std::vector<std::string> names = serial_os::KnownPortNames();
    int j = 0;
    for (const std::string& name : names)
    {
        if (j == PortList::kMaxEntries)
            break;  // the block has no room for more; later ports are left out

        char head[4] = {0, 0, 0, 0};
        std::strncpy(head, name.c_str(), 3);
        if (!serial_os::SameTextNoCase(head, "com"))
            continue;

        // Up to three characters after "COM", up to a colon or the end.
        char digits[4] = {0, 0, 0, 0};
        for (std::size_t i = 0; i < 3 && 3 + i < name.size(); ++i)
        {
            const char c = name[3 + i];
            if (c == ':' || c == '\0')
                break;
            digits[i] = c;
        }
        const int number = ReadNumber(digits);
        // An entry holds 8 bits: a port above 255 (or a name such as
        // "COM-1") would alias another port's number, so it is left out.
        if (number < 0 || number > 255)
            continue;

        list.entries[j].number = static_cast<unsigned char>(number);
        list.entries[j].openable = serial_os::ProbePort(number) ? 1 : 0;
        ++j;
    }
    list.count = static_cast<unsigned char>(j);
}

bool SerialGate::Close()
{
    isOpen = false;
    if (portHandle == serial_os::NoHandle())
        return false;
    const bool closed = serial_os::CloseHandle(portHandle);
    portHandle = serial_os::NoHandle();
    return closed;
}

int SerialGate::Write(const unsigned char* buffer, int length)
{
    if (!isOpen || buffer == nullptr || length <= 0)
        return 0;
    return serial_os::WriteSome(portHandle, buffer, length);
}

int SerialGate::Read(unsigned char* buffer, int length)
{
    if (!isOpen || buffer == nullptr || length <= 0)
        return 0;
    return serial_os::ReadSome(portHandle, buffer, length);
}

bool JoinWhole(char* out, std::size_t size, const char* first, const char* second)
{
    if (size == 0)
        return false;
    const std::size_t a = std::strlen(first);
    const std::size_t b = std::strlen(second);
    if (a + b + 1 > size)
    {
        out[0] = '\0';
        return false;
    }
    std::memmove(out, first, a);
    std::memmove(out + a, second, b);
    out[a + b] = '\0';
    return true;
}

int serial_os::PortNumberOf(const char* portName)
{
    char head[4] = {0, 0, 0, 0};
    std::strncpy(head, portName, 3);
    if (!SameTextNoCase(head, "com"))
        return 0;
    const char* digits = portName + 3;
    const std::size_t n = std::strlen(digits);
    if (n < 1 || n > 3 || digits[0] == '0')
        return 0;
    int number = 0;
    for (std::size_t i = 0; i < n; ++i)
    {
        if (digits[i] < '0' || digits[i] > '9')
            return 0;
        number = number * 10 + (digits[i] - '0');
    }
    return number;
}
