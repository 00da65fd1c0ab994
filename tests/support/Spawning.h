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

}  // namespace proctest

#endif
