// ulmar-cli's command line as anyone may type it: the input cut at NUL
// bytes into arguments.
#include "cli/CliOptions.h"
#include "fuzz/FuzzSupport.h"

namespace {

bool Address(int a)
{
    return a >= 1 && a <= 247;
}

bool StopBits(int s)
{
    return s == 1 || s == 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> args;
    if (size > 0)
        args = fuzz::Fields(data, size, '\0');
    const CliParse p = ParseCli(args);
    FUZZ_CHECK(p.ok == p.error.empty());
    const CliOptions& o = p.options;
    if (!p.ok)
        return 0;
    FUZZ_CHECK(o.help || o.subcommand != Subcommand::None);
    // Whatever was accepted is in range: nothing out of it reaches a line.
    FUZZ_CHECK(IsLineSpeed(o.speed) && IsLineSpeed(o.toSpeed));
    FUZZ_CHECK(StopBits(o.stopBits) && StopBits(o.toStopBits));
    FUZZ_CHECK(Address(o.address) && Address(o.from) && Address(o.to));
    FUZZ_CHECK(o.toAddress == 0 || Address(o.toAddress));
    FUZZ_CHECK(o.firstAddress == 0 || Address(o.firstAddress));
    FUZZ_CHECK(o.count >= 0 && o.count <= 247);
    FUZZ_CHECK(o.turnaroundMs >= 1 && o.turnaroundMs <= 1000);
    for (int s : o.speeds)
        FUZZ_CHECK(IsLineSpeed(s));
    for (int b : o.stopBitsList)
        FUZZ_CHECK(StopBits(b));
    if (!o.help) {
        FUZZ_CHECK(o.from <= o.to);
        if (o.subcommand == Subcommand::SetLink)
            FUZZ_CHECK(Address(o.toAddress));
        if (o.subcommand == Subcommand::Standby)
            FUZZ_CHECK(o.all != o.addressGiven);
        if (o.subcommand == Subcommand::Commission)
            FUZZ_CHECK(Address(o.firstAddress));
    }
    // The subcommand typed is one of the table's, by its own name.
    if (o.subcommand != Subcommand::None) {
        const std::string name = SubcommandName(o.subcommand);
        bool typed = false;
        for (const std::string& a : args)
            typed = typed || a == name;
        FUZZ_CHECK(typed);
    }
    return 0;
}
