// Terminal keys turned into characters, the same on every system.
#include "cli/ConsoleKeys.h"

// Lead bytes 0x80 to 0xC1 get 0: 0x80 to 0xBF only continue a character, and 0xC0 and 0xC1 could
// only start overlong two-byte forms.
std::size_t Utf8Length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

int Utf8CodePoint(const unsigned char* bytes, std::size_t n)
{
    if (n == 0 || Utf8Length(bytes[0]) != n)
        return -1;
    if (n == 1)
        return bytes[0];
    // 0x7F >> n masks the lead's payload bits. For example, D0 B4 gives 0xD0 & 0x1F = 0x10, then
    // 0x10 << 6 | 0x34 = 0x434, the д that IsYesKey takes.
    int code = bytes[0] & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((bytes[i] & 0xC0) != 0x80)
            return -1;
        code = code << 6 | (bytes[i] & 0x3F);
    }
    // The shortest form only, and no surrogate halves.
    static const int kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return -1;
    return code;
}

int WindowsConsoleKey(unsigned code, bool& dropNext)
{
    // dropNext is written on every call, so a stale true from an earlier key never carries over.
    dropNext = code == 0 || code == 0xE0;
    if (dropNext)
        return -1;
    return code == '\r' ? '\n' : static_cast<int>(code);
}

bool IsYesKey(int key)
{
    return key == 'y' || key == 'Y' || key == 0x434 || key == 0x414;  // д Д
}

bool IsNoKey(int key)
{
    return key == 'n' || key == 'N' || key == 0x43D || key == 0x41D || key == 27;  // н Н Esc
}
