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

// The values of the numeric options, as the parser pairs names and values.
std::vector<std::string> NumericValues(const std::vector<std::string>& args)
{
    // Names in `others` also take a value and are listed only so that their value gets skipped
    // rather than read as a name, e.g. "--link --baud" must not yield a value for "--baud".
    static const std::vector<std::string> numeric{"--detector", "--join", "--noise", "--baud"};
    static const std::vector<std::string> others{"--stop-bits", "--path-file", "--link"};
    auto in = [](const std::vector<std::string>& list, const std::string& name) {
        for (const std::string& n : list)
            if (n == name)
                return true;
        return false;
    };
    std::vector<std::string> values;
    for (size_t i = 0; i < args.size(); ++i) {
        const size_t eq = args[i].find('=');
        // A value is inline only in a "--" argument holding '='; "--baud=9600" splits into name
        // "--baud" and value "9600".
        const bool inline_ = args[i].compare(0, 2, "--") == 0 && eq != std::string::npos;
        const std::string name = inline_ ? args[i].substr(0, eq) : args[i];
        if (!in(numeric, name) && !in(others, name))
            continue;
        // Otherwise the next argument is consumed as the value and `i` steps past it; a name given
        // last gets an empty value.
        const std::string value = inline_ ? args[i].substr(eq + 1) : i + 1 < args.size() ? args[++i] : "";
        if (in(numeric, name))
            values.push_back(value);
    }
    return values;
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
    FUZZ_CHECK(!r.options.lines.empty());
    // Every line and every joining detector goes through the same detector ranges as the starting
    // ones.
    for (const emu::LineOptions& line : r.options.lines) {
        FUZZ_CHECK(!line.detectors.empty());
        for (const emu::DetectorConfig& d : line.detectors)
            CheckDetector(d);
        for (const emu::JoiningDetector& j : line.joining) {
            CheckDetector(j.detector);
            // The upper bound is one day in milliseconds: 24 × 60 × 60 × 1000 = 86400000.
            FUZZ_CHECK(j.afterMs >= 0 && j.afterMs <= 86400000);
        }
        FUZZ_CHECK(line.noiseGapMs >= 0 && line.noiseGapMs <= 100000);
    }
    // A number is written whole, as the usage shows it: no blank or line
    // break before, after or inside it.
    for (const std::string& v : NumericValues(args))
        FUZZ_CHECK(v.find_first_of(" \t\n\v\f\r") == std::string::npos);
    return 0;
}
