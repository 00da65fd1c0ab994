// ulmar-cli as a process: its arguments in, its output, error text and exit
// status out.
#ifndef ULMAR_TESTS_CLI_CLIPROCESS_H
#define ULMAR_TESTS_CLI_CLIPROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace clitest {

struct Finished {
    int status = -1;  // exit code, 128 + signal, or -1 when it had to be killed
    std::string out;
    std::string err;
    long ms = 0;      // from start to exit
    std::chrono::steady_clock::time_point ended;  // when its exit was seen
};

class CliProcess {
public:
    // errFd >= 0: the program's standard error goes there (a terminal, say)
    // instead of to a pipe.
    explicit CliProcess(std::vector<std::string> args, int errFd = -1,
                        const std::string& program = ULMAR_CLI_PATH)
    {
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errFd >= 0 ? errFd : err[1], 2);
        start_ = std::chrono::steady_clock::now();
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (spawned != 0)
            throw std::runtime_error("cannot start " + program);
    }
    ~CliProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    pid_t Pid() const { return pid_; }
    const std::string& OutSoFar() const { return outText_; }

    // Reads what is there; true once the output holds `text`.
    bool WaitForOutput(const std::string& text, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (outText_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            Drain(20);
        }
        return true;
    }

    void Signal(int signal) { kill(pid_, signal); }

    // Waits for the end, reading both pipes meanwhile; kills it after timeoutMs.
    Finished Wait(int timeoutMs = 10000)
    {
        Finished f;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        for (;;) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_)
                break;
            if (std::chrono::steady_clock::now() >= end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                Drain(0);
                f.out = outText_;
                f.err = errText_;
                return f;
            }
            Drain(5);
        }
        f.ended = std::chrono::steady_clock::now();
        f.ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(f.ended - start_).count());
        pid_ = -1;
        while (Drain(0)) {
        }
        f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        f.out = outText_;
        f.err = errText_;
        return f;
    }

private:
    // One poll of both pipes; true when something was read.
    bool Drain(int waitMs)
    {
        pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (poll(p, 2, waitMs) <= 0)
            return false;
        bool got = false;
        std::string* texts[2] = {&outText_, &errText_};
        for (int i = 0; i < 2; ++i) {
            if ((p[i].revents & POLLIN) == 0)
                continue;
            char chunk[4096];
            const ssize_t n = read(p[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                texts[i]->append(chunk, static_cast<size_t>(n));
                got = true;
            }
        }
        return got;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string outText_;
    std::string errText_;
    std::chrono::steady_clock::time_point start_;
};

inline Finished Cli(const std::vector<std::string>& args, int timeoutMs = 10000)
{
    CliProcess p(args);
    return p.Wait(timeoutMs);
}

}  // namespace clitest

#endif
