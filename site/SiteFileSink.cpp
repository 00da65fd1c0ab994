// The site file's writer thread and its bounded queue.
#include "site/SiteFileSink.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using Clock = std::chrono::steady_clock;

// The mutex guards queue, stopping, deadline, tally and droppedSaid, which Add, Stop, Counts and
// the writer share; said and lostSinceSaid are touched only on the writer thread.
struct SiteFileSink::Impl {
    std::unique_ptr<SiteFile> file;
    SiteRun run;
    Options options;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<SiteRecord> queue;
    bool stopping = false;
    Clock::time_point deadline{};
    Tally tally;
    // While tally.dropped differs from this, the writer has drops it has not yet counted.
    uint64_t droppedSaid = 0;  // the dropped count when the trouble was last said
    std::thread writer;

    // The writer's own.
    SiteFault said = SiteFault::None;  // the trouble said last, None once writes keep again
    // Records dropped or failed since a trouble was said, reported once when writes keep again.
    uint64_t lostSinceSaid = 0;

    void Loop();
    void Say(const SiteResult& r)
    {
        if (options.trouble)
            options.trouble(r);
    }
};

SiteFileSink::SiteFileSink(std::unique_ptr<SiteFile> file, SiteRun run, Options options)
    : impl(new Impl)
{
    impl->file = std::move(file);
    impl->run = std::move(run);
    impl->options = std::move(options);
    // A zero capacity or batch is raised to 1, so Add can queue at least one record and each pass
    // of Loop can take one.
    if (impl->options.capacity == 0)
        impl->options.capacity = 1;
    if (impl->options.batch == 0)
        impl->options.batch = 1;
    // The writer starts last, once file, run and options are set, because Loop reads them at once.
    impl->writer = std::thread([this] { impl->Loop(); });
}

SiteFileSink::~SiteFileSink()
{
    Stop();
}

bool SiteFileSink::Add(SiteRecord record)
{
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        // A refused record is counted as dropped under the same lock.
        if (impl->stopping || impl->queue.size() >= impl->options.capacity) {
            ++impl->tally.dropped;
            return false;
        }
        impl->queue.push_back(std::move(record));
    }
    impl->wake.notify_one();
    return true;
}

void SiteFileSink::Impl::Loop()
{
    const std::string& path = file->Path();
    std::vector<SiteRecord> batch;
    for (;;) {
        bool late = false;
        uint64_t dropped = 0;
        bool sayDropped = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return stopping || !queue.empty() || tally.dropped != droppedSaid; });
            // Drops are counted only while not stopping. With droppedSaid 2 and tally.dropped 5,
            // lostSinceSaid grows by 3, and the sentence is said only if QueueFull was not already
            // the last trouble said.
            if (tally.dropped != droppedSaid && !stopping) {
                sayDropped = said != SiteFault::QueueFull;
                lostSinceSaid += tally.dropped - droppedSaid;
                dropped = tally.dropped;
                droppedSaid = tally.dropped;
            }
            // The loop ends only once stopping is set and the queue is empty, so every queued
            // record reaches shown.
            if (queue.empty() && stopping)
                return;
            while (!queue.empty() && batch.size() < options.batch) {
                batch.push_back(std::move(queue.front()));
                queue.pop_front();
            }
            // Past the stop's deadline, batches are not written but handed on as failed.
            late = stopping && Clock::now() >= deadline;
        }
        if (sayDropped) {
            said = SiteFault::QueueFull;
            Say(SiteFailure(SiteFault::QueueFull, path,
                            "не сохранено записей: " + std::to_string(dropped) +
                                "; наблюдение продолжается"));
        }
        if (batch.empty())
            continue;
        // The write runs outside the lock, so Add never waits on the disk.
        SiteResult r = late ? SiteFailure(SiteFault::IoError, path, "запись не успела до остановки")
                            : file->Write(run, batch);
        // Records reach shown only after their transaction, in queue order, with its outcome.
        for (const SiteRecord& record : batch)
            if (options.shown)
                options.shown(record, r.Ok());
        {
            std::lock_guard<std::mutex> lock(mutex);
            (r.Ok() ? tally.kept : tally.failed) += batch.size();
        }
        if (r.Ok()) {
            // Recovery is said once, with the count lost meanwhile, then the count restarts.
            if (said != SiteFault::None) {
                said = SiteFault::None;
                Say({SiteFault::None, "Запись в файл объекта снова идёт; не сохранено записей: " +
                                          std::to_string(lostSinceSaid) + "."});
                lostSinceSaid = 0;
            }
        } else {
            lostSinceSaid += batch.size();
            // Each fault kind is said once until it changes or writes recover; late failures are
            // not said.
            if (!late && r.fault != said) {
                said = r.fault;
                r.message += " Наблюдение продолжается; что не записано, не показано как сохранённое.";
                Say(r);
            }
        }
        batch.clear();
    }
}

void SiteFileSink::Stop()
{
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        if (!impl->stopping) {
            impl->stopping = true;
            // The deadline is fixed by the first Stop only; a later Stop finds the writer already
            // joined.
            impl->deadline = Clock::now() + impl->options.stopWithin;
        }
    }
    impl->wake.notify_one();
    if (impl->writer.joinable())
        impl->writer.join();
}

SiteFileSink::Tally SiteFileSink::Counts() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->tally;
}

const SiteRun& SiteFileSink::Run() const
{
    return impl->run;
}

std::unique_ptr<SiteFile> SiteFileSink::Release()
{
    // Stops first, so the writer no longer uses the file when it is handed out.
    Stop();
    return std::move(impl->file);
}
