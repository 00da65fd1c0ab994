// --trace and --capture: the journal of one ulmar-cli run.

// Its files are opened before anything goes out on the line and finished at
// the end.
#ifndef ULMAR_CLI_CLIJOURNAL_H
#define ULMAR_CLI_CLIJOURNAL_H

#include "cli/CliOptions.h"
#include "detector/DetectorLink.h"

#include <memory>
#include <string>

class Journal;

class CliJournal {
public:
    CliJournal();
    ~CliJournal();
    // False, with the text to show, when a file cannot be written.
    bool Open(const CliOptions& options, std::string& error);
    // Empty when neither file was asked for: then nothing is recorded.
    ExchangeObserver Observer();
    // The same for one of several lines, named in both files.
    ExchangeObserver Observer(const std::string& port);
    // The health summary at the end of the trace, both files closed. False,
    // with the text, when a file could not be written whole.
    bool Finish(std::string& error);

private:
    std::unique_ptr<Journal> journal;
};

#endif
