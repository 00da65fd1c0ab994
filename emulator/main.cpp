// ulmar-emulator: a line of emulated detectors on a pseudo-terminal, for
// trying the program without a converter or a detector.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <exception>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "emulator/DetectorLine.h"
#include "emulator/Options.h"

namespace {

void PrintTraffic(const emu::Traffic& t) {
    std::string line = t.sent ? "-> " : "<- ";
    line += emu::ToHex(t.bytes);
    if (!t.sent) {
        line += "   (" + std::to_string(t.settings.baud) + " bit/s, " +
                std::to_string(t.settings.stopBits) +
                (t.settings.stopBits == 1 ? " stop bit)" : " stop bits)");
        if (!t.crcOk)
            line += " bad CRC, dropped";
    }
    line += '\n';
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

void PrintDetector(const char* prefix, const emu::DetectorConfig& d) {
    std::fprintf(stderr, "%sdetector %d: state 0x%04X, %d bit/s, %d stop bits, answers after %d ms\n",
                 prefix, d.address, d.state, d.baud, d.stopBits, d.turnaroundMs);
}

void PrintLine(const emu::Options& o) {
    for (const emu::DetectorConfig& d : o.detectors)
        PrintDetector("", d);
    for (const emu::JoiningDetector& j : o.joining) {
        const std::string prefix = "after " + std::to_string(j.afterMs) + " ms: ";
        PrintDetector(prefix.c_str(), j.detector);
    }
}

// Written under another name and renamed, so a script that waits for the
// file never reads half of it.
bool WritePathFile(const std::string& file, const std::string& path) {
    const std::string temporary = file + ".tmp";
    FILE* out = std::fopen(temporary.c_str(), "w");
    if (!out)
        return false;
    const bool written = std::fprintf(out, "%s\n", path.c_str()) > 0;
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

// The test lamp from the terminal: one command a line, until the end of the
// input or until stop is set.
void ReadLampCommands(emu::DetectorLine& line, const std::atomic<bool>& stop) {
    std::string pending;
    char buffer[256];
    while (!stop.load()) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&p, 1, 200);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0)
            return;
        pending.append(buffer, static_cast<size_t>(got));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string text = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!text.empty() && text.back() == '\r')
                text.pop_back();
            if (text.find_first_not_of(" \t") == std::string::npos)
                continue;
            emu::LampCommand command;
            std::string error;
            if (!emu::ParseLampCommand(text, command, error)) {
                std::fprintf(stderr, "ulmar-emulator: %s\n", error.c_str());
                continue;
            }
            if (line.Lamp(command) == 0)
                std::fprintf(stderr, "ulmar-emulator: no detector at address %d\n", command.address);
            else
                std::fprintf(stderr, "detector %d: %s\n", command.address,
                             ActionName(command.action));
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
    std::signal(SIGPIPE, SIG_IGN);

    try {
        emu::DetectorLine line(parsed.options.detectors);
        const std::string& path = line.SlavePath();
        const emu::Options& o = parsed.options;
        // Served before the path is told in any way, so that a master may
        // start at once.
        line.SetMonitor(PrintTraffic);
        line.SetWireTiming(o.wireTiming);
        line.SetTolerantStopBits(o.tolerantStopBits);
        line.SetNoise(o.noiseGapMs);
        for (const emu::JoiningDetector& j : o.joining)
            line.Join(j.detector, j.afterMs);
        line.Start();
        if (!o.linkPath.empty() && !MakeLink(o.linkPath, path)) {
            std::fprintf(stderr, "ulmar-emulator: cannot make link %s: %s\n", o.linkPath.c_str(),
                         std::strerror(errno));
            return 1;
        }
        if (!o.pathFile.empty() && !WritePathFile(o.pathFile, path)) {
            std::fprintf(stderr, "ulmar-emulator: cannot write %s: %s\n", o.pathFile.c_str(),
                         std::strerror(errno));
            if (!o.linkPath.empty())
                unlink(o.linkPath.c_str());
            return 1;
        }
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);
        PrintLine(o);
        std::atomic<bool> stopReading{false};
        std::thread lamp(ReadLampCommands, std::ref(line), std::cref(stopReading));
        int signal = 0;
        while (sigwait(&stopSignals, &signal) != 0) {
        }
        stopReading = true;
        lamp.join();
        line.Stop();

        if (!o.linkPath.empty())
            unlink(o.linkPath.c_str());
        if (!o.pathFile.empty())
            std::remove(o.pathFile.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ulmar-emulator: %s\n", e.what());
        return 1;
    }
}
