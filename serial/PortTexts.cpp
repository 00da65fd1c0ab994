// The window's extra texts about ports: what a COM number is and who may open it.
#include "serial/PortTexts.h"

#include "serial/Line.h"

#include "serial/SerialGateOs.h"

#include <algorithm>

namespace
{
// Groups that exist to give users the serial ports. Never tty (every
// terminal) or root.
bool SerialGroup(const std::string& group)
{
    return group == "dialout" || group == "uucp";
}
}

// Groups are kept in first-seen order without duplicates. For example, ports owned by dialout,
// dialout and uucp give the groups dialout and uucp, and the command list "dialout,uucp".
std::string RightsLines(const std::vector<RefusedPort>& refused)
{
    if (refused.empty())
        return std::string();
    std::string text = "Нет прав на открытие:";
    std::vector<std::string> groups;
    for (const RefusedPort& port : refused)
    {
        text += "\n" + port.name + ": " + port.device;
        // Only a serial group earns a command. A group that GroupName could only give as a number
        // never matches, so its port is listed without a fix.
        if (SerialGroup(port.group) &&
            std::find(groups.begin(), groups.end(), port.group) == groups.end())
            groups.push_back(port.group);
    }
    if (groups.empty())
        return text;
    std::string list;
    for (const std::string& group : groups)
        list += (list.empty() ? "" : ",") + group;
    text += groups.size() == 1 ? "\nНужно членство в группе " : "\nНужно членство в группах ";
    for (std::size_t i = 0; i < groups.size(); ++i)
        text += (i == 0 ? "" : ", ") + groups[i];
    text += ":\nsudo usermod -aG " + list + " \"$USER\"\nзатем выйдите из системы и войдите снова.";
    return text;
}

std::string PortToolTip(const PortInfo& port, const std::vector<RefusedPort>& refused)
{
    std::string text;
    // An unknown port gives an empty PortInfo from DescribePort, so its name is empty and only the
    // rights lines remain.
    if (!port.name.empty())
    {
        text = port.name + ": " + port.device;
        if (!port.description.empty())
            text += ", " + port.description;
    }
    const std::string rights = RightsLines(refused);
    if (!rights.empty())
        text += (text.empty() ? "" : "\n") + rights;
    return text;
}

std::string PortToolTipFor(const char* portName)
{
    // A name that is not COM plus 1 to 3 digits gives number 0, which DescribePort treats as no
    // port.
    return PortToolTip(DescribePort(serial_os::PortNumberOf(portName)), RefusedPorts());
}

std::string NetworkLineToolTip(const char* address)
{
    LineAddress line;
    if (!ParseLineAddress(address, line))
        return std::string();
    const std::string text = LineAddressText(line) + ": ";
    switch (line.kind)
    {
    case LineKind::ModbusTcp:
        return text + "шлюз Modbus TCP; скорость и стоп-биты задаёт шлюз";
    case LineKind::RtuOverTcp:
        return text + "сервер портов, кадры RTU; скорость и стоп-биты задаёт сервер";
    case LineKind::Rfc2217:
        return text + "сервер портов, RFC 2217; скорость и стоп-биты задаёт программа";
    // A plain serial port has no network text, so it falls through to the empty result.
    case LineKind::SerialPort:
        break;
    }
    return std::string();
}
