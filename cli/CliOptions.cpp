// ulmar-cli's command line read into CliOptions, every value checked.
#include "cli/CliOptions.h"

#include "serial/LinkSettings.h"
#include "site/ScanTiming.h"
#include "site/SiteList.h"

#include <cstring>

namespace {

// One row of the command table: the word typed on the command line, the Subcommand it selects, and
// the options it accepts.
struct SubcommandEntry {
    const char* name;
    Subcommand subcommand;
    // Options this subcommand takes besides --help and --json.
    std::vector<std::string> options;
};

// Built once on first call as a function-local static, so the entry pointers ParseCli keeps into
// it stay valid for the whole run.
const std::vector<SubcommandEntry>& Subcommands()
{
    static const std::vector<SubcommandEntry> table = {
        {"ports", Subcommand::Ports, {"--trace", "--capture"}},
        {"read", Subcommand::Read,
         {"--port", "--speed", "--stop-bits", "--address", "--trace", "--capture"}},
        {"set-link", Subcommand::SetLink,
         {"--port", "--speed", "--stop-bits", "--address", "--to-address", "--to-speed",
          "--to-stop-bits", "--force", "--trace", "--capture"}},
        {"standby", Subcommand::Standby,
         {"--port", "--speed", "--stop-bits", "--address", "--all", "--trace", "--capture"}},
        {"scan", Subcommand::Scan,
         {"--port", "--from", "--to", "--speeds", "--stop-bits", "--turnaround", "--first",
          "--trace", "--capture"}},
        {"commission", Subcommand::Commission,
         {"--port", "--first-address", "--count", "--to-speed", "--to-stop-bits", "--log",
          "--trace", "--capture"}},
        {"monitor", Subcommand::Monitor,
         {"--port", "--speed", "--stop-bits", "--addresses", "--targets", "--duration", "--log",
          "--report", "--trace", "--capture"}},
    };
    return table;
}

// Options that never take a value; every other option consumes the text after '=' or the next
// argument.
bool IsFlag(const std::string& name)
{
    return name == "--help" || name == "-h" || name == "--json" || name == "--all" ||
           name == "--first" || name == "--force";
}

// Known if any subcommand lists it; ParseCli separately checks that the chosen subcommand takes
// it.
bool IsKnownOption(const std::string& name)
{
    if (IsFlag(name))
        return true;
    for (const SubcommandEntry& e : Subcommands())
        for (const std::string& o : e.options)
            if (o == name)
                return true;
    return false;
}

// Plain decimal digits only: "+5", " 5", "5x" and "" are no numbers here.
bool ReadDecimal(const std::string& text, int& value)
{
    // At most 9 digits, so 999999999 is the largest value and v * 10 cannot overflow an int;
    // leading zeros pass, "007" reads as 7.
    if (text.empty() || text.size() > 9)
        return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    value = v;
    return true;
}

// Splits at commas: "19200,9600" gives {19200, 9600}. An empty item, as in "", "1,,2" or "2,",
// fails in ReadDecimal. Duplicates are kept in order.
bool ReadList(const std::string& text, std::vector<int>& values)
{
    values.clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        int v = 0;
        // When no comma is left, comma - start is huge and substr takes the rest of the text.
        if (!ReadDecimal(text.substr(start, comma - start), v))
            return false;
        values.push_back(v);
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

// Text for the --speed, --to-speed and --speeds error messages only; the check itself uses
// g_baudRates.
const char* kSpeedsText = "1200, 2400, 4800, 9600, 19200, 38400";

}  // namespace

// Linear search of g_baudRates; any rate not listed there, such as 600, is refused.
bool IsLineSpeed(int baudRate)
{
    for (int rate : g_baudRates)
        if (rate == baudRate)
            return true;
    return false;
}

// Returns "" for a value with no row in the table, such as Subcommand::None.
const char* SubcommandName(Subcommand subcommand)
{
    for (const SubcommandEntry& e : Subcommands())
        if (e.subcommand == subcommand)
            return e.name;
    return "";
}

CliParse ParseCli(const std::vector<std::string>& args)
{
    CliParse result;
    CliOptions& o = result.options;
    // Stores the message, marks the parse failed and returns a copy of result, so each check can
    // end with return fail(...).
    auto fail = [&result](const std::string& text) {
        result.ok = false;
        result.error = text;
        return result;
    };

    // First pass: the subcommand, so that each option can be checked against it.
    const SubcommandEntry* entry = nullptr;
    // Value-taking options without '=' skip their next argument, so in "--port COM3 monitor" the
    // "COM3" is not taken for a command. The first remaining word must name a subcommand.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("-", 0) == 0) {
            const std::string name = a.substr(0, a.find('='));
            if (!IsFlag(name) && a.find('=') == std::string::npos)
                ++i;  // its value
            continue;
        }
        for (const SubcommandEntry& e : Subcommands())
            if (a == e.name)
                entry = &e;
        if (entry == nullptr)
            return fail("неизвестная команда: " + a);
        break;
    }

    bool subcommandSeen = false;
    bool toAddressGiven = false, toSpeedGiven = false, toStopBitsGiven = false;
    bool firstAddressGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The first word that is not an option is the one the first pass resolved, so entry
        // already points at its row; any second word is refused.
        if (a.rfind("-", 0) != 0) {
            if (subcommandSeen)
                return fail("лишний аргумент: " + a);
            subcommandSeen = true;
            o.subcommand = entry->subcommand;
            continue;
        }
        const std::size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        if (!IsKnownOption(name))
            return fail("неизвестный параметр: " + name);
        if (IsFlag(name) && eq != std::string::npos)
            return fail("параметр " + name + " не принимает значения");
        // --help and --json are handled before the subcommand check, so "--help" alone parses and
        // returns at the help shortcut below.
        if (name == "--help" || name == "-h") {
            o.help = true;
            continue;
        }
        if (name == "--json") {
            o.json = true;
            continue;
        }
        // With no subcommand, a value-taking option that ends the arguments is reported as lacking
        // a value; anything else is reported as having no command.
        if (entry == nullptr) {
            if (IsFlag(name) || eq != std::string::npos || i + 1 < args.size())
                return fail("параметр " + name + " без команды");
            return fail("параметру " + name + " нужно значение");
        }
        // An option another subcommand takes is still refused here, e.g. --from with monitor.
        bool allowed = false;
        for (const std::string& known : entry->options)
            allowed = allowed || known == name;
        if (!allowed)
            return fail(std::string("команда ") + entry->name + " не принимает параметр " + name);

        if (IsFlag(name)) {
            if (name == "--all")
                o.all = true;
            else if (name == "--first")
                o.first = true;
            else if (name == "--force")
                o.force = true;
            continue;
        }
        std::string value;
        // "--port=" gives an empty value, caught per option below. Without '=' the next argument
        // is taken as the value even if it starts with '-'.
        if (eq != std::string::npos) {
            value = a.substr(eq + 1);
        } else {
            if (i + 1 >= args.size())
                return fail("параметру " + name + " нужно значение");
            value = args[++i];
        }

        // Parsed once for all branches; list and file-name options ignore number and isNumber.
        int number = 0;
        const bool isNumber = ReadDecimal(value, number);
        // These checks only write result.error and return false, and the caller then returns
        // result as it stands. Example: --address 300 gives "--address: адрес от 1 до 247, а не
        // «300»".
        auto needRange = [&](int low, int high, const char* what) -> bool {
            if (!isNumber || number < low || number > high) {
                result.error = name + ": " + what + " от " + std::to_string(low) + " до " +
                               std::to_string(high) + ", а не «" + value + "»";
                return false;
            }
            return true;
        };
        auto needSpeed = [&]() -> bool {
            if (!isNumber || !IsLineSpeed(number)) {
                result.error = name + ": скорость одна из " + kSpeedsText + ", а не «" + value + "»";
                return false;
            }
            return true;
        };
        auto needStopBits = [&]() -> bool {
            if (!isNumber || (number != 1 && number != 2)) {
                result.error = name + ": стоп-битов 1 или 2, а не «" + value + "»";
                return false;
            }
            return true;
        };

        // Repeats of the same port are refused. o.ports keeps every port in order, and o.port
        // holds the last one. Other options simply take their last value.
        if (name == "--port") {
            if (value.empty())
                return fail("параметру --port нужно значение");
            for (const std::string& given : o.ports)
                if (given == value)
                    return fail("--port " + value + " указан дважды");
            o.port = value;
            o.ports.push_back(value);
        } else if (name == "--speed") {
            if (!needSpeed())
                return result;
            o.speed = number;
        } else if (name == "--stop-bits" && entry->subcommand == Subcommand::Scan) {
            std::vector<int> list;
            if (!ReadList(value, list))
                return fail("--stop-bits: список через запятую, например 2,1, а не «" + value + "»");
            for (int bits : list)
                if (bits != 1 && bits != 2)
                    return fail("--stop-bits: стоп-битов 1 или 2, а не «" + value + "»");
            o.stopBitsList = list;
        } else if (name == "--stop-bits") {
            if (!needStopBits())
                return result;
            o.stopBits = number;
        } else if (name == "--address") {
            if (!needRange(1, 247, "адрес"))
                return result;
            o.address = number;
            o.addressGiven = true;
        } else if (name == "--to-address") {
            if (!needRange(1, 247, "адрес"))
                return result;
            o.toAddress = number;
            toAddressGiven = true;
        } else if (name == "--to-speed") {
            if (!needSpeed())
                return result;
            o.toSpeed = number;
            toSpeedGiven = true;
        } else if (name == "--to-stop-bits") {
            if (!needStopBits())
                return result;
            o.toStopBits = number;
            toStopBitsGiven = true;
        } else if (name == "--from") {
            if (!needRange(1, 247, "адрес"))
                return result;
            o.from = number;
        } else if (name == "--to") {
            if (!needRange(1, 247, "адрес"))
                return result;
            o.to = number;
        } else if (name == "--speeds") {
            std::vector<int> list;
            if (!ReadList(value, list))
                return fail("--speeds: список через запятую, например 19200,9600, а не «" + value + "»");
            for (int rate : list)
                if (!IsLineSpeed(rate))
                    return fail(std::string("--speeds: скорости из ") + kSpeedsText + ", а не «" +
                                value + "»");
            o.speeds = list;
        } else if (name == "--turnaround") {
            if (!needRange(kMinTurnaroundMs, kMaxTurnaroundMs, "миллисекунд"))
                return result;
            o.turnaroundMs = number;
        } else if (name == "--first-address") {
            if (!needRange(1, 247, "адрес"))
                return result;
            o.firstAddress = number;
            firstAddressGiven = true;
        } else if (name == "--count") {
            if (!needRange(1, 247, "извещателей"))
                return result;
            o.count = number;
        } else if (name == "--log") {
            if (value.empty())
                return fail("параметру --log нужно имя файла");
            o.logFile = value;
        } else if (name == "--addresses") {
            // ParseAddressList fills o.addresses directly; its failure gives the message below.
            if (!ParseAddressList(value, o.addresses))
                return fail("--addresses: адреса от 1 до 247 списком или диапазоном, например "
                            "1-30 или 1,5,17, а не «" + value + "»");
        } else if (name == "--targets") {
            if (value.empty())
                return fail("параметру --targets нужно имя файла");
            o.targetsFile = value;
        } else if (name == "--duration") {
            // The upper bound has 9 digits, so it stays inside what ReadDecimal accepts.
            if (!needRange(1, 100000000, "секунд"))
                return result;
            o.durationSeconds = number;
        } else if (name == "--report") {
            if (value.empty())
                return fail("параметру --report нужно имя файла");
            o.reportFile = value;
        } else if (name == "--trace" || name == "--capture") {
            if (value.empty())
                return fail("параметру " + name + " нужно имя файла");
            (name == "--trace" ? o.traceFile : o.captureFile) = value;
        }
    }

    // One file written twice over would hold neither.
    if (!o.traceFile.empty() && o.traceFile == o.captureFile)
        return fail("--trace и --capture: нужны два разных файла");
    // Empty names are skipped, so leaving both unset is not a conflict. These checks run before
    // the --help shortcut, so they apply even when help is asked for.
    if (!o.traceFile.empty() && o.traceFile == o.logFile)
        return fail("--trace и --log: нужны два разных файла");
    if (!o.captureFile.empty() && o.captureFile == o.logFile)
        return fail("--capture и --log: нужны два разных файла");

    // Set before the remaining checks; any fail after this sets it back to false.
    result.ok = true;
    // Help returns before the required-option checks, so "set-link --help" parses without the
    // --to-* values.
    if (o.help)
        return result;  // the help of what was typed, whatever else is missing
    // Only the scan and the monitor read several lines; a write goes to one
    // line at a time.
    if (o.ports.size() > 1 && o.subcommand != Subcommand::Scan &&
        o.subcommand != Subcommand::Monitor)
        return fail(std::string("команда ") + SubcommandName(o.subcommand) +
                    " работает с одной линией: укажите один --port");
    // These checks come after the multi-port check, so a write command given two ports reports
    // that problem first.
    switch (o.subcommand) {
    // No word named a subcommand, though options such as --json may have been given.
    case Subcommand::None:
        return fail("не указана команда");
    case Subcommand::SetLink:
        // All three new link values must be given explicitly, because a missing one would leave a
        // detector at a setting nobody chose.
        if (!toAddressGiven || !toSpeedGiven || !toStopBitsGiven)
            return fail("команде set-link нужны --to-address, --to-speed и --to-stop-bits");
        break;
    // o.all == o.addressGiven is true both when both are given and when neither is; exactly one is
    // required.
    case Subcommand::Standby:
        // A bare standby could reach a detector nobody meant.
        if (o.all == o.addressGiven)
            return fail("команде standby нужен либо --address A, либо --all");
        break;
    // An equal --from and --to, e.g. 5 and 5, is accepted as a one-address scan.
    case Subcommand::Scan:
        if (o.from > o.to)
            return fail("--from больше, чем --to");
        break;
    case Subcommand::Commission:
        // Since --first-address is at least 1, firstAddress < 2 means address 1. It is refused
        // only when the target speed is 19200 and the target stop bits are 2.
        if (!firstAddressGiven)
            return fail("команде commission нужен --first-address N");
        // Fresh detectors wait at address 1 under the factory settings.
        if (o.firstAddress < 2 && o.toSpeed == 19200 && o.toStopBits == 2)
            return fail("--first-address: с заводскими скоростью и стоп-битами адрес от 2: "
                        "по адресу 1 ждут новые извещатели");
        break;
    case Subcommand::Monitor:
        // empty() == empty() holds when both sources are given and when neither is, so exactly one
        // must be set.
        if (o.addresses.empty() == o.targetsFile.empty())
            return fail("команде monitor нужен либо --addresses СПИСОК, либо --targets ФАЙЛ");
        break;
    default:
        break;
    }
    return result;
}
