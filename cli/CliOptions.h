// The command line of ulmar-cli, read by a plain function.
#ifndef ULMAR_CLI_CLIOPTIONS_H
#define ULMAR_CLI_CLIOPTIONS_H

#include <string>
#include <vector>

enum class Subcommand { None, Ports, Read, SetLink, Standby, Scan, Commission, Monitor };

struct CliOptions {
    Subcommand subcommand = Subcommand::None;
    bool help = false;
    bool json = false;

    std::string port;  // empty: the only port the port search lists
    std::vector<std::string> ports;  // every --port in the order given (scan: several)
    int speed = 19200;
    int stopBits = 2;
    int address = 1;
    bool addressGiven = false;

    int toAddress = 0;  // set-link
    int toSpeed = 19200;
    int toStopBits = 2;
    bool force = false;  // set-link: write where no read can prove it

    bool all = false;  // standby --all

    int from = 1;  // scan
    int to = 247;
    std::vector<int> speeds;    // empty: the scan's own order of all six
    std::vector<int> stopBitsList;  // empty: 2, then 1
    int turnaroundMs = 20;
    bool first = false;

    int firstAddress = 0;  // commission
    int count = 0;         // 0: until interrupted
    std::string logFile;   // commission; monitor: the events as CSV

    std::vector<int> addresses;  // monitor: --addresses, in the order given
    std::string targetsFile;     // monitor: a site list or a scan's JSON lines
    int durationSeconds = 0;     // monitor: 0 until interrupted
    std::string reportFile;      // monitor: HTML when it ends in .html, else CSV

    std::string traceFile;    // every subcommand: the exchanges as text lines
    std::string captureFile;  // every subcommand: the exchanges as a pcap file
};

struct CliParse {
    bool ok = false;
    std::string error;  // one line in the program's language, when !ok
    CliOptions options;
};

// args excludes the program name. Options may come before or after the
// subcommand, as "--name value" or "--name=value".
CliParse ParseCli(const std::vector<std::string>& args);

// The subcommand's name as typed, "" for None.
const char* SubcommandName(Subcommand subcommand);

// True for the six speeds a detector can be given.
bool IsLineSpeed(int baudRate);

#endif
