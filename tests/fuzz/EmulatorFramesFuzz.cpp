// The emulator's side of the line: bytes as a master (or noise) puts them
// on the wire, cut into frames the way the serving thread cuts them, each
// frame with a good CRC served by a line of detectors. The first byte
// picks the master's setting and whether stop bits are heard loosely.
#include "emulator/Detector.h"
#include "emulator/ModbusFrame.h"
#include "emulator/Options.h"
#include "fuzz/FuzzSupport.h"

namespace {

const int kBauds[] = {1200, 2400, 4800, 9600, 19200, 38400};

void CheckLine(const std::vector<emu::DetectorConfig>& line)
{
    for (const emu::DetectorConfig& d : line) {
        FUZZ_CHECK(d.address >= 1 && d.address <= 247);
        FUZZ_CHECK(emu::IsDetectorBaud(d.baud));
        FUZZ_CHECK(d.stopBits == 1 || d.stopBits == 2);
    }
}

void Serve(std::vector<emu::DetectorConfig>& line, const emu::Bytes& frame,
           emu::LineSettings heard, bool tolerant)
{
    emu::ToHex(frame);
    if (!emu::HasValidCrc(frame))
        return;
    const std::vector<emu::Answer> answers = emu::ServeAll(line, frame, heard, tolerant);
    CheckLine(line);
    if (frame[0] == emu::kBroadcastAddress)
        FUZZ_CHECK(answers.empty());  // nobody answers a broadcast
    for (const emu::Answer& a : answers) {
        FUZZ_CHECK(a.bytes.size() >= 5);
        FUZZ_CHECK(emu::HasValidCrc(a.bytes));
        FUZZ_CHECK(a.bytes[0] == frame[0]);
        FUZZ_CHECK(a.bytes[1] == frame[1] || a.bytes[1] == (frame[1] | 0x80));
        FUZZ_CHECK(a.turnaroundMs >= 0);
    }
    const emu::Bytes wire = emu::Collide(answers);
    if (answers.size() == 1)
        FUZZ_CHECK(wire == answers.front().bytes);
    if (answers.size() > 1)
        FUZZ_CHECK(!emu::HasValidCrc(wire));  // two at once never pass as one
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const emu::LineSettings heard{kBauds[data[0] % 6], (data[0] >> 3) % 2 + 1};
    const bool tolerant = (data[0] & 0x80) != 0;
    std::vector<emu::DetectorConfig> line = emu::DemoLine(heard.baud, heard.stopBits);
    line.push_back({5, 0x0001, heard.baud, heard.stopBits});  // two at 5: they collide
    line.push_back({9, 0x0000, heard.baud, heard.stopBits, 0, emu::kIllegalFunction});

    emu::Bytes pending;
    for (size_t i = 1; i < size; ++i) {
        pending.push_back(data[i]);
        for (size_t length; (length = emu::RequestLength(pending.data(), pending.size())) != 0 &&
                            pending.size() >= length;) {
            FUZZ_CHECK(length >= 8);
            const emu::Bytes frame(pending.begin(), pending.begin() + static_cast<long>(length));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(length));
            Serve(line, frame, heard, tolerant);
        }
    }
    // The silence at the end closes a frame of unknown length.
    if (!pending.empty())
        Serve(line, pending, heard, tolerant);
    return 0;
}
