/*
 * Turns the emulator's command-line arguments and its typed console commands into Options and
 * ConsoleCommand values. ParseOptions walks the arguments once and files each line option into the
 * current PendingLine. Its detectors keep only their address and state until Finish gives the ones
 * without their own BAUD:STOPBITS the line's final --baud and --stop-bits, so those two options
 * apply wherever they appear within their line. Every reader reports failure through an error
 * string and a false return, and ParseOptions stops at the first one. ReadNumber underlies the
 * numeric fields and refuses signs and leading white space.
 */
#include "emulator/Options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace emu {

namespace {

// A whole decimal or 0x-prefixed hexadecimal number, nothing else.
bool ReadNumber(const std::string& text, long& value) {
    // strtol would skip any leading white space, not only blanks.
    if (text.empty() || text[0] == '-' || text[0] == '+' ||
        std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    // strtol sets errno only on failure, so it is cleared first; ERANGE then marks a number too
    // big for a long.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes decimal and 0x hexadecimal, and it also reads a leading 0 as octal, so "010"
    // gives 8.
    const long v = std::strtol(text.c_str(), &end, 0);
    // end stays at the start when no digit was read, and it stops short of the end on trailing
    // text such as "12x".
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    value = v;
    return true;
}

// Always returns at least one part: "" gives one empty part, and "1::2" gives "1", "" and "2", so
// empty fields reach the readers and fail there.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(separator, from);
        parts.push_back(text.substr(from, at - from));
        if (at == std::string::npos)
            return parts;
        from = at + 1;
    }
}

bool ReadBaud(const std::string& text, int& baud, std::string& error) {
    long v;
    // The bound is checked on the long, before the cast to int, so a value too big for an int
    // cannot wrap round into an accepted speed.
    if (!ReadNumber(text, v) || v > 38400 || !IsDetectorBaud(static_cast<int>(v))) {
        error = "bad speed '" + text + "' (1200, 2400, 4800, 9600, 19200 or 38400)";
        return false;
    }
    baud = static_cast<int>(v);
    return true;
}

bool ReadStopBits(const std::string& text, int& stopBits, std::string& error) {
    if (text != "1" && text != "2") {
        error = "bad stop bits '" + text + "' (1 or 2)";
        return false;
    }
    // text is exactly "1" or "2" here, so this gives 1 or 2.
    stopBits = text[0] - '0';
    return true;
}

// A detector as read, before Finish knows whether it takes the line's speed.
struct Pending {
    DetectorConfig config;
    bool ownLink = false;  // BAUD:STOPBITS given with the detector itself
};

bool ReadDetector(const std::string& text, Pending& out, std::string& error) {
    const std::vector<std::string> parts = Split(text, ':');
    // Three fields are refused: a speed needs its stop bits, and a turnaround needs both.
    if (parts.size() != 2 && parts.size() != 4 && parts.size() != 5) {
        error = "bad detector '" + text +
                "' (want ADDR:STATE, ADDR:STATE:BAUD:STOPBITS or ADDR:STATE:BAUD:STOPBITS:TURNAROUND_MS)";
        return false;
    }
    long address, state;
    if (!ReadNumber(parts[0], address) || address < 1 || address > 247) {
        error = "bad detector address '" + parts[0] + "' (1 to 247)";
        return false;
    }
    // ReadNumber refuses signs, so only the upper bound of the state needs a check; the address
    // needs both bounds because 0 reads.
    if (!ReadNumber(parts[1], state) || state > 0xFFFF) {
        error = "bad detector state '" + parts[1] + "' (0 to 0xFFFF)";
        return false;
    }
    out.config.address = static_cast<int>(address);
    out.config.state = static_cast<uint16_t>(state);
    // With 4 or 5 fields the detector keeps its own speed; with 2, Finish gives it the line's.
    out.ownLink = parts.size() >= 4;
    if (out.ownLink) {
        if (!ReadBaud(parts[2], out.config.baud, error) ||
            !ReadStopBits(parts[3], out.config.stopBits, error))
            return false;
    }
    if (parts.size() == 5) {
        long ms;
        // No lower bound is needed because a sign never reads. Without a fifth field, turnaroundMs
        // keeps DetectorConfig's own default.
        if (!ReadNumber(parts[4], ms) || ms > 10000) {
            error = "bad turnaround '" + parts[4] + "' (0 to 10000 ms)";
            return false;
        }
        out.config.turnaroundMs = static_cast<int>(ms);
    }
    return true;
}

// SECONDS:ADDR:STATE[:BAUD:STOPBITS]; without its own link a joining
// detector is factory-fresh: 19200 bit/s, two stop bits.
bool ReadJoin(const std::string& text, JoiningDetector& out, std::string& error) {
    // Without a colon, colon is npos and seconds is the whole text; the npos test below then
    // refuses it.
    const size_t colon = text.find(':');
    const std::string seconds = text.substr(0, colon);
    char* end = nullptr;
    errno = 0;
    const double s = std::strtod(seconds.c_str(), &end);
    // A number as written, not what strtod makes of leading white space.
    const bool startsWell =
        !seconds.empty() &&
        (std::isdigit(static_cast<unsigned char>(seconds[0])) || seconds[0] == '.');
    // Requiring a digit or a point first refuses "-1", "+1", " 1", "inf" and "nan", which strtod
    // would take. !(s >= 0.0) also fails for NaN, and the one-day upper bound keeps s * 1000
    // within an int.
    if (colon == std::string::npos || !startsWell || errno != 0 || *end != '\0' ||
        !(s >= 0.0) || s > 86400.0) {
        error = "bad join '" + text + "' (want SECONDS:ADDR:STATE[:BAUD:STOPBITS])";
        return false;
    }
    Pending p;
    // The rest is read as a --detector value, so ADDR and STATE obey the same ranges.
    if (!ReadDetector(text.substr(colon + 1), p, error))
        return false;
    // Rounds to the nearest millisecond: "0.0006" gives 0.6 + 0.5 = 1.1, stored as 1.
    out.afterMs = static_cast<int>(s * 1000.0 + 0.5);
    out.detector = p.config;
    return true;
}

}  // namespace

// Each entry is address, state, speed and stop bits; the turnaround stays at DetectorConfig's
// default.
std::vector<DetectorConfig> DefaultLine(int baud, int stopBits) {
    return {
        {1, 0x0000, baud, stopBits},   // infra-red/ultra-violet, standby
        {5, 0x0801, baud, stopBits},   // triple infra-red, fire
        {17, 0x0C04, baud, stopBits},  // triple infra-red, fault, heater off
    };
}

std::vector<DetectorConfig> DemoLine(int baud, int stopBits) {
    std::vector<DetectorConfig> line = DefaultLine(baud, stopBits);
    // Address 42 keeps 4800 bit/s and one stop bit whatever the line's setting is.
    line.push_back({42, 0x0800, 4800, 1});  // triple infra-red, standby
    return line;
}

namespace {

// A line's options as they come, before the line's own speed is known.
struct PendingLine {
    std::vector<Pending> detectors;
    LineOptions options;
    // Speed and stop bits for the detectors given without their own; --baud and --stop-bits
    // overwrite them, and the last one wins.
    int baud = 19200;
    int stopBits = 2;
    bool given = false;  // any option of its own so far
};

// Called once per line after all arguments are read, so a --baud after a --detector still sets
// that detector's speed. options is moved out, which leaves p.options empty.
LineOptions Finish(PendingLine& p) {
    LineOptions line = std::move(p.options);
    if (p.detectors.empty()) {
        // A line with no --detector gets the demo line at its own setting: with --baud 9600 the
        // first three run at 9600 and address 42 stays at 4800.
        line.detectors = DemoLine(p.baud, p.stopBits);
    } else {
        for (Pending& d : p.detectors) {
            if (!d.ownLink) {
                d.config.baud = p.baud;
                d.config.stopBits = p.stopBits;
            }
            line.detectors.push_back(d.config);
        }
    }
    return line;
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
    ParseResult result;
    std::vector<PendingLine> lines(1);

    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasValue = false;
        const size_t equals = name.find('=');
        // Only the long form is split at '=': "--baud=9600" gives name "--baud" and value "9600",
        // while "-h=x" stays whole and is an unknown option.
        if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            hasValue = true;
        }
        if (name == "-h" || name == "--help" || name == "--line") {
            if (hasValue) {
                result.error = "option '" + name + "' takes no value";
                return result;
            }
            if (name == "--line") {
                // Options before the first --line make line 1 when there are any.
                if (lines.size() > 1 || lines.back().given)
                    lines.emplace_back();
                lines.back().given = true;
            } else {
                result.options.help = true;
            }
            continue;
        }
        // These two act on the whole emulator and leave the current line untouched.
        if (name == "--no-wire-timing" || name == "--tolerant-stop-bits") {
            if (hasValue) {
                result.error = "option '" + name + "' takes no value";
                return result;
            }
            if (name == "--no-wire-timing")
                result.options.wireTiming = false;
            else
                result.options.tolerantStopBits = true;
            continue;
        }
        const bool takesValue = name == "--detector" || name == "--baud" ||
                                name == "--stop-bits" || name == "--path-file" ||
                                name == "--link" || name == "--join" || name == "--noise";
        if (!takesValue) {
            result.error = "unknown option '" + args[i] + "'";
            return result;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                result.error = "option '" + name + "' needs a value";
                return result;
            }
            // The next argument is taken as the value whatever it looks like, even one starting
            // with "--".
            value = args[++i];
        }
        PendingLine& line = lines.back();
        if (name != "--path-file")
            line.given = true;
        if (name == "--detector") {
            Pending p;
            if (!ReadDetector(value, p, result.error))
                return result;
            line.detectors.push_back(p);
        } else if (name == "--join") {
            JoiningDetector j;
            if (!ReadJoin(value, j, result.error))
                return result;
            line.options.joining.push_back(j);
        } else if (name == "--noise") {
            long ms;
            if (!ReadNumber(value, ms) || ms < 1 || ms > 100000) {
                result.error = "bad noise gap '" + value + "' (1 to 100000 ms)";
                return result;
            }
            line.options.noiseGapMs = static_cast<int>(ms);
        } else if (name == "--baud") {
            if (!ReadBaud(value, line.baud, result.error))
                return result;
        } else if (name == "--stop-bits") {
            if (!ReadStopBits(value, line.stopBits, result.error))
                return result;
        } else if (value.empty()) {
            result.error = "option '" + name + "' needs a file name";
            return result;
        } else if (name == "--path-file") {
            // Given twice, the last value wins; the same holds for --noise, --baud, --stop-bits
            // and --link within a line.
            result.options.pathFile = value;
        } else {
            line.options.linkPath = value;
        }
    }

    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string& link = lines[n].options.linkPath;
        // Each line is compared with the lines before it. Lines without a link are skipped by the
        // loop condition, so several lines may go without one.
        for (size_t m = 0; m < n && !link.empty(); ++m)
            if (lines[m].options.linkPath == link) {
                result.error = "link '" + link + "' given to lines " + std::to_string(m + 1) +
                               " and " + std::to_string(n + 1);
                return result;
            }
    }
    // Finish runs only here, after every argument, in line order, so lines[N - 1] is line N.
    for (PendingLine& line : lines)
        result.options.lines.push_back(Finish(line));
    result.ok = true;
    return result;
}

bool ParseConsoleCommand(const std::string& text, int lineCount, ConsoleCommand& command,
                         std::string& error) {
    std::vector<std::string> words;
    for (size_t at = 0;;) {
        at = text.find_first_not_of(" \t", at);
        if (at == std::string::npos)
            break;
        // On the last word end is npos: the substring takes the rest, and the next search from
        // npos ends the loop.
        const size_t end = text.find_first_of(" \t", at);
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    const auto readLine = [&](const std::string& word, int& line) {
        long v;
        // "0" fails on the range, while "-1" and "" fail in ReadNumber; either way the message
        // gives the valid range.
        if (!ReadNumber(word, v) || v < 1 || v > lineCount) {
            error = "no line '" + word + "' (" +
                    (lineCount == 1 ? std::string("only line 1") : "1 to " + std::to_string(lineCount)) +
                    ")";
            return false;
        }
        line = static_cast<int>(v);
        return true;
    };
    ConsoleCommand c;
    if (!words.empty() && (words[0] == "unplug" || words[0] == "replug")) {
        c.kind = words[0] == "unplug" ? ConsoleCommand::Kind::Unplug : ConsoleCommand::Kind::Replug;
        if (words.size() > 2) {
            error = "'" + words[0] + "' takes at most a line number";
            return false;
        }
        if (words.size() == 2 && !readLine(words[1], c.line))
            return false;
        command = c;
        return true;
    }
    // "fire 2/5": detector 5 of line 2; "fire 5": of line 1.
    std::string lamp = text;
    if (words.size() >= 2) {
        const size_t slash = words[1].find('/');
        if (slash != std::string::npos) {
            if (!readLine(words[1].substr(0, slash), c.line))
                return false;
            lamp = words[0] + " " + words[1].substr(slash + 1);
            for (size_t w = 2; w < words.size(); ++w)
                lamp += " " + words[w];
        }
    }
    if (!ParseLampCommand(lamp, c.lamp, error))
        return false;
    command = c;
    return true;
}

// The defaults and demo detectors quoted here follow DemoLine, PendingLine, ReadBaud and
// ReadDetector; change them together.
std::string UsageText(const std::string& program) {
    return "Usage: " + program + " [OPTION]... [--line [LINE-OPTION]...]...\n"
        "Emulates lines of flame detectors answering as Modbus RTU slaves, one\n"
        "pseudo-terminal a line. Prints the terminal a master opens (line 1's) on the\n"
        "first line of its output, then every frame received (<-) and sent (->) in\n"
        "hex. Ctrl+C stops it.\n"
        "\n"
        "Options of a line (--detector, --join, --baud, --stop-bits, --noise, --link):\n"
        "  --detector ADDR:STATE[:BAUD:STOPBITS[:TURNAROUND_MS]]\n"
        "                     a detector at address ADDR (1-247) whose state register\n"
        "                     holds STATE (decimal or 0x hex), answering TURNAROUND_MS\n"
        "                     after a request (default 3); repeat for more. Two on one\n"
        "                     address and setting answer together and garble the line.\n"
        "                     Without it the line holds 1:0x0000, 5:0x0801, 17:0x0C04\n"
        "                     and 42:0x0800:4800:1.\n"
        "  --join SECONDS:ADDR:STATE[:BAUD:STOPBITS]\n"
        "                     a detector joins the line SECONDS after the start\n"
        "                     (default 19200 bit/s, two stop bits: factory-fresh)\n"
        "  --baud N           speed of the detectors that give none (default 19200):\n"
        "                     1200, 2400, 4800, 9600, 19200 or 38400\n"
        "  --stop-bits N      stop bits of the detectors that give none (default 2)\n"
        "  --noise MS         a burst of noise on the idle line every MS ms on average\n"
        "  --link PATH        also make PATH a symbolic link to the line's terminal;\n"
        "                     removed at the exit, and by unplug (see below)\n"
        "  --line             starts the next line: the line options after it are its\n"
        "                     own. Those before the first --line make line 1; without\n"
        "                     --line there is one line.\n"
        "\n"
        "Options of the whole emulator:\n"
        "  --no-wire-timing   answer at once and whole, not in the wire's own time\n"
        "  --tolerant-stop-bits\n"
        "                     detectors hear either stop-bit setting of their speed,\n"
        "                     as most UARTs do (default: only their own, stricter)\n"
        "  --path-file FILE   also write the terminals' paths into FILE, line 1 first,\n"
        "                     one a line\n"
        "  -h, --help         show this text and exit\n"
        "\n"
        "A detector answers only when the master's speed (and, unless tolerant, its\n"
        "stop bits) are its own.\n"
        "\n"
        "With several lines the first line of the output is still line 1's terminal;\n"
        "each further line's follows as \"line N: PATH\", and every frame shown starts\n"
        "with \"line N: \". Example, two lines of two detectors each:\n"
        "  " + program + " --line --detector 1:0 --detector 5:0 --link /tmp/ttyUSB0 \\\n"
        "      --line --detector 2:0 --detector 8:0x0801 --link /tmp/ttyUSB1\n"
        "\n"
        "The test lamp: while it runs, type a command and Enter on its standard input.\n"
        "ADDR is a detector on line 1; LINE/ADDR (as in fire 2/5) one on line LINE.\n"
        "  fire ADDR       the detector at ADDR sees the lamp: fire mode, latched\n"
        "  fault ADDR      it reports a fault, latched\n"
        "  standby ADDR    back to standby, as a standby word does\n"
        "  off ADDR        it stops answering (powered off, pair cut)\n"
        "  on ADDR         it answers again\n"
        "  unplug [LINE]   the line's converter is pulled out (default line 1): the\n"
        "                  master's port hangs up and the --link goes\n"
        "  replug [LINE]   put back: a new terminal, the --link made again to it, the\n"
        "                  detectors as they were\n"
        "A latched fire or fault ends only with a standby word from the master (or\n"
        "the standby command). To walk the demo line, start `ulmar-cli monitor` (or\n"
        "the window's line monitor) on it, then type fire 1, fire 5, fire 17 here one\n"
        "after another; each shows up as a change, and the master's reset brings it\n"
        "back to standby.\n";
}

}  // namespace emu
