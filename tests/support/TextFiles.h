// Files and texts as the tests read them back: a file whole, a text's
// lines, a part within a text, the names in a folder. Free of the toolkit, so that the window
// tests and the command line's share them.
#ifndef ULMAR_TESTS_SUPPORT_TEXTFILES_H
#define ULMAR_TESTS_SUPPORT_TEXTFILES_H

#include <dirent.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace texttest {

// Far more than any log, list or report a test makes; a file that grew
// past it (a runaway log) is read only that far and fails its checks.
constexpr std::size_t kFileCap = std::size_t{64} << 20;

// The file's bytes, at most `cap` of them; empty when it cannot be opened.
inline std::string ReadFile(const std::string& path, std::size_t cap = kFileCap)
{
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char chunk[65536];
    while (in && text.size() < cap) {
        in.read(chunk, static_cast<std::streamsize>(std::min(sizeof chunk, cap - text.size())));
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    return text;
}

// The text's lines without their breaks.
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The names in a folder, hidden ones too (a temporary left beside a file).
inline std::set<std::string> NamesIn(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

}  // namespace texttest

#endif
