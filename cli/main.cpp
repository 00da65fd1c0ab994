// ulmar-cli's start: the detector commands, the line scan and commissioning from a terminal.

// Texts are UTF-8 whatever the locale: none is set.
#include "cli/CliRun.h"
#include "cli/Console.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    InstallStopHandler(RequestStop);

    const std::vector<std::string> args(argv + 1, argv + argc);
    return RunCli(args, stdout, stderr);
}
