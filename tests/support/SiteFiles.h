// What the site file's tests share: a scratch folder, a small site, events
// as a monitor makes them, and SQL run by Debian's own sqlite3 program, so
// that a file is looked at by something other than the code under test.
#ifndef ULMAR_TESTS_SUPPORT_SITEFILES_H
#define ULMAR_TESTS_SUPPORT_SITEFILES_H

#include "site/SiteFile.h"
#include "support/RemoveTree.h"
#include "support/Spawning.h"

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace sitetest {

// Who the tests open files as.
constexpr const char* kProgram = "ulmar-test 1.0";

// A folder of its own under /tmp, removed with everything in it.
class Scratch {
public:
    Scratch()
    {
        char name[] = "/tmp/ulmar-site-XXXXXX";
        const char* made = ::mkdtemp(name);
        dir = made != nullptr ? made : "";
    }
    ~Scratch()
    {
        if (!dir.empty())
            serialtest::RemoveTree(dir);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string Path(const std::string& name) const { return dir + "/" + name; }
    const std::string& Dir() const { return dir; }

private:
    std::string dir;
};

// Two lines: three detectors on one, two on the other.
inline std::vector<MonitorTarget> SmallSite()
{
    return {
        {1, {19200, 2}, "Насосная 1", "/dev/ttyUSB0"},
        {2, {19200, 2}, "Насосная 2", "/dev/ttyUSB0"},
        {3, {9600, 1}, "Резервуар \"Б\", север", "/dev/ttyUSB0"},
        {1, {19200, 2}, "Склад", "/dev/ttyUSB1"},
        {7, {38400, 2}, "", "/dev/ttyUSB1"},
    };
}

inline WallTime At(int64_t ms)
{
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms)));
}

// 16.12.2026 08:30:00 UTC, a moment for the tests' times.
constexpr int64_t kDay = 1797409800000;

// A file opened for writing with a run of SmallSite begun from kDay.
struct Begun {
    SiteResult result;
    std::unique_ptr<SiteFile> file;
    SiteRun run;
};

inline Begun BeginSmallSite(const std::string& path)
{
    Begun b;
    SiteOpening o = SiteFile::Open(path, SiteAccess::Write, kProgram);
    b.result = o.result;
    if (!o.result.Ok())
        return b;
    b.file = std::move(o.file);
    b.result = b.file->BeginRun(SmallSite(), At(kDay), false, b.run);
    return b;
}

// Every event's key ("RUN/SEQ") as a reader of the file finds them; empty
// when it does not open.
inline std::set<std::string> EventKeys(const std::string& path)
{
    std::set<std::string> keys;
    SiteOpening o = SiteFile::Open(path, SiteAccess::Read, kProgram);
    std::vector<SiteRunInfo> runs;
    if (!o.result.Ok() || !o.file->Runs(runs).Ok())
        return keys;
    for (const SiteRunInfo& r : runs)
        o.file->Events(r.id, [&](const MonitorEvent&, uint64_t seq) {
            keys.insert(r.uid + "/" + std::to_string(seq));
            return true;
        });
    return keys;
}

// The keys of these seqs of the run.
inline std::set<std::string> KeysOf(const SiteRun& run, const std::set<uint64_t>& seqs)
{
    std::set<std::string> keys;
    for (uint64_t seq : seqs)
        keys.insert(run.uid + "/" + std::to_string(seq));
    return keys;
}

inline MonitorEvent Change(const SiteRun& run, size_t target, uint16_t from, uint16_t to,
                           WallTime at)
{
    MonitorEvent e;
    e.kind = MonitorEventKind::Change;
    e.time = at;
    e.target = target;
    e.line = run.lineOf[target];
    e.address = run.targets[target].address;
    e.setting = run.targets[target].setting;
    e.oldState = from;
    e.state = to;
    return e;
}

// The output of Debian's sqlite3 on the file (its errors dropped).
inline std::string Sqlite(const std::string& file, const std::string& sql)
{
    return proctest::Shell("sqlite3 -batch '" + file + "' \"" + sql + "\"");
}

}  // namespace sitetest

#endif
