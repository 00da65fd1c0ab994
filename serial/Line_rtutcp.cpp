// Raw RTU frames over TCP, as a serial device server in raw mode carries
// them: the bytes go as they are, and the server fixes the line's setting.
#include "serial/LineKinds.h"

const LineOps kRtuOverTcpOps = {LineKind::RtuOverTcp,   "rtu+tcp",
                                LineFraming::Rtu,        true,
                                line_socket::ConnectAndStay,    line_socket::NothingToSet,
                                line_socket::Send,       line_socket::Wait,
                                line_socket::Receive,    line_socket::Close};
