// ulmar-cli: the detector commands, the line scan and commissioning from a
// terminal. Texts are UTF-8 whatever the locale: none is set.
#include "cli/CliRun.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

void OnInterrupt(int)
{
    RequestStop();
}

}  // namespace

int main(int argc, char** argv)
{
    // No SA_RESTART: a wait on the line returns early and the loop looks at
    // the request to stop.
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> args(argv + 1, argv + argc);
    return RunCli(args, stdout, stderr);
}
