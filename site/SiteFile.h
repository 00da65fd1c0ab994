// The site file: one SQLite database per site that keeps what the tool
// learns about it as it happens: the lines and detectors of the site list
// with each one's type as last read, every commissioning step, every
// monitor run with its lines, its events, its summaries and the walk-test
// marks. A record is committed before anyone is told it is kept.
//
//     SiteOpening o = SiteFile::Open(path, SiteAccess::Write, "ulmar-cli 1.4.3");
//     if (!o.result.Ok()) ... o.result.message ...  // refused: the file is as it was
//     SiteFile& file = *o.file;                    // o.created: a new one
//
//     // ulmar-cli monitor --site FILE [--new-walk], the monitor's window:
//     std::vector<MonitorTarget> targets;          // a list given now, or the site's own:
//     file.Targets(targets);                       //   file.PutTargets(list) first
//     SiteRun run;
//     file.BeginRun(targets, now, newWalk, run);   // its lines in SiteMonitor's order
//     // run.walk holds each target's record so far and the walk's start:
//     // ContinuedWalkText(run.walk) == "проверено 40 из 120, с 17.12 14:05"
//     SiteFileSink sink(std::move(o.file), run, ...);  // site/SiteFileSink.h: the
//                                                      // monitor's records, kept, then shown
//
//     // ulmar-cli commission --site FILE, the commissioning window: the keeper
//     [&](const CommissionedDetector& d) { return file.Keep(port, d).Ok(); }
//
//     // ulmar-cli report --site FILE, without a line:
//     SiteFile::Open(path, SiteAccess::Read, ...); file.Runs(runs);
//     file.WalkSnapshot(0, snapshot);  // or RunSnapshot(id, ...): ReportCsv(snapshot, info)
//
// Opening checks before it writes anything: what the path is (a folder, an
// empty file, a device: refused), the file's first 100 bytes (an SQLite
// file, this program's application id, a schema version it knows, not
// shorter than its header says), then, through a connection held to
// PRAGMA query_only, the same of SQLite, the tables' exact text, PRAGMA
// integrity_check (it reads the whole file: some 0.3 s for a million
// events) and the rows of the small tables. Only then, for writing: the
// lock beside it (path + "-lock", site/SiteDisk.h; a second program is
// refused with the first one's name, PID, computer and time), and the
// connection let write, in WAL mode. A missing file is made as a temporary
// file beside it and moved into place, so that a file at the path is never
// half made; so a file of 0 bytes is never one of ours, and is refused.
// A reader (SiteAccess::Read) takes no lock: a report may read a file a
// monitor is writing.

// Each write is one transaction; a failed one is rolled back and leaves the
// file as it was. After each commit the path is looked at: a file removed
// or replaced while open keeps nothing more (Removed), though SQLite's own
// writes to the open file still succeed.
//
// A SiteFile is used from one thread at a time; SiteFileSink hands it to
// its own. Paths are UTF-8.
#ifndef ULMAR_SITE_SITEFILE_H
#define ULMAR_SITE_SITEFILE_H

#include "site/Commission.h"
#include "site/Health.h"
#include "site/MonitorRules.h"
#include "site/SiteFileResult.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

enum class SiteAccess {
    Write,  // made when missing; held locked against a second writer
    Read,   // a report, an export, a merge's input: no lock, nothing written
};

// Commits wait for the disk (synchronous=FULL): a record told kept survives
// a power cut, not only the program's death (docs/development.md).
constexpr const char* kSiteSynchronous = "FULL";

class SiteFile;
struct SiteConnection;  // site/SiteFileInner.h

struct SiteOpening {
    SiteResult result;
    std::unique_ptr<SiteFile> file;  // set when result.Ok()
    bool created = false;            // the file was made by this call
};

// A detector of the site as the file has it.
struct SiteDetector {
    MonitorTarget target;  // port, address, setting, name
    int64_t id = 0;
    int type = 0;          // 0 not read yet, 1 «ИПП ИК/УФ», 2 «ИПП 3ИК»
    WallTime typeAt{};     // when it was last read (type != 0)
};
// The type code of a state word as read; its text (empty for 0).
int SiteTypeOf(uint16_t state);
std::string SiteTypeText(int type);

// A walk test as the file holds it, for a list of targets.
struct SiteWalk {
    int64_t id = 0;
    WallTime startedAt{};
    std::vector<WalkRecord> records;  // one a target, armed false (as a new record)
    WalkSummary summary;              // tested among those targets
};
// "проверено 40 из 120, с 17.12 14:05": the walk's count and its start,
// local time, as a continued monitor says it.
std::string ContinuedWalkText(const SiteWalk& walk);

// A run begun in the file: what its records need to be put in.
struct SiteRun {
    int64_t id = 0;
    std::string uid;  // 32 hex digits, unique to the run in any file
    std::vector<MonitorTarget> targets;  // flat, as given to BeginRun
    std::vector<std::string> lines;      // the lines' ports, in SiteMonitor's order
    std::vector<size_t> lineOf;          // flat index -> line
    SiteWalk walk;                       // the walk it belongs to, as it was at the start
    // Kept by SiteFile::Write.
    std::vector<int64_t> detectors;  // flat index -> detector id
    std::vector<int64_t> lineIds;    // line index -> line id
    std::vector<int> types;          // flat index -> the type the file has
    uint64_t nextSeq = 1;
};

// A summary of the run so far (or at its end): each detector's counts and
// state, each line's status, and the traffic's health where a journal ran.
struct SiteSummary {
    MonitorSnapshot snapshot;  // of the run's targets, in their order
    LineHealths health;        // by port; may be empty
};

// One thing the monitor hands to the file.
enum class SiteRecordKind {
    Event,    // a MonitorEvent (target, line: the run's indexes)
    Walk,     // a detector's walk-test record changed: the record after
    Summary,  // the run's summary replaces the last one
    End,      // the run ended (at)
};

struct SiteRecord {
    SiteRecordKind kind = SiteRecordKind::Event;
    MonitorEvent event;               // Event
    size_t target = 0;                // Walk: the flat index
    WalkRecord walk;                  // Walk
    WallTime at{};                    // End
    std::shared_ptr<const SiteSummary> summary;  // Summary
    // Event: its number in the run, set by Write; with the run's uid it is
    // the event's key in any file ("uid/seq").
    uint64_t seq = 0;

    static SiteRecord Of(const MonitorEvent& event);
    static SiteRecord WalkOf(size_t target, const WalkRecord& record);
    static SiteRecord SummaryOf(MonitorSnapshot snapshot, LineHealths health = {});
    static SiteRecord EndOf(WallTime at);
};

// A walk record worth keeping changed: fire, fault or reset seen or their
// times (armed is the monitor's own).
bool WalkChanged(const WalkRecord& before, const WalkRecord& after);

struct SiteRunInfo {
    int64_t id = 0;
    std::string uid;
    int64_t walk = 0;
    WallTime startedAt{};
    WallTime endedAt{};  // epoch: not ended (still running, or the program died)
    std::string program;
    std::vector<std::string> lines;  // ports
};

struct SiteCommissionStep {
    std::string port;
    CommissionedDetector detector;  // at, address and setting given, state read back, byEcho
};

class SiteFile {
public:
    // program: who opens it ("ulmar-cli 1.4.3"), for the lock's record and the runs.
    static SiteOpening Open(const std::string& path, SiteAccess access,
                            const std::string& program);
    ~SiteFile();  // closes (the WAL folded in), lets go of the lock
    SiteFile(const SiteFile&) = delete;
    SiteFile& operator=(const SiteFile&) = delete;

    const std::string& Path() const;
    SiteAccess Access() const;
    std::string SiteUid() const;  // 32 hex digits

    // The site list, in its order.
    SiteResult Site(std::vector<SiteDetector>& out) const;
    SiteResult Targets(std::vector<MonitorTarget>& out) const;
    // Adds the targets that are new at the end of the list; a name given
    // replaces the file's, an empty one keeps it. The others stay.
    SiteResult PutTargets(const std::vector<MonitorTarget>& targets);
    // The list becomes exactly these, in this order (a site list imported);
    // detectors left out keep their history but are no longer in the list.
    SiteResult ReplaceSite(const std::vector<MonitorTarget>& targets);

    // The current walk test for these targets (none yet: id 0, no records
    // tested). NewWalk starts a fresh one from `at`; the old one is kept.
    SiteResult Walk(const std::vector<MonitorTarget>& targets, SiteWalk& out) const;
    SiteResult NewWalk(WallTime at);

    // A run of these targets from `at`: they join the site (PutTargets), and
    // the run its current walk (a new one when asked or when there is none).
    SiteResult BeginRun(const std::vector<MonitorTarget>& targets, WallTime at, bool newWalk,
                        SiteRun& run);
    // The records in one transaction: all kept, or none (the result says
    // why). Events get their seq here, kept or not, never used again.
    SiteResult Write(SiteRun& run, std::vector<SiteRecord>& records);

    // A detector commissioned on the line `port`: it joins the site at its
    // new address and setting, and the step is kept. Call it from the
    // Commissioning's keeper: false there stops the run before it says
    // Written.
    SiteResult Keep(const std::string& port, const CommissionedDetector& detector);

    // Reading back, for a report or a merge.
    SiteResult Runs(std::vector<SiteRunInfo>& out) const;  // oldest first
    SiteResult Walks(std::vector<SiteWalk>& out) const;    // ids and starts, oldest first
    SiteResult CurrentWalkId(int64_t& walk) const;         // 0: none
    // The run as a monitor's snapshot at its end (running false): its
    // targets and lines, each detector's counts and state from its last
    // summary (or from its events when it has none: a run that died), and
    // the walk records of its walk.
    SiteResult RunSnapshot(int64_t run, MonitorSnapshot& out) const;
    // The walk (0: the current one) over the whole site list: each
    // detector's record of that walk, its state and counts from the last
    // run of the walk it was in.
    SiteResult WalkSnapshot(int64_t walk, MonitorSnapshot& out) const;
    // The run's events in their order; `each` returns false to stop.
    SiteResult Events(int64_t run,
                      const std::function<bool(const MonitorEvent&, uint64_t seq)>& each) const;
    SiteResult Commissioned(std::vector<SiteCommissionStep>& out) const;
    // The line health kept with the run's summary.
    SiteResult RunHealth(int64_t run, LineHealths& out) const;

    // Its inside, for the merge and the benchmark (site/SiteFileInner.h).
    SiteConnection& Connection() { return *impl; }

private:
    explicit SiteFile(std::unique_ptr<SiteConnection> impl);
    std::unique_ptr<SiteConnection> impl;
};

#endif
