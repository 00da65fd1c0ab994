// Where targets come from, and the walk-test report and event log made of a
// monitor's snapshot.
#include <gtest/gtest.h>

#include "site/Commission.h"
#include "site/MonitorReport.h"
#include "site/SiteList.h"

#include <string>
#include <vector>

namespace {

// Compares two target lists in order, field by field, on address, setting, name and port only. The
// same targets in another order count as different.
bool Same(const std::vector<MonitorTarget>& a, const std::vector<MonitorTarget>& b)
{
    // The sizes are checked first, so b[i] below is always in range.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].address != b[i].address || a[i].setting != b[i].setting ||
            a[i].name != b[i].name || a[i].port != b[i].port)
            return false;
    return true;
}

// Counts matches of what in text. The search restarts one byte past each match rather than past
// its end, so overlapping matches count: Count("aaa", "aa") is 2.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // With an empty what, find returns every position from 0 to text.size(), so the count is
    // text.size() + 1. The tests only pass non-empty patterns.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(SiteList, SavedAndLoadedAgainWithAwkwardNames)
{
    // Each name stresses the writer in its own way. A comma forces quoting, inner quotes must be
    // doubled, the empty name leaves an empty last cell, and a newline must survive quoting. The
    // addresses 1 and 247 are the two ends of the accepted range.
    const std::vector<MonitorTarget> targets{
        {1, {19200, 2}, "Резервуар 3, север"},
        {5, {9600, 1}, "Насосная \"Б\""},
        {17, {38400, 2}, ""},
        {247, {1200, 1}, "две\nстроки"},
    };
    const std::string csv = SiteListCsv(targets);
    // Rows end in CR LF, so the header is everything before the first CR.
    EXPECT_EQ(csv.substr(0, csv.find('\r')), "address,speed,stop_bits,name");
    EXPECT_NE(csv.find("1,19200,2,\"Резервуар 3, север\"\r\n"), std::string::npos) << csv;
    // Inside a quoted field each quote is doubled, so the name's quoted letter is wrapped in pairs
    // of quotes.
    EXPECT_NE(csv.find("5,9600,1,\"Насосная \"\"Б\"\"\"\r\n"), std::string::npos) << csv;
    // ParseSiteList has to give back exactly what SiteListCsv wrote, multi-line name included.
    const TargetParse back = ParseSiteList(csv);
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_TRUE(Same(back.targets, targets));

    // As a spreadsheet saves it: a byte-order mark, LF only, no name column.
    const TargetParse plain =
        ParseTargetsFile("\xEF\xBB\xBF" "address,speed,stop_bits,name\n3,19200,2\n4, 4800 ,1,x\n");
    // The reader drops the byte-order mark, takes LF endings, trims the blanks around " 4800 ",
    // and gives a row without its name cell an empty name.
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_TRUE(Same(plain.targets, {{3, {19200, 2}, ""}, {4, {4800, 1}, "x"}}));
}

TEST(SiteList, WrongFilesSayWhere)
{
    // ParseTargetsFile takes both a CSV site list and the JSON lines of a scan, so some of the
    // cases below fail as CSV and some as JSON.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "строка 1: нужен заголовок address,speed,stop_bits,name"},
        {"adr,speed,stop_bits,name\n1,19200,2,a\n", "строка 1: нужен заголовок"},
        {"address,speed,stop_bits,name\n", "в списке нет извещателей"},
        {"address,speed,stop_bits,name\n1,19200,2,a\n0,19200,2,b\n", "строка 3: адрес от 1 до 247"},
        {"address,speed,stop_bits,name\n1,14400,2,a\n", "строка 2: скорость одна из"},
        {"address,speed,stop_bits,name\n1,19200,3,a\n", "строка 2: стоп-битов 1 или 2"},
        {"address,speed,stop_bits,name\n1,fast,2,a\n", "строка 2: нужны адрес"},
        {"address,speed,stop_bits,name\n1,19200,2,\"open\n", "строка 2: кавычка не закрыта"},
        {"{\"address\":5,\"speed\":19200}\n", "строка 1: нет address, speed или stop_bits"},
        {"{\"address\":5,\"speed\":19200,\"stop_bits\":2,\"status\":\"garbled\"}\n",
         "в результатах поиска нет ответивших"},
        {"{\"address\":5,\"speed\":19200,\"stop_bits\":2}\nnot json\n", "строка 2: не строка JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // SCOPED_TRACE above puts the input text in any failure message, which is the only way to
        // tell the cases apart.
        const TargetParse p = ParseTargetsFile(c.text);
        EXPECT_FALSE(p.ok);
        // rfind with a start of 0 can only match at position 0, so this is a starts-with check.
        // The tail of each message, such as the list of allowed speeds, can change without
        // breaking the test.
        EXPECT_EQ(p.error.rfind(c.error, 0), 0u) << p.error;
    }
}

// Lines are counted as an editor counts them, across names of two lines,
// and the first wrong record is the one named, whatever follows it.
TEST(SiteList, FirstWrongRecordByItsLine)
{
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"address,speed,stop_bits,name\n1,19200,2,\"две\nстроки\"\n0,19200,2,b\n",
         "строка 4: адрес от 1 до 247"},
        {"address,speed,stop_bits,name\r\n1,19200,2,\"a\r\nb\r\nc\"\r\n\r\n2,19200,3,b\r\n",
         "строка 6: стоп-битов 1 или 2"},
        {"address,speed,stop_bits,name\n1,14400,2,a\n2,19200,2,\"open\n",
         "строка 2: скорость одна из"},
        {"address,speed,stop_bits,name\n1,19200,2,a\n\n2,19200,2,\"open\n3,19200,2,c\n",
         "строка 4: кавычка не закрыта"},
        // "Насосная" as a spreadsheet saves it in Windows-1251.
        {"address,speed,stop_bits,name\n1,19200,2,a\n2,19200,2,\xCD\xE0\xF1\xEE\xF1\xED\xE0\xFF\n",
         "строка 3: имя не в UTF-8"},
        {"address,speed,stop_bits,name\n1,19200,2,\"\xD0\"\n", "строка 2: имя не в UTF-8"},
        {"address,speed,stop_bits,name\n1,19200,2,\xED\xA0\x80\n", "строка 2: имя не в UTF-8"},
        {"address,speed,stop_bits,name\n1,19200,2,\xC0\xAF\n", "строка 2: имя не в UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The last three cases are malformed UTF-8 inside quotes or bare: a lone lead byte, an
        // encoded surrogate, and one more malformed pair. Each is refused on its own line.
        const TargetParse p = ParseTargetsFile(c.text);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.error.rfind(c.error, 0), 0u) << p.error;
    }
    // Control characters are a name's own (shown escaped where it is printed).
    const TargetParse p = ParseTargetsFile("address,speed,stop_bits,name\n1,19200,2,\"\x1b]0;x\x07\"\n");
    // The escape and bell bytes are accepted and kept byte for byte. Parsing does not strip them;
    // only VisibleText escapes them when the name is shown.
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ("\x1b]0;x\x07", p.targets[0].name);
}

// A scan's numbers are whole JSON numbers and its status a string: no
// digits taken from the front of another form.
TEST(SiteList, ScanJsonValuesOfTheWrongTypeSayWhere)
{
    const std::string good = "{\"address\":1,\"speed\":19200,\"stop_bits\":2,\"status\":\"ok\"}\n";
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"{\"address\":1e2,\"speed\":19200,\"stop_bits\":2}", "строка 2: address: нужно целое число"},
        {"{\"address\":1.9,\"speed\":19200,\"stop_bits\":2}", "строка 2: address: нужно целое число"},
        {"{\"address\":5.0,\"speed\":19200,\"stop_bits\":2}", "строка 2: address: нужно целое число"},
        {"{\"address\":\"5\",\"speed\":19200,\"stop_bits\":2}", "строка 2: address: нужно целое число"},
        {"{\"address\":99999999999999999999,\"speed\":19200,\"stop_bits\":2}",
         "строка 2: address: нужно целое число"},
        {"{\"address\":5,\"speed\":19200.5,\"stop_bits\":2}", "строка 2: speed: нужно целое число"},
        {"{\"address\":5,\"speed\":19200,\"stop_bits\":[2]}", "строка 2: stop_bits: нужно целое число"},
        {"{\"address\":5,\"speed\":19200,\"stop_bits\":true}", "строка 2: stop_bits: нужно целое число"},
        {"{\"address\":-5,\"speed\":19200,\"stop_bits\":2}", "строка 2: адрес от 1 до 247"},
        {"{\"address\":12345678901,\"speed\":19200,\"stop_bits\":2}", "строка 2: адрес от 1 до 247"},
        {"{\"address\":5,\"speed\":19200,\"stop_bits\":2,\"status\":5}", "строка 2: status: нужна строка"},
        {"{\"address\":5,\"speed\":19200,\"stop_bits\":2,\"status\":null}", "строка 2: status: нужна строка"},
        // The keys of the row itself, not words inside its values.
        {"{\"x\":{\"address\":5},\"speed\":19200,\"stop_bits\":2}",
         "строка 2: нет address, speed или stop_bits"},
        {"{\"address\":5,\"speed\":19200,\"stop_bits\":2} {}", "строка 2: не строка JSON поиска"},
        {"{\"address\":5,\"speed\":19200,\"stop_bits\":2,}", "строка 2: не строка JSON поиска"},
        {"{\"address\":5,\"speed\":19200,\"stop_bits\":2,\"type\":\"\xff\"}",
         "строка 2: не строка JSON поиска"},
        {"[{\"address\":5,\"speed\":19200,\"stop_bits\":2}]", "строка 2: не строка JSON поиска"},
    };
    // Besides the type checks, the cases cover status being a string and not null or a number,
    // keys counted only at the row's top level, and text after the object. A trailing comma, a
    // non-UTF-8 string and an array in place of an object each make the whole line unreadable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case is appended after the valid row and ends in LF, like a real scan file.
        const TargetParse p = ParseTargetsFile(good + c.line + "\n");
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.error.rfind(c.error, 0), 0u) << p.error;
    }
    // Blanks the format allows, a byte-order mark, values nested deeper
    // than a row needs.
    const TargetParse p = ParseTargetsFile(
        "\xEF\xBB\xBF{ \"address\" : 7 , \"speed\":4800, \"stop_bits\":1, \"x\":[[[[[[[[1]]]]]]]] }\r\n" + good);
    // This file mixes a byte-order mark, spaces around colons and commas, CR LF, an unknown key
    // nested eight arrays deep, and a following LF-only row. Both rows are kept in file order with
    // empty names.
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(Same(p.targets, {{7, {4800, 1}, ""}, {1, {19200, 2}, ""}}));
}

// A site list is kilobytes: past the limit a file is refused unread, and
// one just at it is read.
TEST(SiteList, FilesPastTheLimitAreRefused)
{
    // head is 39 bytes, so with a limit L the name gets L - 39 bytes of 'x' and full is exactly L
    // bytes long.
    const std::string head = "address,speed,stop_bits,name\n1,19200,2,";
    const std::string full = head + std::string(kTargetsFileLimit - head.size(), 'x');
    const TargetParse atLimit = ParseTargetsFile(full);
    ASSERT_TRUE(atLimit.ok) << atLimit.error;
    // The whole name is read back, so a file exactly at the limit is not cut short.
    EXPECT_EQ(kTargetsFileLimit - head.size(), atLimit.targets[0].name.size());
    // Each text is one byte over the limit. A valid list, all NUL bytes and all open braces would
    // each fail differently if parsed, so the shared size message shows the size is checked before
    // any parsing.
    for (const std::string& text : {full + "x", std::string(kTargetsFileLimit + 1, '\0'),
                                    std::string(kTargetsFileLimit + 1, '{')}) {
        const TargetParse p = ParseTargetsFile(text);
        EXPECT_FALSE(p.ok);
        // The expected message names 1 MiB, the limit kTargetsFileLimit stands for in this
        // message.
        EXPECT_EQ(p.error.rfind("файл больше 1 МиБ", 0), 0u) << p.error;
    }
}

TEST(SiteList, NamesShownWithoutTheirControls)
{
    // Some literals are split, as in "a\x7f" "b\x01", because a hex escape takes every hex digit
    // after it. "\x7fb" would be a single out-of-range character.
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"Резервуар 3, север", "Резервуар 3, север"},
        {"\x1b]0;взлом\x07\x1b[2J", "\\x1b]0;взлом\\x07\\x1b[2J"},
        {"две\nстроки\r\tи", "две\\nстроки\\r\\tи"},
        {"a\x7f" "b\x01", "a\\x7fb\\x01"},
        {"\xC2\x9B" "31m \xC2\x85", "\\u009b31m \\u0085"},  // C1 controls as UTF-8
        {"\xC2\xA0\xE2\x82\xAC", "\xC2\xA0\xE2\x82\xAC"},     // no-break space, euro sign
        {"\xCD\xE0\xF1", "\\xcd\\xe0\\xf1"},                  // Windows-1251
        {"\x9B" "2J", "\\x9b2J"},                              // a bare 8-bit CSI
        {"\xD0", "\\xd0"},                                     // half a character
        {"\xF0\x9F\x94\xA5", "\xF0\x9F\x94\xA5"},              // outside the BMP
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},                  // a surrogate
        // The bidirectional controls, which would show a name in another
        // order: the embeddings and overrides, and the isolates.
        {"abc\xE2\x80\xAE" "fdp.exe", "abc\\u202efdp.exe"},        // U+202E
        {"\xE2\x80\xAA" "x\xE2\x80\xAC", "\\u202ax\\u202c"},        // U+202A, U+202C
        {"\xE2\x81\xA6" "1\xE2\x81\xA9", "\\u20661\\u2069"},        // U+2066, U+2069
        {"\xE2\x80\xA9\xE2\x81\xAA", "\xE2\x80\xA9\xE2\x81\xAA"},  // U+2029, U+206A: none
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.shown, VisibleText(c.name)) << c.name;
}

// What a spreadsheet would run as a formula is a text again in every CSV
// written: a quote first, inside the field's quotes. The numbers the tool
// writes stay numbers, and a site list reads back its names as they were.
TEST(SiteList, FormulasInCsvCellsAreNeutralised)
{
    // CsvQuoted puts an apostrophe first when a text begins with = + - @ tab or CR, or with
    // apostrophes followed by one of those. The field is then quoted. "'=1" gets a second
    // apostrophe, but "'" and "'quoted'" are left alone. That is what lets CsvFieldText strip
    // exactly one apostrophe and get the text back.
    const struct {
        const char* text;
        const char* field;
    } cases[] = {
        {"=HYPERLINK(\"http://evil\",\"click\")", "\"'=HYPERLINK(\"\"http://evil\"\",\"\"click\"\")\""},
        {"+cmd|' /C calc'!A0", "\"'+cmd|' /C calc'!A0\""},
        {"-2+3", "\"'-2+3\""},
        {"@SUM(A1:A9)", "\"'@SUM(A1:A9)\""},
        {"\t=1", "\"'\t=1\""},
        {"\r=1", "\"'\r=1\""},
        {"'=1", "\"''=1\""},  // its own quote kept: one more goes before it
        {"''@x", "\"'''@x\""},
        {"a=b", "a=b"},
        {"'", "'"},
        {"'quoted'", "'quoted'"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.field, CsvQuoted(c.text));
        std::vector<std::vector<std::string>> records;
        // Each field is parsed as the second cell of a one-record file, so the split and the
        // apostrophe strip are both checked against the original text.
        ASSERT_TRUE(SplitCsv("x," + std::string(c.field) + "\r\n", records));
        EXPECT_EQ(c.text, CsvFieldText(records.at(0).at(1)));
    }
    // A name in the log and the report: one line, and still a text.
    EXPECT_EQ("\"'=1+2\"", CsvOneLine("=1+2"));
    // After escaping, "\t=1" begins with a backslash, so it needs no apostrophe and no quotes.
    EXPECT_EQ("\\t=1", CsvOneLine("\t=1"));  // shown escaped: no tab first any more

    // A site list written and read back: the same names and ports.
    std::vector<MonitorTarget> targets;
    int address = 1;
    for (const auto& c : cases)
        targets.push_back({address++, {19200, 2}, c.text, "/dev/ttyUSB0"});
    targets.push_back({address++, {19200, 2}, "Насосная", "-dev"});
    const std::string csv = SiteListCsv(targets);
    // The targets name ports, so the port column comes first, and the formula name is neutralised
    // in its own cell.
    EXPECT_NE(std::string::npos, csv.find("\r\n/dev/ttyUSB0,1,19200,2,\"'=HYPERLINK(")) << csv;
    // The port is neutralised like any text, "'-dev" in quotes, while the plain name stays bare.
    EXPECT_NE(std::string::npos, csv.find("\r\n\"'-dev\",13,19200,2,Насосная\r\n")) << csv;
    const TargetParse back = ParseSiteList(csv);
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_TRUE(Same(back.targets, targets));
}

// What `ulmar-cli scan --json` prints: its ok rows keep their own settings.
TEST(SiteList, ScanResultsKeepTheirOwnSettings)
{
    const std::string scan =
        "{\"address\":1,\"speed\":19200,\"stop_bits\":2,\"state\":0,\"bits\":\"00000000 00000000\","
        "\"type\":\"ИПП ИК/УФ\",\"lines\":[\"a, b\"],\"status\":\"ok\"}\n"
        "{\"address\":9,\"speed\":19200,\"stop_bits\":2,\"status\":\"exception\"}\n"
        "\n"
        "{\"address\":42,\"speed\":4800,\"stop_bits\":1,\"state\":2048,\"status\":\"ok\"}\n";
    const TargetParse p = ParseTargetsFile(scan);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(Same(p.targets, {{1, {19200, 2}, ""}, {42, {4800, 1}, ""}}));

    // The window's last scan, straight from its findings.
    const std::vector<ScanFinding> findings{
        {1, {19200, 2}, ProbeStatus::Ok, 0, 0, false},
        {9, {19200, 2}, ProbeStatus::Exception, 0, 1, false},
        {42, {4800, 1}, ProbeStatus::Ok, 0x0800, 0, true},
        {50, {4800, 1}, ProbeStatus::Garbled, 0, 0, false},
    };
    // TargetsFromScan keeps only ProbeStatus::Ok findings, in order, with their own address and
    // setting. The Exception and Garbled findings are dropped.
    EXPECT_TRUE(Same(TargetsFromScan(findings), {{1, {19200, 2}, ""}, {42, {4800, 1}, ""}}));
}

// A scan of several lines: each finding stays on its own line, and the same
// address on two lines is two detectors.
TEST(SiteList, ScanFindingsOfSeveralLinesKeepTheirLines)
{
    // Two findings with the same address and setting, told apart only by port.
    std::vector<ScanFinding> findings{{1, {19200, 2}, ProbeStatus::Ok, 0, 0, false},
                                      {1, {19200, 2}, ProbeStatus::Ok, 0, 0, false},
                                      {7, {9600, 1}, ProbeStatus::Ok, 0, 0, false}};
    findings[0].port = "/dev/ttyUSB0";
    findings[1].port = "/dev/ttyUSB1";
    findings[2].port = "tcp://127.0.0.1:1502";
    const std::vector<MonitorTarget> targets = TargetsFromScan(findings);
    ASSERT_EQ(3u, targets.size());
    EXPECT_EQ("/dev/ttyUSB0", targets[0].port);
    EXPECT_EQ("/dev/ttyUSB1", targets[1].port);
    EXPECT_EQ("tcp://127.0.0.1:1502", targets[2].port);
    // -1 means no duplicate, because the port is part of what makes a detector distinct.
    EXPECT_EQ(-1, DuplicateTarget(targets));
}

// Builds a target on a port. The aggregate sets address, setting and name, and the port is
// assigned after. The defaults are 19200 baud, 2 stop bits and an empty name.
MonitorTarget On(const std::string& port, int address, LinkSetting setting = {19200, 2},
                 const std::string& name = "")
{
    MonitorTarget t{address, setting, name};
    t.port = port;
    return t;
}

// A site of several lines: the port column first, saved only when a
// target names its port; a list without it still reads (the --port fills
// the ports in), and a scan of several lines keeps each finding's port.
TEST(SiteList, PortColumnNamesEachDetectorsLine)
{
    // Because some targets name a port, the written list gains a leading port column. The target
    // with an empty port gets an empty first cell, as in ",5,9600,1,".
    const std::vector<MonitorTarget> site{
        On("/dev/serial/by-id/usb-FTDI_A-if00-port0", 1, {19200, 2}, "Резервуар 3, север"),
        On("tcp://10.0.0.7:502", 1),
        On("", 5, {9600, 1}),
        On("COM3", 17, {38400, 2}, "две\nстроки"),
    };
    const std::string csv = SiteListCsv(site);
    EXPECT_EQ(csv.substr(0, csv.find('\r')), "port,address,speed,stop_bits,name");
    EXPECT_NE(csv.find("\r\ntcp://10.0.0.7:502,1,19200,2,\r\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\r\n,5,9600,1,\r\n"), std::string::npos) << csv;
    // Reading back through ParseTargetsFile returns every port, the quoted two-line name and the
    // empty port unchanged.
    const TargetParse back = ParseTargetsFile(csv);
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_TRUE(Same(back.targets, site));

    // The cases cover a list without a port column (empty ports for --port to fill), blanks
    // trimmed in the header and around a port, a quoted port holding a comma, and scan rows that
    // each carry a port or leave it out.
    const struct {
        const char* what;
        std::string text;
        std::vector<MonitorTarget> targets;
    } cases[] = {
        {"no port column", "address,speed,stop_bits,name\n3,19200,2,a\n",
         {On("", 3, {19200, 2}, "a")}},
        {"blanks around, no name", " port , address,speed,stop_bits,name\n /dev/ttyUSB1 ,4,4800,1\n",
         {On("/dev/ttyUSB1", 4, {4800, 1})}},
        {"a quoted port with a comma", "port,address,speed,stop_bits,name\n\"a,b\",2,19200,2,x\n",
         {On("a,b", 2, {19200, 2}, "x")}},
        {"several-port scan", "{\"port\":\"/dev/ttyUSB0\",\"address\":1,\"speed\":19200,"
                              "\"stop_bits\":2,\"status\":\"ok\"}\n"
                              "{\"port\":\"rtu+tcp://[::1]:4001\",\"address\":1,\"speed\":9600,"
                              "\"stop_bits\":1,\"status\":\"ok\"}\n"
                              "{\"address\":7,\"speed\":9600,\"stop_bits\":1}\n",
         {On("/dev/ttyUSB0", 1), On("rtu+tcp://[::1]:4001", 1, {9600, 1}), On("", 7, {9600, 1})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TargetParse p = ParseTargetsFile(c.text);
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_TRUE(Same(p.targets, c.targets));
    }
    // One line's list is written as before: no port column.
    EXPECT_EQ(SiteListCsv({On("", 1)}).rfind("address,speed,stop_bits,name\r\n", 0), 0u);

    const struct {
        const char* text;
        const char* error;
    } wrong[] = {
        {"port,address,speed,stop_bits\n/dev/ttyUSB0,1,19200,2\n", "строка 1: нужен заголовок"},
        {"address,port,speed,stop_bits,name\n1,/dev/ttyUSB0,19200,2,a\n",
         "строка 1: нужен заголовок"},
        {"port,address,speed,stop_bits,name\n/dev/ttyUSB0,19200,2\n", "строка 2: нужны адрес"},
        {"port,address,speed,stop_bits,name\n/dev/ttyUSB0,1,19200,2,a\n\"/dev/tty\x1b[2J\",2,19200,2,b\n",
         "строка 3: порт не в UTF-8 или с управляющими символами"},
        {"port,address,speed,stop_bits,name\n\xCF\xEE\xF0\xF2,1,19200,2,a\n",
         "строка 2: порт не в UTF-8"},
        {"{\"port\":5,\"address\":1,\"speed\":19200,\"stop_bits\":2}\n",
         "строка 1: port: нужна строка"},
        {"{\"port\":\"COM3\\u001b\",\"address\":1,\"speed\":19200,\"stop_bits\":2}\n",
         "строка 1: port: порт не в UTF-8 или с управляющими символами"},
        {"port,address,speed,stop_bits,name\n/dev/tty\xE2\x80\xAE" "BSU,1,19200,2,a\n",
         "строка 2: порт не в UTF-8 или с управляющими символами"},  // U+202E
        {"{\"port\":\"COM3\\u2066\",\"address\":1,\"speed\":19200,\"stop_bits\":2}\n",
         "строка 1: port: порт не в UTF-8 или с управляющими символами"},
    };
    for (const auto& c : wrong) {
        SCOPED_TRACE(c.text);
        const TargetParse p = ParseTargetsFile(c.text);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.error.rfind(c.error, 0), 0u) << p.error;
    }
}

// Ranges are inclusive and order is kept, and an address already taken is skipped ("9, 3-4 ,3"
// gives 9, 3, 4). A range running downward, an address outside 1 to 247, an empty item, a bare
// word or a dangling - or , fails.
TEST(SiteList, AddressLists)
{
    const struct {
        const char* text;
        std::vector<int> addresses;
    } cases[] = {
        {"1-5", {1, 2, 3, 4, 5}},     {"1,5,17", {1, 5, 17}}, {"9, 3-4 ,3", {9, 3, 4}},
        {"247", {247}},               {"0", {}},              {"5-3", {}},
        {"1-248", {}},                {"1,,2", {}},           {"", {}},
        {"a", {}},                    {"1-", {}},             {"3,", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // got starts with 99 to show that a call always replaces the output, emptying it when it
        // fails.
        std::vector<int> got{99};
        // The result is true exactly when an address list comes back. An empty expected list marks
        // a case that must fail.
        EXPECT_EQ(ParseAddressList(c.text, got), !c.addresses.empty());
        EXPECT_EQ(got, c.addresses);
    }
    // TargetsAt makes one target per address with the same setting and an empty name.
    const std::vector<MonitorTarget> t = TargetsAt({3, 4}, {9600, 1});
    EXPECT_TRUE(Same(t, {{3, {9600, 1}, ""}, {4, {9600, 1}, ""}}));
    EXPECT_EQ(DuplicateTarget(t), -1);
    // DuplicateTarget returns the index of the first target repeating an earlier one's port,
    // address and setting, names aside. Index 2 repeats index 0, while index 1 differs in stop
    // bits.
    EXPECT_EQ(DuplicateTarget({{3, {9600, 1}, "a"}, {3, {9600, 2}, ""}, {3, {9600, 1}, "b"}}), 2);
    // Per line: the same address and setting on two lines are two detectors.
    EXPECT_EQ(DuplicateTarget({On("/dev/ttyUSB0", 3), On("/dev/ttyUSB1", 3), On("", 3)}), -1);
    // Index 2 repeats index 1's port, address and setting.
    EXPECT_EQ(DuplicateTarget({On("/dev/ttyUSB0", 3), On("/dev/ttyUSB1", 3), On("/dev/ttyUSB1", 3)}),
              2);
}

namespace {

// Three detectors: 1 tested and reset, 5 tested and still in fire with a
// fault seen, 17 never answered.
MonitorSnapshot WalkedLine()
{
    // Every walk time below is an offset from walkStartedAt, so the report rows can be rebuilt
    // from the same values.
    const WallTime t0 = std::chrono::system_clock::now();
    MonitorSnapshot s;
    s.walkStartedAt = t0;
    s.detectors.resize(3);
    DetectorStatus& a = s.detectors[0];
    a.target = {1, {19200, 2}, "Резервуар 3, север"};
    a.seen = true;
    a.state = 0x0800;
    a.walk.fireSeen = a.walk.resetSeen = true;
    a.walk.fireAt = t0 + std::chrono::seconds(10);
    a.walk.resetAt = t0 + std::chrono::seconds(20);
    // The row for this detector shows the health numbers as 120,3,2,1,0,3.1,3.4,9.0. The 3 is the
    // sum of silent 2, garbled 1 and 0 refusals, and the microseconds appear as milliseconds to
    // one decimal place.
    a.health.answers = 120;
    a.health.silent = 2;
    a.health.garbled = 1;
    a.health.minMicros = 3100;
    a.health.medianMicros = 3400;
    a.health.maxMicros = 9000;
    DetectorStatus& b = s.detectors[1];
    b.target = {5, {9600, 1}, "<Насосная & склад>"};
    b.seen = true;
    b.state = 0x0805;
    b.walk.fireSeen = b.walk.faultSeen = true;
    b.walk.fireAt = b.walk.faultAt = t0 + std::chrono::seconds(30);
    b.health.answers = 80;
    s.detectors[2].target = {17, {19200, 2}, ""};
    // Lost and never seen: its row has no type or times, and its 40 silent polls show as both the
    // failure total and the silent count.
    s.detectors[2].lost = true;
    s.detectors[2].health.silent = 40;
    return s;
}

}  // namespace

TEST(Report, CsvNamesThePortTheDateAndEveryDetector)
{
    // Detectors 1 and 5 saw a fire and 17 did not, which gives the total "2 of 3". Detector 5
    // counts as tested without a reset.
    const MonitorSnapshot s = WalkedLine();
    const ReportInfo info{"/dev/ttyUSB0", s.walkStartedAt + std::chrono::minutes(5)};
    // ReportFor picks the format from the file name's extension. The HTML test below passes
    // "Walk.HTML", so the extension is matched regardless of case.
    const std::string csv = ReportFor("walk.csv", s, info);
    EXPECT_NE(csv.find("Порт,/dev/ttyUSB0\r\n"), std::string::npos);
    EXPECT_NE(csv.find("Дата," + LocalTimeText(info.writtenAt) + "\r\n"), std::string::npos);
    EXPECT_NE(csv.find("Итог,проверено 2 из 3\r\n"), std::string::npos);
    // Detector 1's row: its name is quoted for the comma, and its fire and reset times surround an
    // empty fault time.
    const std::string row1 = "1,19200,2,\"Резервуар 3, север\",ИПП 3ИК,Дежурный режим," +
                             LocalTimeText(s.detectors[0].walk.fireAt) + ",," +
                             LocalTimeText(s.detectors[0].walk.resetAt) +
                             ",120,3,2,1,0,3.1,3.4,9.0\r\n";
    EXPECT_NE(csv.find(row1), std::string::npos) << csv;
    const std::string fire5 = LocalTimeText(s.detectors[1].walk.fireAt);
    // The angle brackets and ampersand stay bare in CSV. The fire and fault columns repeat the
    // same time because both were set to the same instant.
    EXPECT_NE(csv.find("5,9600,1,<Насосная & склад>,ИПП 3ИК,Неисправность," + fire5 + "," + fire5 +
                       ",,80,0,0,0,0,,,\r\n"),
              std::string::npos)
        << csv;
    EXPECT_NE(csv.find("17,19200,2,,,Нет ответа,,,,0,40,40,0,0,,,\r\n"), std::string::npos) << csv;
}

TEST(Report, HtmlStandsAloneAndPrints)
{
    const MonitorSnapshot s = WalkedLine();
    const std::string html = ReportFor("Walk.HTML", s, {"COM3", s.walkStartedAt});
    // The checks below cover the doctype first, the charset and print rules inside the page, and
    // no reference to anything outside it.
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(html.find("@media print"), std::string::npos);
    // Nothing from outside: no scripts, links, images or remote styles.
    for (const char* outside : {"<script", "<link", "<img", "src=", "href=", "@import", "url("})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    EXPECT_NE(html.find("COM3"), std::string::npos);
    EXPECT_NE(html.find("проверено 2 из 3"), std::string::npos);
    // In HTML the name is escaped as entities, and its raw form must not appear anywhere.
    EXPECT_NE(html.find("&lt;Насосная &amp; склад&gt;"), std::string::npos);
    EXPECT_EQ(html.find("<Насосная"), std::string::npos);
    // Each state class appears on exactly one row: detector 5 is in fault and 17 is lost.
    EXPECT_EQ(Count(html, "<tr class=\"fault\">"), 1u);
    EXPECT_EQ(Count(html, "<tr class=\"lost\">"), 1u);
    EXPECT_EQ(Count(html, "<td class=\"n\">17</td>"), 1u);
    // The same health numbers as the CSV, spelled out: 3 failures split as 2 silent, 1 garbled and
    // 0 refused, then min / median / max in ms.
    EXPECT_NE(html.find("3 (нет ответа 2, искажено 1, отказ 0)"), std::string::npos);
    EXPECT_NE(html.find("3.1 / 3.4 / 9.0"), std::string::npos);
}

TEST(Report, EventLogLines)
{
    MonitorEvent e;
    e.kind = MonitorEventKind::Change;
    // The time is a whole second plus 42 ms, so the fraction must come out zero-padded as ".042".
    e.time = std::chrono::system_clock::from_time_t(1765000000) + std::chrono::milliseconds(42);
    e.address = 5;
    e.setting = {19200, 2};
    e.oldState = 0x0800;
    e.state = 0x0801;
    const std::string line = EventLogLine(e, "Резервуар 3, север");
    const std::string iso = IsoTimeMillis(e.time);
    EXPECT_EQ(iso.size(), 29u) << iso;  // 2025-12-06T05:46:40.042+00:00
    // Characters 19 to 22 are the fraction right after the seconds. The 29 characters hold date,
    // time, milliseconds and a ±hh:mm offset.
    EXPECT_EQ(iso.substr(19, 4), ".042");
    // A change row gives the new state as four hex digits, then as two bytes of bits, then a text
    // naming the old and the new state.
    EXPECT_EQ(line, iso + ",5,19200,2,\"Резервуар 3, север\",change,0x0801,00001000 00000001,"
                          "Изменение: Дежурный режим → Режим Пожар\r\n");
    EXPECT_EQ(std::string(EventLogHeader()),
              "time,address,speed,stop_bits,name,event,state,bits,text\r\n");
    e.kind = MonitorEventKind::Lost;
    // A Lost event leaves the state and bits cells empty.
    EXPECT_EQ(EventLogLine(e, ""), iso + ",5,19200,2,,lost,,,Нет ответа\r\n");

    // A name of two lines, or with escapes, still makes one record a line.
    EXPECT_EQ(EventLogLine(e, "две\nстроки, \x1b[2J"),
              iso + ",5,19200,2,\"две\\nстроки, \\x1b[2J\",lost,,,Нет ответа\r\n");
}

// Names and ports as a spreadsheet would run them, in every CSV the tool
// writes: no cell begins as a formula, but for the numbers it writes itself.
TEST(Report, NoCellOfAnyCsvIsAFormula)
{
    const std::string formula = "=HYPERLINK(\"http://evil\",\"click\")";
    MonitorSnapshot s = WalkedLine();
    s.detectors[0].target.name = formula;
    s.detectors[1].target.name = "+cmd|' /C calc'!A0";
    s.detectors[2].target.name = "@SUM(1)";
    // The copy gives two lines whose ports and identities begin with - and =, and moves detector 2
    // to the second line, so the several-line report is checked too.
    MonitorSnapshot several = s;
    several.lines.resize(2);
    several.lines[0].port = several.lines[0].identity = "-x";
    several.lines[1].port = several.lines[1].identity = "=y";
    several.detectors[2].line = 1;
    MonitorEvent e;
    e.kind = MonitorEventKind::Lost;
    e.address = 5;
    e.setting = {19200, 2};
    const struct {
        const char* what;
        std::string csv;
    } files[] = {
        {"report", ReportCsv(s, {"=COM3", s.walkStartedAt})},
        {"report of two lines", ReportCsv(several, {"", s.walkStartedAt})},
        {"event log", EventLogLine(e, formula)},
        {"event log of two lines", EventLogLine(e, "-2+3", "+port")},
        {"site list", SiteListCsv({{1, {19200, 2}, formula, "@port"}})},
        {"commissioning log", LogLine({"2026-12-16T08:30:01+00:00", "=COM3", 2, 19200, 2, 0,
                                       kLogByEcho})},
    };
    // Each file is split into cells. A non-empty cell that is not a plain number must not begin
    // with a formula character, and at least one cell must begin with an apostrophe. That shows
    // the formula text was kept in neutralised form, not dropped.
    for (const auto& f : files) {
        SCOPED_TRACE(f.what);
        std::vector<std::vector<std::string>> records;
        ASSERT_TRUE(SplitCsv(f.csv, records)) << f.csv;
        size_t neutralised = 0;
        for (const std::vector<std::string>& record : records)
            for (const std::string& cell : record) {
                if (cell.empty())
                    continue;
                // A number is digits and dots after an optional leading minus. "-2" passes this
                // way, but "-x" must have been neutralised.
                const bool number =
                    cell.find_first_not_of("0123456789.", cell[0] == '-' ? 1 : 0) ==
                        std::string::npos;
                EXPECT_TRUE(number || std::string("=+-@\t\r").find(cell[0]) == std::string::npos)
                    << cell;
                // The bool adds 0 or 1.
                neutralised += cell[0] == '\'';
            }
        EXPECT_GT(neutralised, 0u) << f.csv;
    }
}

TEST(Report, CsvKeepsOneDetectorALine)
{
    // A name with CR LF inside it, and a port ending in LF.
    MonitorSnapshot s = WalkedLine();
    s.detectors[0].target.name = "Резервуар\r\n3";
    const std::string csv = ReportCsv(s, {"COM3\n", s.walkStartedAt});
    EXPECT_NE(csv.find("Порт,COM3\\n\r\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\r\n1,19200,2,Резервуар\\r\\n3,"), std::string::npos) << csv;
    // With both escaped, every LF in the file belongs to a CR LF and so does every CR, so each
    // detector stays on one physical line.
    EXPECT_EQ(Count(csv, "\n"), Count(csv, "\r\n"));
    EXPECT_EQ(Count(csv, "\r"), Count(csv, "\r\n"));
}

namespace {

// Two lines, their detectors interleaved in the list: line 0 (a by-id
// converter) walked through, line 1 (a gateway) never taken.
MonitorSnapshot WalkedSite()
{
    // The detectors alternate lines by index parity: 0 and 2 are on the first line, 1 and 3 on the
    // gateway. The addresses {1, 1, 5, 2} put address 1 on both lines. Only the first line's
    // detectors saw a fire, and the gateway carries an error.
    const WallTime t0 = std::chrono::system_clock::now();
    MonitorSnapshot s;
    s.walkStartedAt = t0;
    s.lines.resize(2);
    s.lines[0].port = "/dev/ttyUSB0";
    s.lines[0].identity = "/dev/serial/by-id/usb-FTDI_A-if00-port0";
    s.lines[0].cycles = 40;
    s.lines[1].port = s.lines[1].identity = "tcp://10.0.0.7:502";
    s.lines[1].error = 1;
    s.lines[1].errorText = "tcp://10.0.0.7:502 не отвечает";
    s.detectors.resize(4);
    const int addresses[] = {1, 1, 5, 2};
    for (size_t i = 0; i < 4; ++i) {
        s.detectors[i].target = {addresses[i], {19200, 2}, "место " + std::to_string(i)};
        s.detectors[i].line = i % 2;
    }
    for (size_t i : {0u, 2u}) {
        s.detectors[i].seen = true;
        s.detectors[i].walk.fireSeen = true;
        s.detectors[i].walk.fireAt = t0 + std::chrono::seconds(10);
    }
    return s;
}

}  // namespace

// A report of several lines counts the walk over the site and per line,
// and groups the detectors under their line, whatever order the list had.
TEST(Report, SeveralLinesGroupedUnderEachLinesIdentity)
{
    const MonitorSnapshot s = WalkedSite();
    const ReportInfo info{"", s.walkStartedAt + std::chrono::minutes(5)};
    const std::string csv = ReportCsv(s, info);
    // Each part is searched for from one byte past the previous match, so these parts must appear
    // in this order. The first line's detectors 0 and 2 are grouped ahead of the gateway's 1 and
    // 3, although the list interleaves them.
    const char* const inOrder[] = {
        "Отчёт о проверке линий извещателей\r\n",
        "Итог,проверено 2 из 4\r\n",
        "\r\nЛиния,/dev/serial/by-id/usb-FTDI_A-if00-port0\r\nПорт,/dev/ttyUSB0\r\n"
        "Итог линии,проверено 2 из 2\r\n",
        "\r\n1,19200,2,место 0,",
        "\r\n5,19200,2,место 2,",
        "\r\nЛиния,tcp://10.0.0.7:502\r\nИтог линии,проверено 0 из 2\r\n"
        "Линия,не открылась: tcp://10.0.0.7:502 не отвечает\r\n",
        "\r\n1,19200,2,место 1,",
        "\r\n2,19200,2,место 3,",
    };
    size_t at = 0;
    for (const char* part : inOrder) {
        const size_t found = csv.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n" << csv;
        at = found + 1;
    }
    // A "Порт," row appears only where the identity differs from the port, which is the first line
    // alone.
    EXPECT_EQ(Count(csv, "Порт,"), 1u);  // the gateway's identity is its port
    // One column header per line, and likewise one thead per line in the HTML below.
    EXPECT_EQ(Count(csv, "Адрес,Скорость"), 2u);

    const std::string html = ReportHtml(s, info);
    const size_t first = html.find("<h2>Линия /dev/serial/by-id/usb-FTDI_A-if00-port0</h2>");
    const size_t second = html.find("<h2>Линия tcp://10.0.0.7:502</h2>");
    ASSERT_NE(first, std::string::npos) << html;
    ASSERT_NE(second, std::string::npos) << html;
    EXPECT_LT(first, html.find("место 0"));
    EXPECT_LT(html.find("место 2"), second);
    EXPECT_LT(second, html.find("место 1"));
    EXPECT_LT(second, html.find("место 3"));
    EXPECT_NE(html.find("<b>проверено 2 из 4</b>"), std::string::npos);
    EXPECT_NE(html.find("не открылась: tcp://10.0.0.7:502 не отвечает"), std::string::npos);
    EXPECT_EQ(Count(html, "<thead>"), 2u);

    // One line's snapshot (as LineMonitor fills it): the report of today.
    MonitorSnapshot one = WalkedLine();
    one.lines.resize(1);
    one.lines[0].port = one.lines[0].identity = "/dev/ttyUSB0";
    EXPECT_EQ(ReportCsv(WalkedLine(), {"/dev/ttyUSB0", info.writtenAt}),
              ReportCsv(one, {"/dev/ttyUSB0", info.writtenAt}));
    EXPECT_EQ(ReportCsv(one, {"/dev/ttyUSB0", info.writtenAt}).find("Линия,"), std::string::npos);
}

// A detector replaced at its place: the one before keeps its row with its
// own test, marked replaced, before the one there now, untested; the
// count is of the detectors there now.
TEST(Report, AReplacedDetectorKeepsItsOwnRowAndTest)
{
    // The detector before the replacement keeps its own walk and health in replaced[0], with state
    // 0x0000 and the swap time. The current detector starts with no walk and 7 answers.
    MonitorSnapshot s = WalkedLine();
    s.detectors.resize(1);
    DetectorStatus& d = s.detectors[0];
    const WallTime swapped = s.walkStartedAt + std::chrono::seconds(40);
    d.replaced.push_back({0x0000, d.walk, d.health, swapped});
    d.replacements = 1;
    d.walk = WalkRecord{};
    d.health = DetectorHealth{};
    d.health.answers = 7;
    const ReportInfo info{"/dev/ttyUSB0", s.walkStartedAt + std::chrono::minutes(5)};
    const std::string csv = ReportCsv(s, info);
    // The earlier row shows its own type for the state it kept, the word for replaced with the
    // swap time, and its full test and health. It comes before the current row.
    const std::string before = "1,19200,2,\"Резервуар 3, север\",ИПП ИК/УФ,Заменён " +
                               LocalTimeText(swapped) + "," +
                               LocalTimeText(d.replaced[0].walk.fireAt) + ",," +
                               LocalTimeText(d.replaced[0].walk.resetAt) +
                               ",120,3,2,1,0,3.1,3.4,9.0\r\n";
    const std::string now =
        "1,19200,2,\"Резервуар 3, север\",ИПП 3ИК,Дежурный режим,,,,7,0,0,0,0,,,\r\n";
    ASSERT_NE(csv.find(before), std::string::npos) << csv;
    EXPECT_LT(csv.find(before), csv.find(now)) << csv;
    // Only the current detector is counted, and its walk is empty, so the total is 0 of 1.
    EXPECT_NE(csv.find("Итог,проверено 0 из 1\r\n"), std::string::npos) << csv;

    const std::string html = ReportHtml(s, info);
    EXPECT_EQ(Count(html, "<tr class=\"replaced\">"), 1u) << html;
    const size_t old = html.find("<td>ИПП ИК/УФ</td><td>Заменён " + LocalTimeText(swapped) +
                                 "</td><td>" + LocalTimeText(d.replaced[0].walk.fireAt));
    ASSERT_NE(old, std::string::npos) << html;
    EXPECT_LT(old, html.find("<td>ИПП 3ИК</td><td>Дежурный режим</td><td></td>")) << html;
    EXPECT_NE(html.find("<b>проверено 0 из 1</b>"), std::string::npos);

    // More replaced than kept: the report says how many it leaves out.
    d.replacements = 3;
    EXPECT_NE(ReportCsv(s, info).find(",,Прежних извещателей не показано: 2,,,,0,0,0,0,0,,,\r\n"),
              std::string::npos)
        << ReportCsv(s, info);
}

TEST(Report, EventLogOfSeveralLinesNamesThePort)
{
    MonitorEvent e;
    e.kind = MonitorEventKind::Lost;
    e.time = std::chrono::system_clock::from_time_t(1765000000);
    e.address = 5;
    e.setting = {19200, 2};
    const std::string iso = IsoTimeMillis(e.time);
    // With several lines, the event log puts a port column right after the time.
    EXPECT_EQ(std::string(EventLogHeaderWithPort()),
              "time,port,address,speed,stop_bits,name,event,state,bits,text\r\n");
    EXPECT_EQ(EventLogLine(e, "a", "/dev/ttyUSB1"), iso + ",/dev/ttyUSB1,5,19200,2,a,lost,,,Нет ответа\r\n");
    // A port with a comma is quoted, and its LF is escaped.
    EXPECT_EQ(EventLogLine(e, "", "tcp://[::1]:502,x\n"),
              iso + ",\"tcp://[::1]:502,x\\n\",5,19200,2,,lost,,,Нет ответа\r\n");
    e.kind = MonitorEventKind::LineAway;
    e.address = 0;
    e.setting = {0, 0};
    // A line-level event has no detector: address and setting are written as zeros and the state
    // cells stay empty.
    EXPECT_EQ(EventLogLine(e, "", "COM3"), iso + ",COM3,0,0,0,,line_away,,,Линия недоступна\r\n");
}
