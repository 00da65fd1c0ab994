// The site file's reader on damaged files: the input's first byte says how
// the rest is used. Even: the rest is the file itself (any bytes, a cut or
// spoiled database). Odd: the rest is SQL run on a sound site file before it
// is opened, the schema's own rows writable, so that tables, schema rows and
// values come out wrong in every way SQL can make them.
//
// Whatever the file, opening it gives a fault with a message (UTF-8, no
// control character) or a file whose every reader holds: the detectors a
// site list could hold, as many walk records as targets, events of known
// kinds pointing at the run's own detectors; a file opened for reading is
// not changed, and one that opens for writing takes a run and opens again.
#include "fuzz/FuzzSupport.h"
#include "site/SiteFile.h"
#include "site/SiteList.h"
#include "support/RemoveTree.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// A folder of the run's own, removed when the program ends.
std::string Folder()
{
    // Kept in a plain array: the removal at exit comes after the static
    // strings are gone.
    static char made[] = "/dev/shm/ulmar-fuzz-XXXXXX";
    static const std::string folder = [] {
        // A tmpfs where there is one: a commit's sync costs nothing there.
        if (::mkdtemp(made) == nullptr) {
            std::memcpy(made, "/tmp/ulmar-fuzz-XXXXXX", sizeof "/tmp/ulmar-fuzz-XXXXXX");
            FUZZ_CHECK(::mkdtemp(made) != nullptr);
        }
        std::atexit([] { serialtest::RemoveTree(made); });
        return std::string(made);
    }();
    return folder;
}

std::string Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void Clear(const std::string& path)
{
    for (const char* end : {"", "-wal", "-shm", "-lock", "-journal"})
        ::unlink((path + end).c_str());
}

const std::vector<MonitorTarget>& Site()
{
    static const std::vector<MonitorTarget> site{
        {1, {19200, 2}, "Насосная", "/dev/ttyUSB0"},
        {2, {9600, 1}, "", "/dev/ttyUSB0"},
        {7, {38400, 2}, "Склад, север", "/dev/ttyUSB1"},
    };
    return site;
}

// A sound site file with a run, its events and marks, made once.
const std::string& Template()
{
    static const std::string bytes = [] {
        const std::string path = Folder() + "/template.ulmar";
        Clear(path);
        {
            SiteOpening o = SiteFile::Open(path, SiteAccess::Write, "fuzz");
            FUZZ_CHECK(o.result.Ok());
            SiteRun run;
            FUZZ_CHECK(o.file->BeginRun(Site(), std::chrono::system_clock::now(), false, run).Ok());
            std::vector<SiteRecord> records;
            for (size_t i = 0; i < 3; ++i) {
                MonitorEvent e;
                e.kind = i == 0 ? MonitorEventKind::First : MonitorEventKind::Change;
                e.target = i;
                e.line = run.lineOf[i];
                e.state = 0x0801;
                e.time = std::chrono::system_clock::now();
                records.push_back(SiteRecord::Of(e));
                WalkRecord w;
                w.fireSeen = true;
                w.fireAt = e.time;
                records.push_back(SiteRecord::WalkOf(i, w));
            }
            MonitorEvent away;
            away.kind = MonitorEventKind::LineAway;
            away.target = MonitorEvent::npos;
            away.line = 1;
            records.push_back(SiteRecord::Of(away));
            FUZZ_CHECK(o.file->Write(run, records).Ok());
        }
        const std::string made = Bytes(path);
        Clear(path);
        return made;
    }();
    return bytes;
}

void CheckMessage(const SiteResult& r)
{
    FUZZ_CHECK(r.Ok() == r.message.empty());
    FUZZ_CHECK(ValidUtf8(r.message));
    for (char c : r.message)
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
}

// Every reader of an open file, and what it must hold.
void Read(const SiteFile& file)
{
    std::vector<MonitorTarget> targets;
    const SiteResult listed = file.Targets(targets);
    CheckMessage(listed);
    if (listed.Ok() && !targets.empty()) {
        const TargetParse again = ParseSiteList(SiteListCsv(targets));
        FUZZ_CHECK(again.ok);
        FUZZ_CHECK(again.targets.size() == targets.size());
    }
    SiteWalk walk;
    if (file.Walk(targets, walk).Ok()) {
        FUZZ_CHECK(walk.records.size() == targets.size());
        FUZZ_CHECK(walk.summary.tested <= walk.summary.total);
        FUZZ_CHECK(ValidUtf8(ContinuedWalkText(walk)));
    }
    std::vector<SiteRunInfo> runs;
    CheckMessage(file.Runs(runs));
    for (const SiteRunInfo& run : runs) {
        MonitorSnapshot s;
        const SiteResult r = file.RunSnapshot(run.id, s);
        CheckMessage(r);
        if (r.Ok()) {
            for (const DetectorStatus& d : s.detectors)
                FUZZ_CHECK(d.line < s.lines.size() || s.lines.empty());
            FUZZ_CHECK(s.Summary().tested <= s.detectors.size());
        }
        const size_t detectors = r.Ok() ? s.detectors.size() : 0;
        CheckMessage(file.Events(run.id, [&](const MonitorEvent& e, uint64_t) {
            FUZZ_CHECK(static_cast<int>(e.kind) >= 0 &&
                       static_cast<int>(e.kind) <= static_cast<int>(MonitorEventKind::LineBack));
            FUZZ_CHECK(e.target == MonitorEvent::npos || !r.Ok() || e.target < detectors);
            FUZZ_CHECK(ValidUtf8(EventText(e)) || !ValidUtf8(e.text));
            return true;
        }));
        LineHealths health;
        CheckMessage(file.RunHealth(run.id, health));
    }
    MonitorSnapshot walkSnapshot;
    CheckMessage(file.WalkSnapshot(0, walkSnapshot));
    std::vector<SiteCommissionStep> steps;
    CheckMessage(file.Commissioned(steps));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string path = Folder() + "/input.ulmar";
    Clear(path);
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        Put(path, rest);
    } else {
        Put(path, Template());
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            // The input's SQL changes this file only: no other file attached
            // or written (VACUUM INTO attaches its target).
            sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
            sqlite3_set_authorizer(
                db,
                [](void*, int action, const char*, const char*, const char*, const char*) {
                    return action == SQLITE_ATTACH ? SQLITE_DENY : SQLITE_OK;
                },
                nullptr);
            sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
            sqlite3_exec(db, "PRAGMA writable_schema = ON", nullptr, nullptr, nullptr);
            sqlite3_exec(db, rest.c_str(), nullptr, nullptr, nullptr);
        }
        sqlite3_close(db);
        ::unlink((path + "-wal").c_str());
        ::unlink((path + "-shm").c_str());
    }
    const std::string before = Bytes(path);

    SiteOpening read = SiteFile::Open(path, SiteAccess::Read, "fuzz");
    CheckMessage(read.result);
    FUZZ_CHECK(read.result.Ok() == (read.file != nullptr));
    if (read.file)
        Read(*read.file);
    read.file.reset();
    FUZZ_CHECK(Bytes(path) == before);

    SiteOpening write = SiteFile::Open(path, SiteAccess::Write, "fuzz");
    CheckMessage(write.result);
    if (!write.result.Ok()) {
        // Refused for writing: left as it was.
        FUZZ_CHECK(Bytes(path) == before);
        return 0;
    }
    Read(*write.file);
    SiteRun run;
    const SiteResult begun = write.file->BeginRun(Site(), std::chrono::system_clock::now(), false, run);
    CheckMessage(begun);
    write.file.reset();
    if (begun.Ok()) {
        SiteOpening again = SiteFile::Open(path, SiteAccess::Read, "fuzz");
        CheckMessage(again.result);
        FUZZ_CHECK(again.result.Ok());
        Read(*again.file);
    }
    return 0;
}
