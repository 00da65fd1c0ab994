// A running process stepped from one system call to the next under ptrace,
// one thread of it (its main thread): between two calls a test looks at the
// files on the disk, which change only in a call, or ends the process
// there, as a signal at that moment would. So "at any moment" is every
// moment, with no timing to it.
#ifndef ULMAR_TESTS_SUPPORT_SYSCALLSTOPS_H
#define ULMAR_TESTS_SUPPORT_SYSCALLSTOPS_H

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include <poll.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace proctest {

class SyscallStops {
public:
    enum class Stop { Entry, Exit, Gone };

    // Takes the process's main thread and stops it; false (and Why) when the
    // system refuses to trace it.
    bool Seize(pid_t process)
    {
        pid = process;
        if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) != 0) {
            why = std::string("ptrace: ") + std::strerror(errno);
            return false;
        }
        seized = true;
        ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
        int status = 0;
        if (!WaitStop(status, {}))
            return false;
        stopped = true;
        return true;
    }
    const std::string& Why() const { return why; }

    // Lets it run to the next system call's entry or exit; a signal on the
    // way is given to it. idle runs while it is waited for (a terminal to
    // read, so that the process never waits on a full one).
    Stop Next(const std::function<void()>& idle, int signal = 0)
    {
        int deliver = signal;
        for (;;) {
            if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(long(deliver))) != 0)
                return Reap(idle);
            deliver = 0;
            int status = 0;
            if (!WaitStop(status, idle))
                return Stop::Gone;
            const int sig = WSTOPSIG(status);
            if (sig == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info{};
                ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info);
                return info.op == PTRACE_SYSCALL_INFO_EXIT ? Stop::Exit : Stop::Entry;
            }
            // A signal for it (not a stop of ptrace's own): it gets it.
            if ((status >> 16) == 0)
                deliver = sig;
        }
    }

    // Sends the stopped thread a signal and lets it take it now, before any
    // instruction of its own: as if the signal had come at this moment.
    Stop Signal(int signal, const std::function<void()>& idle)
    {
        syscall(SYS_tgkill, pid, pid, signal);
        return Next(idle);
    }

    // Lets it go on untraced.
    void Detach()
    {
        if (seized && stopped)
            ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        seized = false;
    }

    // The exit code, 128 + the signal that ended it, or -1 while it runs.
    int ExitStatus() const { return exitStatus; }

private:
    // Waits for the next stop; false once the process is gone.
    bool WaitStop(int& status, const std::function<void()>& idle)
    {
        for (;;) {
            const pid_t r = waitpid(pid, &status, __WALL | WNOHANG);
            if (r == pid && WIFSTOPPED(status))
                return true;
            if (r == pid || r < 0) {
                Gone(status, r == pid);
                return false;
            }
            if (idle)
                idle();
            else
                poll(nullptr, 0, 1);
        }
    }
    Stop Reap(const std::function<void()>& idle)
    {
        int status = 0;
        while (WaitStop(status, idle))
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        return Stop::Gone;
    }
    void Gone(int status, bool reaped)
    {
        seized = stopped = false;
        if (reaped)
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid = -1;
    bool seized = false;
    bool stopped = false;
    int exitStatus = -1;
    std::string why;
};

}  // namespace proctest

#endif
