// A line's identity on Linux: the by-id link that points at the device.
#include "serial/LineIdentity.h"

#include "serial/Line.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

// A by-id folder holds a link per converter: more than this is no such
// folder, and the look stays short.
constexpr std::size_t kMostLinks = 512;

// realpath resolves every link and relative step, and fails when the path does not exist.
bool RealPath(const std::string& path, std::string& out)
{
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) == nullptr)
        return false;
    out = real;
    return true;
}

}  // namespace

// The port comes back unchanged when it is empty, a network line, or already inside the folder. It
// also does when it cannot be resolved, the folder cannot be read, or no link there resolves to
// the same device.
std::string LineIdentityIn(const std::string& port, const std::string& byIdFolder)
{
    if (port.empty() || IsNetworkLine(port.c_str()) || byIdFolder.empty())
        return port;
    if (port.compare(0, byIdFolder.size() + 1, byIdFolder + "/") == 0)
        return port;
    std::string device;
    if (!RealPath(port, device))
        return port;
    DIR* folder = ::opendir(byIdFolder.c_str());
    if (folder == nullptr)
        return port;
    std::vector<std::string> names;
    std::size_t seen = 0;
    // Every entry, "." and ".." included, counts toward kMostLinks.
    while (const dirent* entry = ::readdir(folder)) {
        if (++seen > kMostLinks)
            break;
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string target;
        if (RealPath(byIdFolder + "/" + name, target) && target == device)
            names.push_back(name);
    }
    ::closedir(folder);
    if (names.empty())
        return port;
    // Two names for one converter (rare): always the same one.
    std::sort(names.begin(), names.end());
    return byIdFolder + "/" + names.front();
}

std::string LineIdentity(const std::string& port)
{
    return LineIdentityIn(port, "/dev/serial/by-id");
}

// Equal names match even when neither exists. Otherwise both must resolve to one real path.
bool SameDevice(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    const std::string key = DeviceKey(a);
    return !key.empty() && key == DeviceKey(b);
}

std::string DeviceKey(const std::string& device)
{
    if (IsNetworkLine(device.c_str()))
        return device;
    std::string real;
    return RealPath(device, real) ? real : std::string();
}

// The by-id test is on the text alone; lstat looks at the link itself, not its target.
int NameRank(const std::string& device)
{
    const std::string byId = "/dev/serial/by-id/";
    if (device.compare(0, byId.size(), byId) == 0)
        return 2;
    struct stat st;
    return ::lstat(device.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? 1 : 0;
}

// stat follows links, so a by-id link whose device is gone counts as absent.
bool PortPresent(const std::string& device)
{
    if (IsNetworkLine(device.c_str()))
        return true;
    struct stat st;
    return ::stat(device.c_str(), &st) == 0;
}
