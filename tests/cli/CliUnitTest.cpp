// ulmar-cli's own logic: option parsing and what it prints.
#include "cli/CliMonitor.h"
#include "cli/CliOptions.h"
#include "cli/CliOutput.h"
#include "cli/CliWork.h"
#include "cli/ConsoleKeys.h"
#include "site/MonitorReport.h"
#include "support/EnglishWords.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

namespace {

// Each row pairs a command line with the options ParseCli must produce. The first row, a bare
// "read", fixes the defaults: no port, 19200 bit/s, 2 stop bits, address 1 and text output. The
// third row shows that options may come before the subcommand and may use the "--name=value" form.
TEST(CliParse, GoodCommandLines)
{
    // Rows leave no field out, so a row that does not name an option still states the default it
    // expects for it.
    const struct {
        std::vector<std::string> args;
        Subcommand subcommand;
        std::string port;
        int speed, stopBits, address;
        bool json;
    } cases[] = {
        {{"read"}, Subcommand::Read, "", 19200, 2, 1, false},
        {{"read", "--port", "COM3", "--address", "247", "--speed", "1200", "--stop-bits", "1"},
         Subcommand::Read, "COM3", 1200, 1, 247, false},
        {{"--json", "--port=/dev/serial/by-id/usb-x", "read", "--speed=38400"}, Subcommand::Read,
         "/dev/serial/by-id/usb-x", 38400, 2, 1, true},
        {{"standby", "--all"}, Subcommand::Standby, "", 19200, 2, 1, false},
        {{"ports", "--json"}, Subcommand::Ports, "", 19200, 2, 1, true},
    };
    for (const auto& c : cases) {
        const CliParse p = ParseCli(c.args);
        // ASSERT stops the test at the first row that fails to parse and prints the parser's own
        // error, so the field checks below never read options from a failed parse.
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(c.subcommand, p.options.subcommand);
        EXPECT_EQ(c.port, p.options.port);
        EXPECT_EQ(c.speed, p.options.speed);
        EXPECT_EQ(c.stopBits, p.options.stopBits);
        EXPECT_EQ(c.address, p.options.address);
        EXPECT_EQ(c.json, p.options.json);
    }
}

// Options that belong to one subcommand land in their own fields. The test covers set-link, scan
// and commission, the journal files, and help.
TEST(CliParse, SubcommandValues)
{
    // set-link needs all three --to-* options together, as WrongUsage shows. force starts false,
    // and a bare "--force" with no value sets it.
    CliParse p = ParseCli({"set-link", "--to-address", "5", "--to-speed", "9600", "--to-stop-bits", "1"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(5, p.options.toAddress);
    EXPECT_EQ(9600, p.options.toSpeed);
    EXPECT_EQ(1, p.options.toStopBits);
    EXPECT_FALSE(p.options.force);
    p = ParseCli({"set-link", "--to-address", "5", "--to-speed", "9600", "--to-stop-bits", "1",
                  "--force"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.options.force);

    // For scan, --speeds and --stop-bits take comma lists. They keep the order given, so 19200
    // stays before 1200, and the stop bits fill stopBitsList rather than the single stopBits
    // field.
    p = ParseCli({"scan", "--from", "3", "--to", "40", "--speeds", "19200,1200", "--stop-bits", "1",
                  "--turnaround", "35", "--first"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(3, p.options.from);
    EXPECT_EQ(40, p.options.to);
    EXPECT_EQ((std::vector<int>{19200, 1200}), p.options.speeds);
    EXPECT_EQ((std::vector<int>{1}), p.options.stopBitsList);
    EXPECT_EQ(35, p.options.turnaroundMs);
    EXPECT_TRUE(p.options.first);

    // A scan with no range options covers addresses 1 through 247 with a 20 ms turnaround.
    p = ParseCli({"scan"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(1, p.options.from);
    EXPECT_EQ(247, p.options.to);
    EXPECT_EQ(20, p.options.turnaroundMs);
    // 5 and 1000 are both accepted, and WrongUsage rejects 4 and 1001, so both ends of the
    // turnaround range are inclusive and exact.
    for (const int edge : {5, 1000}) {
        p = ParseCli({"scan", "--turnaround", std::to_string(edge)});
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(edge, p.options.turnaroundMs);
    }

    // With no --to-speed or --to-stop-bits, commission targets 19200 bit/s and 2 stop bits. These
    // are the same values read uses by default.
    p = ParseCli({"commission", "--first-address", "2", "--count", "40", "--log", "site.csv"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(2, p.options.firstAddress);
    EXPECT_EQ(40, p.options.count);
    EXPECT_EQ("site.csv", p.options.logFile);
    EXPECT_EQ(19200, p.options.toSpeed);
    EXPECT_EQ(2, p.options.toStopBits);

    // Address 1 is free once the batch moves to another speed.
    EXPECT_TRUE(ParseCli({"commission", "--first-address", "1", "--to-speed", "9600"}).ok);
    // Changing only the stop bits also frees address 1. WrongUsage refuses first address 1 only
    // while both speed and stop bits stay 19200 and 2.
    EXPECT_TRUE(ParseCli({"commission", "--first-address", "1", "--to-stop-bits", "1"}).ok);
    // The journal's files go with every subcommand.
    for (const char* sub : {"ports", "read", "scan", "commission"}) {
        // commission cannot parse without --first-address, so its call keeps "--first-address 2".
        // The other subcommands are parsed again with only the two file options.
        p = ParseCli({sub, "--trace", "t.txt", "--capture=c.pcap", "--first-address", "2"});
        if (std::string(sub) != "commission")
            p = ParseCli({sub, "--trace", "t.txt", "--capture=c.pcap"});
        ASSERT_TRUE(p.ok) << sub << ": " << p.error;
        EXPECT_EQ("t.txt", p.options.traceFile);
        EXPECT_EQ("c.pcap", p.options.captureFile);
    }
    // standby, which is not in the loop above, also takes --capture.
    EXPECT_TRUE(ParseCli({"standby", "--all", "--capture", "c.pcap"}).ok);

    // Help needs nothing else.
    EXPECT_TRUE(ParseCli({"set-link", "--help"}).ok);
    // "-h" is the short form and sets options.help. With help set, set-link parses as ok even
    // though its required --to-* options are absent.
    EXPECT_TRUE(ParseCli({"standby", "-h"}).options.help);
}

TEST(CliParse, WrongUsage)
{
    // Each row pairs a bad command line with the exact error text. A value error quotes what the
    // user typed in «», even when it is empty, so "+5" and "5x" show that an address must be plain
    // digits with nothing before or after. The rows also cover a value given to a flag, an option
    // the subcommand does not take, several --port options for a one-line command, a repeated
    // port, and a file named twice.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{}, "не указана команда"},
        {{"--json"}, "не указана команда"},
        {{"read", "extra"}, "лишний аргумент: extra"},
        {{"read", "--address", "+5"}, "--address: адрес от 1 до 247, а не «+5»"},
        {{"read", "--address", "5x"}, "--address: адрес от 1 до 247, а не «5x»"},
        {{"read", "--address="}, "--address: адрес от 1 до 247, а не «»"},
        {{"read", "--stop-bits", "3"}, "--stop-bits: стоп-битов 1 или 2, а не «3»"},
        {{"read", "--all"}, "команда read не принимает параметр --all"},
        {{"read", "--to-address", "3"}, "команда read не принимает параметр --to-address"},
        {{"read", "--json=1"}, "параметр --json не принимает значения"},
        {{"standby", "--all=yes"}, "параметр --all не принимает значения"},
        {{"set-link", "--force=yes"}, "параметр --force не принимает значения"},
        {{"standby", "--all", "--force"}, "команда standby не принимает параметр --force"},
        {{"set-link", "--to-address", "5", "--to-speed", "9600"},
         "команде set-link нужны --to-address, --to-speed и --to-stop-bits"},
        {{"set-link", "--to-address", "5", "--to-speed", "9600", "--to-stop-bits", "0"},
         "--to-stop-bits: стоп-битов 1 или 2, а не «0»"},
        {{"scan", "--speeds", "19200,,9600"}, "--speeds: список через запятую, например 19200,9600, а не «19200,,9600»"},
        {{"scan", "--speeds", "19200,57600"},
         "--speeds: скорости из 1200, 2400, 4800, 9600, 19200, 38400, а не «19200,57600»"},
        {{"scan", "--stop-bits", "2,3"}, "--stop-bits: стоп-битов 1 или 2, а не «2,3»"},
        {{"scan", "--from", "50", "--to", "40"}, "--from больше, чем --to"},
        // The scan's own range: nothing is clamped behind the user's back.
        {{"scan", "--turnaround", "0"}, "--turnaround: миллисекунд от 5 до 1000, а не «0»"},
        {{"scan", "--turnaround", "4"}, "--turnaround: миллисекунд от 5 до 1000, а не «4»"},
        {{"scan", "--turnaround", "1001"}, "--turnaround: миллисекунд от 5 до 1000, а не «1001»"},
        {{"commission"}, "команде commission нужен --first-address N"},
        {{"commission", "--first-address", "1"},
         "--first-address: с заводскими скоростью и стоп-битами адрес от 2: по адресу 1 ждут "
         "новые извещатели"},
        {{"commission", "--first-address", "1", "--to-speed", "19200", "--to-stop-bits", "2"},
         "--first-address: с заводскими скоростью и стоп-битами адрес от 2: по адресу 1 ждут "
         "новые извещатели"},
        {{"commission", "--first-address", "2", "--address", "3"},
         "команда commission не принимает параметр --address"},
        {{"--address", "3"}, "параметр --address без команды"},
        // Only the scan and the monitor read several lines at once.
        {{"commission", "--port", "/dev/a", "--port", "/dev/b", "--first-address", "2"},
         "команда commission работает с одной линией: укажите один --port"},
        {{"read", "--port", "/dev/a", "--port", "/dev/b"},
         "команда read работает с одной линией: укажите один --port"},
        {{"set-link", "--port", "/dev/a", "--port=/dev/b", "--to-address", "5", "--to-speed",
          "9600", "--to-stop-bits", "1"},
         "команда set-link работает с одной линией: укажите один --port"},
        {{"standby", "--all", "--port", "/dev/a", "--port", "/dev/b"},
         "команда standby работает с одной линией: укажите один --port"},
        {{"monitor", "--addresses", "1", "--port", "/dev/a", "--port", "/dev/a"},
         "--port /dev/a указан дважды"},
        {{"scan", "--port", "/dev/a", "--port", "/dev/a"}, "--port /dev/a указан дважды"},
        {{"read", "--trace="}, "параметру --trace нужно имя файла"},
        {{"read", "--capture"}, "параметру --capture нужно значение"},
        {{"read", "--trace", "a", "--capture", "a"}, "--trace и --capture: нужны два разных файла"},
        {{"commission", "--first-address", "2", "--log", "a", "--capture", "a"},
         "--capture и --log: нужны два разных файла"},
        {{"monitor"}, "команде monitor нужен либо --addresses СПИСОК, либо --targets ФАЙЛ"},
        {{"monitor", "--addresses", "1-3", "--targets", "x.csv"},
         "команде monitor нужен либо --addresses СПИСОК, либо --targets ФАЙЛ"},
        {{"monitor", "--addresses", "0-3"},
         "--addresses: адреса от 1 до 247 списком или диапазоном, например 1-30 или 1,5,17, а "
         "не «0-3»"},
        {{"monitor", "--addresses", "1", "--duration", "0"},
         "--duration: секунд от 1 до 100000000, а не «0»"},
        {{"monitor", "--addresses", "1", "--report="}, "параметру --report нужно имя файла"},
        {{"monitor", "--addresses", "1", "--speeds", "9600"},
         "команда monitor не принимает параметр --speeds"},
    };
    for (const auto& c : cases) {
        const CliParse p = ParseCli(c.args);
        // The expected text is printed when a bad line is accepted, so the failure names the case.
        EXPECT_FALSE(p.ok) << c.error;
        // The whole message is compared, so any change to the wording of a parser message has to
        // be repeated in its row.
        EXPECT_EQ(c.error, p.error);
    }
}

TEST(CliOutput, JsonStringsEscapeWhatJsonNeedsAndKeepUtf8)
{
    const struct {
        const char* text;
        const char* json;
    } cases[] = {
        {"", "\"\""},
        {"ИПП 3ИК", "\"ИПП 3ИК\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"one\ntwo\r\tx", "\"one\\ntwo\\r\\tx\""},
        {"\x01\x1f", "\"\\u0001\\u001f\""},
        {"\x1b]0;x\x07", "\"\\u001b]0;x\\u0007\""},
        // Bytes that are not UTF-8 become U+FFFD: the line stays JSON.
        {"\xCD\xE0", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"a\xD0", "\"a\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.json, JsonString(c.text));
}

TEST(CliOutput, SurroundingBlanksGoInnerOnesStay)
{
    // Only spaces, tabs, CR and LF at the two ends go. Inside, the space and newline after
    // "Проверьте" are kept.
    EXPECT_EQ("ИПП ИК/УФ", WithoutSurroundingBlanks(" ИПП ИК/УФ "));
    EXPECT_EQ("Сбой чтения. Проверьте \nномер порта, адрес и скорость.",
              WithoutSurroundingBlanks("  Сбой чтения. Проверьте \nномер порта, адрес и скорость."));
    // A string of blanks only and an empty string both come out as "".
    EXPECT_EQ("", WithoutSurroundingBlanks(" \t\r\n "));
    EXPECT_EQ("", WithoutSurroundingBlanks(""));
}

// StateInBothForms checks the JSON and human forms of one state word together with the link it was
// read on.
TEST(CliOutput, StateInBothForms)
{
    const LinkPoint at{17, 9600, 1};
    // State 0 read at address 17, 9600 bit/s, 1 stop bit. "bits" holds the 16-bit word as two
    // groups of eight binary digits, high byte first, followed by the type name and the decoded
    // lines.
    EXPECT_EQ("{\"address\":17,\"speed\":9600,\"stop_bits\":1,\"state\":0,"
              "\"bits\":\"00000000 00000000\",\"type\":\"ИПП ИК/УФ\",\"lines\":["
              "\"Чувствительность высокая\",\"Самотестирование вкл\",\"Перегрузки нет\","
              "\"Дежурный режим\"]}",
              JsonState(at, 0).Text());
    // For 0x0FFF the high byte 0x0F prints as 00001111 and the low byte 0xFF as 11111111. Each
    // decoded line follows, indented by one space.
    EXPECT_EQ("00001111 11111111\n ИПП 3ИК \n Подогрев выкл\n Чувствительность низкая\n"
              " Самотестирование выкл\n Перегрузка есть\n Режим Неисправность\n",
              HumanState(0x0FFF));
    // The text " x " comes out as "x", so JsonDone trims the blanks around it. Address 0 is
    // written as given.
    EXPECT_EQ("{\"address\":0,\"speed\":19200,\"stop_bits\":2,\"done\":false,\"text\":\"x\"}",
              JsonDone({0, 19200, 2}, false, " x ").Text());
    // An empty description is still written, as "".
    EXPECT_EQ("{\"name\":\"COM1\",\"device\":\"/dev/ttyUSB0\",\"description\":\"\"}",
              JsonPort("COM1", "/dev/ttyUSB0", "").Text());
    EXPECT_EQ("Адрес 5, 19200 бит/сек, СтопБитов 2", HumanLink({5, 19200, 2}));
}

}  // namespace

#include "cli/CliLog.h"

#include <cstdlib>

namespace {

// LogHeader names eight CSV columns, and LogLine writes its fields in that order. The state goes
// out in decimal, so 0x0801 becomes 2049. The two status constants print as "echo" and
// "read_only". A port path that holds a comma is quoted as one field.
TEST(CliLog, LinesAndFields)
{
    EXPECT_EQ("time,port,address,speed,stop_bits,type,state,status\n", std::string(LogHeader()));
    EXPECT_EQ("2026-12-16T08:30:01+00:00,/dev/ttyUSB0,2,19200,2,ИПП 3ИК,2049,echo\n",
              LogLine({"2026-12-16T08:30:01+00:00", "/dev/ttyUSB0", 2, 19200, 2, 0x0801, kLogByEcho}));
    EXPECT_EQ("t,\"/dev/serial/by-id/a,b\",247,1200,1,ИПП ИК/УФ,0,read_only\n",
              LogLine({"t", "/dev/serial/by-id/a,b", 247, 1200, 1, 0, kLogByRead}));
    // CsvField quotes a field only when it holds a comma, a quote or a newline, and doubles any
    // quote inside. An empty field stays empty and unquoted, and a newline inside a quoted field
    // is kept as it is.
    const struct {
        const char* text;
        const char* field;
    } cases[] = {
        {"plain", "plain"}, {"", ""}, {"a,b", "\"a,b\""}, {"say \"x\"", "\"say \"\"x\"\"\""},
        {"two\nlines", "\"two\nlines\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.field, CsvField(c.text));
}

// Iso8601 formats in the process's local zone, taken from TZ. The POSIX zone strings count hours
// west of UTC. "CET-1" is one hour east, so 08:30:01 UTC becomes 09:30:01+01:00. "XXX+3:30" is 3 h
// 30 min west, giving 05:00:01-03:30.
TEST(CliLog, TimesInIso8601WithTheOffset)
{
    const char* saved = std::getenv("TZ");
    // setenv may overwrite the string getenv returned, so the old value is copied before the loop
    // changes TZ.
    const std::string before = saved ? saved : "";
    const struct {
        const char* zone;
        const char* text;
    } cases[] = {
        {"UTC0", "2026-12-16T08:30:01+00:00"},
        {"CET-1", "2026-12-16T09:30:01+01:00"},
        {"XXX+3:30", "2026-12-16T05:00:01-03:30"},
    };
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        // tzset makes the C library reread TZ. Without it, the earlier zone could still be used.
        tzset();
        EXPECT_EQ(c.text, Iso8601(1797409801)) << c.zone;
    }
    // The original TZ, or its absence, is put back so later tests in the same process see the zone
    // they started with.
    if (saved)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
    // This call drops the last test zone from the library's cached state.
    tzset();
}

// TimeLeftText rounds up to whole seconds, so 1 µs shows as 1 s. 59000001 µs rounds up to 60 s and
// shows as "1 мин 00 с". 185 s is 3 min 05 s. 3720 s is 62 min, shown as hours and minutes with no
// seconds. A negative time shows 0 s.
TEST(CliLog, TimeLeftRoundsUp)
{
    const struct {
        long long micros;
        const char* text;
    } cases[] = {
        {0, "осталось 0 с"},           {1, "осталось 1 с"},
        {59000000, "осталось 59 с"},   {59000001, "осталось 1 мин 00 с"},
        {185000000, "осталось 3 мин 05 с"}, {3720000000LL, "осталось 1 ч 02 мин"},
        {-5, "осталось 0 с"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, TimeLeftText(c.micros)) << c.micros;
}

}  // namespace

TEST(CliMonitor, OptionsEventsAndSummary)
{
    const CliParse p = ParseCli({"monitor", "--port", "COM3", "--addresses", "1-3,7", "--speed",
                                 "9600", "--stop-bits", "1", "--duration", "60", "--log", "ev.csv",
                                 "--report", "walk.html", "--json"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(Subcommand::Monitor, p.options.subcommand);
    // "1-3,7" expands in order to 1, 2, 3 and 7.
    EXPECT_EQ((std::vector<int>{1, 2, 3, 7}), p.options.addresses);
    EXPECT_EQ(60, p.options.durationSeconds);
    EXPECT_EQ("ev.csv", p.options.logFile);
    EXPECT_EQ("walk.html", p.options.reportFile);
    std::vector<MonitorTarget> targets;
    std::string error;
    // MonitorTargets fills error when it fails, and the assertion prints it.
    ASSERT_TRUE(MonitorTargets(p.options, targets, error)) << error;
    ASSERT_EQ(4u, targets.size());
    EXPECT_EQ(7, targets[3].address);
    // Each target carries the link given by --speed and --stop-bits, here 9600 bit/s with 1 stop
    // bit for address 7.
    EXPECT_EQ((LinkSetting{9600, 1}), targets[3].setting);

    MonitorEvent e;
    e.kind = MonitorEventKind::Change;
    e.time = std::chrono::system_clock::from_time_t(1765000000);
    e.address = 5;
    e.setting = {19200, 2};
    e.oldState = 0x0800;
    e.state = 0x0801;
    // The name may hold a comma and Cyrillic text, which go into the JSON string unchanged.
    const std::string json = MonitorEventJson(e, "Резервуар 3, север");
    // The expected time comes from IsoTimeMillis itself, so the check holds in any local zone.
    const std::string time = IsoTimeMillis(e.time);
    // A change event writes old_state and state in decimal (0x0800 is 2048, 0x0801 is 2049). The
    // bits, type and lines decode the new state only.
    EXPECT_EQ("{\"time\":\"" + time +
                  "\",\"address\":5,\"speed\":19200,\"stop_bits\":2,\"event\":\"change\","
                  "\"name\":\"Резервуар 3, север\",\"old_state\":2048,\"state\":2049,"
                  "\"bits\":\"00001000 00000001\",\"type\":\"ИПП 3ИК\",\"lines\":[\"Подогрев "
                  "вкл\",\"Чувствительность высокая\",\"Самотестирование вкл\",\"Перегрузки "
                  "нет\",\"Режим Пожар\"]}\n",
              json);
    e.kind = MonitorEventKind::Lost;
    // A lost event carries no state fields, and the empty name leaves out the "name" key.
    EXPECT_EQ("{\"time\":\"" + time +
                  "\",\"address\":5,\"speed\":19200,\"stop_bits\":2,\"event\":\"lost\"}\n",
              MonitorEventJson(e, ""));

    MonitorSnapshot s;
    s.cycles = 12;
    s.medianCycleMicros = 15600;
    s.detectors.resize(2);
    s.detectors[0].target = {1, {19200, 2}, ""};
    s.detectors[0].health.answers = 12;
    s.detectors[0].walk.fireSeen = s.detectors[0].walk.resetSeen = true;
    s.detectors[1].target = {9, {9600, 1}, ""};
    s.detectors[1].health.silent = 4;
    s.detectors[1].health.garbled = 1;
    // The 15600 µs median becomes cycle_ms 16, i.e. 15.6 ms rounded. failures is 5, the 4 silent
    // plus the 1 garbled. Detector 0, with fire and reset seen, counts as tested, and detector 1,
    // with neither, does not.
    EXPECT_EQ("{\"event\":\"summary\",\"cycles\":12,\"cycle_ms\":16,\"tested\":1,\"total\":2,"
              "\"detectors\":[{\"address\":1,\"speed\":19200,\"stop_bits\":2,\"answers\":12,"
              "\"failures\":0,\"fire_seen\":true,\"fault_seen\":false,\"reset_seen\":true},"
              "{\"address\":9,\"speed\":9600,\"stop_bits\":1,\"answers\":0,\"failures\":5,"
              "\"fire_seen\":false,\"fault_seen\":false,\"reset_seen\":false}]}\n",
              MonitorSummaryJson(s));

    // The terminal's table: a row per detector, every line erased to its end.
    s.detectors[0].seen = true;
    s.detectors[0].target.name = "Насосная";
    const std::string screen = MonitorScreen(s, {"02:30:01.250 Адрес 1: Нет ответа"}, "> ");
    EXPECT_NE(std::string::npos, screen.find("Дежурный режим")) << screen;
    EXPECT_NE(std::string::npos, screen.find("проверен, сброшен")) << screen;
    // Every row ends with "\033[K", which erases the rest of that terminal line so a shorter row
    // leaves no old text behind.
    EXPECT_NE(std::string::npos, screen.find("Насосная\033[K\n")) << screen;
    EXPECT_NE(std::string::npos, screen.find("проверено 1 из 2")) << screen;
    EXPECT_NE(std::string::npos, screen.find("02:30:01.250 Адрес 1: Нет ответа\033[K\n"));
    // No empty rows: "\n\n" must not appear anywhere on the screen.
    EXPECT_EQ(std::string::npos, screen.find("\n\n"));
    // On a narrow terminal no line wraps: each is cut, never inside a character.
    std::istringstream narrow(MonitorScreen(s, {"02:30:01.250 адрес 1: Нет ответа"}, "> ", 30));
    size_t rows = 0;
    for (std::string row; std::getline(narrow, row); ++rows) {
        // The erase sequence and what follows it are dropped so only the visible text is counted.
        row = row.substr(0, row.find("\033[K"));
        size_t characters = 0;
        // Characters are counted by their UTF-8 lead bytes, i.e. every byte not of the form
        // 10xxxxxx.
        for (unsigned char c : row)
            characters += (c & 0xC0) != 0x80;
        // At width 30 no visible row may hold more than 29 characters.
        EXPECT_LE(characters, 29u) << row;
        // The row may not end on 0xD0, a lead byte of a two-byte sequence. That would mean the cut
        // split a Cyrillic character.
        EXPECT_EQ(std::string::npos, row.find('\xD0', row.size() - 1)) << row;
    }
    // Only one event was given, yet the count includes six event rows, so the event area keeps a
    // fixed height.
    EXPECT_EQ(12u, rows);  // header, 2 detectors, summary, title, 6 events, prompt
}

// A site list's name with a terminal's escapes, a line break and a byte that
// is not UTF-8: a text line shows them escaped and stays one line, the
// screen keeps its rows, and the JSON line parses with the name in it.
TEST(CliMonitor, NamesFromAFileNeverActOnTheTerminal)
{
    // The name holds ESC and BEL sequences, a newline, a two-byte C1 control and the invalid byte
    // 0xFF.
    const std::string hostile = "\x1b]0;взлом\x07\x1b[2J\nдве\xC2\x9B" "31m\xFF";
    const std::string shown = "\\x1b]0;взлом\\x07\\x1b[2J\\nдве\\u009b31m\\xff";
    MonitorEvent e;
    e.kind = MonitorEventKind::Lost;
    e.time = std::chrono::system_clock::from_time_t(1765000000);
    e.address = 5;
    e.setting = {19200, 2};

    const std::string line = MonitorEventLine(e, hostile);
    EXPECT_EQ(IsoTimeMillis(e.time) + " Адрес 5, 19200 бит/сек, СтопБитов 2 «" + shown +
                  "»: Нет ответа\n",
              line);

    const std::string json = MonitorEventJson(e, hostile);
    // The only newline in the JSON is the one that ends it, so the name's newline was escaped.
    ASSERT_EQ(json.find('\n'), json.size() - 1) << json;
    const nlohmann::json parsed = nlohmann::json::parse(json);  // throws on bad UTF-8
    // Parsing gives back the name's bytes, with only 0xFF replaced by U+FFFD.
    EXPECT_EQ("\x1b]0;взлом\x07\x1b[2J\nдве\xC2\x9B" "31m\xEF\xBF\xBD", parsed["name"]);

    MonitorSnapshot s;
    s.detectors.resize(2);
    s.detectors[0].target = {5, {19200, 2}, hostile};
    s.detectors[1].target = {6, {19200, 2}, "a\r\nb"};
    s.detectors[1].seen = true;
    s.detectors[1].state = 0x0801;
    const std::string screen = MonitorScreen(s, {}, "> ");
    EXPECT_EQ(std::string::npos, screen.find('\x07')) << screen;
    EXPECT_EQ(std::string::npos, screen.find("\x1b]")) << screen;
    EXPECT_EQ(std::string::npos, screen.find("\x1b[2J")) << screen;
    EXPECT_EQ(std::string::npos, screen.find('\r')) << screen;
    EXPECT_NE(std::string::npos, screen.find(shown + "\033[K\n")) << screen;
    // CR and LF in a name show as \r and \n, so the row stays one row.
    EXPECT_NE(std::string::npos, screen.find("a\\r\\nb\033[K\n")) << screen;
    // Counting starts at 1 because the prompt row is the last and ends without a newline.
    size_t rows = 1;
    for (char c : screen)
        rows += c == '\n';
    EXPECT_EQ(12u, rows);  // header, 2 detectors, summary, title, 6 events, prompt

    // The index picks detector 1, at address 6. State 0x0801 shows as "Пожар", and the name is
    // escaped here as it is on the screen.
    EXPECT_EQ("адрес 6 «a\\r\\nb» (Пожар)", LatchedText(s, {1}));
}

// A run over several lines: each text says the line, and one line's texts
// stay as they were.
TEST(CliMonitor, TextsOfSeveralLinesNameTheLine)
{
    MonitorEvent e;
    e.kind = MonitorEventKind::Lost;
    e.time = std::chrono::system_clock::from_time_t(1765000000);
    e.address = 5;
    e.setting = {19200, 2};
    const std::string time = IsoTimeMillis(e.time);
    // An empty port gives exactly the one-line texts, whichever overload is called.
    EXPECT_EQ(MonitorEventLine(e, "x"), MonitorEventLine(e, "x", ""));
    EXPECT_EQ(MonitorEventJson(e, "x"), MonitorEventJson(e, "x", ""));
    // With a port, the text line starts with "Порт <port>" and two spaces, and the JSON puts
    // "port" right after "time".
    EXPECT_EQ(time + " Порт /dev/ttyUSB1  Адрес 5, 19200 бит/сек, СтопБитов 2 «x»: Нет ответа\n",
              MonitorEventLine(e, "x", "/dev/ttyUSB1"));
    EXPECT_EQ("{\"time\":\"" + time + "\",\"port\":\"/dev/ttyUSB1\",\"address\":5,\"speed\":19200,"
              "\"stop_bits\":2,\"event\":\"lost\"}\n",
              MonitorEventJson(e, "", "/dev/ttyUSB1"));
    // A port with escapes acts on no terminal.
    EXPECT_EQ(std::string::npos, MonitorEventLine(e, "", "COM3\x1b[2J").find('\x1b'));

    // Events of a line itself rather than of a detector. Only LineFailed carries text, which
    // follows the port in the line and goes to "text" in the JSON.
    struct LineCase {
        MonitorEventKind kind;
        std::string text;
        std::string line;
        std::string json;
    } cases[] = {
        {MonitorEventKind::LineAway, "", "Порт tcp://10.0.0.7  Линия недоступна",
         ",\"port\":\"tcp://10.0.0.7\",\"event\":\"line_away\"}"},
        {MonitorEventKind::LineBack, "", "Порт tcp://10.0.0.7  Линия снова доступна",
         ",\"port\":\"tcp://10.0.0.7\",\"event\":\"line_back\"}"},
        {MonitorEventKind::LineFailed, "tcp://10.0.0.7 не отвечает",
         "Порт tcp://10.0.0.7  tcp://10.0.0.7 не отвечает",
         ",\"port\":\"tcp://10.0.0.7\",\"event\":\"line_failed\",\"text\":\"tcp://10.0.0.7 не "
         "отвечает\"}"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        MonitorEvent l;
        l.kind = c.kind;
        l.time = e.time;
        // npos as the target marks an event that belongs to no detector, so no address, speed or
        // state is written.
        l.target = MonitorEvent::npos;
        l.text = c.text;
        EXPECT_EQ(time + " " + c.line + "\n", MonitorEventLine(l, "", "tcp://10.0.0.7"));
        EXPECT_EQ("{\"time\":\"" + time + "\"" + c.json + "\n",
                  MonitorEventJson(l, "", "tcp://10.0.0.7"));
    }

    // Two lines: 1 and 5 on the first, 1 on the gateway that never answered.
    MonitorSnapshot s;
    s.cycles = 10;
    s.lines.resize(2);
    s.lines[0].port = "/dev/ttyUSB0";
    s.lines[0].identity = "/dev/serial/by-id/usb-A";
    s.lines[0].cycles = 10;
    s.lines[0].medianCycleMicros = 20000;
    s.lines[1].port = s.lines[1].identity = "tcp://10.0.0.7";
    s.lines[1].error = 1;
    s.lines[1].errorText = "tcp://10.0.0.7 не отвечает";
    s.detectors.resize(3);
    s.detectors[0].target = {1, {19200, 2}, ""};
    s.detectors[1].target = {1, {19200, 2}, ""};
    s.detectors[1].line = 1;
    s.detectors[2].target = {5, {19200, 2}, "Склад"};
    for (size_t i : {0u, 2u})
        s.detectors[i].seen = true;
    s.detectors[2].state = 0x0801;
    s.detectors[2].walk.fireSeen = true;
    // "отвечают 2 из 3" counts the seen detectors 0 and 2. "проверено 1" is detector 2, which has
    // fire seen. A line is labelled by its identity, not its port, and 20000 µs prints as "20.0
    // мс" with one decimal.
    EXPECT_EQ("Итог: проверено 1 из 3; отвечают 2 из 3; линий 2\n"
              "  Линия /dev/serial/by-id/usb-A: проверено 1 из 2; отвечают 2 из 2; циклов 10, "
              "цикл 20.0 мс\n"
              "  Линия tcp://10.0.0.7: проверено 0 из 1; отвечают 0 из 1; "
              "не открылась: tcp://10.0.0.7 не отвечает\n",
              MonitorSummaryText(s));
    const nlohmann::json summary = nlohmann::json::parse(MonitorSummaryJson(s));
    // In JSON each detector's "port" is the line's port, not its identity. The identity goes only
    // into lines[].identity.
    EXPECT_EQ("tcp://10.0.0.7", summary.at("detectors")[1].at("port"));
    EXPECT_EQ("/dev/ttyUSB0", summary.at("detectors")[2].at("port"));
    EXPECT_EQ("/dev/serial/by-id/usb-A", summary.at("lines")[0].at("identity"));
    EXPECT_EQ(1, summary.at("lines")[0].at("tested"));
    EXPECT_EQ(2, summary.at("lines")[0].at("total"));
    EXPECT_EQ(20, summary.at("lines")[0].at("cycle_ms"));
    EXPECT_EQ("tcp://10.0.0.7 не отвечает", summary.at("lines")[1].at("error"));
    // A line without an error has no "error" key at all.
    EXPECT_FALSE(summary.at("lines")[0].contains("error"));

    const std::string screen = MonitorScreen(s, {}, "> ");
    // With several lines, the table starts with a "Лин." column.
    EXPECT_EQ(0u, screen.find("№   Лин. Адрес")) << screen;
    // Rows and lines are numbered from 1: row 3 is detector 2, on the first line, at address 5.
    EXPECT_NE(std::string::npos, screen.find("\n3   1    5     ")) << screen;
    EXPECT_NE(std::string::npos, screen.find("\n2   2    1     ")) << screen;
    EXPECT_NE(std::string::npos,
              screen.find("\nЛиния 1: /dev/serial/by-id/usb-A, проверено 1 из 2\033[K\n"))
        << screen;
    EXPECT_NE(std::string::npos,
              screen.find("\nЛиния 2: tcp://10.0.0.7, проверено 0 из 1, не работает\033[K\n"))
        << screen;
    // A latched text on several lines names the port, /dev/ttyUSB0, rather than the identity.
    EXPECT_EQ("адрес 5 «Склад» (Пожар, порт /dev/ttyUSB0)", LatchedText(s, {2}));

    // One line: the texts of one line, whatever its snapshot lists.
    MonitorSnapshot one = s;
    one.lines.resize(1);
    one.detectors.resize(1);
    // With one line left, the table has no "Лин." column.
    EXPECT_EQ(std::string::npos, MonitorScreen(one, {}, "> ").find("Лин.")) << MonitorScreen(one, {}, "> ");
    // No cycle timed in this snapshot: the count alone, no blank time.
    EXPECT_EQ("Итог: проверено 0 из 1; отвечают 1 из 1; циклов 10\n", MonitorSummaryText(one));
}

// What a run that did not go as planned says: a line that never ran has no
// cycle time to give, the site's cycles are all the lines' (not the fewest,
// 0 while one never ran), a detector silent since its fire is named by its
// last answer and as silent, and a line gone during the run is gone.
TEST(CliMonitor, TheTextsSayOnlyWhatWasSeen)
{
    MonitorSnapshot one;
    one.lineAway = true;
    one.detectors.resize(1);
    one.detectors[0].target = {1, {19200, 2}, ""};
    // A line away from the start shows 0 cycles and no cycle time, and ends with "линия недоступна
    // до конца".
    EXPECT_EQ("Итог: проверено 0 из 1; отвечают 0 из 1; циклов 0; линия недоступна до конца\n",
              MonitorSummaryText(one));
    const std::string screen = MonitorScreen(one, {}, "> ");
    EXPECT_NE(std::string::npos, screen.find("\nпроверено 0 из 1, циклов 0\033[K\n")) << screen;
    // "цикл  мс", with the number missing, must never appear.
    EXPECT_EQ(std::string::npos, screen.find("цикл  мс")) << screen;
    one.cycles = 3;
    one.medianCycleMicros = 15600;
    // Once cycles run, 15600 µs shows as "15.6 мс".
    EXPECT_NE(std::string::npos, MonitorSummaryText(one).find("; циклов 3, цикл 15.6 мс;"));

    // Two lines: one ran 132 cycles, the other was taken and never ran one.
    MonitorSnapshot s;
    s.cycles = 0;  // the fewest, as the site monitor keeps it
    s.medianCycleMicros = 33000;
    s.lines.resize(2);
    s.lines[0].port = s.lines[0].identity = "/dev/ttyUSB0";
    s.lines[0].running = true;
    s.lines[0].cycles = 132;
    s.lines[0].medianCycleMicros = 33000;
    s.lines[1].port = s.lines[1].identity = "/dev/pts/2";
    s.lines[1].running = true;
    s.lines[1].lineAway = true;
    s.detectors.resize(2);
    s.detectors[0].target = {1, {19200, 2}, ""};
    s.detectors[1].target = {1, {19200, 2}, "Склад"};
    s.detectors[1].line = 1;
    s.detectors[1].seen = s.detectors[1].lost = true;
    s.detectors[1].state = 0x0001;  // fire, then silent
    const nlohmann::json summary = nlohmann::json::parse(MonitorSummaryJson(s));
    // The site's count is taken from the lines' counts, 132 and 0 here, not from s.cycles.
    EXPECT_EQ(132, summary.at("cycles"));
    EXPECT_EQ(0, summary.at("lines")[1].at("cycles"));
    EXPECT_NE(std::string::npos, MonitorScreen(s, {}, "> ").find(", циклов 132, цикл 33.0 мс"));
    EXPECT_EQ(std::string::npos, MonitorSummaryText(s).find("цикл  мс")) << MonitorSummaryText(s);

    // A detector that was lost after its fire keeps "Пожар" from its last answer, adds "не
    // отвечает" and names its port.
    EXPECT_EQ("адрес 1 «Склад» (Пожар, не отвечает, порт /dev/pts/2)", LatchedText(s, {1}));
    s.detectors[1].lost = false;
    EXPECT_EQ("адрес 1 «Склад» (Пожар, порт /dev/pts/2)", LatchedText(s, {1}));

    EXPECT_EQ("ulmar-cli: порт /dev/pts/2 пропал во время наблюдения и до конца не вернулся\n",
              LineGoneTrouble("/dev/pts/2"));
    EXPECT_EQ("ulmar-cli: связь с tcp://127.0.0.1:1502 потеряна во время наблюдения и до конца "
              "не восстановлена\n",
              LineGoneTrouble("tcp://127.0.0.1:1502"));

    // A name that would turn the text around shows its controls instead.
    MonitorEvent e;
    e.kind = MonitorEventKind::Lost;
    e.address = 5;
    e.setting = {19200, 2};
    // e.time is left unset here, since the checks below look only at the name part of the line.
    const std::string line = MonitorEventLine(e, "Склад \xE2\x80\xAE" "3 дом");
    EXPECT_NE(std::string::npos, line.find("«Склад \\u202e3 дом»")) << line;
    EXPECT_EQ(std::string::npos, line.find("\xE2\x80\xAE")) << line;
}

namespace {

// What the terminal delivers, as the monitor's keys see it.
TEST(ConsoleKeys, Utf8CharactersAndWindowsFunctionKeys)
{
    const struct {
        std::string bytes;
        int key;
    } utf8[] = {
        {"q", 'q'},
        {"\xD0\xB4", 0x434},          // д
        {"\xD0\x9D", 0x41D},          // Н
        {"\xE2\x82\xAC", 0x20AC},     // €
        {"\xF0\x9F\x94\xA5", 0x1F525},
        {"\xC0\xB1", -1},             // an overlong '1'
        {"\xE0\x80\xB1", -1},
        {"\xD0\x34", -1},             // no continuation byte
        {"\xED\xA0\x80", -1},         // a surrogate half
        {"\xB4", -1},                 // a continuation byte alone
    };
    for (const auto& c : utf8) {
        SCOPED_TRACE(c.bytes);
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
        // Utf8Length takes the sequence length from the first byte, and the test reads 0 there as
        // no key. The min keeps Utf8CodePoint within the bytes actually given.
        const std::size_t n = Utf8Length(bytes[0]);
        // Overlong forms, a missing continuation and a surrogate half all decode to -1.
        EXPECT_EQ(c.key, n == 0 ? -1 : Utf8CodePoint(bytes, std::min(n, c.bytes.size())));
    }

    // F7 is 0 then 'A', an arrow 0xE0 then 'H': never the letter.
    const struct {
        unsigned code;
        int key;
        // dropNext is what WindowsConsoleKey leaves in its in/out flag. It says the next code
        // should be skipped.
        bool dropNext;
    } windows[] = {
        {0, -1, true}, {0xE0, -1, true}, {'a', 'a', false}, {'\r', '\n', false},
        {0x43D, 0x43D, false}, {'7', '7', false},
    };
    for (const auto& c : windows) {
        SCOPED_TRACE(c.code);
        // The flag starts at the opposite of the expected value, so each row proves the function
        // sets it both ways.
        bool dropNext = !c.dropNext;
        // Codes 0 and 0xE0 give -1 and set the flag. Other codes are returned as keys, with '\r'
        // turned into '\n', and clear it.
        EXPECT_EQ(c.key, WindowsConsoleKey(c.code, dropNext));
        EXPECT_EQ(c.dropNext, dropNext);
    }

    // Yes is y, Y, 0x434 and 0x414 (д, Д). No is n, N, 0x43D and 0x41D, plus 27, the ESC key.
    for (int yes : {int('y'), int('Y'), 0x434, 0x414})
        EXPECT_TRUE(IsYesKey(yes) && !IsNoKey(yes)) << yes;
    for (int no : {int('n'), int('N'), 0x43D, 0x41D, 27})
        EXPECT_TRUE(IsNoKey(no) && !IsYesKey(no)) << no;
    // Other letters, Enter and -1 count as neither yes nor no.
    for (int neither : {int('a'), int('q'), int('\n'), 0x44F, -1})
        EXPECT_FALSE(IsYesKey(neither) || IsNoKey(neither)) << neither;
}

}  // namespace

namespace {

// What the monitor tells a user on a terminal or line by line: every kind
// of event, the table, the summary and the latched ones, in Russian.
TEST(CliMonitor, TheTextsForAUserHaveNoEnglish)
{
    MonitorEvent e;
    e.time = std::chrono::system_clock::from_time_t(1765000000);
    e.address = 5;
    e.setting = {19200, 2};
    std::string all;
    const struct {
        MonitorEventKind kind;
        uint16_t oldState, state;
        bool resetOk;
        size_t address;
    } events[] = {
        {MonitorEventKind::First, 0, 0x0801, false, 5},
        {MonitorEventKind::Change, 0x0801, 0x0C04, false, 5},
        {MonitorEventKind::Lost, 0, 0, false, 5},
        {MonitorEventKind::Back, 0, 0x0000, false, 5},
        {MonitorEventKind::Replaced, 0x0001, 0x0800, false, 5},
        {MonitorEventKind::Reset, 0, 0, true, 5},
        {MonitorEventKind::Reset, 0, 0, false, 0},
        {MonitorEventKind::Ended, 0, 0, false, 0},
    };
    for (const auto& c : events) {
        e.kind = c.kind;
        e.oldState = c.oldState;
        e.state = c.state;
        e.resetOk = c.resetOk;
        e.address = static_cast<int>(c.address);
        // Reset and Ended carry their own text, so a text is set for them. The other kinds leave
        // the previous value in place.
        if (c.kind == MonitorEventKind::Reset)
            e.text = c.resetOk ? "Дежурный режим" : "Нет ответа";
        if (c.kind == MonitorEventKind::Ended)
            e.text = "Невозможно соединиться с ведомым";
        all += MonitorEventLine(e, "Насосная");
    }
    // Detectors seen with fire and fault, seen in another state, and lost with one replacement, so
    // the table, summary and latched texts each show several states.
    MonitorSnapshot s;
    s.cycles = 3;
    s.medianCycleMicros = 15600;
    s.detectors.resize(3);
    s.detectors[0].target = {1, {19200, 2}, "Резервуар 3"};
    s.detectors[0].seen = true;
    s.detectors[0].state = 0x0801;
    s.detectors[0].walk.fireSeen = s.detectors[0].walk.faultSeen = true;
    s.detectors[1].target = {5, {9600, 1}, ""};
    s.detectors[1].seen = true;
    s.detectors[1].state = 0x0C04;
    s.detectors[2].target = {17, {19200, 2}, ""};
    s.detectors[2].lost = true;
    s.detectors[2].replacements = 1;
    // The screen is built with an empty prompt and one event row. The latched text covers
    // detectors 0 and 1.
    all += MonitorScreen(s, {"02:30:01.250 адрес 1: Нет ответа"}, "") + MonitorSummaryText(s) +
           LatchedText(s, {0, 1});
    EXPECT_EQ("", texttest::Joined(texttest::EnglishWords(all))) << all;
}

}  // namespace
