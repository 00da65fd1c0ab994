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
constexpr int kExitOutput = 4;        // the output or the log could not be written
constexpr int kExitInterrupted = 130;

// args excludes the program name. Output goes to out, failure texts to err.
int RunCli(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// Ctrl+C: the signal handler asks, the long-running subcommands look at the
// next point where stopping leaves the line and the detectors in order.
void RequestStop();  // async-signal-safe
bool StopRequested();
// The stops so far are dealt with: the flag is down, and the next Ctrl+C is a
// first one again rather than the one that ends the program at once.
void RearmStop();
// RearmStop, and no output counted as failed (a run after a run).
void ClearStop();
const std::atomic<bool>* StopFlag();

// Writes the text to the program's output or its standard error. A write
// that fails (a closed pipe, a full disk, an I/O error) stops the work as
// Ctrl+C does, and the program then ends with kExitOutput; false then.
bool Print(std::FILE* to, const std::string& text);
// The same for any other file the program writes (the log): what could not
// be written, for the closing message.
void OutputFailed(const std::string& what);
// Stops the work when the reader of a pipe has gone, before anything more is
// sent on the line for output that nobody reads. False then.
bool ReaderStillThere(std::FILE* to);
bool OutputHasFailed();

// What the program knows about a port that did not open: missing or busy.
std::string PortTrouble(const std::string& device);

#endif
