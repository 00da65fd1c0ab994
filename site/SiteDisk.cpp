// The portable part of the site file's file system: folders of paths and
// the owner's record in the lock file.
#include "site/SiteDisk.h"

#include "site/MonitorReport.h"
#include "site/SiteList.h"

#include <chrono>
#include <cstdlib>

namespace sitedisk {

namespace {

// Byte cap on a shown field, checked after VisibleText; the ellipsis added past it takes three
// more bytes in UTF-8.
constexpr size_t kFieldCap = 200;

std::string Field(const std::string& value)
{
    std::string shown = VisibleText(value);
    if (shown.size() > kFieldCap) {
        shown.resize(kFieldCap);
        // A cut through a character would leave a stray byte.
        while (!shown.empty() && !ValidUtf8(shown))
            shown.pop_back();
        shown += "…";
    }
    return shown;
}

// Only whole decimal numbers of sane size; anything else reads as 0.
long long Number(const std::string& text)
{
    // Eighteen digits at most: 999,999,999,999,999,999 is below the long long maximum, so strtoll
    // cannot overflow. A sign, a space or a dot makes the result 0.
    if (text.empty() || text.size() > 18)
        return 0;
    for (char c : text)
        if (c < '0' || c > '9')
            return 0;
    return std::strtoll(text.c_str(), nullptr, 10);
}

}  // namespace

// Only two regular files can match, so two Missing or Failed infos, both with volume and node 0,
// never count as the same file.
bool SameFile(const PathInfo& a, const PathInfo& b)
{
    return a.kind == PathKind::Regular && b.kind == PathKind::Regular && a.volume == b.volume &&
           a.node == b.node;
}

// "a/b/c.db" gives "a/b", "/c.db" gives "/", and "c.db" gives "."; on Windows "C:\x.db" gives
// "C:\" and "C:x.db" gives "C:", keeping the drive part.
std::string FolderOf(const std::string& path)
{
#ifdef _WIN32
    const size_t slash = path.find_last_of("/\\:");
#else
    const size_t slash = path.find_last_of('/');
#endif
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return path.substr(0, 1);
#ifdef _WIN32
    if (path[slash] == ':' || (slash == 2 && path[1] == ':'))
        return path.substr(0, slash + 1);
#endif
    return path.substr(0, slash);
}

std::string OwnerRecord(const Owner& owner)
{
    // One field a line: a line break inside one would start another.
    auto line = [](const std::string& value) {
        std::string out;
        for (char c : value)
            out += (c == '\n' || c == '\r') ? ' ' : c;
        return out;
    };
    // The parser splits each line at its first '=', so a value holding '=' reads back whole; only
    // line breaks need replacing.
    return "program=" + line(owner.program) + "\npid=" + std::to_string(owner.pid) +
           "\nhost=" + line(owner.host) + "\nsince=" + std::to_string(owner.sinceMs) + "\n";
}

Owner ParseOwnerRecord(const std::string& text)
{
    Owner owner;
    size_t at = 0;
    // Only the first kOwnerRecordCap bytes count, the same amount Take reads from a held lock
    // file. A line without '=' or with an unknown key is skipped, and a repeated key keeps its
    // last value.
    const std::string record = text.substr(0, kOwnerRecordCap);
    while (at < record.size()) {
        size_t end = record.find('\n', at);
        if (end == std::string::npos)
            end = record.size();
        const std::string line = record.substr(at, end - at);
        at = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "program")
            owner.program = Field(value);
        else if (key == "host")
            owner.host = Field(value);
        else if (key == "pid")
            owner.pid = static_cast<long>(Number(value));
        else if (key == "since")
            owner.sinceMs = Number(value);
    }
    return owner;
}

std::string OwnerText(const Owner& owner)
{
    // A pid or since that parsed as 0 and an empty host are left out, so a damaged record still
    // gives readable text.
    std::string text = owner.program.empty() ? "программа без имени" : owner.program;
    if (owner.pid > 0)
        text += ", PID " + std::to_string(owner.pid);
    if (!owner.host.empty())
        text += ", компьютер " + owner.host;
    if (owner.sinceMs > 0)
        text += ", с " + LocalTimeText(WallTime(std::chrono::milliseconds(owner.sinceMs)));
    return text;
}

}  // namespace sitedisk
