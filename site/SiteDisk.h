// What a site file needs of the file system beside SQLite: what a path is,
// its first bytes, a move into place, and the lock that keeps a second
// program off the file and says who holds it. Paths are UTF-8 (on Windows
// they are turned into UTF-16 for the system's wide calls, as SQLite does).
// One portable part (SiteDisk.cpp) and one per system (SiteDisk_posix.cpp,
// SiteDisk_windows.cpp).
#ifndef ULMAR_SITE_SITEDISK_H
#define ULMAR_SITE_SITEDISK_H

#include "site/SiteFileResult.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sitedisk {

enum class PathKind { Missing, Regular, Directory, Other, Failed };

struct PathInfo {
    PathKind kind = PathKind::Failed;
    uint64_t size = 0;
    // Which file it is (device and inode; volume and file index on
    // Windows), to tell it from another one put at the same path.
    uint64_t volume = 0;
    uint64_t node = 0;
    bool markedReadOnly = false;  // no write permission bit / the read-only attribute
    SiteFault fault = SiteFault::None;  // when Failed
    std::string error;                  // the system's words when Failed
};

PathInfo Inspect(const std::string& path);
bool SameFile(const PathInfo& a, const PathInfo& b);

// At most `cap` bytes from the start of a regular file (check it is one
// first: a FIFO would block the read).
bool ReadStart(const std::string& path, size_t cap, std::string& out, std::string& error);

// The folder the file is (or would be) in; "." for a bare name.
std::string FolderOf(const std::string& path);
// This program may make files in the folder (it is not on a read-only medium).
bool FolderWritable(const std::string& folder, std::string& error);

// The folder is on a medium that cannot be written now (mounted read-only,
// a write-protected disk).
bool MediumReadOnly(const std::string& folder);

// Moves the finished file `from` to `to`, which must not be there, and
// makes the folder's new entry durable. False (fault, error) when it cannot.
bool MoveIntoPlace(const std::string& from, const std::string& to, SiteFault& fault,
                   std::string& error);
void Remove(const std::string& path);

long ProcessId();
std::string HostName();

// Who holds a site file, as its lock file says it.
struct Owner {
    std::string program;  // "ulmar-cli 1.4.3"
    long pid = 0;
    std::string host;
    int64_t sinceMs = 0;  // since the epoch
};
// The lock file's text: "program=...\npid=...\nhost=...\nsince=...\n".
std::string OwnerRecord(const Owner& owner);
// Whatever the file holds: the fields found, control characters and
// non-UTF-8 bytes shown escaped, each field cut to a sane length.
Owner ParseOwnerRecord(const std::string& text);
// "ulmar-cli 1.4.3, PID 1234, компьютер box, с 18.12.2026 02:40:01"
std::string OwnerText(const Owner& owner);

// The lock file of a site file: path + "-lock" beside it, held locked for
// as long as the file is open (flock on POSIX, a handle that shares no
// writing on Windows), with the owner's record in it. The system lets go
// of it when the program dies, however it dies; a clean close removes it.
// A lock file left behind by a program that died says nothing: the next
// program takes it and writes its own record.
constexpr size_t kOwnerRecordCap = 1024;

class OwnerLock {
public:
    ~OwnerLock();
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;

    static std::string LockPath(const std::string& path) { return path + "-lock"; }

    // Null, with fault Busy and the holder's record, when another program
    // holds it; with ReadOnly (or another fault) and error when the lock
    // file cannot be made.
    static std::unique_ptr<OwnerLock> Take(const std::string& path, const Owner& owner,
                                           SiteFault& fault, Owner& holder, std::string& error);

private:
    struct Impl;
    explicit OwnerLock(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
};

}  // namespace sitedisk

#endif
