// The bytes a state read got back, as the scan classifies them: the first
// input byte picks the address probed, the rest is what came off the line.
#include "detector/LineScan.h"
#include "detector/ScanTiming.h"
#include "fuzz/FuzzSupport.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int address = 1 + data[0] % 247;
    const std::vector<uint8_t> answer(data + 1, data + size);  // exact size: overreads show
    const int length = static_cast<int>(answer.size());

    const ProbeResult r = ClassifyProbeAnswer(address, answer.data(), length);
    switch (r.status) {
    case ProbeStatus::Ok:
        FUZZ_CHECK(length >= kProbeAnswerBytes);
        FUZZ_CHECK(answer[0] == address && answer[1] == 0x04 && answer[2] == 2);
        FUZZ_CHECK(r.state == (answer[3] << 8 | answer[4]));
        break;
    case ProbeStatus::Exception:
        FUZZ_CHECK(length >= 5 && answer[0] == address && answer[1] == 0x84);
        FUZZ_CHECK(r.exceptionCode == answer[2]);
        break;
    case ProbeStatus::Garbled:
        break;
    default:
        FUZZ_CHECK(!"bytes that came are never silence or a line error");
    }
    // Another address's answer is never taken for this one's.
    if (length > 0 && answer[0] != address)
        FUZZ_CHECK(r.status == ProbeStatus::Garbled);
    // The library gave up: whatever is in the buffer, garbled.
    FUZZ_CHECK(ClassifyProbeAnswer(address, answer.data(), -1).status == ProbeStatus::Garbled);
    return 0;
}
