// The scan's probe on a real line: the detector link reads what the far
// end of a pseudo-terminal sends back for a state read, and the probe
// tells what it was. The first input byte picks the address probed; the
// rest is put on the line as the answer, all at once.
#include "emulator/ModbusFrame.h"
#include "fuzz/FuzzSupport.h"
#include "serial/SerialGate.h"
#include "site/ScanProbe.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <string>

namespace {

struct Line {
    Line()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        FUZZ_CHECK(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0);
        path = ::ptsname(master);
        // Held open so that the far end never sees the line hang up.
        keeper = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        FUZZ_CHECK(keeper >= 0);
        char templ[] = "/tmp/ulfuzzprobeXXXXXX";
        FUZZ_CHECK(::mkdtemp(templ) != nullptr);
        scratch = templ;
        serial_testing::SetLockDirectory(scratch);
        serial_testing::SetSysfsRoot(scratch);  // an empty tree: no console to look up
        FUZZ_CHECK(hold.Take(path.c_str()));
        FUZZ_CHECK(probe.Open(hold, path.c_str(), {38400, 1}, 5));
    }
    ~Line()
    {
        probe.Close();
        hold.Release();
        ::close(keeper);
        ::close(master);
        ::rmdir(scratch.c_str());
    }
    // The request the probe sent, and anything else the far end has.
    void Drain()
    {
        uint8_t buffer[512];
        while (::read(master, buffer, sizeof buffer) > 0) {
        }
    }
    // Until the whole answer waits at the probe's end, so that a busy
    // machine cannot cut it in two between the library's reads.
    void WaitArrived(size_t bytes)
    {
        for (int i = 0; i < 2000; ++i) {
            int waiting = 0;
            FUZZ_CHECK(::ioctl(keeper, FIONREAD, &waiting) == 0);
            if (static_cast<size_t>(waiting) >= bytes)
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        FUZZ_CHECK(!"the answer never reached the far end");
    }
    int master = -1;
    int keeper = -1;
    std::string path;
    std::string scratch;
    LineHold hold;
    LineProbe probe;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Line line;
    if (size == 0 || size > 257)
        return 0;
    const int address = 1 + data[0] % 247;
    const emu::Bytes answer(data + 1, data + size);
    line.Drain();
    if (!answer.empty()) {
        FUZZ_CHECK(::write(line.master, answer.data(), answer.size()) ==
                   static_cast<ssize_t>(answer.size()));
        line.WaitArrived(answer.size());
    }

    const ProbeResult r = line.probe.Probe(address);
    // One whole answer and nothing else counts: the slave, the function,
    // the length and the CRC; a byte more is a second talker.
    const bool okFrame = answer.size() == 7 && answer[0] == address && answer[1] == 0x04 &&
                         answer[2] == 2 && emu::HasValidCrc(answer);
    const bool exceptionFrame = answer.size() == 5 && answer[0] == address &&
                                answer[1] == 0x84 && emu::HasValidCrc(answer);
    switch (r.status) {
    case ProbeStatus::Ok:
        FUZZ_CHECK(okFrame && r.state == (answer[3] << 8 | answer[4]));
        break;
    case ProbeStatus::Exception:
        FUZZ_CHECK(exceptionFrame && r.exceptionCode == answer[2]);
        break;
    case ProbeStatus::Garbled:
        FUZZ_CHECK(!answer.empty() && !okFrame && !exceptionFrame);
        break;
    case ProbeStatus::Silent:
        FUZZ_CHECK(answer.empty());
        break;
    case ProbeStatus::LineError:
        FUZZ_CHECK(!"the line is there all along");
    }
    // What the answer left over is the next probe's stray input, read away.
    line.probe.TakeStrayInput();
    return 0;
}
