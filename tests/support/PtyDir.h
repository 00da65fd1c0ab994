// A private device directory for the serial layer: a short temporary folder
// of links to pseudo-terminals that the test itself owns.
#ifndef ULMAR_TESTS_SERIAL_PTYDIR_H
#define ULMAR_TESTS_SERIAL_PTYDIR_H

#include "support/Descriptors.h"
#include "support/RemoveTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace serialtest
{

using ::CountOpenDescriptors;

class PtyDir
{
public:
    PtyDir()
    {
        char templ[] = "/tmp/ulXXXXXX";
        if (::mkdtemp(templ) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~PtyDir()
    {
        for (int fd : fds_)
            ::close(fd);
        RemoveTree(path_);
    }
    PtyDir(const PtyDir&) = delete;
    PtyDir& operator=(const PtyDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string At(const std::string& name) const { return path_ + "/" + name; }

    // A new pseudo-terminal; the master stays open as long as this lives.
    // Returns the slave's path.
    std::string NewPty()
    {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            throw std::runtime_error("cannot make a pseudo-terminal");
        fds_.push_back(master);
        masters_.push_back(master);
        return ::ptsname(master);
    }
    int MasterOf(std::size_t index) const { return masters_.at(index); }

    // Waits up to timeoutMs for bytes on the far side of pseudo-terminal
    // `index` and reads them; false when none came. Until someone opens the
    // near side the far side only reports a hang-up, so that is waited out.
    bool ReadFar(std::size_t index, int timeoutMs)
    {
        const int master = masters_.at(index);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline)
        {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 1) == 1 && (p.revents & POLLIN) != 0)
            {
                unsigned char bytes[256];
                if (::read(master, bytes, sizeof bytes) > 0)
                    return true;
            }
            else if (p.revents != 0)
                ::usleep(1000);  // a hang-up: poll would return at once
        }
        return false;
    }

    // The converter pulled out: the far side of pseudo-terminal `index`
    // closes and the link to it goes, at once, since the terminal's number
    // is free for the next one made.
    void Unplug(std::size_t index, const std::string& link)
    {
        const int master = masters_.at(index);
        for (auto it = fds_.begin(); it != fds_.end(); ++it)
            if (*it == master)
            {
                fds_.erase(it);
                break;
            }
        ::close(master);
        masters_[index] = -1;
        ::unlink(At(link).c_str());
    }

    void Link(const std::string& name, const std::string& target)
    {
        if (::symlink(target.c_str(), At(name).c_str()) != 0)
            throw std::runtime_error("symlink " + name + ": " + std::strerror(errno));
    }
    // The link goes, as a by-id link does when its converter is pulled out.
    void Unlink(const std::string& name)
    {
        if (::unlink(At(name).c_str()) != 0 && errno != ENOENT)
            throw std::runtime_error("unlink " + name + ": " + std::strerror(errno));
    }
    void PlainFile(const std::string& name)
    {
        FILE* f = std::fopen(At(name).c_str(), "w");
        if (f == nullptr)
            throw std::runtime_error("cannot create " + name);
        std::fputs("not a port\n", f);
        std::fclose(f);
    }
    void SubDir(const std::string& name)
    {
        if (::mkdir(At(name).c_str(), 0700) != 0)
            throw std::runtime_error("mkdir " + name);
    }

    // Opens the device and keeps it open; with lock, holds an exclusive
    // flock on it, with exclusive, puts the terminal in TIOCEXCL mode.
    int Hold(const std::string& device, bool lock, bool exclusive = false)
    {
        const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("cannot open " + device);
        fds_.push_back(fd);
        if (lock && ::flock(fd, LOCK_EX | LOCK_NB) != 0)
            throw std::runtime_error("cannot lock " + device);
        if (exclusive && ::ioctl(fd, TIOCEXCL) != 0)
            throw std::runtime_error("cannot set TIOCEXCL on " + device);
        return fd;
    }
    void Release(int fd)
    {
        for (auto it = fds_.begin(); it != fds_.end(); ++it)
            if (*it == fd)
            {
                ::close(fd);
                fds_.erase(it);
                return;
            }
    }

private:
    std::string path_;
    std::vector<int> fds_;
    std::vector<int> masters_;
};

}  // namespace serialtest

#endif
