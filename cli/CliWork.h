// What every subcommand shares: the exit codes, the stop (Ctrl+C, an output
// that failed) and the checked output.
#ifndef ULMAR_CLI_CLIWORK_H
#define ULMAR_CLI_CLIWORK_H

#include <atomic>
#include <cstdio>
#include <string>

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;       // the request failed, or a scan found nothing
constexpr int kExitUsage = 2;
constexpr int kExitPort = 3;         // the port is busy or missing
constexpr int kExitOutput = 4;        // the output or the log could not be written
constexpr int kExitInterrupted = 130;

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
// A line that was watched and went away, still away at the end: it is gone,
// whatever holds its name now.
std::string LineGoneTrouble(const std::string& device);
// The first output that failed, for the closing message; empty when none.
const std::string& OutputFailure();

#endif
