// The monitor's targets from a site list, the scan's JSON lines or an address range.
#include "site/SiteList.h"

#include "detector/CommandTexts.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <tuple>

namespace {

// The six speeds CheckTarget accepts; any other speed from a site list or a scan row is refused
// with this list in its message.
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
    // Anything over nine digits is refused before strtol, so the value always fits a long. A sign,
    // blank or dot fails the digit test, while leading zeros pass ("007" gives 7).
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    return value >= lo && value <= hi;
}

// Numbers that CheckTarget has passed.
MonitorTarget TargetOf(long address, long speed, long stopBits, const std::string& name,
                       const std::string& port = std::string())
{
    // An empty port is kept as given; the site list reads a blank port as the run's own line.
    MonitorTarget t;
    t.port = port;
    t.address = static_cast<int>(address);
    t.setting = {static_cast<int>(speed), static_cast<int>(stopBits)};
    t.name = name;
    return t;
}

std::string LineError(size_t line, const std::string& what)
{
    // LineError(3, "...") gives "строка 3: ...", so the caller can name the first wrong record.
    return "строка " + std::to_string(line) + ": " + what;
}

// The detector's own fields of a target, checked; "" when fine.
std::string CheckTarget(long address, long speed, long stopBits)
{
    // The fields are checked address, speed, stop bits, and only the first wrong one is named:
    // address 0 with speed 1000 reports just the address.
    if (address < 1 || address > 247)
        return "адрес от 1 до 247";
    if (!IsDetectorSpeed(static_cast<int>(speed)))
        return "скорость одна из 1200, 2400, 4800, 9600, 19200, 38400";
    if (stopBits != 1 && stopBits != 2)
        return "стоп-битов 1 или 2";
    return "";
}

// The length of the whole UTF-8 sequence at text[at] and its code point;
// 0 when the bytes there are no character.
size_t Utf8At(const std::string& text, size_t at, unsigned long& codePoint)
{
    // Precondition: at < text.size(), because text[at] is read before any size check.
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    unsigned long least = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, least = 0x80, codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, least = 0x800, codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, least = 0x10000, codePoint = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is no character, such as a lone 0xD0 as the last
    // byte.
    if (text.size() - at < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[at + i]);
        if ((c & 0xC0) != 0x80)
            return 0;
        // Six payload bits per continuation byte. For "Я" (0xD0 0xAF) the lead gives 0x10, and the
        // result is 0x10 << 6 | 0x2F = 0x42F.
        codePoint = codePoint << 6 | (c & 0x3F);
    }
    // Overlong forms fall below least: 0xE0 0x80 0x80 decodes to 0, under 0x800. Points past
    // 0x10FFFF (0xF4 0x90 ...) and UTF-16 surrogates are refused as well.
    if (codePoint < least || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

// RFC 4180 records one at a time, each with the line it starts on, so that
// a wrong one is named before the rest is read.
class CsvReader {
public:
    // Record fills the fields. End means only blank lines were left. Unclosed means the text ended
    // inside quotes.
    enum Result { Record, End, Unclosed };
    explicit CsvReader(const std::string& text) : text_(text) {}

    // Each call goes on where the last one stopped. line gets the line the record starts on, moved
    // past any blank lines, so an error names a record's first line even when a quoted name spans
    // several.
    Result Next(std::vector<std::string>& record, size_t& line)
    {
        record.clear();
        std::string field;
        bool quoted = false;
        bool any = false;  // the record has begun
        const size_t size = text_.size();
        line = line_;
        while (at_ < size) {
            const char c = text_[at_++];
            const bool lineBreak = c == '\n' || c == '\r';
            // "\r\n" counts once, on its '\n'.
            if (c == '\n' || (c == '\r' && (at_ == size || text_[at_] != '\n')))
                ++line_;
            // Inside quotes every character, line breaks included, joins the field. A doubled
            // quote stands for one quote, and a single one closes the quotes; anything after it in
            // the same field is added unquoted.
            if (quoted) {
                if (c == '"' && at_ < size && text_[at_] == '"') {
                    field += '"';
                    ++at_;
                } else if (c == '"') {
                    quoted = false;
                } else {
                    field += c;
                }
                continue;
            }
            if (lineBreak) {
                // Outside quotes "\r\n" is one break: its '\n' is consumed and counted here,
                // because the count above skipped the '\r' before it.
                if (c == '\r' && at_ < size && text_[at_] == '\n') {
                    ++at_;
                    ++line_;
                }
                // A record ends at the first unquoted break after it began. A line holding only a
                // break begins nothing and is skipped.
                if (any) {
                    record.push_back(field);
                    return Record;
                }
                line = line_;  // an empty line
                continue;
            }
            // Any other character begins a record, a comma included, so ",,," gives four empty
            // fields.
            any = true;
            if (c == '"') {
                quoted = true;
            } else if (c == ',') {
                record.push_back(field);
                field.clear();
            } else {
                field += c;
            }
        }
        // Quotes still open at the end give Unclosed rather than a record of what was read.
        if (quoted)
            return Unclosed;
        if (!any)
            return End;
        // The last record may end without a line break.
        record.push_back(field);
        return Record;
    }

private:
    // Held by reference: the text must outlive the reader.
    const std::string& text_;
    size_t at_ = 0;
    size_t line_ = 1;
};

using Json = nlohmann::json;

// Deeper values than a scan's row has are dropped while parsing, so a line
// of brackets builds no deep tree.
constexpr int kJsonDepth = 4;

// A whole number under key: false with the reason when it is missing or of
// another type (1e2, 1.9 and "5" are not addresses). Past the range it is
// clamped, for CheckTarget to refuse.
bool JsonWhole(const Json& row, const char* key, long& value, std::string& why)
{
    const auto it = row.find(key);
    if (it == row.end()) {
        why = "нет address, speed или stop_bits";
        return false;
    }
    // Unsigned is tested first because nlohmann counts a non-negative integer as both kinds, and
    // only the unsigned read holds values above the signed range. 18446744073709551615 clamps to
    // 999999, which CheckTarget refuses as an address.
    if (it->is_number_unsigned()) {
        const auto n = it->get<unsigned long long>();
        value = n > 999999 ? 999999 : static_cast<long>(n);
        return true;
    }
    if (it->is_number_integer()) {
        const auto n = it->get<long long>();
        // A negative becomes -1, so address -5 is refused as "адрес от 1 до 247".
        value = n < 0 ? -1 : n > 999999 ? 999999 : static_cast<long>(n);
        return true;
    }
    // Floats, strings, booleans, null, arrays and objects end here.
    why = std::string(key) + ": нужно целое число";
    return false;
}

// The controls that reorder what follows them on the screen: embeddings
// and overrides (U+202A-U+202E) and isolates (U+2066-U+2069).
bool Bidirectional(unsigned long cp)
{
    return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// A port's name is printed and opened: whole UTF-8, no control characters,
// bidirectional ones included (none is part of a device path, a COM name or
// an address).
bool PlainPortName(const std::string& port)
{
    // Each code point is decoded whole before it is tested. An empty port passes, and a site list
    // uses that for the run's own line.
    for (size_t i = 0; i < port.size();) {
        unsigned long cp = 0;
        const size_t length = Utf8At(port, i, cp);
        if (length == 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) ||
            Bidirectional(cp))
            return false;
        i += length;
    }
    return true;
}

const char* kPortWrong = "порт не в UTF-8 или с управляющими символами";

// What a spreadsheet would take for a formula (or a cell to split): '=',
// '+', '-', '@', a tab or a carriage return first, after any quotes that
// were put before it already, so that a name that begins with a quote
// itself reads back as it was.
bool FormulaLike(const std::string& text)
{
    // Leading quotes are skipped first, so "'=x" and "''=x" count as formulas. A text of quotes
    // only, or "'abc", does not.
    const size_t at = text.find_first_not_of('\'');
    if (at == std::string::npos)
        return false;
    switch (text[at]) {
    case '=': case '+': case '-': case '@': case '\t': case '\r':
        return true;
    default:
        return false;
    }
}

}  // namespace

std::string CsvQuoted(const std::string& text)
{
    // A formula-like text always gets quotes plus one added quote inside: =SUM(A1) is written as
    // "'=SUM(A1)". Other text is quoted only when it holds a comma, a quote or a line break, with
    // each quote doubled.
    const bool formula = FormulaLike(text);
    if (!formula && text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = formula ? "\"'" : "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string CsvFieldText(const std::string& field)
{
    // One leading quote is taken off, and only when the field still reads as a formula: "''=x" as
    // read gives "'=x", and "'abc" stays as it is.
    return !field.empty() && field[0] == '\'' && FormulaLike(field) ? field.substr(1) : field;
}

std::string CsvOneLine(const std::string& text)
{
    // Escaping first leaves no raw line break, so quoting is needed only for commas, quotes or a
    // formula start.
    return CsvQuoted(VisibleText(text));
}

bool SplitCsv(const std::string& text, std::vector<std::vector<std::string>>& records)
{
    // On an unclosed quote the records read before it stay in records while false is returned;
    // blank lines give no record.
    records.clear();
    CsvReader reader(text);
    std::vector<std::string> record;
    size_t line = 0;
    for (;;) {
        switch (reader.Next(record, line)) {
        case CsvReader::Record: records.push_back(record); break;
        case CsvReader::End: return true;
        case CsvReader::Unclosed: return false;
        }
    }
}

std::string VisibleText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    char escaped[16];
    for (size_t i = 0; i < text.size();) {
        unsigned long cp = 0;
        const size_t length = Utf8At(text, i, cp);
        if (length == 0) {
            // A byte that starts no valid sequence is escaped alone, and decoding resumes at the
            // next byte: 0xD0 followed by 'A' gives "\xd0A".
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += escaped;
            ++i;
            continue;
        }
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            // Other C0 controls and DEL become two hex digits, ESC as \x1b.
            std::snprintf(escaped, sizeof escaped, "\\x%02lx", cp);
            out += escaped;
        } else if ((cp >= 0x80 && cp < 0xA0) || Bidirectional(cp)) {
            // C1: U+009B is a CSI to some terminals; the bidirectional
            // controls would show a name's text in another order.
            std::snprintf(escaped, sizeof escaped, "\\u%04lx", cp);
            out += escaped;
        } else {
            // Copied byte for byte, so valid UTF-8 outside the escaped ranges is unchanged.
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

bool ValidUtf8(const std::string& text)
{
    unsigned long cp = 0;
    // An empty text counts as valid.
    for (size_t i = 0, length = 0; i < text.size(); i += length)
        if ((length = Utf8At(text, i, cp)) == 0)
            return false;
    return true;
}

std::string SiteListCsv(const std::vector<MonitorTarget>& targets)
{
    // A one-line list stays as it always was.
    const bool ports = std::any_of(targets.begin(), targets.end(),
                                   [](const MonitorTarget& t) { return !t.port.empty(); });
    // One header for all rows: a port column for every row as soon as any target has a port. Rows
    // end in CRLF, and the numbers are written without CsvQuoted.
    std::string out = ports ? "port,address,speed,stop_bits,name\r\n"
                            : "address,speed,stop_bits,name\r\n";
    for (const MonitorTarget& t : targets)
        out += (ports ? CsvQuoted(t.port) + "," : std::string()) + std::to_string(t.address) + "," + std::to_string(t.setting.baudRate) + "," +
               std::to_string(t.setting.stopBits) + "," + CsvQuoted(t.name) + "\r\n";
    return out;
}

TargetParse ParseSiteList(const std::string& input)
{
    TargetParse result;
    std::string text = input;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)  // a byte-order mark from a spreadsheet
        text.erase(0, 3);
    CsvReader reader(text);
    std::vector<std::string> r;
    size_t line = 1;
    // The header is the first record; blank lines before it are skipped.
    CsvReader::Result read = reader.Next(r, line);
    if (read == CsvReader::Unclosed) {
        result.error = LineError(line, "кавычка не закрыта");
        return result;
    }
    // The port column first, or none: then --port names the one line.
    const size_t p = read != CsvReader::End && !r.empty() && WithoutBlanksAround(r[0]) == "port";
    // Header names are compared after WithoutBlanksAround. Columns after name are allowed and
    // ignored.
    if (read == CsvReader::End || r.size() < 4 + p || WithoutBlanksAround(r[p]) != "address" ||
        WithoutBlanksAround(r[p + 1]) != "speed" || WithoutBlanksAround(r[p + 2]) != "stop_bits" ||
        WithoutBlanksAround(r[p + 3]) != "name") {
        result.error = LineError(line, "нужен заголовок address,speed,stop_bits,name или "
                                       "port,address,speed,stop_bits,name");
        return result;
    }
    // Each early return leaves ok false, though targets read before the wrong record stay in
    // result.targets.
    while ((read = reader.Next(r, line)) != CsvReader::End) {
        if (read == CsvReader::Unclosed) {
            result.error = LineError(line, "кавычка не закрыта");
            return result;
        }
        long address = 0, speed = 0, stopBits = 0;
        // The name column may be missing, leaving three fields, or four with a port. The wide
        // range here only tells "not a number" apart from a bad value, which CheckTarget then
        // words.
        if (r.size() < 3 + p || !WholeNumber(WithoutBlanksAround(r[p]), 0, 999999, address) ||
            !WholeNumber(WithoutBlanksAround(r[p + 1]), 0, 999999, speed) ||
            !WholeNumber(WithoutBlanksAround(r[p + 2]), 0, 999999, stopBits)) {
            result.error = LineError(line, "нужны адрес, скорость и стоп-биты числами");
            return result;
        }
        const std::string wrong = CheckTarget(address, speed, stopBits);
        if (!wrong.empty()) {
            result.error = LineError(line, wrong);
            return result;
        }
        // The name is taken as read, without WithoutBlanksAround, unlike the port and the numbers.
        const std::string name = r.size() > 3 + p ? CsvFieldText(r[3 + p]) : "";
        if (!ValidUtf8(name)) {
            result.error = LineError(line, "имя не в UTF-8 (сохраните список как CSV UTF-8)");
            return result;
        }
        const std::string port = p ? CsvFieldText(WithoutBlanksAround(r[0])) : std::string();
        if (!PlainPortName(port)) {
            result.error = LineError(line, kPortWrong);
            return result;
        }
        // Duplicates are not looked for here; DuplicateTarget does that on the whole list.
        result.targets.push_back(TargetOf(address, speed, stopBits, name, port));
    }
    // A header with no rows is refused.
    if (result.targets.empty()) {
        result.error = "в списке нет извещателей";
        return result;
    }
    result.ok = true;
    return result;
}

TargetParse ParseScanJson(const std::string& input)
{
    TargetParse result;
    const size_t bom = input.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // Returning false for values deeper than kJsonDepth makes the parser drop them.
    const Json::parser_callback_t shallow = [](int depth, Json::parse_event_t, Json&) {
        return depth <= kJsonDepth;
    };
    size_t lineNumber = 0;
    size_t start = bom;
    // The <= lets a last line without '\n' be read. After it, start passes the size and the loop
    // ends.
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        const std::string line = WithoutBlanksAround(input.substr(start, end - start));
        ++lineNumber;
        start = end + 1;
        // Blank lines are skipped but still counted, so error numbers match the file.
        if (line.empty())
            continue;
        // With exceptions off, bad JSON gives a discarded value instead of throwing.
        const Json row = Json::parse(line, shallow, false);
        if (row.is_discarded() || !row.is_object()) {
            result.error = LineError(lineNumber, "не строка JSON поиска");
            return result;
        }
        long address = 0, speed = 0, stopBits = 0;
        std::string why;
        // The first failing key sets why; the order is address, speed, stop_bits.
        if (!JsonWhole(row, "address", address, why) || !JsonWhole(row, "speed", speed, why) ||
            !JsonWhole(row, "stop_bits", stopBits, why)) {
            result.error = LineError(lineNumber, why);
            return result;
        }
        const std::string wrong = CheckTarget(address, speed, stopBits);
        if (!wrong.empty()) {
            result.error = LineError(lineNumber, wrong);
            return result;
        }
        // Every check runs before status is looked at, so a non-ok row with a wrong address or
        // port still refuses the file.
        const auto status = row.find("status");
        if (status != row.end() && !status->is_string()) {
            result.error = LineError(lineNumber, "status: нужна строка");
            return result;
        }
        // A scan of several lines names each finding's port.
        const auto port = row.find("port");
        if (port != row.end() &&
            (!port->is_string() || !PlainPortName(port->get_ref<const std::string&>()))) {
            result.error = LineError(lineNumber, port->is_string() ? std::string("port: ") + kPortWrong
                                                                   : "port: нужна строка");
            return result;
        }
        // A refusal or a garbled answer is no detector to watch.
        if (status != row.end() && status->get_ref<const std::string&>() != "ok")
            continue;
        result.targets.push_back(TargetOf(address, speed, stopBits, "",
                                          port != row.end() ? port->get<std::string>() : ""));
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
    // kTargetsFileLimit is 1 MiB; the text is refused before any parsing.
    if (text.size() > kTargetsFileLimit) {
        TargetParse tooBig;
        tooBig.error = "файл больше 1 МиБ: это не список объекта и не результаты поиска";
        return tooBig;
    }
    size_t at = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        at = 3;
    // Only spaces, tabs, CR and LF are skipped. An empty or blank file goes to ParseSiteList and
    // is refused there for having no header.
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
        // Only the first dash splits. "1-2-3" fails because "2-3" is no whole number, and "-5"
        // fails for its empty left side.
        const size_t dash = part.find('-');
        long first = 0, last = 0;
        // For a single address the comma operator sets last = first and still yields true.
        const bool ok = dash == std::string::npos
                            ? WholeNumber(part, 1, 247, first) && (last = first, true)
                            : WholeNumber(WithoutBlanksAround(part.substr(0, dash)), 1, 247, first) &&
                                  WholeNumber(WithoutBlanksAround(part.substr(dash + 1)), 1, 247, last) &&
                                  first <= last;
        if (!ok) {
            addresses.clear();
            return false;
        }
        // Each address is added once, at its first place: "5,1-6" gives 5,1,2,3,4,6. The search is
        // linear over at most 247 entries.
        for (long a = first; a <= last; ++a)
            if (std::find(addresses.begin(), addresses.end(), a) == addresses.end())
                addresses.push_back(static_cast<int>(a));
        // The end is reached here. A trailing comma instead leaves an empty part, which
        // WholeNumber refuses.
        if (end == text.size())
            break;
    }
    return !addresses.empty();
}

// Each address gets the same setting. The other fields stay as a default MonitorTarget has them.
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
            out.push_back({f.address, f.setting, "", f.port});
    return out;
}

int DuplicateTarget(const std::vector<MonitorTarget>& targets)
{
    // One look each: a site list may hold thousands.
    std::set<std::tuple<const std::string&, int, int, int>> seen;
    for (size_t i = 0; i < targets.size(); ++i) {
        const MonitorTarget& t = targets[i];
        if (!seen.emplace(t.port, t.address, t.setting.baudRate, t.setting.stopBits).second)
            return static_cast<int>(i);
    }
    return -1;
}
