// Tables for the pure detector code: state decoding, control words, texts.
#include "detector/CommandTexts.h"
#include "detector/ControlWords.h"
#include "detector/ErrorTexts.h"
#include "detector/StateDecoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the state table: the raw state word, the expected bit pattern (high byte, a space,
// then the low byte, most significant bit first, as 0x0801 gives "00001000 00000001"), the
// expected type text and the expected rows in order.
struct DecodingCase {
    uint16_t value;
    const char* pattern;
    const char* type;
    std::vector<std::string> rows;
};

// The type texts the cases expect. Bit 0x0800 picks the second one: 0x0801, 0x0FFF and 0xF8F8 have
// it, while 0x0000, 0x0400, 0xF0F8 and 0x8001 do not.
const char* const kIrUv = " ИПП ИК/УФ ";
const char* const k3Ir = " ИПП 3ИК ";

// As the rows show, the heater row appears only with the 0x0800 type and reads off when 0x0400 is
// set. 0x0001 gives the fire mode and 0x0004 the fault mode, which takes precedence. 0x0002 gives
// the overload row, and 0x0300 makes sensitivity low and self-test off.
const DecodingCase kDecoding[] = {
    {0x0000, "00000000 00000000", kIrUv,
     {" Чувствительность высокая", " Самотестирование вкл", " Перегрузки нет", " Дежурный режим"}},
    {0x0FFF, "00001111 11111111", k3Ir,
     {" Подогрев выкл", " Чувствительность низкая", " Самотестирование выкл", " Перегрузка есть",
      " Режим Неисправность"}},
    {0x0801, "00001000 00000001", k3Ir,
     {" Подогрев вкл", " Чувствительность высокая", " Самотестирование вкл", " Перегрузки нет",
      " Режим Пожар"}},
    // fault wins over fire
    {0x0005, "00000000 00000101", kIrUv,
     {" Чувствительность высокая", " Самотестирование вкл", " Перегрузки нет",
      " Режим Неисправность"}},
    // the heater bit alone means nothing on an IR/UV detector
    {0x0400, "00000100 00000000", kIrUv,
     {" Чувствительность высокая", " Самотестирование вкл", " Перегрузки нет", " Дежурный режим"}},
    // uninterpreted bits show only in the pattern
    {0xF0F8, "11110000 11111000", kIrUv,
     {" Чувствительность высокая", " Самотестирование вкл", " Перегрузки нет", " Дежурный режим"}},
    {0xF8F8, "11111000 11111000", k3Ir,
     {" Подогрев вкл", " Чувствительность высокая", " Самотестирование вкл", " Перегрузки нет",
      " Дежурный режим"}},
    // each interpreted bit on its own
    {0x0002, "00000000 00000010", kIrUv,
     {" Чувствительность высокая", " Самотестирование вкл", " Перегрузка есть", " Дежурный режим"}},
    {0x0300, "00000011 00000000", kIrUv,
     {" Чувствительность низкая", " Самотестирование выкл", " Перегрузки нет", " Дежурный режим"}},
    {0x8001, "10000000 00000001", kIrUv,
     {" Чувствительность высокая", " Самотестирование вкл", " Перегрузки нет", " Режим Пожар"}},
};

TEST(StateDecoding, Table)
{
    for (const DecodingCase& c : kDecoding) {
        // Prints the value in hex, so a failed row names its case.
        SCOPED_TRACE(testing::Message() << "value 0x" << std::hex << c.value);
        const DecodedState d = DecodeState(c.value);
        EXPECT_EQ(c.pattern, d.pattern);
        // Compares characters, so the decoder may return its own copy of the type text rather than
        // these very pointers.
        EXPECT_STREQ(c.type, d.typeText);
        // Copies the rows into a vector of strings, so the whole list, order included, is compared
        // and printed by one assertion.
        EXPECT_EQ(c.rows, std::vector<std::string>(d.rows.begin(), d.rows.end()));
    }
}

struct LinkWordCase {
    int address, stopBits, baud;
    uint16_t word;
};

TEST(ControlWords, LinkParameterWord)
{
    // In these cases the high byte is the address. In the low byte, 0x80 is always set, 0x40 means
    // two stop bits, and one bit gives the speed, from 0x01 at 1200 up to 0x20 at 38400. Example:
    // 5, 1, 9600 gives 0x0500 | 0x80 | 0x08 = 0x0588. Likewise, 256 << 8 = 0x10000 falls out of 16
    // bits and leaves 0x00D0.
    const LinkWordCase cases[] = {
        {5, 1, 9600, 0x0588},   {1, 2, 19200, 0x01D0}, {247, 2, 38400, 0xF7E0},
        {1, 1, 1200, 0x0181},   {2, 1, 2400, 0x0282},  {3, 2, 4800, 0x03C4},
    };
    for (const LinkWordCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.address << " " << c.stopBits << " " << c.baud);
        EXPECT_EQ(c.word, LinkParameterWord(c.address, c.stopBits, c.baud));
    }
    // Taken modulo 65536, whatever reaches it.
    EXPECT_EQ(0x00D0, LinkParameterWord(256, 2, 19200));
}

TEST(ControlWords, StandbyWord)
{
    // The address goes in the high byte and 0x05 in the low one, so address 0 leaves the bare
    // 0x0005.
    EXPECT_EQ(0xF705, StandbyWord(247));
    EXPECT_EQ(0x0505, StandbyWord(5));
    EXPECT_EQ(0x0005, StandbyWord(0));
}

TEST(Texts, Confirmations)
{
    // The texts keep their exact spacing: spaces before the commas in the link text, and two
    // spaces on each side of the address in the standby text.
    EXPECT_EQ("Установлены \n Скорость 9600 бит/сек ,  СтопБитов 1 , Адрес извещателя 5",
              LinkWrittenText(9600, 1, 5));
    EXPECT_EQ("Извещатель с адресом  5  переведен в Дежурный режим", StandbyOneText(5));
    EXPECT_EQ("Извещатель с адресом  247  переведен в Дежурный режим", StandbyOneText(247));
    EXPECT_STREQ("Все извещатели переведены в Дежурный режим", StandbyAllText());
}

TEST(Texts, ErrorTexts)
{
    EXPECT_STREQ("  Сбой чтения. Проверьте \nномер порта, адрес и скорость.", ErrorText(1));
    EXPECT_STREQ("Ошибка установки Дежурного режима по адресу", ErrorText(6));
    // 0, 7 and 0xFFFF sit below, just above and at the top of the range, and each falls back to
    // the unknown-error text; 1 and 6 have texts of their own.
    for (unsigned short code : {0, 7, 0xFFFF})
        EXPECT_STREQ("Неизвестная ошибка", ErrorText(code)) << code;
}

}  // namespace
