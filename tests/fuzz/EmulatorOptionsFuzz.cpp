// ulmar-emulator's command line, cut at NUL bytes into arguments.
#include "emulator/Options.h"
#include "fuzz/FuzzSupport.h"

namespace {

void CheckDetector(const emu::DetectorConfig& d)
{
    FUZZ_CHECK(d.address >= 1 && d.address <= 247);
    FUZZ_CHECK(emu::IsDetectorBaud(d.baud));
    FUZZ_CHECK(d.stopBits == 1 || d.stopBits == 2);
    FUZZ_CHECK(d.turnaroundMs >= 0 && d.turnaroundMs <= 10000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> args;
    if (size > 0)
        args = fuzz::Fields(data, size, '\0');
    const emu::ParseResult r = emu::ParseOptions(args);
    FUZZ_CHECK(r.ok == r.error.empty());
    if (!r.ok)
        return 0;
    FUZZ_CHECK(!r.options.detectors.empty());
    for (const emu::DetectorConfig& d : r.options.detectors)
        CheckDetector(d);
    for (const emu::JoiningDetector& j : r.options.joining) {
        CheckDetector(j.detector);
        FUZZ_CHECK(j.afterMs >= 0 && j.afterMs <= 86400000);
    }
    FUZZ_CHECK(r.options.noiseGapMs >= 0 && r.options.noiseGapMs <= 100000);
    return 0;
}
