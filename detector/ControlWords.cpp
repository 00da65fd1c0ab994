// The control-register words: a detector's new link parameters, and standby.
#include "detector/ControlWords.h"

#include "detector/Protocol.h"

// The conversions to uint16_t give the words modulo 65536.
uint16_t LinkParameterWord(int newAddress, int newStopBits, int newBaudRate)
{
    return static_cast<uint16_t>(newAddress * 256 + CTRL_LINK_MARK + (newStopBits - 1) * 64 +
                                 newBaudRate / 1200);
}

uint16_t StandbyWord(int address)
{
    return static_cast<uint16_t>(address * 256 + CTRL_STANDBY);
}
