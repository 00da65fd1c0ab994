// A port that takes no more bytes: a pseudo-terminal whose far side never
// reads, its output queue filled to the brim, as with a converter that has
// stopped taking data. Opening and setting it up works; every write fails.
#ifndef ULMAR_TESTS_STUCKPORT_H
#define ULMAR_TESTS_STUCKPORT_H

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace serialtest {

class StuckPort {
public:
    StuckPort()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[64];
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof name) != 0)
            return;
        path_ = name;
        filler_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (filler_ < 0)
            return;
        termios t{};
        if (tcgetattr(filler_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(filler_, TCSANOW, &t);
        }
        // The terminal moves queued bytes on to its far side's buffer a
        // moment later, which makes room again: fill until several rounds
        // in a row take nothing.
        const char block[256] = {};
        for (int quietRounds = 0, round = 0; quietRounds < 3 && round < 200; ++round) {
            size_t taken = 0;
            for (;;) {
                ssize_t put = write(filler_, block, sizeof block);
                if (put <= 0)
                    put = write(filler_, block, 1);
                if (put <= 0)
                    break;
                taken += static_cast<size_t>(put);
            }
            quietRounds = taken == 0 ? quietRounds + 1 : 0;
            usleep(20000);
        }
        full_ = write(filler_, block, 1) < 0 && errno == EAGAIN;
    }
    ~StuckPort()
    {
        if (filler_ >= 0)
            close(filler_);
        if (master_ >= 0)
            close(master_);
    }
    StuckPort(const StuckPort&) = delete;
    StuckPort& operator=(const StuckPort&) = delete;

    bool Ready() const { return full_; }
    const std::string& Path() const { return path_; }

private:
    int master_ = -1;
    int filler_ = -1;
    bool full_ = false;
    std::string path_;
};

}  // namespace serialtest

#endif
