// The process-wide link settings, and the text helpers that fill them.
#include "serial/LinkSettings.h"

#include <climits>
#include <cstring>

// The selected port's name, trimmed; it starts as "COM0" until one is chosen.
char g_portName[10] = "COM0";
char g_devicePrefix[10] = "\\\\.\\";
char g_deviceName[32] = {};
std::string g_networkLine;
int g_baudRate = 19200;
int g_stopBits = 2;
int g_slaveAddress = 1;
int g_newBaudRate = 19200;
int g_newStopBits = 2;
int g_newSlaveAddress = 1;
// The six speeds offered, slowest first.
const int g_baudRates[6] = {1200, 2400, 4800, 9600, 19200, 38400};

namespace
{
bool IsBlank(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// White space as isspace knows it in the C locale, whatever locale is set.
bool IsCSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}

const char* ChosenLineName()
{
    // The pointer is g_networkLine's own buffer, so it holds only until that string next changes.
    return g_networkLine.empty() ? g_deviceName : g_networkLine.c_str();
}

void TrimBlanks(char* text)
{
    // Leading blanks are shifted out with the terminator included; for "  COM3 ", first is 2,
    // "COM3 " moves to the front, and the tail loop then cuts it to "COM3".
    if (IsBlank(text[0]))
    {
        std::size_t first = 0;
        while (IsBlank(text[first]))
            ++first;
        std::memmove(text, text + first, std::strlen(text + first) + 1);
    }
    std::size_t end = std::strlen(text);
    while (end > 0 && IsBlank(text[end - 1]))
        --end;
    text[end] = '\0';
}

int ReadNumber(const char* text)
{
    const char* p = text;
    while (IsCSpace(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
    {
        negative = *p == '-';
        ++p;
    }
    // Accumulate towards the sign so that INT_MIN itself is reachable.
    long long value = 0;
    // A negative number may reach 2147483648, one past INT_MAX, so "-2147483648" yields INT_MIN
    // while "99999999999" stops at INT_MAX and drops the digits after it.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    while (*p >= '0' && *p <= '9')
    {
        value = value * 10 + (*p - '0');
        if (value > limit)
        {
            value = limit;
            break;
        }
        ++p;
    }
    return static_cast<int>(negative ? -value : value);
}

void CopyCut(char* dest, std::size_t size, const char* source)
{
    // With no room at all, dest is left untouched and is not even terminated.
    if (size == 0)
        return;
    std::size_t n = 0;
    // n + 1 < size keeps one byte for the terminator: size 4 with "COM10" gives "COM".
    while (n + 1 < size && source[n] != '\0')
    {
        dest[n] = source[n];
        ++n;
    }
    dest[n] = '\0';
}
