// A serial port of this PC: the Modbus library opens, sets and frames it,
// and LineHold keeps other programs off it. Nothing goes through this table.
#include "serial/LineKinds.h"

const LineOps kSerialPortOps = {LineKind::SerialPort, "", LineFraming::Rtu, false,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
