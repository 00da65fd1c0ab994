// The Windows serial layer on a Wine COM port: COM1 is the emulator's
// pseudo-terminal (detectors 1, 5 and 17 at 19200 bit/s, two stop bits),
// COM2 to COM4 are in Wine's port list but lead nowhere.
#include "serial/SerialGate.h"
#include "serial/WindowsOpenCall.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

std::vector<unsigned char> WithCrc(std::vector<unsigned char> frame)
{
    unsigned crc = 0xFFFF;
    for (unsigned char b : frame) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    frame.push_back(static_cast<unsigned char>(crc & 0xFF));
    frame.push_back(static_cast<unsigned char>(crc >> 8));
    return frame;
}

// What comes back within the time, read as the layer reads: at once, with
// whatever has arrived.
std::vector<unsigned char> ReadFor(SerialGate& gate, size_t want, DWORD ms)
{
    std::vector<unsigned char> got;
    const DWORD start = GetTickCount();
    while (got.size() < want && GetTickCount() - start < ms) {
        unsigned char buffer[64];
        const int n = gate.Read(buffer, sizeof buffer);
        got.insert(got.end(), buffer, buffer + n);
        if (n == 0)
            Sleep(5);
    }
    return got;
}

std::vector<std::pair<int, int>> Listed(unsigned char fill = 0xA5)
{
    PortList list;
    std::memset(&list, fill, sizeof list);
    SerialGate gate;
    gate.ListPorts(list);
    std::vector<std::pair<int, int>> entries;
    for (int i = 0; i < list.count; ++i)
        entries.emplace_back(list.entries[i].number, list.entries[i].openable);
    // Nothing past the entries found is written.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&list);
    for (size_t i = 2 * list.count; i < 510; ++i)
        EXPECT_EQ(bytes[i], fill) << "byte " << i;
    return entries;
}

using Entries = std::vector<std::pair<int, int>>;

TEST(WindowsPortList, SpoolerNamesAndProbes)
{
    // FILE: and LPT1: to LPT3: are no COM ports; only the mapped one opens.
    EXPECT_EQ(Listed(), (Entries{{1, 1}, {2, 0}, {3, 0}, {4, 0}}));
    // The listing holds nothing: the port opens at once afterwards.
    SerialGate gate;
    EXPECT_TRUE(gate.Open(1));
    EXPECT_TRUE(gate.Close());
}

// A stand-in for CreateFileA that records each call and plays "held by
// another program" for one path, as Windows answers for a port opened with
// share mode 0 elsewhere.
struct OpenCall {
    std::string path;
    DWORD access, share, disposition;
};
std::vector<OpenCall> g_calls;
std::vector<HANDLE> g_opened;  // what the system's open gave
std::string g_heldPath;

HANDLE WINAPI RecordingOpen(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                            DWORD disposition, DWORD flags, HANDLE tmpl)
{
    g_calls.push_back({path, access, share, disposition});
    if (g_heldPath == path) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE h = CreateFileA(path, access, share, sa, disposition, flags, tmpl);
    if (h != INVALID_HANDLE_VALUE)
        g_opened.push_back(h);
    return h;
}

class HeldPort : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_calls.clear();
        g_opened.clear();
        g_heldPath = "\\\\.\\COM1";
        serial_testing::SetCreateFileCall(RecordingOpen);
    }
    void TearDown() override { serial_testing::SetCreateFileCall(nullptr); }
};

TEST_F(HeldPort, IsListedAsNotOpenable)
{
    EXPECT_EQ(Listed(), (Entries{{1, 0}, {2, 0}, {3, 0}, {4, 0}}));
    // One exclusive read-write open of an existing device per COM name.
    ASSERT_EQ(g_calls.size(), 4u);
    for (size_t i = 0; i < g_calls.size(); ++i) {
        EXPECT_EQ(g_calls[i].path, "\\\\.\\COM" + std::to_string(i + 1));
        EXPECT_EQ(g_calls[i].access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
        EXPECT_EQ(g_calls[i].share, 0u);
        EXPECT_EQ(g_calls[i].disposition, static_cast<DWORD>(OPEN_EXISTING));
    }
}

TEST_F(HeldPort, IsNotTakenAndTheTakingOpensItExclusivelyOnce)
{
    LineHold hold;
    EXPECT_FALSE(hold.Take("\\\\.\\COM1"));
    EXPECT_FALSE(hold.Held());
    EXPECT_FALSE(hold.Take("COM1"));  // the name as the user gives it
    ASSERT_EQ(g_calls.size(), 2u);
    for (const OpenCall& c : g_calls) {
        EXPECT_EQ(c.path, "\\\\.\\COM1");
        EXPECT_EQ(c.access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
        EXPECT_EQ(c.share, 0u);
        EXPECT_EQ(c.disposition, static_cast<DWORD>(OPEN_EXISTING));
    }
    g_heldPath.clear();  // the other program lets go
    EXPECT_TRUE(hold.Take("COM1"));
    EXPECT_TRUE(hold.Held());
    // Its handle is closed at once: the library opens the port exclusively
    // after it, which an open handle of the hold's would refuse.
    ASSERT_EQ(g_opened.size(), 1u);
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(g_opened[0], &flags));
}

TEST_F(HeldPort, CannotBeOpenedAndLeavesNoHandle)
{
    SerialGate gate;
    EXPECT_FALSE(gate.Open(1));
    unsigned char b[4] = {1, 2, 3, 4};
    EXPECT_EQ(gate.Write(b, 4), 0);
    EXPECT_FALSE(gate.Close());
    g_heldPath.clear();  // the other program lets go
    EXPECT_TRUE(gate.Open(1));
    EXPECT_TRUE(gate.Close());
}

TEST(WindowsPort, ExchangesFramesAtTheDetectorsLineSettings)
{
    SerialGate gate;
    ASSERT_TRUE(gate.Open(1));
    EXPECT_FALSE(gate.Open(1));  // one port per object
    gate.Configure(19200, 8, TWOSTOPBITS, NOPARITY);
    gate.Purge();
    const std::vector<unsigned char> request = WithCrc({5, 0x04, 0x00, 0x01, 0x00, 0x01});
    EXPECT_EQ(gate.Write(request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    // Detector 5 (triple infra-red, fire) answers its state register.
    EXPECT_EQ(ReadFor(gate, 7, 3000), WithCrc({5, 0x04, 0x02, 0x08, 0x01}));
    EXPECT_TRUE(gate.Close());
    EXPECT_FALSE(gate.Close());
}

TEST(WindowsPort, OtherLineSettingsReachTheLine)
{
    // A detector answers only at its own speed: at 9600 bit/s nothing comes.
    SerialGate gate;
    ASSERT_TRUE(gate.Open(1));
    gate.Configure(9600, 8, TWOSTOPBITS, NOPARITY);
    const std::vector<unsigned char> request = WithCrc({5, 0x04, 0x00, 0x01, 0x00, 0x01});
    gate.Write(request.data(), static_cast<int>(request.size()));
    EXPECT_TRUE(ReadFor(gate, 7, 700).empty());
    // Back at the detector's own settings it answers again.
    gate.Configure(19200, 8, TWOSTOPBITS, NOPARITY);
    gate.Purge();
    gate.Write(request.data(), static_cast<int>(request.size()));
    EXPECT_EQ(ReadFor(gate, 7, 3000).size(), 7u);
}

TEST(WindowsPort, ReadReturnsAtOnceOnAQuietLine)
{
    SerialGate gate;
    ASSERT_TRUE(gate.Open(1));
    gate.Configure(19200, 8, TWOSTOPBITS, NOPARITY);
    gate.Purge();
    unsigned char buffer[16];
    const DWORD start = GetTickCount();
    EXPECT_EQ(gate.Read(buffer, sizeof buffer), 0);
    // The time-outs make a read return what has arrived: nothing, without
    // waiting for a byte (a generous bound: a wait would be endless).
    EXPECT_LT(GetTickCount() - start, 900u);
    EXPECT_EQ(gate.Read(nullptr, 4), 0);
    EXPECT_EQ(gate.Read(buffer, 0), 0);
    EXPECT_EQ(gate.Write(buffer, -1), 0);
}

// Taking a line is the proof that it is there: a port Windows lacks, one in
// its list that leads nowhere, or a device that is no serial line, is
// refused at once, as the monitor's start and its retries after a pulled
// converter count on.
TEST(WindowsLineHold, TakesOnlyAPortThatOpens)
{
    const struct {
        const char* port;
        bool taken;
    } cases[] = {
        {"\\\\.\\COM1", true}, {"COM1", true},  {"com1", true},
        {"\\\\.\\COM2", false}, {"COM2", false}, {"COM9", false},
        {"\\\\.\\COM200", false}, {"", false},
        // Opens, but is no serial line.
        {"\\\\.\\NUL", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        LineHold hold;
        EXPECT_EQ(hold.Take(c.port), c.taken);
        EXPECT_EQ(hold.Held(), c.taken);
    }
    EXPECT_FALSE(LineHold().Take(nullptr));
}

TEST(WindowsPort, UnmappedPortDoesNotOpen)
{
    SerialGate gate;
    EXPECT_FALSE(gate.Open(2));
    EXPECT_FALSE(gate.Open(200));
    EXPECT_FALSE(gate.Close());
}

}  // namespace
