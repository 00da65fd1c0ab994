// ulmar-cli's subcommands, run on the options of one command line.
#ifndef ULMAR_CLI_CLIRUN_H
#define ULMAR_CLI_CLIRUN_H

#include "cli/CliWork.h"

#include <cstdio>
#include <string>
#include <vector>

// args excludes the program name. Output goes to out, failure texts to err.
int RunCli(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

#endif
