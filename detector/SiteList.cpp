/*
 * Turns a site list (CSV under the header address,speed,stop_bits,name) or a scan's results (one
 * JSON object per line) into monitor targets, and writes targets back as that CSV.
 * ParseTargetsFile picks the parser from the first non-blank character after an optional
 * byte-order mark. Both parsers read each field with WholeNumber, check it with CheckTarget, stop
 * at the first bad line with a numbered error, and fail on an empty result. Address lists such as
 * "1-5,9" become addresses, and TargetsAt and TargetsFromScan build targets from them or from scan
 * findings.
 */
#include "detector/SiteList.h"

#include "detector/CommandTexts.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

bool IsDetectorSpeed(int speed)
{
    switch (speed) {
    case 1200: case 2400: case 4800: case 9600: case 19200: case 38400:
        return true;
    default:
        return false;
    }
}

// A whole decimal number in lo..hi.
bool WholeNumber(const std::string& text, long lo, long hi, long& value)
{
    // The nine-digit cap keeps strtol below a 32-bit long's overflow. Signs and blanks are
    // refused, so strtol always reads the whole text.
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    return value >= lo && value <= hi;
}

// Numbers that CheckTarget has passed.
MonitorTarget TargetOf(long address, long speed, long stopBits, const std::string& name)
{
    MonitorTarget t;
    t.address = static_cast<int>(address);
    t.setting = {static_cast<int>(speed), static_cast<int>(stopBits)};
    t.name = name;
    return t;
}

std::string LineError(size_t line, const std::string& what)
{
    return "строка " + std::to_string(line) + ": " + what;
}

// The detector's own fields of a target, checked; "" when fine.
std::string CheckTarget(long address, long speed, long stopBits)
{
    // Address 0 and anything above 247 are refused here, whatever range WholeNumber allowed
    // before.
    if (address < 1 || address > 247)
        return "адрес от 1 до 247";
    if (!IsDetectorSpeed(static_cast<int>(speed)))
        return "скорость одна из 1200, 2400, 4800, 9600, 19200, 38400";
    if (stopBits != 1 && stopBits != 2)
        return "стоп-битов 1 или 2";
    return "";
}

// The number after "key": in one JSON line, or false.
bool JsonNumber(const std::string& line, const std::string& key, long& value)
{
    // Takes the first place the quoted key appears in the line, then skips blanks and expects a
    // colon.
    const std::string quoted = "\"" + key + "\"";
    size_t at = line.find(quoted);
    if (at == std::string::npos)
        return false;
    at = line.find_first_not_of(" \t", at + quoted.size());
    if (at == std::string::npos || line[at] != ':')
        return false;
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos)
        return false;
    size_t end = at;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])))
        ++end;
    // Reads only the run of digits, so "9600}" gives 9600. A negative or quoted number gives an
    // empty run and fails.
    return WholeNumber(line.substr(at, end - at), 0, 999999, value);
}

// The string after "key": (simple escapes undone), or false.
bool JsonText(const std::string& line, const std::string& key, std::string& value)
{
    const std::string quoted = "\"" + key + "\"";
    size_t at = line.find(quoted);
    if (at == std::string::npos)
        return false;
    at = line.find_first_not_of(" \t", at + quoted.size());
    if (at == std::string::npos || line[at] != ':')
        return false;
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line[at] != '"')
        return false;
    value.clear();
    // A backslash keeps the next character as it is, so \" gives " and \n gives n. A string with
    // no closing quote fails.
    for (size_t i = at + 1; i < line.size(); ++i) {
        if (line[i] == '"')
            return true;
        if (line[i] == '\\' && i + 1 < line.size())
            ++i;
        value += line[i];
    }
    return false;
}

}  // namespace

std::string CsvQuoted(const std::string& text)
{
    // A field without comma, quote, CR or LF is written bare. Otherwise it is wrapped and inner
    // quotes are doubled: a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

bool SplitCsv(const std::string& text, std::vector<std::vector<std::string>>& records)
{
    records.clear();
    std::vector<std::string> record;
    std::string field;
    bool quoted = false;
    bool any = false;  // the record has begun
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Inside quotes, a doubled quote is one literal quote and a single quote ends the
            // quoting.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
            continue;
        }
        // A quote starts quoting anywhere in a field, not only at its start.
        if (c == '"') {
            quoted = true;
            any = true;
        } else if (c == ',') {
            record.push_back(field);
            field.clear();
            any = true;
        } else if (c == '\n' || c == '\r') {
            // CRLF counts as one line end, and a lone CR or LF ends a line too.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            // A line with no characters and no comma yields no record. Error numbers in
            // ParseSiteList count records, so such lines are not counted.
            if (any || !field.empty()) {
                record.push_back(field);
                records.push_back(record);
            }
            record.clear();
            field.clear();
            any = false;
        } else {
            field += c;
            any = true;
        }
    }
    // An unclosed quote fails the whole text.
    if (quoted)
        return false;
    if (any || !field.empty()) {
        record.push_back(field);
        records.push_back(record);
    }
    return true;
}

std::string SiteListCsv(const std::vector<MonitorTarget>& targets)
{
    // Same header that ParseSiteList demands, so a written list reads back.
    std::string out = "address,speed,stop_bits,name\r\n";
    for (const MonitorTarget& t : targets)
        out += std::to_string(t.address) + "," + std::to_string(t.setting.baudRate) + "," +
               std::to_string(t.setting.stopBits) + "," + CsvQuoted(t.name) + "\r\n";
    return out;
}

TargetParse ParseSiteList(const std::string& input)
{
    TargetParse result;
    std::string text = input;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)  // a byte-order mark from a spreadsheet
        text.erase(0, 3);
    std::vector<std::vector<std::string>> records;
    if (!SplitCsv(text, records)) {
        result.error = "кавычка не закрыта";
        return result;
    }
    // Only the first four header fields are checked, trimmed. Further columns are allowed.
    if (records.empty() || records[0].size() < 4 || WithoutBlanksAround(records[0][0]) != "address" ||
        WithoutBlanksAround(records[0][1]) != "speed" || WithoutBlanksAround(records[0][2]) != "stop_bits" ||
        WithoutBlanksAround(records[0][3]) != "name") {
        result.error = "строка 1: нужен заголовок address,speed,stop_bits,name";
        return result;
    }
    for (size_t i = 1; i < records.size(); ++i) {
        const std::vector<std::string>& r = records[i];
        long address = 0, speed = 0, stopBits = 0;
        // The name column may be missing. The 999999 cap keeps the later casts to int in range.
        if (r.size() < 3 || !WholeNumber(WithoutBlanksAround(r[0]), 0, 999999, address) ||
            !WholeNumber(WithoutBlanksAround(r[1]), 0, 999999, speed) ||
            !WholeNumber(WithoutBlanksAround(r[2]), 0, 999999, stopBits)) {
            result.error = LineError(i + 1, "нужны адрес, скорость и стоп-биты числами");
            return result;
        }
        const std::string wrong = CheckTarget(address, speed, stopBits);
        if (!wrong.empty()) {
            result.error = LineError(i + 1, wrong);
            return result;
        }
        // The name is kept as read, blanks included.
        result.targets.push_back(TargetOf(address, speed, stopBits, r.size() > 3 ? r[3] : ""));
    }
    if (result.targets.empty()) {
        result.error = "в списке нет извещателей";
        return result;
    }
    result.ok = true;
    return result;
}

TargetParse ParseScanJson(const std::string& text)
{
    TargetParse result;
    size_t lineNumber = 0;
    size_t start = 0;
    // The <= also reads the text after the last newline. A text ending in a newline gives a final
    // empty line, which is skipped.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = WithoutBlanksAround(text.substr(start, end - start));
        ++lineNumber;
        start = end + 1;
        if (line.empty())
            continue;
        // A line only has to begin with { and end with }. Keys are found by text search, not by a
        // JSON parser.
        if (line.front() != '{' || line.back() != '}') {
            result.error = LineError(lineNumber, "не строка JSON поиска");
            return result;
        }
        std::string status;
        long address = 0, speed = 0, stopBits = 0;
        if (!JsonNumber(line, "address", address) || !JsonNumber(line, "speed", speed) ||
            !JsonNumber(line, "stop_bits", stopBits)) {
            result.error = LineError(lineNumber, "нет address, speed или stop_bits");
            return result;
        }
        const std::string wrong = CheckTarget(address, speed, stopBits);
        if (!wrong.empty()) {
            result.error = LineError(lineNumber, wrong);
            return result;
        }
        // A refusal or a garbled answer is no detector to watch.
        if (JsonText(line, "status", status) && status != "ok")
            continue;
        result.targets.push_back(TargetOf(address, speed, stopBits, ""));
    }
    if (result.targets.empty()) {
        result.error = "в результатах поиска нет ответивших извещателей";
        return result;
    }
    result.ok = true;
    return result;
}

TargetParse ParseTargetsFile(const std::string& text)
{
    size_t at = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        at = 3;
    // Blank or empty text falls to ParseSiteList, which fails on the missing header.
    at = text.find_first_not_of(" \t\r\n", at);
    if (at != std::string::npos && text[at] == '{')
        return ParseScanJson(text);
    return ParseSiteList(text);
}

bool ParseAddressList(const std::string& text, std::vector<int>& addresses)
{
    addresses.clear();
    if (text.empty())
        return false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string part = WithoutBlanksAround(text.substr(start, end - start));
        start = end + 1;
        const size_t dash = part.find('-');
        long first = 0, last = 0;
        // Each comma part is a number or a range a-b, both ends in 1..247 and a <= b. For a single
        // number, the comma expression sets last to first. An empty part, for example from a
        // trailing comma, fails. Example: "1-3, 2,5" gives 1,2,3,5 in order of first appearance.
        // "3-1" fails.
        const bool ok = dash == std::string::npos
                            ? WholeNumber(part, 1, 247, first) && (last = first, true)
                            : WholeNumber(WithoutBlanksAround(part.substr(0, dash)), 1, 247, first) &&
                                  WholeNumber(WithoutBlanksAround(part.substr(dash + 1)), 1, 247, last) &&
                                  first <= last;
        if (!ok) {
            // Any bad part empties the whole list, so callers never get a partial one.
            addresses.clear();
            return false;
        }
        for (long a = first; a <= last; ++a)
            if (std::find(addresses.begin(), addresses.end(), a) == addresses.end())
                addresses.push_back(static_cast<int>(a));
        // Without this break, start would pass the end and the loop would read one more, empty,
        // part.
        if (end == text.size())
            break;
    }
    return !addresses.empty();
}

std::vector<MonitorTarget> TargetsAt(const std::vector<int>& addresses, LinkSetting setting)
{
    std::vector<MonitorTarget> out;
    for (int a : addresses) {
        MonitorTarget t;
        t.address = a;
        t.setting = setting;
        out.push_back(t);
    }
    return out;
}

std::vector<MonitorTarget> TargetsFromScan(const std::vector<ScanFinding>& findings)
{
    std::vector<MonitorTarget> out;
    for (const ScanFinding& f : findings)
        if (f.status == ProbeStatus::Ok)
            out.push_back({f.address, f.setting, ""});
    return out;
}

int DuplicateTarget(const std::vector<MonitorTarget>& targets)
{
    // Compares every pair and returns the later index of the first repeat found. The same address
    // at a different speed or stop-bit setting is not a repeat. Returns -1 when there is none.
    for (size_t i = 1; i < targets.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (targets[i].address == targets[j].address &&
                targets[i].setting == targets[j].setting)
                return static_cast<int>(i);
    return -1;
}
