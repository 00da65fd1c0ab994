// The pure text helpers of the link settings and the settings' start values.
#include "serial/LinkSettings.h"
#include "serial/SerialGate.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Pins the settings' start values and their declared buffer sizes (10, 32 and 10 bytes), which the
// copy and join tests below write against, and checks that the six-entry baud table rises from
// 1200 to 38400.
TEST(LinkSettings, StartValues)
{
    EXPECT_STREQ(g_portName, "COM0");
    for (char c : g_deviceName)
        EXPECT_EQ(c, '\0');
    // Once escaped, the literal is four characters: two backslashes, a dot and a backslash.
    EXPECT_EQ(std::string(g_devicePrefix), std::string("\\\\.\\"));
    EXPECT_EQ(std::strlen(g_devicePrefix), 4u);
    EXPECT_EQ(g_baudRate, 19200);
    EXPECT_EQ(g_stopBits, 2);
    EXPECT_EQ(g_slaveAddress, 1);
    EXPECT_EQ(g_newBaudRate, 19200);
    EXPECT_EQ(g_newStopBits, 2);
    EXPECT_EQ(g_newSlaveAddress, 1);
    const int rates[6] = {1200, 2400, 4800, 9600, 19200, 38400};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(g_baudRates[i], rates[i]) << i;
    // These use sizeof and not strlen, so they check the declared array sizes rather than the
    // current text.
    EXPECT_EQ(sizeof g_portName, 10u);
    EXPECT_EQ(sizeof g_deviceName, 32u);
    EXPECT_EQ(sizeof g_devicePrefix, 10u);
}

TEST(TrimBlanks, Table)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {" COM12 \n", "COM12"},
        {"\tCOM3\r\n", "COM3"},
        {"COM7", "COM7"},
        {" x", "x"},
        {"x ", "x"},
        {"", ""},
        {" ", ""},
        {"\t\n\r \t", ""},
        {"a \t b", "a \t b"},              // inner blanks stay
        {"\v x \f", "\v x \f"},            // vertical tab and form feed are no blanks
        {"\r\n\r\nCOM255\n\n", "COM255"},
    };
    for (const auto& c : cases)
    {
        // Blanks on both sides of the text: stepping outside it would show.
        char buffer[64];
        std::memset(buffer, ' ', sizeof buffer);
        // The text starts 8 bytes in and ends with its NUL at text[inLength], so text[inLength +
        // 1] is the first byte after it; for " x" that is text[3].
        char* text = buffer + 8;
        std::strcpy(text, c.in);
        const std::size_t inLength = std::strlen(c.in);
        TrimBlanks(text);
        EXPECT_STREQ(text, c.out) << '"' << c.in << '"';
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(buffer[i], ' ') << "byte before the text changed for \"" << c.in << '"';
        EXPECT_EQ(text[inLength + 1], ' ') << "byte after the text changed for \"" << c.in << '"';
    }
}

TEST(ReadNumber, Table)
{
    const struct
    {
        const char* in;
        int out;
        bool likeLibc;  // in range, so the C library's atoi is a witness
    } cases[] = {
        {" 19200", 19200, true},
        {" 2", 2, true},
        {" 38400", 38400, true},
        {"", 0, true},
        {" ", 0, true},
        {"none", 0, true},
        {" COM3", 0, true},
        {"7:", 7, true},
        {"12 34", 12, true},
        {"  -12x", -12, true},
        {"+7", 7, true},
        {"- 5", 0, true},
        {"+-5", 0, true},
        {"\t\n\v\f\r 5", 5, true},
        {"0x10", 0, true},
        {"007", 7, true},
        {"\xa0" "5", 0, true},            // no-break space is no white space
        {"\xd9\xa3", 0, true},            // a non-ASCII digit is no digit
        {"2147483647", INT_MAX, true},
        {"-2147483648", INT_MIN, true},
        {"2147483648", INT_MAX, false},   // past the range: stops at the end
        {"-2147483649", INT_MIN, false},
        {"99999999999999999999999", INT_MAX, false},
    };
    // ReadNumber clamps values out of range instead of wrapping, so "2147483648" and the 23-digit
    // row both give INT_MAX.
    for (const auto& c : cases)
    {
        EXPECT_EQ(ReadNumber(c.in), c.out) << '"' << c.in << '"';
        // Rows past the int range are kept from the atoi check, because atoi's result there is
        // undefined in C.
        if (c.likeLibc)
        {
            EXPECT_EQ(std::atoi(c.in), c.out) << "table row disagrees with atoi: \"" << c.in << '"';
        }
    }
}

TEST(CopyCut, NeverWritesPastTheBuffer)
{
    const struct
    {
        const char* in;
        std::size_t size;
        const char* out;
    } cases[] = {
        {" COM255 \n", 10, " COM255 \n"},  // the longest port entry fits whole
        {"COM12", 10, "COM12"},
        {"0123456789ABCDEF", 10, "012345678"},
        {"", 10, ""},
        {"abc", 1, ""},
        {"abc", 3, "ab"},
    };
    for (const auto& c : cases)
    {
        char buffer[40];
        // The '#' fill past c.size shows any stray write. Within size, the result always ends in a
        // NUL: "0123456789ABCDEF" into 10 keeps 9 characters, and size 1 leaves only the NUL.
        std::memset(buffer, '#', sizeof buffer);
        CopyCut(buffer, c.size, c.in);
        EXPECT_STREQ(buffer, c.out) << '"' << c.in << "\" into " << c.size;
        // ASSERT ends the test at the first stray byte, so one overrun does not report up to 40
        // failures.
        for (std::size_t i = c.size; i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], '#') << "wrote byte " << i << " for \"" << c.in << '"';
    }
}

TEST(JoinWhole, WholeOrEmpty)
{
    // Thirty 'p' plus "x" makes 31 characters, which is the most a 32-byte buffer holds with its
    // NUL. "xy" makes 32, so JoinWhole returns false.
    const std::string thirty(30, 'p');
    const struct
    {
        std::string first, second;
        std::size_t size;
        std::string out;
        bool fits;
    } cases[] = {
        {"\\\\.\\", "COM3", 32, "\\\\.\\COM3", true},
        {"\\\\.\\", "COM255", 32, "\\\\.\\COM255", true},
        {"\\\\.\\", "", 32, "\\\\.\\", true},
        {"", "", 32, "", true},
        {thirty, "x", 32, thirty + "x", true},   // 31 characters: the most that fit
        {thirty, "xy", 32, "", false},           // 32: made empty, not cut
        {"/tmp/ul1234/ttyUSB0", "", 32, "/tmp/ul1234/ttyUSB0", true},
        {"abc", "", 3, "", false},
    };
    for (const auto& c : cases)
    {
        char buffer[48];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(JoinWhole(buffer, c.size, c.first.c_str(), c.second.c_str()), c.fits) << c.first;
        // A failed join is expected to read back as "", which means the first byte must be NUL.
        // Otherwise the '#' fill would run on into the string.
        EXPECT_EQ(std::string(buffer), c.out) << c.first << " + " << c.second;
        for (std::size_t i = c.size; i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], '#') << "wrote byte " << i;
    }
}

}  // namespace
