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
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    value = v;
    return true;
}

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
    stopBits = text[0] - '0';
    return true;
}

struct Pending {
    DetectorConfig config;
    bool ownLink = false;  // BAUD:STOPBITS given with the detector itself
};

bool ReadDetector(const std::string& text, Pending& out, std::string& error) {
    const std::vector<std::string> parts = Split(text, ':');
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
    if (!ReadNumber(parts[1], state) || state > 0xFFFF) {
        error = "bad detector state '" + parts[1] + "' (0 to 0xFFFF)";
        return false;
    }
    out.config.address = static_cast<int>(address);
    out.config.state = static_cast<uint16_t>(state);
    out.ownLink = parts.size() >= 4;
    if (out.ownLink) {
        if (!ReadBaud(parts[2], out.config.baud, error) ||
            !ReadStopBits(parts[3], out.config.stopBits, error))
            return false;
    }
    if (parts.size() == 5) {
        long ms;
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
    const size_t colon = text.find(':');
    const std::string seconds = text.substr(0, colon);
    char* end = nullptr;
    errno = 0;
    const double s = std::strtod(seconds.c_str(), &end);
    // A number as written, not what strtod makes of leading white space.
    const bool startsWell =
        !seconds.empty() &&
        (std::isdigit(static_cast<unsigned char>(seconds[0])) || seconds[0] == '.');
    if (colon == std::string::npos || !startsWell || errno != 0 || *end != '\0' ||
        !(s >= 0.0) || s > 86400.0) {
        error = "bad join '" + text + "' (want SECONDS:ADDR:STATE[:BAUD:STOPBITS])";
        return false;
    }
    Pending p;
    if (!ReadDetector(text.substr(colon + 1), p, error))
        return false;
    out.afterMs = static_cast<int>(s * 1000.0 + 0.5);
    out.detector = p.config;
    return true;
}

}  // namespace

std::vector<DetectorConfig> DefaultLine(int baud, int stopBits) {
    return {
        {1, 0x0000, baud, stopBits},   // infra-red/ultra-violet, standby
        {5, 0x0801, baud, stopBits},   // triple infra-red, fire
        {17, 0x0C04, baud, stopBits},  // triple infra-red, fault, heater off
    };
}

std::vector<DetectorConfig> DemoLine(int baud, int stopBits) {
    std::vector<DetectorConfig> line = DefaultLine(baud, stopBits);
    line.push_back({42, 0x0800, 4800, 1});  // triple infra-red, standby
    return line;
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
    ParseResult result;
    std::vector<Pending> detectors;
    int baud = 19200;
    int stopBits = 2;

    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasValue = false;
        const size_t equals = name.find('=');
        if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            hasValue = true;
        }
        if (name == "-h" || name == "--help") {
            if (hasValue) {
                result.error = "option '--help' takes no value";
                return result;
            }
            result.options.help = true;
            continue;
        }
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
            value = args[++i];
        }
        if (name == "--detector") {
            Pending p;
            if (!ReadDetector(value, p, result.error))
                return result;
            detectors.push_back(p);
        } else if (name == "--join") {
            JoiningDetector j;
            if (!ReadJoin(value, j, result.error))
                return result;
            result.options.joining.push_back(j);
        } else if (name == "--noise") {
            long ms;
            if (!ReadNumber(value, ms) || ms < 1 || ms > 100000) {
                result.error = "bad noise gap '" + value + "' (1 to 100000 ms)";
                return result;
            }
            result.options.noiseGapMs = static_cast<int>(ms);
        } else if (name == "--baud") {
            if (!ReadBaud(value, baud, result.error))
                return result;
        } else if (name == "--stop-bits") {
            if (!ReadStopBits(value, stopBits, result.error))
                return result;
        } else if (value.empty()) {
            result.error = "option '" + name + "' needs a file name";
            return result;
        } else if (name == "--path-file") {
            result.options.pathFile = value;
        } else {
            result.options.linkPath = value;
        }
    }

    if (detectors.empty()) {
        result.options.detectors = DemoLine(baud, stopBits);
    } else {
        for (Pending& p : detectors) {
            if (!p.ownLink) {
                p.config.baud = baud;
                p.config.stopBits = stopBits;
            }
            result.options.detectors.push_back(p.config);
        }
    }
    result.ok = true;
    return result;
}

std::string UsageText(const std::string& program) {
    return "Usage: " + program + " [OPTION]...\n"
        "Emulates a line of flame detectors answering as Modbus RTU slaves on a\n"
        "pseudo-terminal. Prints the terminal a master opens on the first line,\n"
        "then every frame received (<-) and sent (->) in hex. Ctrl+C stops it.\n"
        "\n"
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
        "  --no-wire-timing   answer at once and whole, not in the wire's own time\n"
        "  --tolerant-stop-bits\n"
        "                     detectors hear either stop-bit setting of their speed,\n"
        "                     as most UARTs do (default: only their own, stricter)\n"
        "  --noise MS         a burst of noise on the idle line every MS ms on average\n"
        "  --path-file FILE   also write the terminal's path into FILE\n"
        "  --link PATH        also make PATH a symbolic link to the terminal\n"
        "  -h, --help         show this text and exit\n"
        "\n"
        "A detector answers only when the master's speed (and, unless tolerant, its\n"
        "stop bits) are its own.\n"
        "\n"
        "The test lamp: while it runs, type a command and Enter on its standard input.\n"
        "  fire ADDR       the detector at ADDR sees the lamp: fire mode, latched\n"
        "  fault ADDR      it reports a fault, latched\n"
        "  standby ADDR    back to standby, as a standby word does\n"
        "  off ADDR        it stops answering (powered off, pair cut)\n"
        "  on ADDR         it answers again\n"
        "A latched fire or fault ends only with a standby word from the master (or\n"
        "the standby command). To walk the demo line, start `ulmar-cli monitor` (or\n"
        "the window's line monitor) on it, then type fire 1, fire 5, fire 17 here one\n"
        "after another; each shows up as a change, and the master's reset brings it\n"
        "back to standby.\n";
}

}  // namespace emu
