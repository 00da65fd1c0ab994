// --trace and --capture: the files of one run's journal opened, fed and finished.
#include "cli/CliJournal.h"

#include "site/Journal.h"

CliJournal::CliJournal() = default;
CliJournal::~CliJournal() = default;

bool CliJournal::Open(const CliOptions& o, std::string& error)
{
    if (o.traceFile.empty() && o.captureFile.empty())
        return true;
    // Nothing is shown from memory here: the files get every record.
    auto j = std::make_unique<Journal>(1);
    if (!o.traceFile.empty()) {
        std::unique_ptr<JournalSink> trace = OpenTextTrace(o.traceFile, error);
        if (!trace)
            return false;
        j->AddSink(std::move(trace));
    }
    if (!o.captureFile.empty()) {
        std::unique_ptr<JournalSink> capture = OpenCapture(o.captureFile, error);
        if (!capture)
            return false;
        j->AddSink(std::move(capture));
    }
    journal = std::move(j);
    return true;
}

ExchangeObserver CliJournal::Observer()
{
    if (!journal)
        return {};
    return journal->Observer();
}

ExchangeObserver CliJournal::Observer(const std::string& port)
{
    if (!journal)
        return {};
    return journal->Observer(port);
}

bool CliJournal::Finish(std::string& error)
{
    if (!journal)
        return true;
    const bool good = journal->Finish(&error);
    journal.reset();
    return good;
}
