// ulmar-cli's subcommands, run on the options of one command line.
#ifndef ULMAR_CLI_CLIRUN_H
#define ULMAR_CLI_CLIRUN_H

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;       // the request failed, or a scan found nothing
constexpr int kExitUsage = 2;
constexpr int kExitPort = 3;         // the port is busy or missing
constexpr int kExitInterrupted = 130;

// args excludes the program name. Output goes to out, failure texts to err.
int RunCli(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// Ctrl+C: the signal handler asks, the long-running subcommands look at the
// next point where stopping leaves the line and the detectors in order.
void RequestStop();  // async-signal-safe
bool StopRequested();
void ClearStop();
const std::atomic<bool>* StopFlag();

// What the program knows about a port that did not open: missing or busy.
std::string PortTrouble(const std::string& device);

#endif
