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

std::string LineIdentityIn(const std::string& port, const std::string&)
{
    if (IsNetworkLine(port.c_str()))
        return port;
    return ComName(port);
}

std::string LineIdentity(const std::string& port)
{
    return LineIdentityIn(port, std::string());
}

// The device's name in the system's table: nothing is opened.
bool PortPresent(const std::string& device)
{
    if (IsNetworkLine(device.c_str()))
        return true;
    const std::string name = ComName(device);
    char target[512];
    return !name.empty() && QueryDosDeviceA(name.c_str(), target, sizeof target) != 0;
}
