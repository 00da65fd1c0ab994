// The files the line monitor reads: a site list, a scan's JSON lines, an
// address list. Whatever they hold, only detectors that a line can have come
// out, with names in UTF-8, and a site list written back reads the same;
// any text shown escaped holds no control character, and no CSV cell
// begins as a formula.
#include "fuzz/FuzzSupport.h"
#include "site/SiteList.h"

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
        FUZZ_CHECK(ValidUtf8(t.name));
    }
}

// What a terminal or a one-line record gets of any text: UTF-8 without a
// control character.
void CheckShown(const std::string& text)
{
    const std::string shown = VisibleText(text);
    FUZZ_CHECK(ValidUtf8(shown));
    for (size_t i = 0; i < shown.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(shown[i]);
        FUZZ_CHECK(c >= 0x20 && c != 0x7F);
        FUZZ_CHECK(!(c == 0xC2 && i + 1 < shown.size() &&
                     static_cast<unsigned char>(shown[i + 1]) < 0xA0));
    }
    // No bidirectional control (U+202A-U+202E, U+2066-U+2069) is left.
    for (size_t at = shown.find("\xE2\x80"); at != std::string::npos; at = shown.find("\xE2\x80", at + 1))
        FUZZ_CHECK(at + 2 >= shown.size() || static_cast<unsigned char>(shown[at + 2]) < 0xAA ||
                   static_cast<unsigned char>(shown[at + 2]) > 0xAE);
    for (size_t at = shown.find("\xE2\x81"); at != std::string::npos; at = shown.find("\xE2\x81", at + 1))
        FUZZ_CHECK(at + 2 >= shown.size() || static_cast<unsigned char>(shown[at + 2]) < 0xA6 ||
                   static_cast<unsigned char>(shown[at + 2]) > 0xA9);
    const std::string field = CsvOneLine(text);
    FUZZ_CHECK(field.find_first_of("\r\n") == std::string::npos);
}

// A text as a CSV cell: nothing a spreadsheet would run, and read back the
// same.
void CheckCell(const std::string& text)
{
    std::vector<std::vector<std::string>> records;
    FUZZ_CHECK(SplitCsv("x," + CsvQuoted(text) + "\r\n", records));
    FUZZ_CHECK(records.size() == 1 && records[0].size() == 2);
    const std::string& cell = records[0][1];
    FUZZ_CHECK(cell.empty() || std::string("=+-@\t\r").find(cell[0]) == std::string::npos);
    FUZZ_CHECK(CsvFieldText(cell) == text);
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
            FUZZ_CHECK(again.targets[i].port == sites.targets[i].port);
        }
    }

    CheckShown(text);
    CheckCell(text);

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
