// Starting a program as the tests and the benchmarks do, by its path and
// with its standard streams where the caller wants them, in this process's
// environment.
#ifndef ULMAR_TESTS_SUPPORT_SPAWNING_H
#define ULMAR_TESTS_SUPPORT_SPAWNING_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

extern char** environ;

namespace proctest {

// The arguments as posix_spawn takes them, ended by a null; they point into
// `args`, which must outlive them.
inline std::vector<char*> Argv(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Starts args[0] with `in`, `out` and `err` as its standard input, output
// and error; its pid, or -1 when it could not be started.
inline pid_t Spawn(std::vector<std::string> args, int in, int out, int err)
{
    std::vector<char*> argv = Argv(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Stands for this process's own standard input in SpawnToFile.
constexpr int kOwnInput = -2;

// Starts args[0] with its output to the file `out`, made anew, and its
// errors to /dev/null. Its input is the descriptor `input`, this process's
// own with kOwnInput, or /dev/null with -1. Its pid, or -1.
inline pid_t SpawnToFile(std::vector<std::string> args, const std::string& out, int input = -1)
{
    std::vector<char*> argv = Argv(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, 0);
    else if (input != kOwnInput)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// More than any tool's report a test reads (tshark's fields of a capture).
constexpr std::size_t kShellCap = std::size_t{16} << 20;

// What `command`, run by /bin/sh, writes on its output: at most `cap`
// bytes, and only what came within `timeoutMs`; the command is killed
// then. With dropErrors the command gets " 2>/dev/null" at its end, so
// that its last part's errors are dropped; else they go to this process's.
inline std::string Shell(const std::string& command, bool dropErrors = true,
                         int timeoutMs = 60000, std::size_t cap = kShellCap)
{
    std::string output;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return output;
    std::vector<std::string> args{"/bin/sh", "-c", command + (dropErrors ? " 2>/dev/null" : "")};
    std::vector<char*> argv = Argv(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // A group of its own, so that the kill at the deadline reaches what the
    // shell started too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return output;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ended = false;
    while (output.size() < cap) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            break;
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = read(out[0], chunk, std::min(sizeof chunk, cap - output.size()));
        if (n <= 0) {
            ended = true;  // its output closed
            break;
        }
        output.append(chunk, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (!ended)
        kill(-pid, SIGKILL);
    // With its output closed it ends at once, or is killed at the deadline.
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        usleep(1000);
    }
    return output;
}

// Waits for `pid` at most `seconds`, then kills it; its status (a killed
// one reads as not exited) and, when asked, what it used. False when it had
// to be killed or could not be waited for.
inline bool WaitFor(pid_t pid, double seconds, int* status, rusage* usage = nullptr)
{
    int local = 0;
    int* st = status != nullptr ? status : &local;
    rusage used{};
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
    for (;;) {
        const pid_t got = wait4(pid, st, WNOHANG, &used);
        if (got == pid) {
            if (usage != nullptr)
                *usage = used;
            return true;
        }
        if (got < 0)
            return false;
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);
            wait4(pid, st, 0, &used);
            if (usage != nullptr)
                *usage = used;
            return false;
        }
        usleep(10000);
    }
}

}  // namespace proctest

#endif
