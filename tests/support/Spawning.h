// Starting a program as the tests and the benchmarks do, by its path and
// with its standard streams where the caller wants them, in this process's
// environment.
#ifndef ULMAR_TESTS_SUPPORT_SPAWNING_H
#define ULMAR_TESTS_SUPPORT_SPAWNING_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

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

}  // namespace proctest

#endif
