// The site file's file system on Linux (POSIX calls only).
#include "site/SiteDisk.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace sitedisk {

namespace {

// EACCES and EPERM are reported as ReadOnly alongside EROFS; any errno not listed becomes IoError.
SiteFault FaultOf(int error)
{
    switch (error) {
    case ENOENT: case ENOTDIR: return SiteFault::NotFound;
    case EROFS: case EACCES: case EPERM: return SiteFault::ReadOnly;
    case ENOSPC: case EDQUOT: return SiteFault::DiskFull;
    default: return SiteFault::IoError;
    }
}

// Retries a call the system broke off for a signal.
template <typename Call>
auto Retried(Call call) -> decltype(call())
{
    // Works for int and ssize_t results alike. It repeats only while the call returns a negative
    // value with errno EINTR; any other failure is returned as it is.
    decltype(call()) r;
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    return r;
}

// Opens the folder and fsyncs it, so that an entry made in it by link or rename is written to
// disk.
bool SyncFolder(const std::string& folder)
{
    const int fd = Retried([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// stat follows symbolic links, so a link reports its target. A missing path is Missing with no
// fault; any other stat failure is Failed with a fault and the system's text.
PathInfo Inspect(const std::string& path)
{
    PathInfo info;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            info.kind = PathKind::Missing;
        } else {
            info.kind = PathKind::Failed;
            info.fault = FaultOf(errno);
            info.error = std::strerror(errno);
        }
        return info;
    }
    info.kind = S_ISREG(st.st_mode)   ? PathKind::Regular
                : S_ISDIR(st.st_mode) ? PathKind::Directory
                                      : PathKind::Other;
    info.size = static_cast<uint64_t>(st.st_size);
    info.volume = static_cast<uint64_t>(st.st_dev);
    info.node = static_cast<uint64_t>(st.st_ino);
    // Root may write a file without a write bit; the bits still say what
    // the user meant.
    info.markedReadOnly = (st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0;
    return info;
}

bool ReadStart(const std::string& path, size_t cap, std::string& out, std::string& error)
{
    out.clear();
    // O_NONBLOCK keeps the open itself from waiting, as opening a FIFO for reading would. The loop
    // then gathers short reads until it has cap bytes or reaches end of file.
    const int fd = Retried([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    out.resize(cap);
    size_t got = 0;
    while (got < cap) {
        const ssize_t n = Retried([&] { return ::read(fd, &out[got], cap - got); });
        if (n < 0) {
            error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // A file shorter than cap gives fewer bytes, and an empty file gives an empty string.
    out.resize(got);
    return true;
}

bool FolderWritable(const std::string& folder, std::string& error)
{
    // Write permission lets entries be made in the folder and search permission lets them be
    // reached; access checks with the real user and group ids.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

bool MediumReadOnly(const std::string& folder)
{
    struct statvfs st;
    // A failing statvfs reads as false, so a folder that cannot be examined is not reported
    // read-only.
    return ::statvfs(folder.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
}

bool MoveIntoPlace(const std::string& from, const std::string& to, SiteFault& fault,
                   std::string& error)
{
    // A hard link fails when `to` is there; a medium without links (FAT)
    // gets the plain rename, after a look, under the caller's lock.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
    } else if (errno == EEXIST) {
        fault = SiteFault::Exists;
        error = std::strerror(errno);
        return false;
    } else {
        struct stat st;
        // rename would replace an existing `to`, so a look comes first; lstat also catches a
        // dangling symbolic link there.
        if (::lstat(to.c_str(), &st) == 0) {
            fault = SiteFault::Exists;
            error = std::strerror(EEXIST);
            return false;
        }
        if (::rename(from.c_str(), to.c_str()) != 0) {
            fault = FaultOf(errno);
            error = std::strerror(errno);
            return false;
        }
    }
    // Reached after either branch. A failure here is reported even though the move has already
    // happened.
    if (!SyncFolder(FolderOf(to))) {
        fault = FaultOf(errno);
        error = std::strerror(errno);
        return false;
    }
    return true;
}

void Remove(const std::string& path)
{
    ::unlink(path.c_str());
}

long ProcessId()
{
    return static_cast<long>(::getpid());
}

std::string HostName()
{
    char name[256] = {};
    // One byte is held back and the buffer starts zeroed, so the name stays terminated even if
    // gethostname cuts it. A failure gives an empty name, which OwnerText leaves out.
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}

struct OwnerLock::Impl {
    std::string lockPath;
    int fd = -1;
};

OwnerLock::OwnerLock(std::unique_ptr<Impl> i) : impl(std::move(i)) {}

OwnerLock::~OwnerLock()
{
    // Removed while still held: a program that opened it meanwhile finds,
    // once it has the lock, that the path is no longer its file, and tries
    // again on a new one.
    ::unlink(impl->lockPath.c_str());
    ::close(impl->fd);
}

std::unique_ptr<OwnerLock> OwnerLock::Take(const std::string& path, const Owner& owner,
                                           SiteFault& fault, Owner& holder, std::string& error)
{
    const std::string lockPath = LockPath(path);
    // Up to five rounds; a round starts over only when the locked file is no longer the one at
    // lockPath.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int fd = Retried([&] {
            // O_NOFOLLOW refuses a symbolic link at the lock path, and O_NONBLOCK keeps a FIFO
            // there from blocking the open. An existing file is opened as it is, not truncated.
            return ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                          0644);
        });
        if (fd < 0) {
            fault = FaultOf(errno);
            error = std::strerror(errno);
            return nullptr;
        }
        struct stat opened;
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            fault = SiteFault::IoError;
            error = "файл блокировки " + lockPath + " — не обычный файл";
            return nullptr;
        }
        // The lock is tried without waiting. When it fails, up to kOwnerRecordCap bytes of the
        // holder's record are read before closing, and EWOULDBLOCK becomes Busy with that holder.
        if (Retried([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
            const int e = errno;
            std::string text;
            char buffer[kOwnerRecordCap];
            const ssize_t n = Retried([&] { return ::pread(fd, buffer, sizeof buffer, 0); });
            if (n > 0)
                text.assign(buffer, static_cast<size_t>(n));
            ::close(fd);
            if (e == EWOULDBLOCK) {
                fault = SiteFault::Busy;
                holder = ParseOwnerRecord(text);
            } else {
                fault = FaultOf(e);
                error = std::strerror(e);
            }
            return nullptr;
        }
        // Between open and flock, the holder may have unlinked the file in its destructor, leaving
        // this lock on a nameless inode; comparing device and inode with the path catches that.
        struct stat now;
        if (::stat(lockPath.c_str(), &now) != 0 || now.st_dev != opened.st_dev ||
            now.st_ino != opened.st_ino) {
            ::close(fd);  // removed by the one that held it: another round
            continue;
        }
        const std::string record = OwnerRecord(owner);
        // Truncated first, so a longer record left by an earlier owner leaves no tail. On failure
        // the file is unlinked while still locked, then closed.
        if (::ftruncate(fd, 0) != 0 ||
            Retried([&] { return ::pwrite(fd, record.data(), record.size(), 0); }) !=
                static_cast<ssize_t>(record.size())) {
            fault = FaultOf(errno);
            error = std::strerror(errno);
            ::unlink(lockPath.c_str());
            ::close(fd);
            return nullptr;
        }
        auto impl = std::make_unique<Impl>();
        impl->lockPath = lockPath;
        impl->fd = fd;
        return std::unique_ptr<OwnerLock>(new OwnerLock(std::move(impl)));
    }
    // All five rounds found the file replaced after locking it.
    fault = SiteFault::Busy;
    error = "файл блокировки меняется без конца";
    return nullptr;
}

}  // namespace sitedisk
