// site/WholeFile.h on POSIX: a temporary made beside the file, fsync, rename.
#include "site/WholeFileOs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The folder of a path, for its fsync once the rename is done.
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void RemoveNative(const char* path)
{
    ::unlink(path);
}

bool OpenWhole(const std::string& path, WholeFileOs& os, int& error)
{
    if (path.empty()) {
        error = ENOENT;
        return false;
    }
    std::string target = path;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (real != nullptr) {
            target = real;
            std::free(real);
        }
    }
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        error = errno;
        return false;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        error = EISDIR;
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // Not blocking: a pipe without its reader is refused, not waited on.
        const int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
            return false;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        os = WholeFileOs{fd, true, target, std::string(), -1};
        return true;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temporary = TemporaryBeside(target, static_cast<unsigned long>(::getpid()));
        // Listed before it exists: a hurried exit just after it is made
        // removes it too.
        const int slot = ClaimSlot(temporary);
        // 0666 under the umask, as a file made in place would be.
        const int fd = ::open(temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int why = errno;
            ReleaseSlot(slot);
            if (why == EEXIST)
                continue;
            error = why;
            return false;
        }
        // The rights of the file it replaces.
        if (exists)
            ::fchmod(fd, st.st_mode & 07777);
        os = WholeFileOs{fd, false, target, temporary, slot};
        return true;
    }
    error = EEXIST;
    return false;
}

bool WriteAll(WholeFileOs& os, const char* data, size_t size, int& error)
{
    while (size > 0) {
        const ssize_t n = ::write(static_cast<int>(os.handle), data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool CommitWhole(WholeFileOs& os, int& error)
{
    const int fd = static_cast<int>(os.handle);
    os.handle = -1;
    if (os.inPlace) {
        if (::close(fd) != 0) {
            error = errno;
            return false;
        }
        return true;
    }
    // On the disk before it takes the old one's place: a crash after the
    // rename finds the new file whole.
    bool done = ::fsync(fd) == 0;
    if (!done)
        error = errno;
    if (::close(fd) != 0 && done) {
        error = errno;
        done = false;
    }
    if (done && ::rename(os.temporary.c_str(), os.target.c_str()) != 0) {
        error = errno;
        done = false;
    }
    if (!done)
        ::unlink(os.temporary.c_str());
    ReleaseSlot(os.slot);
    os.slot = -1;
    if (!done)
        return false;
    // The rename itself on the disk; a folder that refuses is no failure of the file.
    const int folder = ::open(FolderOf(os.target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

void AbandonWhole(WholeFileOs& os)
{
    if (os.handle >= 0)
        ::close(static_cast<int>(os.handle));
    os.handle = -1;
    if (!os.inPlace && !os.temporary.empty())
        ::unlink(os.temporary.c_str());
    ReleaseSlot(os.slot);
    os.slot = -1;
}
