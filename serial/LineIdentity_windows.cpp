// A line's identity on Windows: the COM name.
#include "serial/LineIdentity.h"

#include "serial/Line.h"

#include <windows.h>

namespace {

// "\\.\COM10" -> "COM10".
std::string ComName(const std::string& port)
{
    const std::string prefix = "\\\\.\\";
    if (port.compare(0, prefix.size(), prefix) == 0)
        return port.substr(prefix.size());
    return port;
}

}  // namespace

// Windows keeps a converter's COM number: the name as the user gave it is
// the line's, in the form given ("COM3" or "\\.\COM3"), as the scan and the
// commissioning log name it too.
std::string LineIdentityIn(const std::string& port, const std::string&)
{
    return port;
}

std::string LineIdentity(const std::string& port)
{
    return LineIdentityIn(port, std::string());
}

bool SameDevice(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    if (IsNetworkLine(a.c_str()) || IsNetworkLine(b.c_str()))
        return false;
    const std::string x = ComName(a), y = ComName(b);
    // COM names are ASCII: the case is all that may differ.
    return !x.empty() && ::lstrcmpiA(x.c_str(), y.c_str()) == 0;
}

std::string DeviceKey(const std::string& device)
{
    if (IsNetworkLine(device.c_str()))
        return device;
    std::string key = ComName(device);
    for (char& c : key)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return key;
}

// No links: every name of a port is as lasting as another.
int NameRank(const std::string&)
{
    return 0;
}

// The device's name in the system's table: nothing is opened.
bool PortPresent(const std::string& device)
{
    if (IsNetworkLine(device.c_str()))
        return true;
    const std::string name = ComName(device);
    char target[512];
    if (name.empty())
        return false;
    // A name mapped to more than the room holds is there all the same.
    return QueryDosDeviceA(name.c_str(), target, sizeof target) != 0 ||
           GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}
