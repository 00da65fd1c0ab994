// ulmar-cli's subcommands chosen and run: the port, the short commands, stop and output.
#include "cli/CliRun.h"

#include "cli/CliHelp.h"
#include "cli/CliJournal.h"
#include "cli/CliLine.h"
#include "cli/CliMonitor.h"
#include "cli/CliOptions.h"
#include "cli/CliOutput.h"
#include "cli/Console.h"
#include "detector/CommandTexts.h"
#include "detector/ErrorTexts.h"
#include "detector/DetectorLink.h"
#include "detector/Protocol.h"
#include "serial/Line.h"
#include "serial/SerialGate.h"
#include "site/SiteList.h"
#include "site/SiteMonitor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace {


int Usage(std::FILE* err, const std::string& error, Subcommand subcommand)
{
    std::string hint = "ulmar-cli --help";
    if (subcommand != Subcommand::None)
        hint = std::string("ulmar-cli ") + SubcommandName(subcommand) + " --help";
    Print(err, "ulmar-cli: " + error + "\nСправка: " + hint + "\n");
    return kExitUsage;
}

struct PortRow {
    std::string name;
    std::string device;
    std::string description;
};

// The ports the window's port search offers, in its order.
std::vector<PortRow> OpenablePorts()
{
    SerialGate gate;
    PortList list;
    gate.ListPorts(list);
    std::vector<PortRow> rows;
    for (int i = 0; i < list.count; ++i) {
        if (list.entries[i].openable == 0)
            continue;
        const PortInfo info = DescribePort(list.entries[i].number);
        rows.push_back({info.name, info.device, info.description});
    }
    return rows;
}

std::string HumanPort(const PortRow& row)
{
    std::string line = row.name + "  " + row.device;
    if (!row.description.empty())
        line += "  " + row.description;
    return line + "\n";
}

std::string PortListText(const std::vector<PortRow>& rows)
{
    std::string text;
    for (const PortRow& row : rows)
        text += "  " + HumanPort(row);
    return text;
}

bool IsComName(const std::string& text)
{
    if (text.size() < 4 || text.size() > 6)
        return false;
    for (int i = 0; i < 3; ++i)
        if ((text[i] | 0x20) != "com"[i])
            return false;
    for (std::size_t i = 3; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// The device of --port, or of the only port listed. Returns kExitOk or the
// exit code, its text already on err.
int ChoosePort(const CliOptions& o, std::FILE* err, std::string& device)
{
    if (IsNetworkLine(o.port.c_str())) {
        LineAddress address;
        if (!ParseLineAddress(o.port.c_str(), address))
            return Usage(err, "--port: сетевой порт tcp://УЗЕЛ[:ПОРТ], rtu+tcp://УЗЕЛ:ПОРТ или "
                              "rfc2217://УЗЕЛ:ПОРТ, а не «" + o.port + "»",
                         o.subcommand);
        device = LineAddressText(address);
        return kExitOk;
    }
    if (IsDevicePath(o.port)) {
        device = o.port;
        return kExitOk;
    }
    if (!o.port.empty()) {
        if (!IsComName(o.port))
            return Usage(err, "--port: COM порт (COM3) или устройство (" +
                                  std::string(DevicePathExample()) + "), а не «" +
                                  o.port + "»",
                         o.subcommand);
        SerialGate gate;
        PortList list;
        gate.ListPorts(list);
        char path[256];
        PortDevicePath(o.port.c_str(), path, sizeof path);
        if (path[0] == '\0') {
            const std::vector<PortRow> rows = OpenablePorts();
            Print(err, "ulmar-cli: порт " + o.port + " не найден\n" +
                           (rows.empty() ? std::string() : "Доступные порты:\n" + PortListText(rows)));
            return kExitPort;
        }
        device = ComPortDevice(o.port, path);
        return kExitOk;
    }
    const std::vector<PortRow> rows = OpenablePorts();
    if (rows.empty())
        return Usage(err, "Доступные COM порты не найдены", o.subcommand);
    if (rows.size() > 1) {
        std::string text = "портов несколько, укажите --port:\n" + PortListText(rows);
        const std::string hint = StablePortHint();
        if (hint.empty())
            text.pop_back();  // Usage ends the text itself
        return Usage(err, text + hint, o.subcommand);
    }
    device = ComPortDevice(rows[0].name, rows[0].device);
    return kExitOk;
}

// The window's text of a port that would not serve, then what the program
// itself knows about it: missing or busy.
int PortFailure(const std::string& device, std::FILE* err)
{
    Print(err, std::string(ErrorText(ERR_CONNECT)) + "\n" + PortTrouble(device));
    return kExitPort;
}

// The window's 1 s wait for an answer.
ExchangeTiming RequestTiming()
{
    ExchangeTiming t;
    t.firstByteMicros = 1000000;
    return t;
}

int RunPorts(const CliOptions& o, std::FILE* out, std::FILE* err)
{
    const std::vector<PortRow> rows = OpenablePorts();
    if (rows.empty()) {
        Print(err, "Доступные COM порты не найдены\n");
        return kExitFailed;
    }
    for (const PortRow& row : rows)
        Print(out, o.json ? JsonPort(row.name, row.device, row.description).Text() + "\n"
                          : HumanPort(row));
    return kExitOk;
}

int RunRead(const CliOptions& o, const std::string& device, const ExchangeObserver& observer,
            std::FILE* out, std::FILE* err)
{
    LineHold line;
    DetectorLink link;
    if (!link.Open(line, device.c_str(), {o.speed, o.stopBits}))
        return PortFailure(device, err);
    link.SetTiming(RequestTiming());
    link.SetObserver(observer);
    const Exchange e = link.ReadState(o.address);
    link.Close();
    line.Release();
    if (e.reply == Reply::LineError)
        return PortFailure(device, err);
    if (e.reply != Reply::Ok) {
        Print(err, std::string(ErrorText(ERR_READ)) + "\n");
        return kExitFailed;
    }
    const LinkPoint at{o.address, o.speed, o.stopBits};
    Print(out, o.json ? JsonState(at, e.value).Text() + "\n" : HumanState(e.value));
    return kExitOk;
}

const char* kReadBackFailed =
    "Запись подтверждена, но извещатель не отвечает с новыми параметрами";
const char* kEchoLost =
    "Ответ на запись не получен, но извещатель отвечает с новыми параметрами";
const char* kWriteAnyway = " Параметры не записаны; записать всё равно: --force";

// Why a read at the new settings could not prove the write: said before a
// write held back, or after one made with --force.
std::string UnprovenText(const CliOptions& o, const std::string& device, NewPlace place,
                         bool written)
{
    const LinkPoint at{o.toAddress, o.toSpeed, o.toStopBits};
    const std::string setting =
        std::to_string(o.toSpeed) + " бит/сек, СтопБитов " + std::to_string(o.toStopBits);
    if (place == NewPlace::Unseen)
        return written ? "Чтением не проверено: линия " + device + " не переходит на " + setting + "."
                       : "Линия " + device + " не переходит на " + setting +
                             ": извещатель с новыми параметрами через неё не проверить." +
                             kWriteAnyway;
    // Many receivers hear either number of stop bits at their speed.
    const bool maybeItself = o.toAddress == o.address && o.toSpeed == o.speed;
    if (written)
        return std::string("Чтением не проверено: до записи по новым параметрам уже отвечал ") +
               (maybeItself ? "извещатель, этот же или другой." : "другой извещатель.");
    if (maybeItself)
        return "По новым параметрам (" + HumanLink(at) +
               ") уже отвечает извещатель, этот же (его приёмник не различает стоп-биты) или "
               "другой: чтение не показало бы, что запись прошла." + kWriteAnyway;
    return "По новым параметрам (" + HumanLink(at) +
           ") уже отвечает другой извещатель: после записи на одном адресе отвечали бы два, "
           "а чтение не показало бы, что запись прошла." + kWriteAnyway;
}

int RunSetLink(const CliOptions& o, const std::string& device, const ExchangeObserver& observer,
               std::FILE* out, std::FILE* err)
{
    const LinkPoint at{o.toAddress, o.toSpeed, o.toStopBits};
    const LinkSetting from{o.speed, o.stopBits}, to{o.toSpeed, o.toStopBits};
    // A gateway talks to the detector at its own setting: a new one could
    // neither be reached nor be read back through it.
    if (PlaceOnWire(device.c_str(), from, o.address, o.toAddress, to) == NewPlace::Unseen)
        return Usage(err,
                     "скорость и стоп-биты линии " + device + " задаёт её сервер: сменить их "
                     "извещателю и проверить чтением через неё нельзя. Чтобы сменить только адрес, "
                     "укажите --to-speed и --to-stop-bits такие же, как --speed и --stop-bits "
                     "(по умолчанию 19200 и 2)",
                     o.subcommand);
    // The line stays held from the look at the new settings to the end of
    // the read there.
    LineHold line;
    if (!line.Take(device.c_str())) {
        if (o.json)
            Print(out, JsonDone(at, false, ErrorText(ERR_CONNECT)).Text() + "\n");
        return PortFailure(device, err);
    }
    LinkWriteOptions options;
    options.writeTiming = RequestTiming();
    options.observer = observer;
    options.writeUnproven = o.force;
    const LinkWriteResult r =
        WriteLink(line, device.c_str(), from, o.address, o.toAddress, to, options);
    line.Release();

    const std::string confirmation = LinkWrittenText(o.toSpeed, o.toStopBits, o.toAddress);
    switch (r.status) {
    case LinkWriteStatus::LineError:
        if (o.json)
            Print(out, JsonDone(at, false, ErrorText(ERR_CONNECT)).Text() + "\n");
        return PortFailure(device, err);
    case LinkWriteStatus::Withheld: {
        const std::string text = UnprovenText(o, device, r.place, false);
        if (o.json)
            Print(out, JsonDone(at, false, text).Text() + "\n");
        Print(err, text + "\n");
        return kExitFailed;
    }
    case LinkWriteStatus::Refused:
    case LinkWriteStatus::NotConfirmed:
        if (o.json)
            Print(out, JsonDone(at, false, ErrorText(ERR_WRITE_LINK)).Text() + "\n");
        Print(err, std::string(ErrorText(ERR_WRITE_LINK)) + "\n");
        return kExitFailed;
    case LinkWriteStatus::Confirmed:
        if (r.place == NewPlace::Taken || r.place == NewPlace::Unseen) {
            // Written with --force: the echo is all there is.
            Print(out, o.json ? JsonDone(at, true, confirmation).Text() + "\n" : confirmation + "\n");
            Print(err, UnprovenText(o, device, r.place, true) + "\n");
            return kExitOk;
        }
        if (!r.readBack) {
            if (o.json)
                Print(out, JsonDone(at, false, kReadBackFailed).Text() + "\n");
            else
                Print(out, confirmation + "\n");
            Print(err, std::string(kReadBackFailed) + "\n");
            return kExitFailed;
        }
        if (o.json)
            Print(out, JsonDone(at, true, confirmation).Text() + "\n");
        else
            Print(out, confirmation + "\nПроверено чтением: " + HumanLink(at) + "\n");
        return kExitOk;
    case LinkWriteStatus::ConfirmedByRead:
        // Set all the same: a detector lost now would be lost for good.
        if (o.json)
            Print(out, JsonDone(at, true, kEchoLost).Text() + "\n");
        else
            Print(out, std::string(kEchoLost) + "\nПроверено чтением: " + HumanLink(at) + "\n");
        return kExitOk;
    }
    return kExitFailed;
}

int RunStandby(const CliOptions& o, const std::string& device, const ExchangeObserver& observer,
               std::FILE* out, std::FILE* err)
{
    const LinkPoint at{o.all ? 0 : o.address, o.speed, o.stopBits};
    LineHold line;
    DetectorLink link;
    if (!link.Open(line, device.c_str(), {o.speed, o.stopBits})) {
        if (o.json)
            Print(out, JsonDone(at, false, ErrorText(ERR_CONNECT)).Text() + "\n");
        return PortFailure(device, err);
    }
    link.SetTiming(RequestTiming());
    link.SetObserver(observer);
    const Exchange e = o.all ? link.StandbyAll() : link.Standby(o.address);
    link.Close();
    line.Release();
    if (e.reply != Reply::Ok) {
        // A broadcast has no answer to miss: only a frame that did not go
        // out fails it, and that is the port's failure.
        const unsigned short code = o.all || e.reply == Reply::LineError ? ERR_CONNECT : ERR_STANDBY;
        if (o.json)
            Print(out, JsonDone(at, false, ErrorText(code)).Text() + "\n");
        if (e.reply == Reply::LineError && !o.all)
            return PortFailure(device, err);
        Print(err, std::string(ErrorText(code)) + "\n");
        return kExitFailed;
    }
    const std::string text = o.all ? StandbyAllText() : StandbyOneText(o.address);
    Print(out, o.json ? JsonDone(at, true, text).Text() + "\n" : text + "\n");
    return kExitOk;
}

}  // namespace

namespace {

// observerOf: the journal's observer of each of several lines.
int RunSubcommand(const CliOptions& o, const ExchangeObserver& observer,
                  const LineObservers& observerOf, std::FILE* out, std::FILE* err)
{
    if (o.subcommand == Subcommand::Ports)
        return RunPorts(o, out, err);

    // A wrong list of targets is wrong usage, whatever the port.
    std::vector<MonitorTarget> targets;
    std::string targetsError;
    if (o.subcommand == Subcommand::Monitor && !MonitorTargets(o, targets, targetsError))
        return StopRequested() ? kExitInterrupted : Usage(err, targetsError, o.subcommand);

    if (o.subcommand == Subcommand::Monitor) {
        // The lines: the site list's ports (a blank one is --port's, or the
        // only port found), or every --port with the same targets.
        const bool listed = std::any_of(targets.begin(), targets.end(),
                                        [](const MonitorTarget& t) { return !t.port.empty(); });
        if (listed && o.ports.size() > 1)
            return Usage(err, "в списке --targets уже есть порты (колонка port): укажите не "
                              "больше одного --port, для строк без порта",
                         o.subcommand);
        // A --port that no row takes would go unwatched without a word.
        const bool blank = std::any_of(targets.begin(), targets.end(),
                                       [](const MonitorTarget& t) { return t.port.empty(); });
        if (listed && !blank && !o.ports.empty())
            return Usage(err, "у каждой строки списка --targets свой порт (колонка port): "
                              "--port " + o.port + " не нужен",
                         o.subcommand);
        std::vector<MonitorTarget> site;
        if (listed || o.ports.size() <= 1) {
            site = targets;
            for (MonitorTarget& t : site)
                if (t.port.empty())
                    t.port = o.port;
        } else {
            for (const std::string& port : o.ports)
                for (MonitorTarget t : targets) {
                    t.port = port;
                    site.push_back(t);
                }
        }
        // A blank port filled in may meet the same detector named with it.
        const int twice = DuplicateTarget(site);
        if (twice >= 0) {
            const MonitorTarget& t = site[static_cast<size_t>(twice)];
            return Usage(err, "адрес " + std::to_string(t.address) + " при " +
                                  std::to_string(t.setting.baudRate) + " бит/сек и " +
                                  std::to_string(t.setting.stopBits) +
                                  " стоп-битах указан дважды для порта " + t.port,
                         o.subcommand);
        }
        std::vector<std::string> ports;
        std::set<std::string> seen;
        for (const MonitorTarget& t : site)
            if (seen.insert(t.port).second)
                ports.push_back(t.port);
        if (ports.size() == 1) {
            CliOptions one = o;
            one.port = ports.front();
            std::string device;
            if (const int code = ChoosePort(one, err, device))
                return code;
            return RunMonitorCommand(one, targets, device, observer, out, err);
        }
        // Every port chosen before any line is touched: a wrong name is
        // wrong usage; one that is not there is reported, the others watched.
        std::vector<MonitorLine> lines;
        int code = kExitOk;
        for (const std::string& port : ports) {
            if (StopRequested())
                return kExitInterrupted;
            CliOptions one = o;
            one.port = port;
            MonitorLine line;
            line.port = port;
            const int chosen = ChoosePort(one, err, line.device);
            if (chosen == kExitUsage)
                return chosen;
            if (chosen != kExitOk) {
                code = WorstScanExit(code, chosen);
                line.device.clear();
                line.reported = true;
            }
            lines.push_back(line);
        }
        // One journal for every line (it takes them from several threads),
        // each exchange under its line's device, as the scan names them.
        std::map<std::string, std::string> deviceOf;
        for (const MonitorLine& l : lines)
            if (!l.device.empty())
                deviceOf[l.port] = l.device;
        auto journalOf = [&deviceOf, &observerOf](const std::string& port) {
            const auto it = deviceOf.find(port);
            return observerOf(it != deviceOf.end() ? it->second : port);
        };
        return RunMonitorLines(o, site, lines, journalOf, out, err, code);
    }

    if (o.subcommand == Subcommand::Scan && o.ports.size() > 1) {
        // Every port chosen before any line is touched: a wrong name is
        // wrong usage; one that is not there is reported, the others scanned.
        std::vector<std::string> devices, given;
        int code = kExitOk;
        for (const std::string& port : o.ports) {
            CliOptions one = o;
            one.port = port;
            std::string device;
            const int chosen = ChoosePort(one, err, device);
            if (chosen == kExitUsage)
                return chosen;
            if (chosen != kExitOk) {
                code = WorstScanExit(code, chosen);
            } else {
                devices.push_back(device);
                given.push_back(port);
            }
        }
        // Two names of one converter are one line, scanned once under its
        // most lasting name; the other is said and counts for nothing.
        const std::vector<size_t> kept = LineNamesKept(devices);
        std::vector<std::string> lines;
        for (size_t i = 0; i < devices.size(); ++i) {
            if (kept[i] == i)
                lines.push_back(devices[i]);
            else
                Print(err, "ulmar-cli: " + TerminalText(SameLineText({given[i], given[kept[i]]})) +
                               "\n");
        }
        return RunScanLines(o, lines, observerOf, out, err, IsTerminal(err), code);
    }

    std::string device;
    if (const int code = ChoosePort(o, err, device))
        return code;

    int code = kExitFailed;
    switch (o.subcommand) {
    case Subcommand::Read: code = RunRead(o, device, observer, out, err); break;
    case Subcommand::SetLink: code = RunSetLink(o, device, observer, out, err); break;
    case Subcommand::Standby: code = RunStandby(o, device, observer, out, err); break;
    case Subcommand::Scan:
        return RunScanCommand(o, device, observer, out, err, IsTerminal(err));
    case Subcommand::Commission:
        return RunCommission(o, device, observer, out, err);
    case Subcommand::Monitor:
        return RunMonitorCommand(o, targets, device, observer, out, err);
    default:
        break;
    }
    // A single request is short: it runs to its end, then Ctrl+C counts.
    return StopRequested() ? kExitInterrupted : code;
}

}  // namespace

namespace {

int RunParsed(const std::vector<std::string>& args, std::FILE* out, std::FILE* err)
{
    const CliParse parsed = ParseCli(args);
    if (!parsed.ok)
        return Usage(err, parsed.error, parsed.options.subcommand);
    const CliOptions& o = parsed.options;
    if (o.help) {
        Print(out, HelpText(o.subcommand));
        return kExitOk;
    }
    // The files first: one that cannot be written stops the run before
    // anything goes out on the line.
    CliJournal journal;
    std::string journalError;
    if (!journal.Open(o, journalError)) {
        Print(err, "ulmar-cli: " + journalError + "\n");
        return kExitUsage;
    }
    int code = RunSubcommand(
        o, journal.Observer(), [&journal](const std::string& port) { return journal.Observer(port); },
        out, err);
    if (!journal.Finish(journalError)) {
        // A journal not written whole is an output failure, as the help says.
        Print(err, "ulmar-cli: " + journalError + "\n");
        code = kExitOutput;
    }
    return code;
}

}  // namespace

int RunCli(const std::vector<std::string>& args, std::FILE* out, std::FILE* err)
{
    const int code = RunParsed(args, out, err);
    if (!OutputHasFailed())
        return code;
    // Standard error may be what failed: then the exit code says it alone.
    WriteText(err, "ulmar-cli: " + OutputFailure() + "\n");
    return kExitOutput;
}
