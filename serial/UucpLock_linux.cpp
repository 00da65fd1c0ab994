// Linux layer: UUCP lock files (LCK..<device> in the lock directory), as
// minicom, picocom, ModemManager and others write them. They keep only
// programs that look for them off a line, so the flock stays as well.
//
// A lock under a link's name ("LCK..master" for .../line1/master) cannot say
// which device it is for: the file holds the pid alone, which is all others
// read. Another program's is honoured for any device of that name; this
// process keeps a table of its own holds, so that its lock of one device is
// never taken for a hold of another. A name shared by several of our holds
// goes with the last of them.
#include "serial/SerialGate.h"
#include "serial/SerialGate_linux.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// A function's static, so that a test's setting made while the program
// starts up is not overwritten by this file's own start-up.
std::string& LockDirectory()
{
    static std::string dir = "/var/lock";
    return dir;
}

std::string Basename(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Which file a name stood for: a name taken over by another lock is
// another file.
struct FileId
{
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};

// The file's first bytes, and which file they were read from; false when it
// cannot be read (ENOENT: no lock).
bool ReadSmallFile(const std::string& path, std::string& contents, int& error,
                   FileId* id = nullptr)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        error = errno;
        return false;
    }
    struct stat st;
    if (id != nullptr && ::fstat(fd, &st) == 0)
        *id = {st.st_dev, st.st_ino};
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    error = n < 0 ? errno : 0;
    ::close(fd);
    if (n < 0)
        return false;
    contents.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

// The device behind a path, links followed: a terminal by its device
// number, whichever node names it; anything else by its inode.
struct DeviceKey
{
    bool known = false;
    bool character = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const DeviceKey& o) const
    {
        return known && o.known && character == o.character && dev == o.dev && ino == o.ino;
    }
};

DeviceKey KeyOf(const std::string& path)
{
    DeviceKey key;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return key;
    key.known = true;
    key.character = S_ISCHR(st.st_mode);
    key.dev = key.character ? st.st_rdev : st.st_dev;
    key.ino = key.character ? 0 : st.st_ino;
    return key;
}

// One hold of this process: the device and the lock files it counts on.
// token: the hold's own list of files, which stays where it is while held.
struct OwnHold
{
    const void* token;
    DeviceKey device;
    std::vector<std::string> files;
};

// Taken around every look at the lock files and the table, so that no hold
// of this process finds another's lock between its link and its entry.
std::mutex& HoldsMutex()
{
    static std::mutex m;
    return m;
}

std::vector<OwnHold>& Holds()
{
    static std::vector<OwnHold> holds;
    return holds;
}

bool AnyHoldHas(const std::string& file)
{
    for (const OwnHold& h : Holds())
        if (std::find(h.files.begin(), h.files.end(), file) != h.files.end())
            return true;
    return false;
}

// The file is ours for this very device (or for one we cannot tell apart).
bool HeldFor(const std::string& file, const DeviceKey& device)
{
    for (const OwnHold& h : Holds())
        if (std::find(h.files.begin(), h.files.end(), file) != h.files.end() &&
            (!device.known || !h.device.known || h.device == device))
            return true;
    return false;
}

bool Alive(long pid)
{
    // EPERM: the process exists but belongs to someone else.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

enum class Lock
{
    None,
    Live,   // another process's
    Ours,   // a hold of this process counts on it
    Stale
};

// judged: the file the state was read from. Our pid in a lock that no hold
// of ours counts on was left by an earlier process with this pid: stale.
Lock StateOf(const std::string& file, FileId* judged = nullptr)
{
    // A lock we cannot see (no such file, or a folder we may not search)
    // is none; one that is there but that we may not read is someone's.
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0)
        return Lock::None;
    std::string contents;
    int error = 0;
    if (!ReadSmallFile(file, contents, error, judged))
        return error == ENOENT ? Lock::None : Lock::Live;
    const long pid = serial_linux::LockFilePid(contents);
    if (pid == static_cast<long>(::getpid()))
        return AnyHoldHas(file) ? Lock::Ours : Lock::Stale;
    return pid > 0 && Alive(pid) ? Lock::Live : Lock::Stale;
}

// Removes the stale lock that was judged, and only that one: another
// program that judged it stale too may have put its own fresh lock in its
// place meanwhile. The name is taken over by a rename, whatever it is now;
// a file that is not the one judged goes back. False when the lock may not
// be touched (another user's folder); true when the name is to be tried
// again.
bool RemoveStale(const std::string& file, const FileId& judged, const std::string& aside)
{
    if (::rename(file.c_str(), aside.c_str()) != 0)
        return errno == ENOENT;  // someone removed it first: the name is free
    struct stat st;
    if (::lstat(aside.c_str(), &st) != 0 || !(FileId{st.st_dev, st.st_ino} == judged))
        if (::link(aside.c_str(), file.c_str()) != 0) {
            // Its owner's again, judged anew; if even that fails, the name
            // is left free, as a stale lock would be.
        }
    ::unlink(aside.c_str());
    return true;
}

bool OwnLock(const std::string& file)
{
    std::string contents;
    int error = 0;
    return ReadSmallFile(file, contents, error) &&
           serial_linux::LockFilePid(contents) == static_cast<long>(::getpid());
}
}

namespace serial_testing
{
void SetLockDirectory(const std::string& dir)
{
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    LockDirectory() = d;
}
}

namespace serial_linux
{
long LockFilePid(const std::string& contents)
{
    // Linux never gives out a pid above 2^22; a larger number is text.
    const long kMaxPid = 4194304;
    // ASCII: blanks, digits, then only blanks, a line feed or NULs.
    std::size_t i = contents.find_first_not_of(' ');
    if (i != std::string::npos && contents[i] >= '0' && contents[i] <= '9')
    {
        long pid = 0;
        for (; i < contents.size() && contents[i] >= '0' && contents[i] <= '9'; ++i)
        {
            pid = pid * 10 + (contents[i] - '0');
            if (pid > kMaxPid)
                return 0;
        }
        if (contents.find_first_not_of(std::string(" \n\0", 3), i) == std::string::npos)
            return pid;
    }
    // The old binary form: the pid as a native 32-bit number, nothing else.
    if (contents.size() == 4)
    {
        int32_t pid = 0;
        std::memcpy(&pid, contents.data(), 4);
        return pid > 0 && pid <= kMaxPid ? pid : 0;
    }
    return 0;
}

std::vector<std::string> LockFilesFor(const std::string& devicePath)
{
    std::vector<std::string> files;
    if (devicePath.empty())
        return files;
    const std::string& dir = LockDirectory();
    const std::string base = dir == "/" ? "/" : dir + "/";
    files.push_back(base + "LCK.." + Basename(devicePath));
    char resolved[PATH_MAX];
    if (::realpath(devicePath.c_str(), resolved) != nullptr)
    {
        const std::string other = base + "LCK.." + Basename(resolved);
        if (other != files[0])
            files.push_back(other);
    }
    return files;
}

bool LockedByLiveProcess(const std::string& devicePath)
{
    std::lock_guard<std::mutex> lock(HoldsMutex());
    const DeviceKey device = KeyOf(devicePath);
    for (const std::string& file : LockFilesFor(devicePath))
    {
        const Lock state = StateOf(file);
        if (state == Lock::Live || (state == Lock::Ours && HeldFor(file, device)))
            return true;
    }
    return false;
}

namespace
{
// With the table's mutex taken.
void LetGo(std::vector<std::string>& written)
{
    std::vector<OwnHold>& holds = Holds();
    holds.erase(std::remove_if(holds.begin(), holds.end(),
                               [&written](const OwnHold& h) { return h.token == &written; }),
                holds.end());
    // A name another hold of ours still counts on stays.
    for (const std::string& file : written)
        if (!AnyHoldHas(file) && OwnLock(file))
            ::unlink(file.c_str());
    written.clear();
}
}

// Each lock is written whole into a file of our own first and then linked
// into place: link(2) fails when the name exists, so of two programs that
// race for one port exactly one makes it, and a reader never finds a lock
// without its pid.
bool WriteOwnLocks(const std::string& devicePath, std::vector<std::string>& written)
{
    std::lock_guard<std::mutex> lock(HoldsMutex());
    const DeviceKey device = KeyOf(devicePath);
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
    const std::size_t length = std::strlen(text);
    for (const std::string& file : LockFilesFor(devicePath))
    {
        // Ours alone: this process, this port.
        const std::size_t slash = file.rfind('/') + 1;
        const std::string temporary = file.substr(0, slash) + "LTMP." +
                                      std::to_string(::getpid()) + "." + file.substr(slash + 5);
        const std::string aside = file.substr(0, slash) + "LOLD." +
                                  std::to_string(::getpid()) + "." + file.substr(slash + 5);
        ::unlink(temporary.c_str());  // left by an earlier process with this pid
        const int fd =
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            continue;  // no lock directory, or not ours to write in
        const bool whole = ::write(fd, text, length) == static_cast<ssize_t>(length);
        ::close(fd);
        bool busy = false;
        for (int attempt = 0; whole && attempt < 3; ++attempt)
        {
            if (::link(temporary.c_str(), file.c_str()) == 0)
            {
                written.push_back(file);
                break;
            }
            if (errno != EEXIST)
                break;  // a file system without links: passed over
            FileId judged;
            const Lock state = StateOf(file, &judged);
            if (state == Lock::Live || (state == Lock::Ours && HeldFor(file, device)))
            {
                busy = true;
                break;
            }
            if (state == Lock::Ours)
            {
                // Ours for another device of the same name: this hold
                // counts on it too.
                written.push_back(file);
                break;
            }
            // Stale: out of the way, if we may and it is still the one
            // judged, and once more; a fresh one in its place is judged
            // anew.
            if (state == Lock::Stale && !RemoveStale(file, judged, aside))
                break;
        }
        ::unlink(temporary.c_str());
        if (busy)
        {
            LetGo(written);
            return false;
        }
    }
    Holds().push_back(OwnHold{&written, device, written});
    return true;
}

void RemoveOwnLocks(std::vector<std::string>& written)
{
    std::lock_guard<std::mutex> lock(HoldsMutex());
    LetGo(written);
}
}

bool HeldByThisProgram(const std::string& devicePath)
{
    std::lock_guard<std::mutex> lock(HoldsMutex());
    const DeviceKey device = KeyOf(devicePath);
    for (const OwnHold& h : Holds())
        if (h.device == device)
            return true;
    return false;
}
