// The serial-port class: port discovery for the port search and plain port
// operations. One header; the listing algorithm lives in SerialGate.cpp and
// each operating system supplies its primitives (SerialGate_linux.cpp,
// SerialGate_windows.cpp).
#ifndef ULMAR_SERIAL_SERIALGATE_H
#define ULMAR_SERIAL_SERIALGATE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// One listed port: its number (COM<number>) and whether it opened.
struct PortEntry
{
    unsigned char number;
    unsigned char openable;
};

// The fixed 511-byte block that ListPorts fills: entry k at bytes 2k and
// 2k + 1, the count at byte 510. Only the entries found and the count are
// written.
struct PortList
{
    static const int kMaxEntries = 255;
    PortEntry entries[kMaxEntries];
    unsigned char count;
};
static_assert(sizeof(PortList) == 511, "PortList is a 511-byte block");

#ifdef _WIN32
using PortHandle = void*;  // HANDLE
#else
using PortHandle = int;    // file descriptor
#endif

class SerialGate
{
public:
    SerialGate();
    ~SerialGate();
    SerialGate(const SerialGate&) = delete;
    SerialGate& operator=(const SerialGate&) = delete;

    // Lists the COM ports the system knows and whether each can be opened
    // now. Leaves no port open and does not touch this object's port.
    void ListPorts(PortList& list);

    // Opens COM<port> exclusively and sets 19200 bit/s, 8 data bits, one
    // stop bit, even parity.
    bool Open(int port);
    // stopBits: 0 one, 1 one and a half, 2 two.
    // parity: 0 none, 1 odd, 2 even, 3 mark, 4 space.
    bool Configure(int baudRate, int dataBits, int stopBits, int parity);
    bool Close();
    void Purge();
    int Write(const unsigned char* buffer, int length);
    int Read(unsigned char* buffer, int length);

private:
    PortHandle portHandle;
    bool isOpen;
};

// Keeps other programs off a port while a request or a scan uses it, and
// lets a frame reach the wire before the port is closed. On Linux it holds a
// locked descriptor of its own, taken before the Modbus library opens the
// port and changes its settings; on Windows the library's exclusive open is
// the lock: taking opens the port exclusively once, as the proof that it is
// there and free, and closes it for the library to open. Holding raises the
// system timer's resolution to 1 ms for the time of the hold: Windows ticks
// every 15.6 ms unless asked, which would round every byte time-out,
// response wait and drain up to the next tick.
class NetLine;

class LineHold
{
public:
    LineHold();
    ~LineHold();
    LineHold(const LineHold&) = delete;
    LineHold& operator=(const LineHold&) = delete;

    // False when the port is held by another program or cannot be opened.
    // A network line ("tcp://HOST", serial/Line.h) is held as one connection
    // instead, made here within the connect time-out.
    bool Take(const char* devicePath);
    void Release();
    bool Held() const { return held; }
    // After a Take that failed: the device opened, but it is no serial line
    // (not a terminal, or one the system would not set up as a line).
    bool NoSerialLine() const { return noSerialLine; }

    void SetConnectTimeout(long micros) { connectMicros = micros; }
    // The held network line's connection; null for a serial port.
    NetLine* Network() const { return net.get(); }
    // A network line whose connection dropped connects again; false when it
    // does not, or when this is no network line. Links made on the old
    // connection are stale: open them again on this hold.
    bool Reconnect();

    // Returns once a frame of frameBytes (CRC included) sent at baudRate is
    // on the wire, so that closing the port cannot cut it. False when the
    // port failed on the way (the converter was pulled out).
    bool Drain(int baudRate, int frameBytes);

private:
    PortHandle handle;
    bool held;
    bool lowLatencySet;                 // Linux: clear the flag again on Release
    std::vector<std::string> lockFiles;  // Linux: our own UUCP locks
    bool fineTimer;  // Windows: the timer resolution was raised, to be put back
    bool TakeNetwork(const char* address);
    std::unique_ptr<NetLine> net;
    long connectMicros = 1000000;  // kDefaultConnectMicros
    bool noSerialLine = false;
};

// True when a LineHold of this process holds the serial device, by any of
// its names: a port that cannot be taken because this program has it open
// already, not another program. Windows cannot tell: false.
bool HeldByThisProgram(const std::string& devicePath);

// What a wait for input on the Modbus library's descriptor of a port saw.
enum class InputWait
{
    Arrived,    // at least one byte is ready to be read
    Quiet,      // nothing came within the time
    CannotTell, // this system cannot wait on the descriptor (Windows): let
                // the library's own receive wait instead
    Gone        // the port hung up or failed: the converter was pulled out
};

// Waits up to timeoutMicros (0: just looks) for input on descriptor, the
// value modbus_get_socket gives for a connected RTU context. Reads nothing.
InputWait WaitForInput(int descriptor, long timeoutMicros);

// Reads what has arrived on descriptor without waiting, up to size bytes.
// Returns the count (0: nothing there), or -1 when the port failed or this
// system cannot read the descriptor itself.
int ReadInput(int descriptor, unsigned char* buffer, int size);

// Throws away what the port has received on that descriptor and nothing it
// still has to send (the library's flush drops both). False when this
// system cannot do it on the descriptor: use the library's flush then.
bool FlushInput(int descriptor);

// How long frameBytes take on the wire at baudRate: 11 bit times a byte at
// most (start, 8 data, parity or a second stop bit, stop), in milliseconds,
// rounded up.
inline int FrameMilliseconds(int baudRate, int frameBytes)
{
    return baudRate > 0 ? (frameBytes * 11 * 1000 + baudRate - 1) / baudRate : 0;
}

// Device path of a trimmed port name such as "COM3", as the Modbus library
// wants it, written NUL-terminated into out (size bytes). Empty when the name
// stands for no port or the whole path would not fit: a cut path would name
// another device.
void PortDevicePath(const char* portName, char* out, std::size_t size);

// The path the system opens for a serial device named as the user gave it:
// on Windows a bare COM name gets "\\.\" (COM10 and above open only so),
// and anything else stays as it is.
std::string PortOpenPath(const std::string& device);

// out = first followed by second when the whole text fits in size bytes with
// its terminator; else out is made empty. Returns whether it fitted.
bool JoinWhole(char* out, std::size_t size, const char* first, const char* second);

// What the last listing found behind COM<number>; empty strings when unknown.
// name is "COM33", device the path as listed ("/dev/ttyUSB0"), description
// what sysfs says is behind it: a USB converter's maker, product and serial
// number ("FTDI, FT232R USB UART, A50285BI"), or a built-in port's driver.
struct PortInfo
{
    std::string name;
    std::string device;
    std::string description;
};
PortInfo DescribePort(int number);

// A port of the last listing that exists but that this user may not open,
// and the group that owns its device ("dialout").
struct RefusedPort
{
    std::string name;
    std::string device;
    std::string group;
};
std::vector<RefusedPort> RefusedPorts();

namespace serial_testing
{
// Tests only: the Linux layer scans this directory instead of /dev, reads
// this tree instead of /sys, and looks for and writes UUCP lock files in
// this directory instead of /var/lock.
void SetDeviceDirectory(const std::string& dir);
void SetSysfsRoot(const std::string& dir);
void SetLockDirectory(const std::string& dir);

// Tests only: stand-ins for the system's timer-resolution calls (Windows
// timeBeginPeriod and timeEndPeriod: period in ms, 0 when granted); null puts
// the system's back. Linux needs no such call and makes none.
using TimerPeriodCall = unsigned (*)(unsigned periodMs);
void SetTimerPeriodCalls(TimerPeriodCall begin, TimerPeriodCall end);
}

#endif
