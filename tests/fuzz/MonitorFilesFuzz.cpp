// The files the line monitor reads: a site list, a scan's JSON lines, an
// address list. Whatever they hold, only detectors that a line can have come
// out, and a site list written back reads the same.
#include "detector/SiteList.h"
#include "fuzz/FuzzSupport.h"

namespace {

bool LineSetting(const LinkSetting& s)
{
    switch (s.baudRate) {
    case 1200: case 2400: case 4800: case 9600: case 19200: case 38400:
        return s.stopBits == 1 || s.stopBits == 2;
    default:
        return false;
    }
}

void CheckTargets(const TargetParse& p)
{
    FUZZ_CHECK(p.ok == p.error.empty());
    if (!p.ok)
        return;
    for (const MonitorTarget& t : p.targets) {
        FUZZ_CHECK(t.address >= 1 && t.address <= 247);
        FUZZ_CHECK(LineSetting(t.setting));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    const TargetParse any = ParseTargetsFile(text);
    CheckTargets(any);
    CheckTargets(ParseScanJson(text));

    const TargetParse sites = ParseSiteList(text);
    CheckTargets(sites);
    if (sites.ok) {
        const TargetParse again = ParseSiteList(SiteListCsv(sites.targets));
        FUZZ_CHECK(again.ok);
        FUZZ_CHECK(again.targets.size() == sites.targets.size());
        for (size_t i = 0; i < sites.targets.size(); ++i) {
            FUZZ_CHECK(again.targets[i].address == sites.targets[i].address);
            FUZZ_CHECK(again.targets[i].setting == sites.targets[i].setting);
            FUZZ_CHECK(again.targets[i].name == sites.targets[i].name);
        }
    }

    std::vector<int> addresses;
    if (ParseAddressList(text, addresses)) {
        FUZZ_CHECK(!addresses.empty());
        for (int a : addresses)
            FUZZ_CHECK(a >= 1 && a <= 247);
    } else {
        FUZZ_CHECK(addresses.empty());
    }
    return 0;
}
