// The help texts of ulmar-cli, in the program's language.
#ifndef ULMAR_CLI_CLIHELP_H
#define ULMAR_CLI_CLIHELP_H

#include "cli/CliOptions.h"

// Subcommand::None gives the overview of all subcommands.
const char* HelpText(Subcommand subcommand);

#endif
