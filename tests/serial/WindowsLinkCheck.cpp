// Linked with the Windows layer by the cross compiler: every operation the
// common part and the window code use must exist there.
#include "serial/LinkSettings.h"
#include "serial/PortTexts.h"
#include "serial/SerialGate.h"

int main()
{
    PortList list;
    SerialGate gate;
    gate.ListPorts(list);
    unsigned char buffer[8] = {};
    if (gate.Open(list.count > 0 ? list.entries[0].number : 1))
    {
        gate.Configure(9600, 8, 2, 0);
        gate.Purge();
        gate.Write(buffer, 1);
        gate.Read(buffer, sizeof buffer);
        gate.Close();
    }
    TrimBlanks(g_portName);
    PortDevicePath(g_portName, g_deviceName, sizeof g_deviceName);
    serial_testing::SetDeviceDirectory("");
    serial_testing::SetSysfsRoot("");
    serial_testing::SetLockDirectory("");
    const std::string tip = PortToolTipFor(g_portName) + DescribePort(1).device;
    LineHold line;
    if (line.Take(g_deviceName))
        line.Release();
    if (tip.empty() || !RefusedPorts().empty())
        return 1;
    return ReadNumber(" 0");
}
