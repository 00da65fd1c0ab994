// A UUCP lock file's contents, read as another program may have written
// them: the pid parser alone, and the whole check through a lock file.
#include "fuzz/FuzzSupport.h"
#include "serial/SerialGate.h"
#include "serial/SerialGate_linux.h"
#include "support/RemoveTree.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

const long kMaxPid = 4194304;

struct LockDir {
    LockDir()
    {
        char templ[] = "/tmp/ulfuzzlockXXXXXX";
        if (::mkdtemp(templ) == nullptr)
            std::abort();
        path = templ;
        serial_testing::SetLockDirectory(path);
    }
    ~LockDir() { serialtest::RemoveTree(path); }
    std::string path;
};

bool Alive(long pid)
{
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static LockDir dir;
    const std::string contents(reinterpret_cast<const char*>(data), size);

    const long pid = serial_linux::LockFilePid(contents);
    FUZZ_CHECK(pid >= 0 && pid <= kMaxPid);
    if (pid > 0) {
        // What we write ourselves reads back as the same pid.
        char text[16];
        std::snprintf(text, sizeof text, "%10ld\n", pid);
        FUZZ_CHECK(serial_linux::LockFilePid(text) == pid);
        // Text other than the binary form is blanks, digits and an end only.
        static const std::string ascii = std::string(" \n\0", 3) + "0123456789";
        if (size != 4)
            FUZZ_CHECK(contents.find_first_not_of(ascii) == std::string::npos);
    }

    // The same through a file: only its first bytes are read.
    const std::string device = "/nonexistent/ttyFUZZ";
    const std::string file = dir.path + "/LCK..ttyFUZZ";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, data, size) == static_cast<ssize_t>(size));
    ::close(fd);
    // A live pid keeps others off; a dead one's lock is stale.
    const long head = serial_linux::LockFilePid(contents.substr(0, 64));
    if (head > 0)
        FUZZ_CHECK(serial_linux::LockedByLiveProcess(device) == Alive(head));
    ::unlink(file.c_str());
    return 0;
}
