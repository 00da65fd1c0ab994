#include "emulator/Options.h"

#include <cerrno>
#include <cstdlib>

namespace emu {

namespace {

// A whole decimal or 0x-prefixed hexadecimal number, nothing else.
bool ReadNumber(const std::string& text, long& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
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
    if (parts.size() != 2 && parts.size() != 4) {
        error = "bad detector '" + text + "' (want ADDR:STATE or ADDR:STATE:BAUD:STOPBITS)";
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
    out.ownLink = parts.size() == 4;
    if (out.ownLink) {
        if (!ReadBaud(parts[2], out.config.baud, error) ||
            !ReadStopBits(parts[3], out.config.stopBits, error))
            return false;
    }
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
        const bool takesValue = name == "--detector" || name == "--baud" ||
                                name == "--stop-bits" || name == "--path-file" ||
                                name == "--link";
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
        result.options.detectors = DefaultLine(baud, stopBits);
    } else {
        for (Pending& p : detectors) {
            if (!p.ownLink) {
                p.config.baud = baud;
                p.config.stopBits = stopBits;
            }
            result.options.detectors.push_back(p.config);
        }
    }
    // Two detectors that hear the same frames would answer on top of each other.
    const auto& line = result.options.detectors;
    for (size_t a = 0; a < line.size(); ++a) {
        for (size_t b = a + 1; b < line.size(); ++b) {
            if (line[a].address == line[b].address && line[a].baud == line[b].baud &&
                line[a].stopBits == line[b].stopBits) {
                result.error = "two detectors at address " + std::to_string(line[a].address) +
                               " with the same speed and stop bits";
                result.options = Options{};
                return result;
            }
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
        "  --detector ADDR:STATE[:BAUD:STOPBITS]\n"
        "                     a detector at address ADDR (1-247) whose state register\n"
        "                     holds STATE (decimal or 0x hex); repeat for more. Without\n"
        "                     it the line holds 1:0x0000, 5:0x0801 and 17:0x0C04.\n"
        "  --baud N           speed of the detectors that give none (default 19200):\n"
        "                     1200, 2400, 4800, 9600, 19200 or 38400\n"
        "  --stop-bits N      stop bits of the detectors that give none (default 2)\n"
        "  --path-file FILE   also write the terminal's path into FILE\n"
        "  --link PATH        also make PATH a symbolic link to the terminal\n"
        "  -h, --help         show this text and exit\n"
        "\n"
        "A detector answers only when the master's speed and stop bits are its own.\n";
}

}  // namespace emu
