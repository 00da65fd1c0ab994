// The window program's one traffic journal and the switch that lets links record into it.
#include "app/AppJournal.h"

#include "site/Journal.h"

#include <atomic>
#include <mutex>

namespace {

struct Shared {
    std::mutex mutex;
    std::shared_ptr<Journal> journal;
    // Looked at on every exchange of work that started while it was on.
    std::shared_ptr<std::atomic<bool>> recording = std::make_shared<std::atomic<bool>>(false);
};

Shared& State()
{
    static Shared shared;
    return shared;
}

}  // namespace

std::shared_ptr<Journal> AppJournal()
{
    Shared& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.journal)
        s.journal = std::make_shared<Journal>();
    return s.journal;
}

void SetAppJournalRecording(bool on)
{
    Shared& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.recording->store(on);
}

ExchangeObserver AppJournalObserver(std::string line)
{
    Shared& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.journal || !s.recording->load())
        return {};
    return [journal = s.journal, recording = s.recording,
            line = std::move(line)](const ExchangeRecord& record) {
        if (recording->load())
            journal->Add(record, line);
    };
}

ExchangeObserver AppJournalObserver()
{
    return AppJournalObserver(std::string());
}
