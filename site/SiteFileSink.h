// The monitor's records on their way into the site file: handed in from the
// monitor's threads without a wait on the disk, committed on a thread of the
// sink's own, and only then handed on to whoever shows them, so that nothing
// is shown as kept before it is.
//
//     SiteFileSink::Options o;
//     o.shown = [](const SiteRecord& r, bool kept) { ... };  // writer thread: only post
//     o.trouble = [](const SiteResult& r) { ... };           // writer thread: only post
//     SiteFileSink sink(std::move(file), run, o);            // site/SiteFile.h: BeginRun
//
//     // Where the monitor makes an event (its worker thread), instead of
//     // queueing it for the window:
//     if (!sink.Add(SiteRecord::Of(event)))
//         ... queue it for the window as not kept ...
//     // where UpdateWalk changed a record (WalkChanged(before, after)):
//     sink.Add(SiteRecord::WalkOf(flatIndex, after));
//     // now and then, and at the end, from any thread:
//     sink.Add(SiteRecord::SummaryOf(monitor.Snapshot(), journal.HealthByLine()));
//     sink.Add(SiteRecord::EndOf(now));
//     sink.Stop();                        // what is queued is written, within stopWithin
//     auto file = sink.Release();         // the file again, for a report
//
// `shown` gets every record that was queued, in the order added, after its
// transaction: kept true once committed, false when the write failed (or
// the stop's time ran out first). A record the full queue could not take is
// never queued: Add returns false, the sink counts it and says so once.
//
// Troubles are said once each: the first failed write of a kind (full
// disk, read-only, removed, I/O error...) or the first record the queue
// could not take, then nothing until the writes keep again, which is said
// once too (fault None, with how many records were not kept). Every later
// record is still tried: the watch goes on.
#ifndef ULMAR_SITE_SITEFILESINK_H
#define ULMAR_SITE_SITEFILESINK_H

#include "site/SiteFile.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class SiteFileSink {
public:
    struct Options {
        // Records waiting at most: some minutes of a busy site's events
        // while a slow medium catches up.
        size_t capacity = 8192;
        // Records in one transaction at most.
        size_t batch = 256;
        // Stop writes what is queued for this long, then hands the rest
        // on as not kept (one commit under way may add its own time).
        std::chrono::milliseconds stopWithin{3000};
        std::function<void(const SiteRecord& record, bool kept)> shown;
        std::function<void(const SiteResult& trouble)> trouble;
    };

    struct Tally {
        uint64_t kept = 0;
        uint64_t failed = 0;   // queued, but their write failed
        uint64_t dropped = 0;  // never queued: the queue was full, or stopped
    };

    SiteFileSink(std::unique_ptr<SiteFile> file, SiteRun run, Options options);
    ~SiteFileSink();  // Stop
    SiteFileSink(const SiteFileSink&) = delete;
    SiteFileSink& operator=(const SiteFileSink&) = delete;

    // Any thread; takes the queue's lock only for the push, never waits on
    // the writer. False: not queued (full, or stopped).
    bool Add(SiteRecord record);
    // Returns once the queue is written or stopWithin has passed and the
    // rest handed on as not kept. Again: nothing.
    void Stop();
    Tally Counts() const;

    // After Stop: the run as the writes left it, and the file itself.
    const SiteRun& Run() const;
    std::unique_ptr<SiteFile> Release();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

#endif
