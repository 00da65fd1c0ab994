// The walk-test report (CSV, HTML) and the monitor's event log (CSV).
#include "site/MonitorReport.h"

#include "detector/CommandTexts.h"
#include "detector/StateDecoding.h"
#include "site/LocalTime.h"
#include "site/SiteList.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace {


// A time equal to a default-constructed WallTime counts as not set; the reports use this to leave
// out the "Начало проверки" row when no walk test has started.
bool Set(WallTime t)
{
    return t != WallTime{};
}

// Escapes the four characters that could break HTML text or a quoted attribute. Every other byte
// is copied unchanged, so multi-byte UTF-8 text such as Cyrillic passes through intact. The
// escaping works one character at a time, so an '&' it produces is never escaped again.
std::string Html(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string TypeOfState(uint16_t state)
{
    return WithoutBlanksAround(DecodeState(state).typeText);
}

// Left empty for a detector that has not answered yet, so its unread state is not decoded into a
// type.
std::string TypeOf(const DetectorStatus& d)
{
    return d.seen ? TypeOfState(d.state) : "";
}

// Empty when the event was not seen, so the report shows an empty cell rather than a default time.
std::string WhenText(bool seen, WallTime at)
{
    return seen ? LocalTimeText(at) : "";
}

// The mode of a detector that another one took the place of.
std::string ReplacedText(const ReplacedDetector& r)
{
    return "Заменён " + LocalTimeText(r.replacedAt);
}

// Replaced more often than a report keeps: how many are left out.
std::string EarlierReplacedText(const DetectorStatus& d)
{
    // `replacements` counts every replacement, while `replaced` holds only those kept. For
    // example, 5 replacements with 3 kept gives "...: 2". The callers build this text only when
    // `replacements` is the larger number, so the unsigned difference cannot wrap.
    return "Прежних извещателей не показано: " +
           std::to_string(d.replacements - d.replaced.size());
}

// A negative value means no response time was measured and gives an empty cell. Otherwise
// microseconds become milliseconds with one decimal, so 12345 becomes "12.3".
std::string MillisText(long micros)
{
    if (micros < 0)
        return "";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", micros / 1000.0);
    return buffer;
}

}  // namespace

// Builds a local time with milliseconds and the UTC offset, in the form
// YYYY-MM-DDThh:mm:ss.mmm+hh:mm. The event log uses this as its first field. The output contains
// no comma, which the port-inserting EventLogLine relies on.
std::string IsoTimeMillis(WallTime when)
{
    using namespace std::chrono;
    const long long seconds = WallSeconds(when);
    // The milliseconds are what remains of the whole millisecond count after the whole seconds
    // from WallSeconds are taken out.
    const long millis = static_cast<long>(
        duration_cast<milliseconds>(when.time_since_epoch()).count() - seconds * 1000);
    long offset = 0;
    const std::tm t = LocalTimeAndOffset(seconds, offset);
    // The offset is treated as seconds. 10800 gives "+03:00", and -5400 gives "-01:30": the sign
    // is printed separately, and hours and minutes come from the absolute value.
    const char sign = offset < 0 ? '-' : '+';
    const long a = offset < 0 ? -offset : offset;
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld:%02ld",
                  t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  millis, sign, a / 3600, a % 3600 / 60);
    return buffer;
}

// Day.month.year and time of day in local time, with no milliseconds. The offset is filled in but
// not used.
std::string LocalTimeText(WallTime when)
{
    long offset = 0;
    const std::tm t = LocalTimeAndOffset(WallSeconds(when), offset);
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%02d.%02d.%04d %02d:%02d:%02d", t.tm_mday, t.tm_mon + 1,
                  t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return buffer;
}

// Only the local time of day, hh:mm:ss.
std::string LocalClockText(WallTime when)
{
    long offset = 0;
    const std::tm t = LocalTimeAndOffset(WallSeconds(when), offset);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return buffer;
}

namespace {

// The 17 column names follow the exact order of the fields in CsvRow. Changing one means changing
// the other.
const char* kCsvColumns =
    "Адрес,Скорость бит/сек,Стоп-биты,Место,Тип,Режим,Проверен (пожар),Неисправность,"
    "Сброс,Ответы,Сбои,Нет ответа,Искажено,Отказ,Ответ наименьший мс,"
    "Ответ медиана мс,Ответ наибольший мс\r\n";

// More than one line switches both reports to one section per line. Zero or one line gives the
// single-line layout.
bool Several(const MonitorSnapshot& snapshot)
{
    return snapshot.lines.size() > 1;
}

// The name goes through CsvOneLine and the type and mode through CsvQuoted. Numbers and times need
// no quoting. Failures() gives the total, and the next three columns break it down.
std::string CsvRow(const MonitorTarget& t, const std::string& type, const std::string& mode,
                   const WalkRecord& w, const DetectorHealth& h)
{
    return std::to_string(t.address) + "," + std::to_string(t.setting.baudRate) + "," +
           std::to_string(t.setting.stopBits) + "," + CsvOneLine(t.name) + "," + CsvQuoted(type) +
           "," + CsvQuoted(mode) + "," + WhenText(w.fireSeen, w.fireAt) + "," +
           WhenText(w.faultSeen, w.faultAt) + "," + WhenText(w.resetSeen, w.resetAt) + "," +
           std::to_string(h.answers) + "," + std::to_string(h.Failures()) + "," +
           std::to_string(h.silent) + "," + std::to_string(h.garbled) + "," +
           std::to_string(h.exceptions) + "," + MillisText(h.minMicros) + "," +
           MillisText(h.medianMicros) + "," + MillisText(h.maxMicros) + "\r\n";
}

// The rows of the detectors on one line (npos: all of them); at each place
// the detectors replaced there first, with their own tests.
std::string CsvRows(const MonitorSnapshot& snapshot, size_t line)
{
    std::string out;
    for (const DetectorStatus& d : snapshot.detectors) {
        // `static_cast<size_t>(-1)` is the "all lines" value. Any other value keeps only the
        // detectors whose `line` index matches.
        if (line != static_cast<size_t>(-1) && d.line != line)
            continue;
        // When more replacements happened than were kept, one note row comes first, with an empty
        // walk record and empty health. The kept replaced detectors follow, and the current
        // detector's row comes last.
        if (d.replacements > d.replaced.size())
            out += CsvRow(d.target, "", EarlierReplacedText(d), WalkRecord{}, DetectorHealth{});
        for (const ReplacedDetector& r : d.replaced)
            out += CsvRow(d.target, TypeOfState(r.state), ReplacedText(r), r.walk, r.health);
        out += CsvRow(d.target, TypeOf(d), ModeText(d.Mode()), d.walk, d.health);
    }
    return out;
}

}  // namespace

// The error check comes first, so a line that ended with an error reports that error even if it
// was also away. With zero cycles the line never completed one, so it "did not open"; otherwise it
// "ended". An empty result means the callers add no outcome row.
std::string LineOutcomeText(const LineStatus& line)
{
    if (line.error != 0 && !line.running)
        return (line.cycles == 0 ? "не открылась: " : "закончилась: ") + line.errorText;
    if (line.lineAway)
        return "недоступна до конца";
    return "";
}

std::string ReportCsv(const MonitorSnapshot& snapshot, const ReportInfo& info)
{
    std::string out;
    // Single-line layout: the port and date, the optional start time, the summary, a blank line,
    // then one column header and every detector's rows.
    if (!Several(snapshot)) {
        out += "Отчёт о проверке линии извещателей\r\n";
        out += "Порт," + CsvOneLine(info.port) + "\r\n";
        out += "Дата," + LocalTimeText(info.writtenAt) + "\r\n";
        if (Set(snapshot.walkStartedAt))
            out += "Начало проверки," + LocalTimeText(snapshot.walkStartedAt) + "\r\n";
        out += "Итог," + WalkSummaryText(snapshot.Summary()) + "\r\n";
        out += "\r\n";
        return out + kCsvColumns + CsvRows(snapshot, static_cast<size_t>(-1));
    }
    // Per-line layout: the overall header and summary, then each line's identity, its own summary
    // and its outcome, each followed by its own column header and rows.
    out += "Отчёт о проверке линий извещателей\r\n";
    out += "Линий," + std::to_string(snapshot.lines.size()) + "\r\n";
    out += "Дата," + LocalTimeText(info.writtenAt) + "\r\n";
    if (Set(snapshot.walkStartedAt))
        out += "Начало проверки," + LocalTimeText(snapshot.walkStartedAt) + "\r\n";
    out += "Итог," + WalkSummaryText(snapshot.Summary()) + "\r\n";
    for (size_t i = 0; i < snapshot.lines.size(); ++i) {
        const LineStatus& line = snapshot.lines[i];
        out += "\r\n";
        out += "Линия," + CsvOneLine(line.identity) + "\r\n";
        // The port row is written only when it differs from the line's identity, which avoids
        // printing the same text twice.
        if (line.port != line.identity)
            out += "Порт," + CsvOneLine(line.port) + "\r\n";
        out += "Итог линии," + WalkSummaryText(snapshot.SummaryOf(i)) + "\r\n";
        const std::string outcome = LineOutcomeText(line);
        if (!outcome.empty())
            out += "Линия," + CsvOneLine(outcome) + "\r\n";
        out += kCsvColumns + CsvRows(snapshot, i);
    }
    return out;
}

namespace {

// The row classes fire, fault, lost and replaced are the ones HtmlTable sets. The print rules keep
// the row colours, avoid splitting a row across pages, and repeat the table header on each printed
// page.
const char* kHtmlStyle =
    "<style>\n"
    "body{font-family:sans-serif;font-size:11pt;margin:2em;color:#000;background:#fff}\n"
    "h1{font-size:16pt;margin:0 0 .5em}\n"
    "table{border-collapse:collapse;width:100%}\n"
    "th,td{border:1px solid #444;padding:3px 6px;text-align:left;vertical-align:top}\n"
    "th{background:#e8e8e8}\n"
    "td.n{text-align:right}\n"
    "tr.fire td{background:#fdd}\n"
    "tr.fault td{background:#ffd}\n"
    "tr.lost td{background:#ddd}\n"
    "tr.replaced td{color:#555;font-style:italic}\n"
    ".meta td{border:none;padding:1px 8px 1px 0}\n"
    ".sign{margin-top:3em}\n"
    "@page{size:A4 landscape;margin:12mm}\n"
    "@media print{body{margin:0;font-size:9pt}tr{page-break-inside:avoid}"
    "thead{display:table-header-group}"
    "th,tr.fire td,tr.fault td,tr.lost td{-webkit-print-color-adjust:exact;"
    "print-color-adjust:exact}}\n"
    "</style>\n";

// `rowClass` is pasted straight into the `<tr` tag, so it must be either empty or start with a
// space, such as `" class=\"fire\""`. All text cells pass through Html. Numeric cells get class
// "n" so they are right-aligned.
std::string HtmlRow(const MonitorTarget& t, const char* rowClass, const std::string& type,
                    const std::string& mode, const WalkRecord& w, const DetectorHealth& h)
{
    std::string failures = std::to_string(h.Failures());
    // The breakdown of silent, garbled and exception counts appears only when there was at least
    // one failure. With none, the cell shows just "0".
    if (h.Failures() > 0)
        failures += " (нет ответа " + std::to_string(h.silent) + ", искажено " +
                    std::to_string(h.garbled) + ", отказ " + std::to_string(h.exceptions) + ")";
    std::string response;
    // The three times share one cell as min / median / max. The cell stays empty while `minMicros`
    // is negative, meaning nothing was measured.
    if (h.minMicros >= 0)
        response = MillisText(h.minMicros) + " / " + MillisText(h.medianMicros) + " / " +
                   MillisText(h.maxMicros);
    return std::string("<tr") + rowClass + "><td class=\"n\">" + std::to_string(t.address) +
           "</td><td class=\"n\">" + std::to_string(t.setting.baudRate) + "</td><td class=\"n\">" +
           std::to_string(t.setting.stopBits) + "</td><td>" + Html(t.name) + "</td><td>" +
           Html(type) + "</td><td>" + Html(mode) + "</td><td>" +
           Html(WhenText(w.fireSeen, w.fireAt)) + "</td><td>" +
           Html(WhenText(w.faultSeen, w.faultAt)) + "</td><td>" +
           Html(WhenText(w.resetSeen, w.resetAt)) + "</td><td class=\"n\">" +
           std::to_string(h.answers) + "</td><td>" + Html(failures) + "</td><td>" +
           Html(response) + "</td></tr>\n";
}

// The detectors' table of one line (npos: all of them); at each place the
// detectors replaced there first, with their own tests.
std::string HtmlTable(const MonitorSnapshot& snapshot, size_t line)
{
    // This table has 12 columns, against the CSV's 17: the failure breakdown and the three
    // response times are each merged into one cell, as HtmlRow builds them.
    std::string out =
        "<table>\n<thead><tr>"
        "<th>Адрес</th><th>Скорость, бит/сек</th><th>Стоп-биты</th><th>Место</th>"
        "<th>Тип</th><th>Режим</th><th>Проверен (пожар)</th><th>Неисправность</th>"
        "<th>Сброс</th><th>Ответы</th><th>Сбои</th><th>Время ответа, мс</th>"
        "</tr></thead>\n<tbody>\n";
    for (const DetectorStatus& d : snapshot.detectors) {
        if (line != static_cast<size_t>(-1) && d.line != line)
            continue;
        if (d.replacements > d.replaced.size())
            out += HtmlRow(d.target, " class=\"replaced\"", "", EarlierReplacedText(d),
                           WalkRecord{}, DetectorHealth{});
        for (const ReplacedDetector& r : d.replaced)
            out += HtmlRow(d.target, " class=\"replaced\"", TypeOfState(r.state),
                           ReplacedText(r), r.walk, r.health);
        const DetectorMode mode = d.Mode();
        // Only the Fire, Fault and Lost modes colour a row. Every other mode gets no class, which
        // keeps the default background.
        const char* rowClass = mode == DetectorMode::Fire    ? " class=\"fire\""
                               : mode == DetectorMode::Fault ? " class=\"fault\""
                               : mode == DetectorMode::Lost  ? " class=\"lost\""
                                                             : "";
        out += HtmlRow(d.target, rowClass, TypeOf(d), ModeText(mode), d.walk, d.health);
    }
    return out + "</tbody>\n</table>\n";
}

}  // namespace

std::string ReportHtml(const MonitorSnapshot& snapshot, const ReportInfo& info)
{
    const WalkSummary summary = snapshot.Summary();
    const bool several = Several(snapshot);
    // Both the title and the meta table switch on Several, just as ReportCsv does. A single line
    // names its port, while several lines name only their count.
    const std::string title = several ? "Отчёт о проверке линий извещателей"
                                      : "Отчёт о проверке линии извещателей";
    std::string out = "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n";
    out += std::string("<title>") + (several ? "Отчёт о проверке линий" : "Отчёт о проверке линии") +
           " — " + (several ? std::to_string(snapshot.lines.size()) + " лин." : Html(info.port)) +
           "</title>\n" + kHtmlStyle;
    // The h2 style is added only when there are per-line headings to style.
    if (several)
        out += "<style>h2{font-size:13pt;margin:1.5em 0 .3em}"
               "@media print{h2{page-break-after:avoid}}</style>\n";
    out += "</head>\n<body>\n<h1>" + title + "</h1>\n<table class=\"meta\">\n";
    if (several)
        out += "<tr><td>Линий:</td><td>" + std::to_string(snapshot.lines.size()) + "</td></tr>\n";
    else
        out += "<tr><td>Порт:</td><td>" + Html(info.port) + "</td></tr>\n";
    out += "<tr><td>Дата:</td><td>" + Html(LocalTimeText(info.writtenAt)) + "</td></tr>\n";
    if (Set(snapshot.walkStartedAt))
        out += "<tr><td>Начало проверки:</td><td>" + Html(LocalTimeText(snapshot.walkStartedAt)) +
               "</td></tr>\n";
    out += "<tr><td>Итог:</td><td><b>" + Html(WalkSummaryText(summary)) + "</b></td></tr>\n"
           "</table>\n<p></p>\n";
    if (!several) {
        out += HtmlTable(snapshot, static_cast<size_t>(-1));
    } else {
        // For each line: an escaped heading, its port if different, its summary and its outcome,
        // followed by the detectors' table for that line.
        for (size_t i = 0; i < snapshot.lines.size(); ++i) {
            const LineStatus& line = snapshot.lines[i];
            out += "<h2>Линия " + Html(line.identity) + "</h2>\n<table class=\"meta\">\n";
            if (line.port != line.identity)
                out += "<tr><td>Порт:</td><td>" + Html(line.port) + "</td></tr>\n";
            out += "<tr><td>Итог линии:</td><td><b>" +
                   Html(WalkSummaryText(snapshot.SummaryOf(i))) + "</b></td></tr>\n";
            const std::string outcome = LineOutcomeText(line);
            if (!outcome.empty())
                out += "<tr><td>Линия:</td><td>" + Html(outcome) + "</td></tr>\n";
            out += "</table>\n" + HtmlTable(snapshot, i);
        }
    }
    // The footnote explains the three response times. The signature lines are left blank so they
    // can be filled in on paper.
    out += "<p>Время ответа: наименьшее / медиана / наибольшее, от конца "
           "запроса до первого байта ответа.</p>\n"
           "<p class=\"sign\">Проверил: ______________________ &nbsp; Подпись: "
           "______________</p>\n</body>\n</html>\n";
    return out;
}

// Chooses HTML when the last five characters, lower-cased, are ".html". So "Report.HTML" gives
// HTML, while "a.htm" and names shorter than five characters give CSV.
std::string ReportFor(const std::string& fileName, const MonitorSnapshot& snapshot,
                      const ReportInfo& info)
{
    std::string tail = fileName.size() >= 5 ? fileName.substr(fileName.size() - 5) : "";
    for (char& c : tail)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".html" ? ReportHtml(snapshot, info) : ReportCsv(snapshot, info);
}

// Nine columns, in the order EventLogLine writes them.
const char* EventLogHeader()
{
    return "time,address,speed,stop_bits,name,event,state,bits,text\r\n";
}

// The same columns with "port" inserted second, to match the three-argument EventLogLine.
const char* EventLogHeaderWithPort()
{
    return "time,port,address,speed,stop_bits,name,event,state,bits,text\r\n";
}

// Puts the port right after the time field. The time contains no comma, so the first comma found
// ends it. The prefix keeps that comma and the tail starts at it, so "t,5,..." becomes
// "t,COM3,5,...".
std::string EventLogLine(const MonitorEvent& event, const std::string& name,
                         const std::string& port)
{
    const std::string line = EventLogLine(event, name);
    const size_t comma = line.find(',');
    return line.substr(0, comma + 1) + CsvOneLine(port) + line.substr(comma);
}

std::string EventLogLine(const MonitorEvent& event, const std::string& name)
{
    // Only these four kinds carry a detector state. For every other kind, the state and bits cells
    // are left empty, but the commas are still written so the column count stays fixed.
    const bool hasState = event.kind == MonitorEventKind::First ||
                          event.kind == MonitorEventKind::Change ||
                          event.kind == MonitorEventKind::Back ||
                          event.kind == MonitorEventKind::Replaced;
    std::string state, bits;
    if (hasState) {
        char hex[8];
        // Written as four upper-case hex digits, so 165 becomes "0x00A5". The bits column holds
        // the decoded pattern of the same value.
        std::snprintf(hex, sizeof hex, "0x%04X", event.state);
        state = hex;
        bits = DecodeState(event.state).pattern;
    }
    // The free text goes through CsvQuoted, since it may contain commas. The name goes through
    // CsvOneLine.
    return IsoTimeMillis(event.time) + "," + std::to_string(event.address) + "," +
           std::to_string(event.setting.baudRate) + "," + std::to_string(event.setting.stopBits) +
           "," + CsvOneLine(name) + "," + EventKindName(event.kind) + "," + state + "," + bits +
           "," + CsvQuoted(EventText(event)) + "\r\n";
}
