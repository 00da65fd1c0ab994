// ulmar-cli as a whole process against the emulator on a pseudo-terminal:
// a read beside mbpoll reading the same register, and the broadcast standby.
// Argument: the path of ulmar-cli.
#include "emulator/DetectorLine.h"
#include "support/Spawning.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// Passed to posix_spawnp so that each child gets this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Start to exit of one process, output to /dev/null; -1 ms when it failed.
double RunMs(std::vector<std::string> args)
{
    std::vector<char*> argv = proctest::Argv(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The children's output goes to /dev/null, so the terminal's speed is not timed and the table
    // below stays readable.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The clock starts before the spawn, so each figure includes process start-up, not only the
    // exchange on the line.
    const Clock::time_point start = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    // A child still running when WaitFor gives up counts as a failure, as a spawn error does.
    if (!proctest::WaitFor(pid, 60, &status))
        return -1;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A non-zero exit or a death by signal also gives -1, so only successful runs are timed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// Keeps the successful times apart from the count of failures, so the quantiles are taken over
// successes only.
struct Figures {
    std::vector<double> ms;
    int failures = 0;
    void Add(double t)
    {
        if (t < 0)
            ++failures;
        else
            ms.push_back(t);
    }
    double Quantile(double q) const
    {
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        // Takes the sorted value at index floor(q·(n−1)): with 40 runs, 0.9 gives 0.9·39 = 35.1,
        // so v[35]; 1.0 gives the maximum; no runs give 0.
        return v.empty() ? 0 : v[static_cast<size_t>(q * (v.size() - 1))];
    }
    void Print(const char* name) const
    {
        std::printf("%-26s median %6.1f ms   90%% %6.1f ms   max %6.1f ms   (%zu runs, %d failed)\n",
                    name, Quantile(0.5), Quantile(0.9), Quantile(1.0), ms.size(), failures);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_cli PATH-TO-ULMAR-CLI\n");
        return 2;
    }
    const std::string cli = argv[1];
    emu::DetectorLine line({{1, 0x0801, 19200, 2}});
    line.Start();
    const std::string device = line.SlavePath();

    const std::vector<std::string> read = {cli, "read", "--port", device};
    const std::vector<std::string> mbpoll = {"mbpoll", "-m", "rtu", "-a", "1", "-b", "19200", "-P",
                                             "none", "-s", "2", "-t", "3", "-0", "-r", "1", "-c",
                                             "1", "-1", device};
    const std::vector<std::string> standby = {cli, "standby", "--all", "--port", device};

    // One trial run decides whether mbpoll takes part at all; a failure here drops it rather than
    // counting 40 failures.
    const bool haveMbpoll = RunMs(mbpoll) >= 0;
    if (!haveMbpoll)
        std::printf("mbpoll is missing or failed: its figure is left out\n");

    Figures cliRead, mbpollRead, cliStandby;
    const int rounds = 40;
    for (int i = 0; i < 5; ++i)  // warm the caches of both programs
        RunMs(read), RunMs(standby);
    // In turn, so that a slow moment of the machine falls on both.
    for (int i = 0; i < rounds; ++i) {
        cliRead.Add(RunMs(read));
        if (haveMbpoll)
            mbpollRead.Add(RunMs(mbpoll));
        cliStandby.Add(RunMs(standby));
    }
    cliRead.Print("ulmar-cli read");
    if (haveMbpoll) {
        mbpollRead.Print("mbpoll (same register)");
        std::printf("ulmar-cli read / mbpoll: %.2f (goal: below 1)\n",
                    cliRead.Quantile(0.5) / std::max(0.001, mbpollRead.Quantile(0.5)));
    }
    cliStandby.Print("ulmar-cli standby --all");
    std::printf("standby --all median %.1f ms (goal: under 50 ms at 19200 bit/s)\n",
                cliStandby.Quantile(0.5));
    // Only the timed rounds decide the exit code; the warm-ups and mbpoll's trial run are not
    // counted.
    return cliRead.failures + cliStandby.failures + mbpollRead.failures == 0 ? 0 : 1;
}
