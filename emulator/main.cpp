// ulmar-emulator: a line of emulated detectors on a pseudo-terminal, for
// trying the program without a converter or a detector.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <exception>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "emulator/DetectorLine.h"
#include "emulator/Options.h"

namespace {

// prefix: "" with one line, "line N: " with several.
void PrintTraffic(const std::string& prefix, const emu::Traffic& t) {
    // Received frames also show the master's speed and stop bits at arrival, as in "<- 01 04 00 01
    // 00 01 60 0A   (19200 bit/s, 2 stop bits)"; sent frames show only their bytes.
    std::string line = prefix + (t.sent ? "-> " : "<- ");
    line += emu::ToHex(t.bytes);
    if (!t.sent) {
        line += "   (" + std::to_string(t.settings.baud) + " bit/s, " +
                std::to_string(t.settings.stopBits) +
                (t.settings.stopBits == 1 ? " stop bit)" : " stop bits)");
        if (!t.crcOk)
            line += " bad CRC, dropped";
    }
    line += '\n';
    // One call a frame: the lines' threads never mix their output.
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

void PrintDetector(const std::string& prefix, const emu::DetectorConfig& d) {
    // The detector list goes to standard error, so standard output holds only the terminal paths
    // and the traffic.
    std::fprintf(stderr, "%sdetector %d: state 0x%04X, %d bit/s, %d stop bits, answers after %d ms\n",
                 prefix.c_str(), d.address, d.state, d.baud, d.stopBits, d.turnaroundMs);
}

void PrintLine(const std::string& prefix, const emu::LineOptions& o) {
    for (const emu::DetectorConfig& d : o.detectors)
        PrintDetector(prefix, d);
    // A joining detector is listed with its delay, as in "after 1500 ms: detector 7: ...".
    for (const emu::JoiningDetector& j : o.joining)
        PrintDetector(prefix + "after " + std::to_string(j.afterMs) + " ms: ", j.detector);
}

// Written under another name and renamed, so a script that waits for the
// file never reads half of it.
bool WritePathFile(const std::string& file, const std::string& path) {
    const std::string temporary = file + ".tmp";
    FILE* out = std::fopen(temporary.c_str(), "w");
    if (!out)
        return false;
    const bool written = std::fprintf(out, "%s\n", path.c_str()) > 0;
    // fclose is checked too, since a buffered write may fail only when it is flushed. The
    // temporary file sits in the same directory, so the rename replaces the old file at once, and
    // on any failure the old file stays as it was.
    if (std::fclose(out) != 0 || !written || std::rename(temporary.c_str(), file.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

bool MakeLink(const std::string& link, const std::string& path) {
    if (symlink(path.c_str(), link.c_str()) == 0)
        return true;
    struct stat st;
    // A link left behind by an earlier run is replaced; anything else is kept.
    if (errno == EEXIST && lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        unlink(link.c_str()) == 0)
        return symlink(path.c_str(), link.c_str()) == 0;
    // On false, errno holds the reason for a failed call, and the callers print it.
    return false;
}

const char* ActionName(emu::LampAction a) {
    switch (a) {
    case emu::LampAction::Fire: return "in fire, latched until a standby word";
    case emu::LampAction::Fault: return "in fault, latched until a standby word";
    case emu::LampAction::Standby: return "back in standby";
    case emu::LampAction::Off: return "off the line";
    case emu::LampAction::On: return "on the line again";
    }
    return "";
}

struct ServedLine {
    // DetectorLine can be neither copied nor moved, so it is held by pointer, which lets
    // ServedLine move into the vector.
    std::unique_ptr<emu::DetectorLine> line;
    std::string link;    // "" without --link
    std::string prefix;  // for the output
    bool unplugged = false;
    // Set only once MakeLink has succeeded, so the removal at exit or unplug never touches a file
    // this run did not make.
    bool linked = false;  // the link is there and ours
};

bool WritePaths(const std::string& file, const std::vector<ServedLine>& lines) {
    std::string paths;
    // The paths are joined by newlines in line order; WritePathFile adds the final newline.
    for (const ServedLine& l : lines)
        paths += (paths.empty() ? "" : "\n") + l.line->SlavePath();
    return WritePathFile(file, paths);
}

void Unplug(ServedLine& l, int number) {
    // A second unplug is only reported; the line and its link are left alone.
    if (l.unplugged) {
        std::fprintf(stderr, "ulmar-emulator: line %d is already unplugged\n", number);
        return;
    }
    l.line->Unplug();
    l.unplugged = true;
    // As a by-id link goes when its converter is pulled out.
    if (l.linked)
        unlink(l.link.c_str());
    l.linked = false;
    std::fprintf(stderr, "line %d: unplugged%s%s\n", number, l.link.empty() ? "" : ", gone: ",
                 l.link.c_str());
}

void Replug(ServedLine& l, int number, const std::vector<ServedLine>& all,
            const std::string& pathFile) {
    if (!l.unplugged) {
        std::fprintf(stderr, "ulmar-emulator: line %d is not unplugged\n", number);
        return;
    }
    try {
        // Replug can throw when no new pseudo-terminal opens; unplugged stays set, so another
        // replug may be tried.
        l.line->Replug();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ulmar-emulator: line %d stays unplugged: %s\n", number, e.what());
        return;
    }
    l.unplugged = false;
    const std::string& path = l.line->SlavePath();
    // The path has changed, so the link is made afresh; a failure leaves linked false and only
    // prints errno.
    l.linked = !l.link.empty() && MakeLink(l.link, path);
    if (!l.link.empty() && !l.linked)
        std::fprintf(stderr, "ulmar-emulator: cannot make link %s: %s\n", l.link.c_str(),
                     std::strerror(errno));
    // The whole file is rewritten, since this line's old path in it is now stale.
    if (!pathFile.empty() && !WritePaths(pathFile, all))
        std::fprintf(stderr, "ulmar-emulator: cannot write %s: %s\n", pathFile.c_str(),
                     std::strerror(errno));
    std::fprintf(stderr, "line %d: plugged in again on %s%s%s\n", number, path.c_str(),
                 l.link.empty() ? "" : " as ", l.link.c_str());
}

// The test lamp and the converters from the terminal: one command a line,
// until the end of the input or until stop is set. Only this thread changes
// the lines once they are served.
void ReadCommands(std::vector<ServedLine>& lines, const std::string& pathFile,
                  const std::atomic<bool>& stop) {
    std::string pending;
    bool dropping = false;  // the rest of a line too long to be a command
    char buffer[256];
    // The 200 ms poll timeout lets the loop see stop within that time instead of sitting in read.
    while (!stop.load()) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&p, 1, 200);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        // End of input or a read error ends only the commands; the lines go on serving until a
        // signal.
        if (got <= 0)
            return;
        pending.append(buffer, static_cast<size_t>(got));
        // A line that never ends is no command; it is not kept either, up
        // to its end.
        if (pending.size() > 4096 && pending.find('\n') == std::string::npos) {
            if (!dropping)
                std::fprintf(stderr, "ulmar-emulator: command too long, dropped\n");
            dropping = true;
            pending.clear();
        }
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string text = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (dropping) {
                dropping = false;
                continue;
            }
            // A terminal or a file with CRLF endings leaves a carriage return before the newline.
            if (!text.empty() && text.back() == '\r')
                text.pop_back();
            if (text.find_first_not_of(" \t") == std::string::npos)
                continue;
            emu::ConsoleCommand command;
            std::string error;
            if (!emu::ParseConsoleCommand(text, static_cast<int>(lines.size()), command, error)) {
                std::fprintf(stderr, "ulmar-emulator: %s\n", error.c_str());
                continue;
            }
            ServedLine& l = lines[static_cast<size_t>(command.line - 1)];
            if (command.kind == emu::ConsoleCommand::Kind::Unplug) {
                Unplug(l, command.line);
            } else if (command.kind == emu::ConsoleCommand::Kind::Replug) {
                Replug(l, command.line, lines, pathFile);
            } else if (l.line->Lamp(command.lamp) == 0) {
                std::fprintf(stderr, "ulmar-emulator: %sno detector at address %d\n",
                             l.prefix.c_str(), command.lamp.address);
            } else {
                std::fprintf(stderr, "%sdetector %d: %s\n", l.prefix.c_str(),
                             command.lamp.address, ActionName(command.lamp.action));
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const emu::ParseResult parsed = emu::ParseOptions(args);
    if (!parsed.ok) {
        std::fprintf(stderr, "ulmar-emulator: %s\nTry 'ulmar-emulator --help'.\n",
                     parsed.error.c_str());
        // 2 for a bad command line, 1 for a failure while running.
        return 2;
    }
    if (parsed.options.help) {
        std::fputs(emu::UsageText("ulmar-emulator").c_str(), stdout);
        return 0;
    }

    // The signals are taken by sigwait below; blocked before the serving
    // thread starts, so that thread never receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a closed pipe, such as standard output piped into a program that has exited, then
    // fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    const emu::Options& o = parsed.options;
    std::vector<ServedLine> lines;
    // The links made so far, removed again if a later one fails.
    const auto removeLinks = [&lines] {
        for (const ServedLine& l : lines)
            if (l.linked)
                unlink(l.link.c_str());
    };
    try {
        for (size_t n = 0; n < o.lines.size(); ++n) {
            const emu::LineOptions& lo = o.lines[n];
            ServedLine served;
            // The constructor throws if no pseudo-terminal pair opens; the catch below then
            // removes the links of the lines already made.
            served.line = std::make_unique<emu::DetectorLine>(lo.detectors);
            if (o.lines.size() > 1)
                served.prefix = "line " + std::to_string(n + 1) + ": ";
            emu::DetectorLine& line = *served.line;
            // Served before the path is told in any way, so that a master may
            // start at once.
            line.SetMonitor([prefix = served.prefix](const emu::Traffic& t) {
                PrintTraffic(prefix, t);
            });
            line.SetWireTiming(o.wireTiming);
            line.SetTolerantStopBits(o.tolerantStopBits);
            line.SetNoise(lo.noiseGapMs);
            for (const emu::JoiningDetector& j : lo.joining)
                line.Join(j.detector, j.afterMs);
            line.Start();
            if (!lo.linkPath.empty() && !MakeLink(lo.linkPath, line.SlavePath())) {
                std::fprintf(stderr, "ulmar-emulator: cannot make link %s: %s\n",
                             lo.linkPath.c_str(), std::strerror(errno));
                removeLinks();
                // Returning destroys lines, and each DetectorLine's destructor stops the lines
                // already started.
                return 1;
            }
            served.link = lo.linkPath;
            served.linked = !lo.linkPath.empty();
            lines.push_back(std::move(served));
        }
        if (!o.pathFile.empty() && !WritePaths(o.pathFile, lines)) {
            std::fprintf(stderr, "ulmar-emulator: cannot write %s: %s\n", o.pathFile.c_str(),
                         std::strerror(errno));
            removeLinks();
            return 1;
        }
        std::string told = lines[0].line->SlavePath() + "\n";
        for (size_t n = 1; n < lines.size(); ++n)
            told += lines[n].prefix + lines[n].line->SlavePath() + "\n";
        std::fputs(told.c_str(), stdout);
        std::fflush(stdout);
        for (size_t n = 0; n < lines.size(); ++n)
            PrintLine(lines[n].prefix, o.lines[n]);
        std::atomic<bool> stopReading{false};
        // lines is shared with the command thread by reference; this thread does not touch it
        // again until that thread is joined.
        std::thread commands(ReadCommands, std::ref(lines), std::cref(o.pathFile),
                             std::cref(stopReading));
        int signal = 0;
        // sigwait returns nonzero only on error, so the loop waits again until one of the blocked
        // signals arrives.
        while (sigwait(&stopSignals, &signal) != 0) {
        }
        stopReading = true;
        // Joined before the lines stop, so no command acts on a line while it stops; the join
        // waits about one poll timeout.
        commands.join();
        for (ServedLine& l : lines)
            l.line->Stop();

        removeLinks();
        // The path file goes with the lines, so its paths, which no longer exist, are not left
        // behind.
        if (!o.pathFile.empty())
            std::remove(o.pathFile.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ulmar-emulator: %s\n", e.what());
        removeLinks();
        return 1;
    }
}
