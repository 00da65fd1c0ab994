// Who has a device open and what locks it, as text for a test's failure:
// when a port search leaves out a port the test made itself, the message
// says whether another process has the same pseudo-terminal open (a name
// it kept after its own terminal went, now another's), holds a flock on it,
// or left a lock file.
#ifndef ULMAR_TESTS_PORTHOLDERS_H
#define ULMAR_TESTS_PORTHOLDERS_H

#include "serial/SerialGate_linux.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace serialtest {

inline std::string PortHolders(const std::string& device)
{
    std::ostringstream out;
    char resolved[PATH_MAX];
    struct stat st;
    if (::realpath(device.c_str(), resolved) == nullptr || ::stat(resolved, &st) != 0)
        return device + ": gone";
    out << device << " (" << resolved << "), this process " << ::getpid() << ":";
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* p = ::readdir(proc)) {
            if (p->d_name[0] < '0' || p->d_name[0] > '9')
                continue;
            const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
            DIR* fds = ::opendir(fdDir.c_str());
            if (fds == nullptr)
                continue;
            while (const dirent* f = ::readdir(fds)) {
                char target[PATH_MAX] = {};
                if (::readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1) <= 0 ||
                    std::string(target) != resolved)
                    continue;
                std::string command;
                std::getline(std::ifstream(std::string("/proc/") + p->d_name + "/cmdline"), command,
                             '\0');
                out << "\n  open in process " << p->d_name << " (" << command << "), fd "
                    << f->d_name;
            }
            ::closedir(fds);
        }
        ::closedir(proc);
    }
    // /proc/locks names a file by its file system's device and its inode.
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find(std::string(" ") + id + " ") != std::string::npos)
            out << "\n  lock: " << line;
    for (const std::string& file : serial_linux::LockFilesFor(device)) {
        std::ifstream lock(file);
        std::string pid;
        if (lock && std::getline(lock, pid))
            out << "\n  lock file " << file << ": " << pid;
    }
    return out.str();
}

}  // namespace serialtest

#endif
