// A detector line, whatever carries it: a serial port of this PC, or one
// beyond it on the network. Like the Modbus library's backends, each kind
// of line has one table of operations (LineOps) and the rest of the program
// holds a line without asking which kind it is:
//
//   /dev/ttyUSB0, \\.\COM3     a serial port (the library opens and frames it)
//   tcp://HOST[:PORT]          Modbus TCP through a gateway (port 502)
//   rtu+tcp://HOST:PORT        raw RTU frames over TCP (a serial device server)
//   rfc2217://HOST:PORT        RTU frames over telnet with COM port control
//
// A network line is one TCP connection, held by a LineHold for as long as
// a serial port's lock would be (serial/SerialGate.h): the links made on it
// one after another share it, and probes go one at a time.
#ifndef ULMAR_SERIAL_LINE_H
#define ULMAR_SERIAL_LINE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class LineKind { SerialPort, ModbusTcp, RtuOverTcp, Rfc2217 };

struct LineAddress {
    LineKind kind = LineKind::SerialPort;
    std::string device;  // a serial port's path
    std::string host;    // a network line's host name or address (IPv6 without brackets)
    int port = 0;
};

// Reads a line's name. Anything without a network scheme is a serial port's
// path and is taken as it is. False for a network scheme with no host, a
// port out of 1..65535, or (rtu+tcp, rfc2217, which have no usual port) no
// port at all.
bool ParseLineAddress(const char* text, LineAddress& out);
// True when text starts with a network scheme, valid or not.
bool IsNetworkLine(const char* text);
// The canonical form: "tcp://10.0.0.7:502", "rfc2217://[::1]:4001".
std::string LineAddressText(const LineAddress& address);
// True when the far end fixes the line's speed and stop bits (a Modbus TCP
// gateway, a raw serial server): the tool cannot choose them.
bool LineFixesSetting(const char* text);

constexpr int kModbusTcpPort = 502;

// What frames the bytes of a line: the Modbus library's RTU framing (a
// serial port, or ours over a byte stream) or its TCP framing.
enum class LineFraming { Rtu, ModbusTcp };

// The state of one connection: the socket and what the kind keeps on it.
struct LineConnection {
    LineAddress address;
    long long socket = -1;          // the system's socket (int, or a SOCKET)
    long roundTripMicros = 0;       // measured at connect
    int baudRate = 0;               // RFC 2217: the setting the server confirmed
    int stopBits = 0;
    bool settingRefused = false;    // RFC 2217: answered with other values than asked,
    int otherBaudRate = 0;          // these (0: not answered)
    int otherStopBits = 0;
    std::vector<uint8_t> data;      // received, telnet commands taken out
    // RFC 2217: the telnet reader's state and the server's last answers.
    int telnetState = 0;
    std::vector<uint8_t> subnegotiation;
    bool comPortAccepted = false;
    bool comPortRefused = false;
    std::vector<std::vector<uint8_t>> comPortAnswers;  // each: code, value...
    uint8_t optionsAnswered[256] = {};  // what we said about each option
    uint16_t transaction = 0;       // Modbus TCP: the id of the next request
};

// The two ends of a network line's connection, as a capture of its TCP
// segments shows them: addresses in network order, ports.
struct LineEnds {
    int family = 0;  // 4 or 6; 0 when not known
    uint8_t local[16] = {};
    uint8_t peer[16] = {};
    uint16_t localPort = 0;
    uint16_t peerPort = 0;
};
// What a network line keeps of bytes nobody has read yet, at most: many
// times the longest frame, and never the memory of a peer that streams.
constexpr size_t kKeptLineBytes = 4096;
// The most one drop of unread input reads away; a stream beyond it stays
// in the socket for the next exchange to find garbled.
constexpr size_t kDroppedLineBytes = 65536;

// How a wait for an answer's bytes ended.
enum class LineWait { Arrived, Quiet, Gone };

// One table for each kind, in the Modbus library's manner. The serial
// port's table only names the kind: the library opens and frames a port,
// and LineHold keeps other programs off it.
struct LineOps {
    LineKind kind;
    const char* scheme;   // "tcp", "rtu+tcp", "rfc2217"; "" for a serial port
    LineFraming framing;
    bool fixedSetting;    // the far end fixes speed and stop bits
    // Connects within timeoutMicros; measures the round trip.
    bool (*connect)(LineConnection& c, long timeoutMicros);
    // Puts the line at a speed and stop bits (8 data bits, no parity).
    // Nothing to do where the far end fixes them.
    bool (*configure)(LineConnection& c, int baudRate, int stopBits, long timeoutMicros);
    // The whole frame out, escaped as the kind needs; false when it did not go.
    bool (*send)(LineConnection& c, const uint8_t* bytes, size_t length);
    // Waits up to micros for data bytes (0: just looks).
    LineWait (*wait)(LineConnection& c, long micros);
    // Data that has arrived, without waiting: the count, 0 for none, -1
    // when the connection is gone.
    int (*receive)(LineConnection& c, uint8_t* buffer, int size);
    void (*close)(LineConnection& c);
};

const LineOps& LineOpsFor(LineKind kind);

// A network line's connection and its kind's table. Made by LineHold::Take
// on a network name; a serial port has none.
class NetLine {
public:
    explicit NetLine(const LineAddress& address);
    ~NetLine();  // closes
    NetLine(const NetLine&) = delete;
    NetLine& operator=(const NetLine&) = delete;

    bool Connect(long timeoutMicros);
    // After a dropped connection: closes what is left and connects again.
    bool Reconnect(long timeoutMicros);
    void Close();
    bool Connected() const { return conn.socket >= 0; }

    const LineAddress& Address() const { return conn.address; }
    const LineOps& Ops() const { return *ops; }
    LineFraming Framing() const { return ops->framing; }
    bool FixedSetting() const { return ops->fixedSetting; }
    long RoundTripMicros() const { return conn.roundTripMicros; }
    // The socket, for a library that frames on it (Modbus TCP); -1 when closed.
    int Descriptor() const { return static_cast<int>(conn.socket); }
    // This connection's two ends; family 0 when closed.
    LineEnds Ends() const;

    bool Configure(int baudRate, int stopBits, long timeoutMicros);
    // After a failed Configure: true when the server answered the setting,
    // with other values than asked (an RFC 2217 server that keeps its own
    // speed); baudRate, stopBits: what it answered (0 for what it did not).
    // Connecting again does not change its mind.
    bool SettingRefused(int& baudRate, int& stopBits) const
    {
        baudRate = conn.otherBaudRate;
        stopBits = conn.otherStopBits;
        return conn.settingRefused;
    }
    bool Send(const uint8_t* bytes, size_t length);
    LineWait Wait(long micros);
    int Receive(uint8_t* buffer, int size);
    // Throws away the data that has arrived, up to kDroppedLineBytes; false
    // when the connection is gone.
    bool DropInput();
    // Modbus TCP: the transaction id for the next request, counting up over
    // the connection's life.
    uint16_t NextTransaction() { return conn.transaction++; }

private:
    const LineOps* ops;
    LineConnection conn;
};

// How long a network line may take to connect when the caller sets nothing:
// the window's wait for an answer.
constexpr long kDefaultConnectMicros = 1000000;

#endif
