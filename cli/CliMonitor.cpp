// ulmar-cli monitor: its targets, its run on the line, its screen, texts and JSON.
#include "cli/CliMonitor.h"

#include "cli/CliLine.h"
#include "cli/CliOutput.h"
#include "cli/CliWork.h"
#include "cli/Console.h"
#include "cli/ConsoleKeys.h"
#include "detector/ErrorTexts.h"
#include "detector/Protocol.h"
#include "detector/StateDecoding.h"
#include "site/MonitorReport.h"
#include "site/SiteList.h"
#include "site/SiteMonitor.h"
#include "site/WholeFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using Steady = std::chrono::steady_clock;

// The number of recent events the screen shows. Drain keeps at most this many, newest first, and
// MonitorScreen always draws exactly this many rows, blank ones filling, so the screen's height
// stays the same between redraws.
constexpr size_t kScreenEvents = 6;

// The event kinds that carry a detector state; only these get state, bits, type and lines in the
// JSON.
bool HasState(MonitorEventKind kind)
{
    return kind == MonitorEventKind::First || kind == MonitorEventKind::Change ||
           kind == MonitorEventKind::Back || kind == MonitorEventKind::Replaced;
}

// An event of a whole line, not of one detector.
bool OfTheLine(MonitorEventKind kind)
{
    // Events of these kinds get no address fields in the JSON and no detector in the text line.
    return kind == MonitorEventKind::Ended || kind == MonitorEventKind::LineFailed ||
           kind == MonitorEventKind::LineAway || kind == MonitorEventKind::LineBack;
}

// Zero lines and one line both count as a single-line run.
bool Several(const MonitorSnapshot& s)
{
    return s.lines.size() > 1;
}

// An index past the lines gives an empty port rather than an out-of-range read.
std::string PortOf(const MonitorSnapshot& s, size_t line)
{
    return line < s.lines.size() ? s.lines[line].port : std::string();
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). "Связь" is 10 bytes but 5
// characters, so columns are padded by what the terminal shows.
size_t CodePoints(const std::string& text)
{
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

// The first width characters (never half of one).
std::string Cut(const std::string& text, size_t width)
{
    // n counts the characters started so far, and the text is cut just before character width+1
    // begins. Cut("Адрес", 2) returns the first 4 bytes, "Ад".
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == width)
            return text.substr(0, i);
    return text;
}

// Cut to width characters (never inside one), then filled with blanks.
std::string Pad(const std::string& text, size_t width)
{
    // Copies up to width characters the same way Cut does, then pads with blanks counted by
    // characters, not bytes. Pad("мс", 6) is "мс" plus 4 blanks, and a longer text is cut to
    // exactly width characters.
    std::string out;
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80 && n++ == width)
            break;
        out += text[i];
    }
    if (n > width)
        n = width;
    return out + std::string(width - std::min(width, CodePoints(out)), ' ');
}

std::string Clock(WallTime t)
{
    // A zero WallTime means no change seen yet and gives an empty cell; otherwise LocalTimeText is
    // shown from its twelfth character on.
    return t == WallTime{} ? "" : LocalTimeText(t).substr(11);
}

std::string Where(const MonitorEvent& e, const std::string& name)
{
    // Address 0 stands for every detector at once.
    if (e.address == 0)
        return "Все извещатели";
    // A name, when given, follows the link text in «», passed through TerminalText like every name
    // shown on the terminal.
    std::string at = HumanLink({e.address, e.setting.baudRate, e.setting.stopBits});
    if (!name.empty())
        at += " «" + TerminalText(name) + "»";
    return at;
}

// The walk-test column. Fire seen gives "проверен", or "проверен, сброшен" with a reset after it.
// A fault and a replacement are appended, e.g. "не проверен, неиспр., заменён".
std::string WalkText(const DetectorStatus& d)
{
    std::string text;
    if (d.walk.fireSeen)
        text = d.walk.resetSeen ? "проверен, сброшен" : "проверен";
    else
        text = "не проверен";
    if (d.walk.faultSeen)
        text += ", неиспр.";
    if (d.replacements > 0)
        text += ", заменён";
    return text;
}

std::string Millis(long micros)
{
    // Negative micros means no timing yet and gives an empty cell; otherwise it prints
    // milliseconds with one decimal, so 33000 gives "33.0".
    if (micros < 0)
        return "";
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(1);
    s << micros / 1000.0;
    return s.str();
}

// "циклов 12, цикл 33.0 мс"; with no cycle timed yet only the count.
std::string CyclesText(unsigned long long cycles, long medianMicros)
{
    std::string text = "циклов " + std::to_string(cycles);
    if (medianMicros >= 0)
        text += ", цикл " + Millis(medianMicros) + " мс";
    return text;
}

// The cycles of the run: of several lines every line's together (the
// fewest of them would say 0 while one line never ran).
unsigned long long RunCycles(const MonitorSnapshot& s)
{
    if (!Several(s))
        return s.cycles;
    unsigned long long sum = 0;
    for (const LineStatus& l : s.lines)
        sum += l.cycles;
    return sum;
}

std::string NameOf(const std::vector<MonitorTarget>& targets, const MonitorEvent& e)
{
    // An event whose target index falls outside the list gets no name.
    return e.target < targets.size() ? targets[e.target].name : "";
}

}  // namespace

std::string MonitorEventLine(const MonitorEvent& event, const std::string& name)
{
    // Ended carries its whole message in text and has no detector to name.
    if (event.kind == MonitorEventKind::Ended)
        return IsoTimeMillis(event.time) + " " + event.text + "\n";
    return IsoTimeMillis(event.time) + " " + Where(event, name) + ": " + EventText(event) + "\n";
}

std::string MonitorEventLine(const MonitorEvent& event, const std::string& name,
                             const std::string& port)
{
    // Without a port this is the single-line form, with no port in the line.
    if (port.empty())
        return MonitorEventLine(event, name);
    const std::string head = IsoTimeMillis(event.time) + " Порт " + TerminalText(port) + "  ";
    // An event of a whole line names only its port, no detector.
    if (OfTheLine(event.kind))
        return head + EventText(event) + "\n";
    return head + Where(event, name) + ": " + EventText(event) + "\n";
}

std::string MonitorEventJson(const MonitorEvent& event, const std::string& name)
{
    return MonitorEventJson(event, name, std::string());
}

std::string MonitorEventJson(const MonitorEvent& event, const std::string& name,
                             const std::string& port)
{
    // Fields are added only where they apply. port comes only with several lines, and address,
    // speed and stop_bits only for a detector's event. The state fields come only for the kinds in
    // HasState.
    JsonObject o;
    o.Add("time", IsoTimeMillis(event.time));
    if (!port.empty())
        o.Add("port", port);
    if (!OfTheLine(event.kind))
        o.Add("address", event.address)
            .Add("speed", event.setting.baudRate)
            .Add("stop_bits", event.setting.stopBits);
    o.Add("event", EventKindName(event.kind));
    if (!name.empty())
        o.Add("name", name);
    if (HasState(event.kind)) {
        const DecodedState d = DecodeState(event.state);
        std::vector<std::string> lines;
        for (const char* row : d.rows)
            lines.push_back(WithoutSurroundingBlanks(row));
        // old_state is added for a changed or replaced detector; old_type only for a replaced one,
        // decoded from the old state.
        if (event.kind == MonitorEventKind::Change || event.kind == MonitorEventKind::Replaced)
            o.Add("old_state", static_cast<int>(event.oldState));
        if (event.kind == MonitorEventKind::Replaced)
            o.Add("old_type", WithoutSurroundingBlanks(DecodeState(event.oldState).typeText));
        o.Add("state", static_cast<int>(event.state))
            .Add("bits", d.pattern)
            .Add("type", WithoutSurroundingBlanks(d.typeText))
            .Add("lines", lines);
    }
    // A Reset event says whether the reset went through; Reset, Ended and LineFailed also carry
    // their message text.
    if (event.kind == MonitorEventKind::Reset)
        o.Add("done", event.resetOk);
    if (event.kind == MonitorEventKind::Reset || event.kind == MonitorEventKind::Ended ||
        event.kind == MonitorEventKind::LineFailed)
        o.Add("text", event.text);
    return o.Text() + "\n";
}

std::string MonitorSummaryJson(const MonitorSnapshot& s)
{
    // Each array is built as ready JSON text and inserted with AddRaw. Commas go only between
    // elements, so an empty list gives "[]".
    std::string detectors = "[";
    for (size_t i = 0; i < s.detectors.size(); ++i) {
        const DetectorStatus& d = s.detectors[i];
        JsonObject o;
        o.Add("address", d.target.address)
            .Add("speed", d.target.setting.baudRate)
            .Add("stop_bits", d.target.setting.stopBits)
            .AddRaw("answers", std::to_string(d.health.answers))
            .AddRaw("failures", std::to_string(d.health.Failures()));
        // Each detector gets its port only when the snapshot has lines.
        if (!s.lines.empty())
            o.Add("port", PortOf(s, d.line));
        o.Add("fire_seen", d.walk.fireSeen)
            .Add("fault_seen", d.walk.faultSeen)
            .Add("reset_seen", d.walk.resetSeen);
        // Only a detector replaced at least once gets replacements and replaced. Each earlier
        // detector is listed with its type, the time it was replaced and its own walk flags.
        if (d.replacements > 0) {
            // The detectors of other types that answered here before, with their own tests.
            std::string replaced = "[";
            for (size_t k = 0; k < d.replaced.size(); ++k) {
                const ReplacedDetector& r = d.replaced[k];
                JsonObject p;
                p.Add("type", WithoutSurroundingBlanks(DecodeState(r.state).typeText))
                    .Add("replaced_at", IsoTimeMillis(r.replacedAt))
                    .Add("fire_seen", r.walk.fireSeen)
                    .Add("fault_seen", r.walk.faultSeen)
                    .Add("reset_seen", r.walk.resetSeen);
                replaced += (k > 0 ? "," : "") + p.Text();
            }
            o.AddRaw("replacements", std::to_string(d.replacements))
                .AddRaw("replaced", replaced + "]");
        }
        detectors += (i > 0 ? "," : "") + o.Text();
    }
    detectors += "]";
    std::string lines = "[";
    for (size_t i = 0; i < s.lines.size(); ++i) {
        const LineStatus& l = s.lines[i];
        const WalkSummary w = s.SummaryOf(i);
        JsonObject o;
        // cycle_ms is the median rounded to the nearest millisecond: 33499 µs gives 33 and 33500
        // gives 34. With no cycle timed yet it is 0.
        o.Add("port", l.port)
            .Add("identity", l.identity)
            .AddRaw("cycles", std::to_string(l.cycles))
            .AddRaw("cycle_ms", std::to_string(l.medianCycleMicros < 0
                                                    ? 0
                                                    : (l.medianCycleMicros + 500) / 1000))
            .AddRaw("tested", std::to_string(w.tested))
            .AddRaw("total", std::to_string(w.total));
        if (l.error != ERR_NONE)
            o.Add("error", l.errorText);
        if (l.lineAway)
            o.Add("line_away", true);
        lines += (i > 0 ? "," : "") + o.Text();
    }
    lines += "]";
    // Totals of the run: the walk summary over all detectors, and the cycles from RunCycles.
    const WalkSummary w = s.Summary();
    JsonObject o;
    o.Add("event", "summary")
        .AddRaw("cycles", std::to_string(RunCycles(s)))
        .AddRaw("cycle_ms", std::to_string(s.medianCycleMicros < 0
                                                ? 0
                                                : (s.medianCycleMicros + 500) / 1000))
        .AddRaw("tested", std::to_string(w.tested))
        .AddRaw("total", std::to_string(w.total))
        .AddRaw("detectors", detectors);
    // line_away and lines appear only when they apply, so a single-line summary keeps its short
    // form.
    if (s.lineAway)
        o.Add("line_away", true);
    if (!s.lines.empty())
        o.AddRaw("lines", lines);
    return o.Text() + "\n";
}

std::string MonitorSummaryText(const MonitorSnapshot& s)
{
    // A detector counts as answering when it was seen at least once and is not lost now.
    size_t answering = 0;
    for (const DetectorStatus& d : s.detectors)
        if (d.seen && !d.lost)
            ++answering;
    // One line gives a single row with the run's cycles, noting whether the line stayed away until
    // the end.
    if (!Several(s))
        return "Итог: " + WalkSummaryText(s.Summary()) + "; отвечают " +
               std::to_string(answering) + " из " + std::to_string(s.detectors.size()) +
               "; " + CyclesText(s.cycles, s.medianCycleMicros) +
               (s.lineAway ? "; линия недоступна до конца" : "") + "\n";
    // Several lines give the totals row, then one row per line with its own walk summary,
    // answering count, cycles and outcome.
    std::string text = "Итог: " + WalkSummaryText(s.Summary()) + "; отвечают " +
                       std::to_string(answering) + " из " + std::to_string(s.detectors.size()) +
                       "; линий " + std::to_string(s.lines.size()) + "\n";
    for (size_t i = 0; i < s.lines.size(); ++i) {
        const LineStatus& l = s.lines[i];
        size_t here = 0, total = 0;
        // A detector belongs to the line whose index is in its line field.
        for (const DetectorStatus& d : s.detectors) {
            if (d.line != i)
                continue;
            ++total;
            here += d.seen && !d.lost;
        }
        const std::string outcome = LineOutcomeText(l);
        // A line never taken has no cycles to tell.
        const std::string cycles = l.cycles == 0 && l.medianCycleMicros < 0
                                       ? std::string()
                                       : "; " + CyclesText(l.cycles, l.medianCycleMicros);
        text += "  Линия " + TerminalText(l.identity) + ": " + WalkSummaryText(s.SummaryOf(i)) +
                "; отвечают " + std::to_string(here) + " из " + std::to_string(total) + cycles +
                (outcome.empty() ? std::string() : "; " + TerminalText(outcome)) + "\n";
    }
    return text;
}

std::string LatchedText(const MonitorSnapshot& s, const std::vector<size_t>& latched)
{
    std::string text;
    // Indices past the detectors are skipped. The rest are joined with commas, each with its
    // address, its name, the mode of its last answer, whether it is silent now and, with several
    // lines, its port.
    for (size_t i : latched) {
        if (i >= s.detectors.size())
            continue;
        const DetectorStatus& d = s.detectors[i];
        if (!text.empty())
            text += ", ";
        text += "адрес " + std::to_string(d.target.address);
        if (!d.target.name.empty())
            text += " «" + TerminalText(d.target.name) + "»";
        // The last answer says fire or fault; one silent since may be so still.
        text += std::string(" (") + ModeText(ModeOfState(d.state));
        if (d.lost)
            text += ", не отвечает";
        if (Several(s))
            text += ", порт " + TerminalText(PortOf(s, d.line));
        text += ")";
    }
    return text;
}

std::string MonitorScreen(const MonitorSnapshot& s, const std::deque<std::string>& events,
                          const std::string& prompt, size_t columns)
{
    // One string per row: the header, one row per detector, one per line when several, the totals,
    // a heading, kScreenEvents event rows and the prompt.
    std::vector<std::string> lines;
    // Several lines: each row says its line by number, the lines named under the table.
    const bool several = Several(s);
    // The header's widths match the data rows' Pad widths column by column, so changing one means
    // changing both.
    lines.push_back(Pad("№", 4) + (several ? Pad("Лин.", 5) : std::string()) + Pad("Адрес", 6) +
                    Pad("Связь", 9) + Pad("Режим", 15) + Pad("Изменён", 9) + Pad("Ответы", 8) +
                    Pad("Сбои", 6) + Pad("мс", 6) + Pad("Проверка", 26) + "Место");
    for (size_t i = 0; i < s.detectors.size(); ++i) {
        const DetectorStatus& d = s.detectors[i];
        lines.push_back(Pad(std::to_string(i + 1), 4) +
                        (several ? Pad(std::to_string(d.line + 1), 5) : std::string()) +
                        Pad(std::to_string(d.target.address), 6) +
                        Pad(std::to_string(d.target.setting.baudRate) + "/" +
                                std::to_string(d.target.setting.stopBits),
                            9) +
                        Pad(ModeText(d.Mode()), 15) + Pad(Clock(d.lastChange), 9) +
                        Pad(std::to_string(d.health.answers), 8) +
                        Pad(std::to_string(d.health.Failures()), 6) +
                        Pad(Millis(d.health.medianMicros), 6) + Pad(WalkText(d), 26) +
                        TerminalText(d.target.name));
    }
    for (size_t i = 0; several && i < s.lines.size(); ++i) {
        const LineStatus& l = s.lines[i];
        // A line that is away reads "недоступна", one stopped with an error reads "не работает",
        // and otherwise nothing is shown.
        const std::string outcome =
            l.lineAway ? "недоступна" : l.error != ERR_NONE && !l.running ? "не работает" : "";
        lines.push_back("Линия " + std::to_string(i + 1) + ": " + TerminalText(l.identity) + ", " +
                        WalkSummaryText(s.SummaryOf(i)) +
                        (outcome.empty() ? std::string() : ", " + outcome));
    }
    lines.push_back(WalkSummaryText(s.Summary()) + ", " +
                    CyclesText(RunCycles(s), s.medianCycleMicros));
    lines.push_back("Последние события:");
    // Always exactly kScreenEvents rows, blank when there are fewer events, so the height does not
    // change.
    for (size_t i = 0; i < kScreenEvents; ++i)
        lines.push_back(i < events.size() ? events[i] : std::string());
    lines.push_back(prompt);
    // A wrapped line would throw the redraw off by a row.
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Each row is cut one column short of the terminal width so it cannot wrap, and a width of
        // 0 or 1 leaves rows whole. \033[K clears what an earlier, longer draw left on the row.
        // The last row gets no newline, so the cursor stays on the prompt.
        out += columns > 1 ? Cut(lines[i], columns - 1) : lines[i];
        out += i + 1 < lines.size() ? "\033[K\n" : "\033[K";
    }
    return out;
}

namespace {

// A list that has not come whole within this long is no file to wait on:
// a FIFO nobody writes, a terminal.
constexpr int kTargetsReadSeconds = 5;

// At most one byte past the limit, so that a disk image or /dev/zero is
// refused at once and in little memory. Empty error: a stop ended it.
bool ReadTargetsFile(const std::string& path, std::string& text, std::string& error)
{
    // The size limit and the time in milliseconds go to ReadInputFile along with the stop flag, so
    // Ctrl+C during a slow read comes back as Stopped.
    switch (ReadInputFile(path, kTargetsFileLimit, kTargetsReadSeconds * 1000, StopFlag(), text)) {
    case InputFile::Read:
        return true;
    case InputFile::CannotOpen:
        error = "--targets: не открыть файл " + path;
        return false;
    case InputFile::CannotRead:
        error = "--targets: не прочитать файл " + path;
        return false;
    case InputFile::TooSlow:
        error = "--targets: файл " + path + " не прочитан за " +
                std::to_string(kTargetsReadSeconds) +
                " секунд: в него никто не пишет или пишет слишком долго";
        return false;
    // A stop is no error to print: error is cleared, and the caller gets false with nothing to
    // say.
    case InputFile::Stopped:
        break;
    }
    error.clear();
    return false;
}

}  // namespace

// Targets come from --targets when it is given, else from the --address values, all at --speed and
// --stop-bits. The same address at the same speed and stop bits given twice is refused and named.
// An empty list also gives false, with error left as it was.
bool MonitorTargets(const CliOptions& o, std::vector<MonitorTarget>& targets, std::string& error)
{
    targets.clear();
    if (!o.targetsFile.empty()) {
        std::string text;
        if (!ReadTargetsFile(o.targetsFile, text, error))
            return false;
        const TargetParse parsed = ParseTargetsFile(text);
        if (!parsed.ok) {
            error = "--targets: " + o.targetsFile + ": " + parsed.error;
            return false;
        }
        targets = parsed.targets;
    } else {
        targets = TargetsAt(o.addresses, {o.speed, o.stopBits});
    }
    // DuplicateTarget gives the index of a repeated target, or a negative value when there is
    // none.
    const int twice = DuplicateTarget(targets);
    if (twice >= 0) {
        const MonitorTarget& t = targets[static_cast<size_t>(twice)];
        error = "адрес " + std::to_string(t.address) + " при " +
                std::to_string(t.setting.baudRate) + " бит/сек и " +
                std::to_string(t.setting.stopBits) + " стоп-битах указан дважды";
        return false;
    }
    return !targets.empty();
}

namespace {

// What the main loop waits on: the monitor's events, or a timeout.
struct Wakeup {
    // pending lets a Post that comes while nobody waits wake the next Wait at once instead of
    // being lost; Wait clears it after waking or timing out.
    std::mutex mutex;
    std::condition_variable cv;
    bool pending = false;
    void Post()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending = true;
        }
        cv.notify_one();
    }
    void Wait(int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate keeps a spurious wakeup from ending the wait early.
        cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return pending; });
        pending = false;
    }
};

// Printing, the live screen, keys and the event log of one monitor run. screen_, dirty_ and quit_
// are set and read directly by RunMonitorLines.
class Session {
public:
    Session(const CliOptions& o, const std::vector<MonitorTarget>& targets, std::FILE* out,
            std::FILE* err)
        : o_(o), targets_(targets), out_(out), err_(err)
    {
    }

    // The lines, in the monitor's order; `told`: lines whose port was
    // already reported missing before the start.
    void SetLines(const std::vector<std::string>& ports, const std::set<size_t>& told)
    {
        ports_ = ports;
        told_ = told;
    }
    bool Several() const { return ports_.size() > 1; }
    // Lines that could not be taken at the start.
    const std::set<size_t>& Refused() const { return refused_; }

    bool OpenLog()
    {
        if (o_.logFile.empty())
            return true;
        // The header, with or without a port column to match the line format, is written only when
        // ftell gives position 0.
        log_ = std::fopen(o_.logFile.c_str(), "ab");
        if (log_ == nullptr) {
            Print(err_, "ulmar-cli: не открыть журнал " + o_.logFile + ": " +
                            std::strerror(errno) + "\n");
            return false;
        }
        // Unbuffered: a line that fails leaves nothing behind to be written
        // after it has been taken back.
        std::setvbuf(log_, nullptr, _IONBF, 0);
        return std::ftell(log_) != 0 ||
               AppendLog(Several() ? EventLogHeaderWithPort() : EventLogHeader());
    }
    // The log reaches the disk; false (the failure recorded) when it did not.
    bool CloseLog()
    {
        // A log already closed after a failed write still reports that failure through logFailed_.
        if (log_ == nullptr)
            return !logFailed_;
        // errno is saved after SyncFile because fclose may overwrite it. The failure reported is
        // the sync's when the sync failed, else the close's.
        const bool synced = SyncFile(log_);
        const int error = errno;
        const bool closed = std::fclose(log_) == 0;
        log_ = nullptr;
        if (!synced || !closed)
            LogFailed(synced ? errno : error);
        return !logFailed_;
    }
    // Closes a log still open when the run ends through an early return without CloseLog.
    ~Session()
    {
        if (log_)
            std::fclose(log_);
    }

    // Prints and logs what the monitor reported.
    void Drain(SiteMonitor& m)
    {
        // TakeEvents hands over what the monitor reported since the last call. Each event is
        // logged first, then either shown on the screen or printed as a text or JSON line.
        for (const MonitorEvent& e : m.TakeEvents()) {
            // One line: what the line monitor said alone, as always.
            const bool lineEvent = e.kind == MonitorEventKind::LineFailed ||
                                   e.kind == MonitorEventKind::LineAway ||
                                   e.kind == MonitorEventKind::LineBack;
            // A single-line run skips LineFailed, LineAway and LineBack entirely, neither logged
            // nor shown; its line's trouble is told from Start's result or at the end.
            if (lineEvent && !Several())
                continue;
            const std::string name = NameOf(targets_, e);
            const std::string port =
                Several() && e.line < ports_.size() ? ports_[e.line] : std::string();
            if (log_ != nullptr)  // a failure stops the work
                AppendLog(Several() ? EventLogLine(e, name, port) : EventLogLine(e, name));
            if (e.kind == MonitorEventKind::LineFailed) {
                // Once, with its reason, on stderr; the other lines go on.
                refused_.insert(e.line);
                // told_ holds lines whose missing port was printed before the start, so their
                // failure is not printed twice.
                if (told_.count(e.line) == 0)
                    Print(err_, "ulmar-cli: " + TerminalText(e.text) + "\n");
                continue;
            }
            if (screen_) {
                const std::string iso = IsoTimeMillis(e.time);
                // Address 0 shows as "все"; with several lines the line number, counted from 1,
                // goes in front.
                std::string who = e.address == 0 ? "все" : "адрес " + std::to_string(e.address);
                if (Several())
                    who = "линия " + std::to_string(e.line + 1) + ", " + who;
                // Newest first: 12 characters of the ISO time from its twelfth on, then who, then
                // the text. A whole line's event names only the line.
                recent_.push_front(iso.substr(11, 12) + " " +
                                   (OfTheLine(e.kind) ? (Several() ? "линия " +
                                                                        std::to_string(e.line + 1) +
                                                                        ": "
                                                                  : std::string())
                                                      : who + ": ") +
                                   EventText(e));
                // The oldest event is dropped beyond kScreenEvents.
                if (recent_.size() > kScreenEvents)
                    recent_.pop_back();
                dirty_ = true;
            } else {
                Print(out_, o_.json ? MonitorEventJson(e, name, port)
                                    : MonitorEventLine(e, name, port));
            }
        }
    }

    void Draw(const MonitorSnapshot& s)
    {
        if (!screen_)
            return;
        // A width of 0 or below leaves rows uncut.
        const int columns = TerminalColumns(out_);
        const std::string text =
            MonitorScreen(s, recent_, prompt_, columns > 0 ? static_cast<size_t>(columns) : 0);
        // Moves back over the rows drawn last time and draws over them. This text's newlines give
        // the count for the next draw, one less than its rows since the last row has none: three
        // detectors on one line make 13 rows and 12 newlines.
        MoveCursorUp(out_, drawnLines_);
        Print(out_, text);
        drawnLines_ = 0;
        for (char c : text)
            if (c == '\n')
                ++drawnLines_;
        dirty_ = false;
    }

    // A key of the terminal: a row number and Enter resets that detector,
    // a (and y) resets all, q ends the run.
    void Key(int key, SiteMonitor& m)
    {
        // After a, the very next key is the answer: yes resets all, and any other key cancels.
        if (confirmAll_) {
            confirmAll_ = false;
            if (IsYesKey(key))
                m.RequestStandbyAll();
        } else if (key >= '0' && key <= '9' && typed_.size() < 3) {
            typed_ += static_cast<char>(key);
        } else if ((key == 127 || key == 8) && !typed_.empty()) {
            typed_.pop_back();
        } else if (key == '\n' || key == '\r') {
            // Rows are numbered from 1, as in the № column. Enter with nothing typed, with 0, or
            // with a number past the targets resets nothing.
            const size_t row = typed_.empty() ? 0 : std::stoul(typed_);
            if (row >= 1 && row <= targets_.size())
                m.RequestStandby(row - 1);
            typed_.clear();
        } else if (key == 'a' || key == 'A') {
            typed_.clear();
            confirmAll_ = true;
        } else if (key == 'q' || key == 'Q') {
            quit_ = true;
        }
        SetPrompt();
    }

    // Every change of prompt marks the screen dirty, so the next loop pass redraws it.
    void SetPrompt()
    {
        if (confirmAll_)
            prompt_ = Several() ? "Сбросить ВСЕ извещатели всех линий в Дежурный режим? (д/н) "
                                : "Сбросить ВСЕ извещатели линии в Дежурный режим? (д/н) ";
        else
            prompt_ = "Сброс: номер строки и Enter, a - все; q или Ctrl+C - закончить. " + typed_;
        dirty_ = true;
    }

    // Public because RunMonitorLines sets screen_ and reads dirty_ and quit_ between its calls.
    bool screen_ = false;
    bool dirty_ = true;
    bool quit_ = false;  // q was typed

private:
    // Each event is in the log before the next one is taken: a line that
    // could not be written stops the work, and a line cut short is taken
    // back.
    bool AppendLog(const std::string& text)
    {
        // The length before is kept so a failed or partial line can be cut back to it. Only fputs
        // and fflush are checked here; SyncFile runs once, in CloseLog.
        const long long before = FileLength(log_);
        if (std::fputs(text.c_str(), log_) != EOF && std::fflush(log_) == 0)
            return true;
        const int error = errno;
        CutFile(log_, before);
        // After a failure the log is closed and dropped. Later events are still shown but no
        // longer logged, and CloseLog returns false through logFailed_.
        std::fclose(log_);
        log_ = nullptr;
        LogFailed(error);
        return false;
    }

    void LogFailed(int error)
    {
        // logFailed_ makes CloseLog false even after AppendLog has already closed the file.
        logFailed_ = true;
        OutputFailed("журнал " + o_.logFile + " не записан: " + std::strerror(error));
    }

    const CliOptions& o_;
    const std::vector<MonitorTarget>& targets_;
    std::FILE* out_;
    std::FILE* err_;
    std::FILE* log_ = nullptr;
    std::vector<std::string> ports_;
    // Indices into ports_, in the monitor's order.
    std::set<size_t> told_;
    // Lines that sent LineFailed; at the end each one makes the exit code a port failure.
    std::set<size_t> refused_;
    std::deque<std::string> recent_;
    std::string prompt_;
    std::string typed_;
    bool confirmAll_ = false;
    bool logFailed_ = false;
    // The number of newlines in the last drawn text, which is how many rows MoveCursorUp goes back
    // over.
    int drawnLines_ = 0;
};

// y or д, n or н on the terminal; no on Ctrl+C.
bool AskYes()
{
    // Polls every 30 ms. A key that is neither yes nor no is ignored, and Ctrl+C counts as no.
    for (;;) {
        if (StopRequested())
            return false;
        const int key = ReadKey();
        if (IsYesKey(key))
            return true;
        if (IsNoKey(key))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

// A file the run writes at its end can be made now, before the first frame:
// a report into a folder that does not exist is not found out after the
// walk. Nothing is left behind.
bool CanCreate(const std::string& path, std::string& error)
{
    // CanWriteWhole fills code with the errno of what failed, shown through strerror.
    int code = 0;
    if (CanWriteWhole(path, &code))
        return true;
    error = std::strerror(code);
    return false;
}

}  // namespace

int RunMonitorCommand(const CliOptions& o, const std::vector<MonitorTarget>& targets,
                      const std::string& device, const ExchangeObserver& observer,
                      std::FILE* out, std::FILE* err)
{
    // One device: every target gets the same port name, --port as typed or else the device, and
    // the one observer serves that line.
    std::vector<MonitorTarget> onIt = targets;
    const std::string port = o.port.empty() ? device : o.port;
    for (MonitorTarget& t : onIt)
        t.port = port;
    return RunMonitorLines(o, onIt, {{port, device}},
                           [&observer](const std::string&) { return observer; }, out, err,
                           kExitOk);
}

int RunMonitorLines(const CliOptions& o, const std::vector<MonitorTarget>& targets,
                    const std::vector<MonitorLine>& lines,
                    const std::function<ExchangeObserver(const std::string& port)>& observerOf,
                    std::FILE* out, std::FILE* err, int codeSoFar)
{
    std::string cannot;
    // Checked before the monitor is even made, so a bad report path ends the run at once with exit
    // 1.
    if (!o.reportFile.empty() && !CanCreate(o.reportFile, cannot)) {
        Print(err, "ulmar-cli: не создать отчёт " + o.reportFile + ": " + cannot + "\n");
        return kExitFailed;
    }
    std::map<std::string, std::string> deviceOf;
    for (const MonitorLine& l : lines)
        deviceOf[l.port] = l.device;
    SiteMonitorOptions so;
    so.targets = targets;
    // The map is captured by copy, so the function holds its own lookup for as long as the monitor
    // keeps it.
    so.deviceOf = [deviceOf](const std::string& port) {
        const auto it = deviceOf.find(port);
        return it == deviceOf.end() ? std::string() : it->second;
    };
    so.stop = StopFlag();
    // Another name of a line already given is no line of the run: said,
    // and counted nowhere.
    for (const SameLineName& same : OneNamePerLine(so.targets, so.deviceOf))
        Print(err, "ulmar-cli: " + TerminalText(SameLineText(same)) + "\n");
    // Taken after OneNamePerLine and before the monitor is made. Session holds it by reference, so
    // the target indices in events name entries of this list.
    const std::vector<MonitorTarget> watched = so.targets;
    SiteMonitor monitor(so);
    const std::vector<std::string> ports = monitor.Ports();
    const bool several = ports.size() > 1;
    std::set<size_t> told;
    std::set<std::string> reported;
    for (const MonitorLine& l : lines)
        if (l.reported)
            reported.insert(l.port);
    // told holds indices, in the monitor's order, of lines whose port the caller already reported
    // missing.
    for (size_t i = 0; i < ports.size(); ++i)
        if (reported.count(ports[i]) != 0)
            told.insert(i);
    // The device each line is on, in the monitor's order.
    auto deviceAt = [&](size_t i) { return i < ports.size() ? deviceOf[ports[i]] : std::string(); };

    Session session(o, watched, out, err);
    session.SetLines(ports, told);
    // The log is opened before Start, so a log that cannot be opened ends the run before any line
    // is started.
    if (!session.OpenLog())
        return kExitFailed;

    Wakeup wakeup;
    // Each report of the monitor wakes the main loop at once, rather than at its next 100 ms
    // timeout.
    monitor.SetNotify([&wakeup] { wakeup.Post(); });
    // Each line's exchanges to its own observer, from that line's thread.
    monitor.SetObserverFactory(observerOf);
    const unsigned short started = monitor.Start();
    if (StopRequested() && !monitor.Running()) {
        // Stopped before any line ran: nothing to sum up.
        session.CloseLog();
        return kExitInterrupted;
    }
    if (started != ERR_NONE) {
        // With several lines, each failing line has sent LineFailed, which Drain prints; the code
        // is the worse of codeSoFar and a port failure.
        if (several) {
            // Each line has said why already.
            session.Drain(monitor);
            session.CloseLog();
            return WorstScanExit(codeSoFar, kExitPort);
        }
        // With one line, the error text is printed. Exit is 3 with the device's hint only for a
        // connect failure, else 1.
        Print(err, WithoutSurroundingBlanks(ErrorText(started)) + "\n");
        if (started != ERR_CONNECT)
            return kExitFailed;
        Print(err, PortTrouble(deviceAt(0)));
        return kExitPort;
    }

    // The live table is drawn only on a terminal without --json; otherwise each event becomes a
    // text or JSON line.
    session.screen_ = IsTerminal(out) && !o.json;
    // The lines that could not be taken say so before the table is drawn.
    session.Drain(monitor);
    // Keys are read only with the table, and only when the terminal went into key mode.
    const bool keys = session.screen_ && BeginKeys();
    if (keys)
        session.SetPrompt();
    // Without --duration the deadline is never reached.
    const Steady::time_point deadline =
        o.durationSeconds > 0 ? Steady::now() + std::chrono::seconds(o.durationSeconds)
                              : Steady::time_point::max();
    Steady::time_point drawn{};
    bool interrupted = false, gone = false;
    for (;;) {
        // Each pass waits up to 100 ms, prints new events, and ends if the monitor stopped by
        // itself. Then it takes keys and redraws when something changed or 500 ms went by. Ctrl+C
        // and the deadline are checked last.
        wakeup.Wait(100);
        session.Drain(monitor);
        // gone means the monitor stopped by itself; then no question about latched detectors
        // follows.
        if (!monitor.Running()) {
            gone = true;
            break;
        }
        for (int key; keys && (key = ReadKey()) >= 0;)
            session.Key(key, monitor);
        if (session.quit_)
            break;
        const Steady::time_point now = Steady::now();
        if (session.screen_ && (session.dirty_ || now - drawn > std::chrono::milliseconds(500))) {
            session.Draw(monitor.Snapshot());
            drawn = now;
        }
        if (StopRequested()) {
            interrupted = true;
            break;
        }
        if (now >= deadline)
            break;
    }

    if (session.screen_) {
        // A last draw of the final state, then a newline so later output starts below the table.
        session.Draw(monitor.Snapshot());
        Print(out, "\n");
    }
    // A test state is not left behind in silence.
    if (!gone) {
        const MonitorSnapshot s = monitor.Snapshot();
        const std::vector<size_t> latched = LatchedTargets(s);
        // A line that is away (or no longer runs) takes no reset: none is
        // offered there.
        std::vector<size_t> resettable;
        for (size_t i : latched) {
            // An index past the detectors maps to lines.size(), which fails the check below. Only
            // lines still running and not away are offered a reset.
            const size_t line = i < s.detectors.size() ? s.detectors[i].line : s.lines.size();
            if (line < s.lines.size() && !s.lines[line].lineAway && s.lines[line].running)
                resettable.push_back(i);
        }
        if (!latched.empty()) {
            Print(err, "В режиме Пожар или Неисправность остались: " + LatchedText(s, latched) +
                           "\n");
            // The question is asked only with keys, output still working, and at least one latched
            // detector on a line that can take a reset.
            if (keys && !OutputHasFailed() && !resettable.empty()) {
                // Ctrl+C at the question is its "no": the report, the
                // journal and the summary are written all the same.
                RearmStop();
                Print(err, "Сбросить их в Дежурный режим? (д/н) ");
                const bool yes = AskYes();
                Print(err, yes ? "да\n" : "нет\n");
                if (yes) {
                    for (size_t i : resettable)
                        monitor.RequestStandby(i);
                    // The resets, then one whole cycle to read them back.
                    const Steady::time_point until = Steady::now() + std::chrono::seconds(10);
                    while (!monitor.ResetsDone() && Steady::now() < until && !StopRequested())
                        wakeup.Wait(50);
                    // Waits for two more cycles: the one running when the resets finished may have
                    // read the detectors before them, so the second is the whole cycle that reads
                    // them back. With cycles at 40, the wait ends at 42.
                    const unsigned long long after = monitor.Snapshot().cycles + 2;
                    while (monitor.Running() && monitor.Snapshot().cycles < after &&
                           Steady::now() < until && !StopRequested())
                        wakeup.Wait(50);
                }
                if (StopRequested())
                    interrupted = true;
                session.screen_ = false;  // what follows goes line by line
                session.Drain(monitor);
            }
        }
    }
    // Keys are ended and the monitor stopped before the last drain, so no event comes after it and
    // the log is closed complete.
    EndKeys();
    monitor.Stop();
    session.screen_ = false;
    session.Drain(monitor);
    session.CloseLog();

    // The summary comes from the snapshot taken after Stop, and it is printed even when the report
    // fails below.
    const MonitorSnapshot s = monitor.Snapshot();
    Print(out, o.json ? MonitorSummaryJson(s) : MonitorSummaryText(s));
    int code = kExitOk;
    if (!o.reportFile.empty()) {
        ReportInfo info;
        // The report names a port only when the run has a single line.
        info.port = several ? std::string() : ports.front();
        info.writtenAt = std::chrono::system_clock::now();
        // The report from before stays until this one is whole on the disk.
        if (!WriteWholeFile(o.reportFile, ReportFor(o.reportFile, s, info))) {
            Print(err, "ulmar-cli: отчёт " + o.reportFile + " не записан\n");
            code = kExitFailed;
        }
    }
    bool any = false;
    // any is true when some detector answered at least once during the run.
    for (const DetectorStatus& d : s.detectors)
        any = any || d.seen;
    if (several) {
        // The worst outcome of the lines, in the scan's order.
        code = WorstScanExit(codeSoFar, code);
        for (size_t i = 0; i < s.lines.size(); ++i) {
            const LineStatus& l = s.lines[i];
            // A line refused at the start has already said why. One that stopped with an error, or
            // is away, says so now.
            if (session.Refused().count(i) != 0) {
                code = WorstScanExit(code, kExitPort);
            } else if (!l.running && l.error != ERR_NONE) {
                Print(err, "ulmar-cli: порт " + TerminalText(l.port) + ": " +
                               TerminalText(l.errorText) + "\n");
                code = WorstScanExit(code, kExitPort);
            } else if (l.lineAway) {
                // Pulled out and not put back before the end.
                Print(err, LineGoneTrouble(deviceAt(i)));
                code = WorstScanExit(code, kExitPort);
            }
        }
        if (interrupted)
            code = WorstScanExit(code, kExitInterrupted);
        if (!any) {
            Print(err, "Ни один извещатель не ответил\n");
            code = WorstScanExit(code, kExitFailed);
        }
        return code;
    }
    // Single line, in this order: monitor gone, Ctrl+C, line away, no answer, then the report's
    // outcome.
    if (gone) {
        Print(err, WithoutSurroundingBlanks(ErrorText(s.error)) + "\n");
        Print(err, PortTrouble(deviceAt(0)));
        return kExitPort;
    }
    if (interrupted)
        return kExitInterrupted;
    // Pulled out and not put back before the end.
    if (s.lineAway) {
        Print(err, WithoutSurroundingBlanks(ErrorText(ERR_CONNECT)) + "\n");
        Print(err, LineGoneTrouble(deviceAt(0)));
        return kExitPort;
    }
    if (!any) {
        Print(err, "Ни один извещатель не ответил\n");
        return kExitFailed;
    }
    // Only a report that could not be written makes this anything other than kExitOk.
    return code;
}
