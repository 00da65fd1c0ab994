// The English a user would meet in a text the program shows: the Latin
// words, less the names that stay as they are (COM, Modbus, Wireshark...),
// paths, addresses and file names.
#ifndef ULMAR_TESTS_ENGLISHWORDS_H
#define ULMAR_TESTS_ENGLISHWORDS_H

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace texttest {

inline bool IsName(std::string word)
{
    static const std::set<std::string> kNames = {
        "com", "modbus", "wireshark", "csv", "html", "tcp", "rtu", "rfc", "json", "pcap",
        "pcapng", "txt", "ip", "usb", "crc", "hex", "utf", "ulmar", "ctrl", "enter", "esc",
        "tty", "ttyusb", "ttyacm", "dev"};
    for (char& c : word)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return kNames.count(word) != 0;
}

// A path, an address (tcp://host:502) or a file name (*.csv, walk.html):
// the user's or the system's, not the program's words.
inline bool IsPlace(const std::string& token)
{
    if (token.find('/') != std::string::npos || token.find('\\') != std::string::npos)
        return true;
    const size_t dot = token.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    std::string tail = token.substr(dot + 1);
    while (!tail.empty() && !std::isalnum(static_cast<unsigned char>(tail.back())))
        tail.pop_back();
    return IsName(tail);
}

// Latin words of two letters or more; a single letter is a key (a, q, y, n).
inline std::vector<std::string> EnglishWords(const std::string& text)
{
    std::vector<std::string> found;
    std::istringstream tokens(text);
    for (std::string token; tokens >> token;) {
        if (IsPlace(token))
            continue;
        std::string word;
        for (size_t i = 0; i <= token.size(); ++i) {
            const unsigned char c = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
            if (c < 0x80 && std::isalpha(c)) {
                word += static_cast<char>(c);
                continue;
            }
            if (word.size() >= 2 && !IsName(word))
                found.push_back(word);
            word.clear();
        }
    }
    return found;
}

inline std::string Joined(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

}  // namespace texttest

#endif
