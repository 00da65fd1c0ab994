// ulmar-cli as a process: its arguments in, its output, error text and exit
// status out. The program is the test build of ulmar-cli, whose UUCP lock
// files go to a folder of the child's own instead of the machine's
// /var/lock; a lock of the child's found in /var/lock after its end fails
// the test.
#ifndef ULMAR_TESTS_CLI_CLIPROCESS_H
#define ULMAR_TESTS_CLI_CLIPROCESS_H

#include "support/RemoveTree.h"
#include "support/Spawning.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace clitest {

// The UUCP lock files in the machine's lock folder, each with when it was
// last changed.
inline std::map<std::string, long long> MachineLockFiles()
{
    std::map<std::string, long long> files;
    if (DIR* d = opendir("/var/lock")) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            struct stat st;
            if (name.rfind("LCK..", 0) == 0 && stat(("/var/lock/" + name).c_str(), &st) == 0)
                files[name] = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
                              st.st_mtim.tv_nsec;
        }
        closedir(d);
    }
    return files;
}

// The pid a lock file holds, 0 when it holds none.
inline long LockFilePid(const std::string& path)
{
    std::ifstream in(path);
    long pid = 0;
    return in >> pid ? pid : 0;
}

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
        std::vector<char*> argv = proctest::Argv(args);
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        char lockDir[] = "/tmp/ulclXXXXXX";
        if (mkdtemp(lockDir) == nullptr)
            throw std::runtime_error("mkdtemp");
        lockDir_ = lockDir;
        std::vector<std::string> env{"ULMAR_TEST_LOCK_DIR=" + lockDir_};
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("ULMAR_TEST_LOCK_DIR=", 0) != 0)
                env.push_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        machineLocks_ = MachineLockFiles();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errFd >= 0 ? errFd : err[1], 2);
        start_ = std::chrono::steady_clock::now();
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (spawned != 0) {
            pid_ = -1;
            serialtest::RemoveTree(lockDir_);
            throw std::runtime_error("cannot start " + program);
        }
        child_ = pid_;
    }
    ~CliProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
        CheckMachineLocks();
        serialtest::RemoveTree(lockDir_);
    }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // Where the child writes its UUCP lock files.
    const std::string& LockDirectory() const { return lockDir_; }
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
    // Once the child is gone: a lock file in /var/lock, new or changed since
    // it started, that holds its pid is the child's.
    void CheckMachineLocks()
    {
        for (const auto& [name, changed] : MachineLockFiles()) {
            const auto before = machineLocks_.find(name);
            if (before != machineLocks_.end() && before->second == changed)
                continue;
            if (LockFilePid("/var/lock/" + name) == static_cast<long>(child_))
                ADD_FAILURE() << "ulmar-cli (pid " << child_ << ") left /var/lock/" << name;
        }
    }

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
                // Read on past the cap, so that the program is not held on a
                // full pipe, but keep no more: a runaway output fails.
                if (texts[i]->size() + static_cast<size_t>(n) <= kOutputCap)
                    texts[i]->append(chunk, static_cast<size_t>(n));
                else if (!overflowed_[i]) {
                    overflowed_[i] = true;
                    ADD_FAILURE() << "ulmar-cli wrote more than " << kOutputCap
                                  << " bytes on its " << (i == 0 ? "output" : "errors");
                }
                got = true;
            }
        }
        return got;
    }

    pid_t pid_ = -1;
    pid_t child_ = -1;
    std::string lockDir_;
    std::map<std::string, long long> machineLocks_;
    int out_ = -1;
    int err_ = -1;
    static constexpr size_t kOutputCap = 64u << 20;  // more than any test reads
    std::string outText_;
    std::string errText_;
    bool overflowed_[2] = {false, false};
    std::chrono::steady_clock::time_point start_;
};

// A scratch folder of the test's own, removed with all below it at the end.
struct TempDir {
    std::string path;
    explicit TempDir(std::string prefix = "/tmp/ulcli")
    {
        prefix += "XXXXXX";
        if (mkdtemp(prefix.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        path = prefix;
    }
    ~TempDir() { serialtest::RemoveTree(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// ulmar-cli with these descriptors as its standard streams (a terminal, a
// pipe left full), in this process's environment; its pid, or -1.
inline pid_t Spawn(std::vector<std::string> args, int in, int out, int err)
{
    args.insert(args.begin(), ULMAR_CLI_PATH);
    return proctest::Spawn(std::move(args), in, out, err);
}

inline Finished Cli(const std::vector<std::string>& args, int timeoutMs = 10000)
{
    CliProcess p(args);
    return p.Wait(timeoutMs);
}

}  // namespace clitest

#endif
