// Modbus TCP through a gateway: the connection is a plain socket, and the
// framer frames on it (detector/NetExchange.h: the header, the transaction
// id, the unit id that stands for the detector's address). The gateway
// fixes the speed and the stop bits of the line behind it.
#include "serial/LineKinds.h"

const LineOps kModbusTcpOps = {LineKind::ModbusTcp,      "tcp",
                               LineFraming::ModbusTcp,   true,
                               line_socket::ConnectAndStay,     line_socket::NothingToSet,
                               line_socket::Send,        line_socket::Wait,
                               line_socket::Receive,     line_socket::Close};
