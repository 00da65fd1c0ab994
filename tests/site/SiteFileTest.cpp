// The site file on real SQLite files in a scratch folder: made and
// continued, what it refuses (and leaves as it was), what it reads back for
// a report, commissioning, the site list in and out, and the merge.
#include "site/MonitorReport.h"
#include "site/SiteFile.h"
#include "site/SiteFileMerge.h"
#include "site/SiteList.h"
#include "support/SiteFiles.h"
#include "support/TextFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

namespace {

using namespace sitetest;
using texttest::ReadFile;

// The texts with local times are checked in UTC.
const bool kUtc = [] {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // This runs at static initialisation, before any test, so TZ is UTC when texts such as "16.12
    // 08:30" are built.
    return true;
}();

// A failed open is only EXPECTed, so the helper returns a null file and callers ASSERT on it. When
// created is given, it receives whether Open made a new file.
std::unique_ptr<SiteFile> OpenOk(const std::string& path, SiteAccess access = SiteAccess::Write,
                                 bool* created = nullptr)
{
    SiteOpening o = SiteFile::Open(path, access, kProgram);
    EXPECT_TRUE(o.result.Ok()) << o.result.message;
    if (created != nullptr)
        *created = o.created;
    return std::move(o.file);
}

// newWalk true starts a fresh walk instead of going on with the file's last one; a failure leaves
// run as constructed.
SiteRun Begin(SiteFile& file, const std::vector<MonitorTarget>& targets, int64_t ms,
              bool newWalk = false)
{
    SiteRun run;
    const SiteResult r = file.BeginRun(targets, At(ms), newWalk, run);
    EXPECT_TRUE(r.Ok()) << r.message;
    return run;
}

// records is taken by value because Write gets it by reference and numbers it: after a write, each
// event record holds its seq. This lets callers pass braced temporaries.
void Put(SiteFile& file, SiteRun& run, std::vector<SiteRecord> records)
{
    const SiteResult r = file.Write(run, records);
    EXPECT_TRUE(r.Ok()) << r.message;
}

// A fire seen at `ms` for the target, as UpdateWalk leaves it.
SiteRecord FireAt(size_t target, int64_t ms)
{
    WalkRecord w;
    UpdateWalk(w, 0x0800, At(ms - 1000));
    UpdateWalk(w, 0x0801, At(ms));
    return SiteRecord::WalkOf(target, w);
}

std::vector<std::pair<MonitorEvent, uint64_t>> EventsOf(const SiteFile& file, int64_t run)
{
    std::vector<std::pair<MonitorEvent, uint64_t>> events;
    // The callback returns true to keep going, so every event of the run is collected in the order
    // read, each with its seq.
    const SiteResult r = file.Events(run, [&](const MonitorEvent& e, uint64_t seq) {
        events.emplace_back(e, seq);
        return true;
    });
    EXPECT_TRUE(r.Ok()) << r.message;
    return events;
}

// The same list, port, address, setting and name of each, in order.
bool Same(const std::vector<MonitorTarget>& a, const std::vector<MonitorTarget>& b)
{
    // The comparison goes through the CSV text, so only what a site list carries counts. For
    // example, lists differing only in a field the CSV does not hold are the same.
    return a.size() == b.size() && SiteListCsv(a) == SiteListCsv(b);
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool Exists(const std::string& path)
{
    struct stat st;
    // lstat counts a folder or a symlink as being there, as well as a file.
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(SiteFile, MadeThenContinuedNextDayWithItsWalk)
{
    Scratch scratch;
    const std::string path = scratch.Path("plant.ulmar");
    const std::vector<MonitorTarget> site = SmallSite();
    std::string uid;
    {
        bool created = false;
        auto file = OpenOk(path, SiteAccess::Write, &created);
        ASSERT_TRUE(file);
        EXPECT_TRUE(created);
        // While the file is open for writing a "-lock" file stands beside it. After the scope
        // closes it, neither the lock nor a "-wal" file is left.
        EXPECT_TRUE(Exists(path + "-lock"));
        SiteRun run = Begin(*file, site, kDay);
        uid = run.uid;
        // The run's uid is a 32-character text and differs between runs.
        EXPECT_EQ(run.uid.size(), 32u);
        // lines lists each distinct port once in order, and lineOf maps each of the five targets
        // to its index there: three on the first port, two on the second.
        EXPECT_EQ(run.lines, (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1"}));
        EXPECT_EQ(run.lineOf, (std::vector<size_t>{0, 0, 0, 1, 1}));
        EXPECT_EQ(run.walk.summary.tested, 0u);
        MonitorEvent first;
        first.kind = MonitorEventKind::First;
        first.time = At(kDay + 100);
        first.target = 3;
        first.line = 1;
        first.state = 0x0800;
        // The First event's time is the typeAt read back below for detector 3. FireAt records are
        // walk marks for targets 3 and 0, not events.
        std::vector<SiteRecord> records{SiteRecord::Of(first),
                                        SiteRecord::Of(Change(run, 3, 0x0800, 0x0801, At(kDay + 60000))),
                                        FireAt(3, kDay + 60000), FireAt(0, kDay + 61000)};
        ASSERT_TRUE(file->Write(run, records).Ok());
        // Seq numbers start at 1 in the order the event records were given.
        EXPECT_EQ(records[0].seq, 1u);
        EXPECT_EQ(records[1].seq, 2u);
    }
    EXPECT_FALSE(Exists(path + "-lock"));
    EXPECT_FALSE(Exists(path + "-wal"));
    // The next day, another program: the walk goes on with its marks.
    bool created = true;
    auto file = OpenOk(path, SiteAccess::Write, &created);
    ASSERT_TRUE(file);
    EXPECT_FALSE(created);
    std::vector<MonitorTarget> targets;
    ASSERT_TRUE(file->Targets(targets).Ok());
    EXPECT_TRUE(Same(targets, site));
    SiteRun run = Begin(*file, targets, kDay + 86400000);
    EXPECT_NE(run.uid, uid);
    // Two of five are tested: targets 3 and 0 had fires in the run before, so the new run carries
    // on with their marks.
    EXPECT_EQ(run.walk.summary.tested, 2u);
    EXPECT_EQ(run.walk.summary.total, 5u);
    EXPECT_TRUE(run.walk.records[3].fireSeen);
    EXPECT_EQ(run.walk.records[3].fireAt, At(kDay + 60000));
    EXPECT_TRUE(run.walk.records[0].fireSeen);
    EXPECT_FALSE(run.walk.records[1].fireSeen);
    EXPECT_EQ(run.walk.startedAt, At(kDay));
    // The walk start kDay, in UTC, appears in the text as the date and time it began.
    EXPECT_EQ(ContinuedWalkText(run.walk), "проверено 2 из 5, с 16.12 08:30");
    // The type as last read stays with the detector.
    std::vector<SiteDetector> detectors;
    ASSERT_TRUE(file->Site(detectors).Ok());
    EXPECT_EQ(detectors[3].type, 2);
    EXPECT_EQ(SiteTypeText(detectors[3].type), "ИПП 3ИК");
    EXPECT_EQ(detectors[3].typeAt, At(kDay + 100));
    EXPECT_EQ(detectors[0].type, 0);

    // A new walk in the same file starts from nothing; the old one stays.
    SiteRun fresh = Begin(*file, targets, kDay + 90000000, true);
    EXPECT_NE(fresh.walk.id, run.walk.id);
    EXPECT_EQ(fresh.walk.summary.tested, 0u);
    EXPECT_EQ(fresh.walk.startedAt, At(kDay + 90000000));
    std::vector<SiteWalk> walks;
    ASSERT_TRUE(file->Walks(walks).Ok());
    EXPECT_EQ(walks.size(), 2u);
    std::vector<SiteRunInfo> runs;
    ASSERT_TRUE(file->Runs(runs).Ok());
    ASSERT_EQ(runs.size(), 3u);
    // Runs are listed oldest first: the first day's run is first, with the same lines as the next
    // day's.
    EXPECT_EQ(runs[0].uid, uid);
    EXPECT_EQ(runs[0].lines, run.lines);
}

TEST(SiteFile, EventsReadBackAsTheMonitorMadeThem)
{
    Scratch scratch;
    auto file = OpenOk(scratch.Path("s.ulmar"));
    ASSERT_TRUE(file);
    SiteRun run = Begin(*file, SmallSite(), kDay);
    std::vector<MonitorEvent> made;
    auto add = [&](MonitorEventKind kind, size_t target, size_t line) {
        MonitorEvent e;
        e.kind = kind;
        // Each event is a whole second past the one before, plus 7 ms, so millisecond precision is
        // checked. The third event, for example, is at kDay + 3007.
        e.time = At(kDay + 1000 * static_cast<int64_t>(made.size() + 1) + 7);
        e.target = target;
        e.line = line;
        // Events with target npos belong to a whole line and carry no address or setting of a
        // target.
        if (target != MonitorEvent::npos) {
            e.address = run.targets[target].address;
            e.setting = run.targets[target].setting;
        }
        made.push_back(e);
        // The pointer is into made and would not survive its next push_back. Each caller finishes
        // with it before calling add again.
        return &made.back();
    };
    add(MonitorEventKind::First, 0, 0)->state = 0x0800;
    {
        MonitorEvent* e = add(MonitorEventKind::Change, 0, 0);
        e->oldState = 0x0800;
        e->state = 0x0805;
    }
    add(MonitorEventKind::Lost, 2, 0);
    add(MonitorEventKind::Back, 2, 0)->state = 0x0100;
    {
        MonitorEvent* e = add(MonitorEventKind::Reset, 1, 0);
        e->resetOk = true;
        e->text = "дежурный режим: выполнено";
    }
    {
        MonitorEvent* e = add(MonitorEventKind::Reset, MonitorEvent::npos, 1);
        e->setting = {38400, 2};
        e->text = "всем: отправлено";
    }
    {
        MonitorEvent* e = add(MonitorEventKind::Ended, MonitorEvent::npos, 1);
        e->error = 4;
        e->text = "линия пропала";
    }
    {
        MonitorEvent* e = add(MonitorEventKind::LineFailed, MonitorEvent::npos, 1);
        e->error = 4;
        e->text = "порт занят";
    }
    add(MonitorEventKind::LineAway, MonitorEvent::npos, 0);
    add(MonitorEventKind::LineBack, MonitorEvent::npos, 0);
    std::vector<SiteRecord> records;
    for (const MonitorEvent& e : made)
        records.push_back(SiteRecord::Of(e));
    Put(*file, run, records);

    const auto back = EventsOf(*file, run.id);
    ASSERT_EQ(back.size(), made.size());
    for (size_t i = 0; i < made.size(); ++i) {
        const MonitorEvent& a = made[i];
        const MonitorEvent& b = back[i].first;
        SCOPED_TRACE(EventKindName(a.kind));
        // Seq counts from 1 in the order written, so event i comes back as i + 1.
        EXPECT_EQ(back[i].second, i + 1);
        EXPECT_EQ(b.kind, a.kind);
        EXPECT_EQ(b.time, a.time);
        EXPECT_EQ(b.target, a.target);
        EXPECT_EQ(b.line, a.line);
        EXPECT_EQ(b.address, a.address);
        EXPECT_EQ(b.setting, a.setting);
        EXPECT_EQ(b.state, a.state);
        EXPECT_EQ(b.oldState, a.oldState);
        EXPECT_EQ(b.resetOk, a.resetOk);
        EXPECT_EQ(b.error, a.error);
        EXPECT_EQ(b.text, a.text);
        EXPECT_EQ(EventText(b), EventText(a));
    }
}

TEST(SiteFile, RefusesWhatIsNotASiteFileAndLeavesItAsItWas)
{
    Scratch scratch;
    // A real site file to spoil in several ways.
    const std::string good = scratch.Path("good.ulmar");
    {
        auto file = OpenOk(good);
        ASSERT_TRUE(file);
        SiteRun run = Begin(*file, SmallSite(), kDay);
        std::vector<SiteRecord> records;
        for (int i = 0; i < 2000; ++i)
            records.push_back(SiteRecord::Of(Change(run, 0, 0x0800, 0x0801, At(kDay + i))));
        Put(*file, run, records);
    }
    const std::string goodBytes = ReadFile(good);
    // More than 16384 bytes means more than four 4096-byte pages. The page-overwrite case writes
    // into the fourth page, and the cut cases need a file big enough to cut inside.
    ASSERT_GT(goodBytes.size(), 16384u);

    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        SiteFault fault;
        const char* words;
    };
    // copyWith makes a case that writes a spoiled copy of the good file's bytes. spoil is captured
    // by value because the maker is stored in cases and outlives this call; goodBytes is read
    // through a reference and outlives the cases.
    auto copyWith = [&](std::function<void(std::string&)> spoil) {
        return [&, spoil](const std::string& path) {
            std::string bytes = goodBytes;
            spoil(bytes);
            WriteBytes(path, bytes);
        };
    };
    const std::vector<Case> cases{
        {"a folder", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, SiteFault::NotSiteFile,
         "это папка"},
        {"an empty file", [](const std::string& p) { WriteBytes(p, ""); }, SiteFault::NotSiteFile,
         "файл пуст"},
        {"random bytes",
         [](const std::string& p) {
             // 8192 bytes of a fixed arithmetic pattern, used as content that is no database.
             std::string bytes;
             for (int i = 0; i < 8192; ++i)
                 bytes += static_cast<char>((i * 7919 + 13) & 0xFF);
             WriteBytes(p, bytes);
         },
         SiteFault::NotSiteFile, "не база данных"},
        {"a text", [](const std::string& p) { WriteBytes(p, "address,speed,stop_bits,name\n1,19200,2,x\n"); },
         SiteFault::NotSiteFile, "не база данных"},
        {"another program's database",
         [](const std::string& p) { Sqlite(p, "CREATE TABLE t(x); INSERT INTO t VALUES (1);"); },
         SiteFault::NotSiteFile, "другой программы"},
        {"a newer version", [&](const std::string& p) {
             WriteBytes(p, goodBytes);
             // The whole good file with only its user_version raised to 7, above the versions the
             // program knows.
             Sqlite(p, "PRAGMA user_version = 7;");
         },
         SiteFault::NewerVersion, "версия файла 7, эта программа знает версии до 1"},
        {"cut to half", copyWith([](std::string& b) { b.resize(b.size() / 2); }), SiteFault::Damaged,
         "обрезан"},
        {"cut inside its header", copyWith([](std::string& b) { b.resize(60); }), SiteFault::Damaged,
         "обрезан"},
        {"cut inside a page", copyWith([](std::string& b) { b.resize(b.size() - 100); }),
         SiteFault::Damaged, "обрезан"},
        {"a page overwritten", copyWith([](std::string& b) {
             // Everything of the fourth 4096-byte page after its first 8 bytes is overwritten with
             // one byte value.
             for (size_t i = 3 * 4096 + 8; i < 4 * 4096; ++i)
                 b[i] = static_cast<char>(0x5A);
         }),
         SiteFault::Damaged, "повреждён"},
        {"a table of another kind", [&](const std::string& p) {
             WriteBytes(p, goodBytes);
             Sqlite(p, "CREATE TABLE extra(x);");
         },
         SiteFault::Damaged, "таблицы не такие"},
        {"a trigger planted", [&](const std::string& p) {
             WriteBytes(p, goodBytes);
             Sqlite(p, "CREATE TRIGGER t AFTER INSERT ON event BEGIN DELETE FROM event; END;");
         },
         SiteFault::Damaged, "таблицы не такие"},
        {"a detector at address 300", [&](const std::string& p) {
             WriteBytes(p, goodBytes);
             // Address 300 is also refused by the site-list import below, so a stored detector
             // with it marks the list as damaged.
             Sqlite(p, "UPDATE detector SET address = 300 WHERE id = 1;");
         },
         SiteFault::Damaged, "список детекторов"},
        {"no site mark", [&](const std::string& p) {
             WriteBytes(p, goodBytes);
             Sqlite(p, "DELETE FROM meta WHERE key = 'site';");
         },
         SiteFault::Damaged, "нет метки объекта"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a path from its index in cases, "case-0", "case-1" and so on, so no case
        // meets another's leftovers.
        const std::string path = scratch.Path(std::string("case-") + std::to_string(&c - &cases[0]));
        c.make(path);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // A folder has no bytes to compare, so before stays empty and the comparison below is
        // skipped for it.
        const std::string before = S_ISDIR(st.st_mode) ? std::string() : ReadFile(path);
        // Writing and reading are refused alike: same fault, no file, the case's words and the
        // path named, and a message that is valid UTF-8.
        for (SiteAccess access : {SiteAccess::Write, SiteAccess::Read}) {
            SiteOpening o = SiteFile::Open(path, access, kProgram);
            EXPECT_EQ(o.result.fault, c.fault) << o.result.message;
            EXPECT_FALSE(o.file);
            EXPECT_NE(o.result.message.find(c.words), std::string::npos) << o.result.message;
            EXPECT_NE(o.result.message.find(path), std::string::npos) << o.result.message;
            EXPECT_TRUE(ValidUtf8(o.result.message));
        }
        if (!S_ISDIR(st.st_mode)) {
            // A refused open leaves the bytes as they were, even when the open was for writing.
            EXPECT_EQ(ReadFile(path), before);
        }
        // No lock, WAL or journal file is left beside a refused file.
        EXPECT_FALSE(Exists(path + "-lock"));
        EXPECT_FALSE(Exists(path + "-wal"));
        EXPECT_FALSE(Exists(path + "-journal"));
    }
    // Not there: made for writing, refused for reading.
    SiteOpening missing = SiteFile::Open(scratch.Path("none.ulmar"), SiteAccess::Read, kProgram);
    // A missing file opened for reading is NotFound and is not made.
    EXPECT_EQ(missing.result.fault, SiteFault::NotFound);
    EXPECT_FALSE(Exists(scratch.Path("none.ulmar")));
}

TEST(SiteFile, ReadOnlyFileIsReadButNotWritten)
{
    Scratch scratch;
    const std::string path = scratch.Path("ro.ulmar");
    {
        auto file = OpenOk(path);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->PutTargets(SmallSite()).Ok());
    }
    // The file is made with its site list and closed, then its permissions are set to read-only;
    // its bytes are taken as the mark to compare at the end.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    const std::string before = ReadFile(path);
    SiteOpening w = SiteFile::Open(path, SiteAccess::Write, kProgram);
    EXPECT_EQ(w.result.fault, SiteFault::ReadOnly) << w.result.message;
    EXPECT_NE(w.result.message.find("только для чтения"), std::string::npos);
    auto file = OpenOk(path, SiteAccess::Read);
    ASSERT_TRUE(file);
    std::vector<MonitorTarget> targets;
    ASSERT_TRUE(file->Targets(targets).Ok());
    EXPECT_TRUE(Same(targets, SmallSite()));
    // A file opened for reading writes nothing.
    EXPECT_EQ(file->PutTargets(SmallSite()).fault, SiteFault::ReadOnly);
    SiteRun run;
    EXPECT_EQ(file->BeginRun(SmallSite(), At(kDay), false, run).fault, SiteFault::ReadOnly);
    file.reset();
    EXPECT_EQ(ReadFile(path), before);
}

TEST(SiteFile, ReportDataOfARunThatDiedAndOfOneThatEnded)
{
    Scratch scratch;
    auto file = OpenOk(scratch.Path("r.ulmar"));
    ASSERT_TRUE(file);
    const std::vector<MonitorTarget> site = SmallSite();
    // A run killed before any summary: its events are all there is.
    SiteRun died = Begin(*file, site, kDay);
    {
        MonitorEvent first;
        first.kind = MonitorEventKind::First;
        first.time = At(kDay + 10);
        first.target = 1;
        first.state = 0x0800;
        MonitorEvent lost;
        lost.kind = MonitorEventKind::Lost;
        lost.time = At(kDay + 20);
        lost.target = 4;
        lost.line = 1;
        Put(*file, died, {SiteRecord::Of(first), SiteRecord::Of(Change(died, 1, 0x0800, 0x0801, At(kDay + 30))),
                          SiteRecord::Of(lost), FireAt(1, kDay + 30)});
    }
    MonitorSnapshot s;
    ASSERT_TRUE(file->RunSnapshot(died.id, s).Ok());
    ASSERT_EQ(s.detectors.size(), site.size());
    ASSERT_EQ(s.lines.size(), 2u);
    // A run with no end record still reads back as not running.
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.startedAt, At(kDay));
    EXPECT_EQ(s.walkStartedAt, At(kDay));
    EXPECT_TRUE(s.detectors[1].seen);
    EXPECT_EQ(s.detectors[1].state, 0x0801);
    EXPECT_EQ(s.detectors[1].Mode(), DetectorMode::Fire);
    EXPECT_TRUE(s.detectors[1].walk.Tested());
    EXPECT_TRUE(s.detectors[4].lost);
    EXPECT_EQ(s.detectors[4].line, 1u);
    EXPECT_FALSE(s.detectors[0].seen);
    EXPECT_EQ(s.Summary().tested, 1u);
    const std::string csv = ReportCsv(s, ReportInfo{"", At(kDay + 40)});
    EXPECT_NE(csv.find("Насосная 2"), std::string::npos) << csv;

    // A run that ended with its summary, from a journal too.
    SiteRun ended = Begin(*file, site, kDay + 1000);
    MonitorSnapshot summary;
    summary.detectors.resize(site.size());
    for (size_t i = 0; i < site.size(); ++i) {
        summary.detectors[i].target = site[i];
        summary.detectors[i].seen = true;
        summary.detectors[i].state = 0x0800;
        // Answers are 100 + i and silent is i, so detector 3 reads back 103 answers and 3 silent.
        summary.detectors[i].health.answers = 100 + i;
        summary.detectors[i].health.silent = i;
        summary.detectors[i].health.medianMicros = 4000;
    }
    summary.lines.resize(2);
    summary.lines[0].port = "/dev/ttyUSB0";
    summary.lines[0].identity = "usb-FTDI-if00";
    summary.lines[0].cycles = 50;
    summary.lines[0].medianCycleMicros = 120000;
    summary.lines[1].port = "/dev/ttyUSB1";
    summary.lines[1].error = 4;
    summary.lines[1].errorText = "порт занят";
    LineHealth health;
    health.line.framesOut = 500;
    health.line.valid = 495;
    health.line.hints = {"первая подсказка", "вторая"};
    health.strayBursts = 3;
    HealthRow row;
    row.address = 2;
    row.framesOut = 250;
    row.silent = 5;
    health.detectors.push_back(row);
    Put(*file, ended, {SiteRecord::SummaryOf(summary, {{"/dev/ttyUSB0", health}}),
                       SiteRecord::EndOf(At(kDay + 5000))});
    ASSERT_TRUE(file->RunSnapshot(ended.id, s).Ok());
    EXPECT_EQ(s.detectors[3].health.answers, 103u);
    EXPECT_EQ(s.detectors[3].health.silent, 3u);
    EXPECT_EQ(s.detectors[3].health.medianMicros, 4000);
    EXPECT_EQ(s.lines[0].identity, "usb-FTDI-if00");
    EXPECT_EQ(s.lines[0].cycles, 50u);
    EXPECT_EQ(s.lines[1].errorText, "порт занят");
    EXPECT_EQ(s.medianCycleMicros, 120000);
    // The same walk: detector 2's fire from the run before is its record.
    EXPECT_TRUE(s.detectors[1].walk.Tested());
    LineHealths healths;
    ASSERT_TRUE(file->RunHealth(ended.id, healths).Ok());
    ASSERT_EQ(healths.size(), 1u);
    EXPECT_EQ(healths[0].first, "/dev/ttyUSB0");
    // The line health comes back keyed by its port and gives the same text as the health written.
    EXPECT_EQ(HealthText(healths), HealthText(LineHealths{{"/dev/ttyUSB0", health}}));
    std::vector<SiteRunInfo> runs;
    ASSERT_TRUE(file->Runs(runs).Ok());
    // The died run has no end time and reads back WallTime{}; the ended run has the time of its
    // EndOf record.
    EXPECT_EQ(runs[0].endedAt, WallTime{});
    EXPECT_EQ(runs[1].endedAt, At(kDay + 5000));

    // The walk over the site: each detector from the last run it was in.
    MonitorSnapshot walk;
    ASSERT_TRUE(file->WalkSnapshot(0, walk).Ok());
    EXPECT_EQ(walk.detectors.size(), site.size());
    EXPECT_EQ(walk.Summary().tested, 1u);
    // Detector 1's health comes from the ended run's summary, its last run, giving 100 + 1 = 101
    // answers.
    EXPECT_EQ(walk.detectors[1].health.answers, 101u);
    // The walk started with the first run, at kDay.
    EXPECT_EQ(walk.startedAt, At(kDay));
}

TEST(SiteFile, CommissionedDetectorJoinsTheSite)
{
    Scratch scratch;
    auto file = OpenOk(scratch.Path("c.ulmar"));
    ASSERT_TRUE(file);
    CommissionedDetector d;
    d.at = At(kDay + 500);
    d.address = 12;
    d.setting = {9600, 2};
    d.state = 0x0800;
    d.byEcho = true;
    // Each Keep adds one step, in order, for the port given. The second step reuses d with another
    // address, no echo and state 0.
    ASSERT_TRUE(file->Keep("/dev/ttyUSB3", d).Ok());
    d.address = 13;
    d.byEcho = false;
    d.state = 0;
    ASSERT_TRUE(file->Keep("/dev/ttyUSB3", d).Ok());
    std::vector<SiteCommissionStep> steps;
    ASSERT_TRUE(file->Commissioned(steps).Ok());
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].port, "/dev/ttyUSB3");
    EXPECT_EQ(steps[0].detector.address, 12);
    EXPECT_EQ(steps[0].detector.setting, (LinkSetting{9600, 2}));
    EXPECT_TRUE(steps[0].detector.byEcho);
    EXPECT_EQ(steps[0].detector.at, At(kDay + 500));
    EXPECT_FALSE(steps[1].detector.byEcho);
    std::vector<SiteDetector> site;
    ASSERT_TRUE(file->Site(site).Ok());
    ASSERT_EQ(site.size(), 2u);
    EXPECT_EQ(site[0].target.address, 12);
    // The detector kept by echo is listed with type 2 and the other with type 1; both join the
    // site in the order kept.
    EXPECT_EQ(site[0].type, 2);
    EXPECT_EQ(site[1].type, 1);
}

TEST(SiteFile, SiteListInAndOutThroughTheListsOwnReader)
{
    Scratch scratch;
    auto file = OpenOk(scratch.Path("l.ulmar"));
    ASSERT_TRUE(file);
    const std::string csv = SiteListCsv(SmallSite());
    SiteListImport in = ImportSiteList(*file, csv);
    ASSERT_TRUE(in.Ok()) << in.listError << in.result.message;
    EXPECT_EQ(in.detectors, 5u);
    std::string out;
    ASSERT_TRUE(ExportSiteList(*file, out).Ok());
    EXPECT_EQ(out, csv);
    // A list imported again is the list: order, names, and who is in it.
    std::vector<MonitorTarget> other = SmallSite();
    std::swap(other[0], other[4]);
    other[1].name = "";
    other.pop_back();
    ASSERT_TRUE(ImportSiteList(*file, SiteListCsv(other)).Ok());
    ASSERT_TRUE(ExportSiteList(*file, out).Ok());
    EXPECT_EQ(out, SiteListCsv(other));
    // The list's own faults, and nothing changed by them.
    SiteListImport bad = ImportSiteList(*file, "address,speed,stop_bits,name\n300,19200,2,x\n");
    EXPECT_FALSE(bad.Ok());
    EXPECT_NE(bad.listError.find("строка 2"), std::string::npos) << bad.listError;
    ASSERT_TRUE(ExportSiteList(*file, out).Ok());
    EXPECT_EQ(out, SiteListCsv(other));
}

TEST(SiteFile, TwoLaptopsMergedIntoOneRecord)
{
    Scratch scratch;
    const std::string a = scratch.Path("a.ulmar");
    const std::string b = scratch.Path("b.ulmar");
    const std::string c = scratch.Path("c.ulmar");
    const std::vector<MonitorTarget> site = SmallSite();
    {
        auto file = OpenOk(a);
        ASSERT_TRUE(file);
        SiteRun run = Begin(*file, site, kDay);
        Put(*file, run, {SiteRecord::Of(Change(run, 0, 0x0800, 0x0801, At(kDay + 10))),
                         SiteRecord::Of(Change(run, 0, 0x0801, 0x0800, At(kDay + 20))), FireAt(0, kDay + 10)});
    }
    // The file copied to the second laptop; each walks its half.
    WriteBytes(b, ReadFile(a));
    {
        auto file = OpenOk(a);
        ASSERT_TRUE(file);
        SiteRun run = Begin(*file, site, kDay + 3600000);
        Put(*file, run, {SiteRecord::Of(Change(run, 1, 0x0800, 0x0801, At(kDay + 3600100))),
                         FireAt(1, kDay + 3600100)});
    }
    {
        auto file = OpenOk(b);
        ASSERT_TRUE(file);
        std::vector<MonitorTarget> renamed = site;
        renamed[2].name = "Резервуар Б";
        // b adds a detector at address 9, and renames the one at index 2.
        renamed.push_back({9, {19200, 2}, "Новый", "/dev/ttyUSB1"});
        ASSERT_TRUE(file->PutTargets(renamed).Ok());
        SiteRun run = Begin(*file, renamed, kDay + 3700000);
        Put(*file, run, {SiteRecord::Of(Change(run, 3, 0x0800, 0x0801, At(kDay + 3700100))),
                         FireAt(3, kDay + 3700100), FireAt(0, kDay + 3700200)});
    }
    const std::set<std::string> keysA = EventKeys(a);
    const std::set<std::string> keysB = EventKeys(b);
    const std::string bytesA = ReadFile(a);
    const std::string bytesB = ReadFile(b);

    const SiteMerge m = MergeSiteFiles(a, b, c, kProgram);
    ASSERT_TRUE(m.result.Ok()) << m.result.message;
    EXPECT_EQ(ReadFile(a), bytesA);
    EXPECT_EQ(ReadFile(b), bytesB);
    // a has the first run's two events and one from its second run: 3. b has the same two and one
    // of its own: 3. Merged, the shared two count once: 2 + 1 + 1 = 4.
    EXPECT_EQ(m.eventsA, 3u);
    EXPECT_EQ(m.eventsB, 3u);
    EXPECT_EQ(m.events, 4u);  // the two of the first run once
    std::set<std::string> both = keysA;
    both.insert(keysB.begin(), keysB.end());
    EXPECT_EQ(EventKeys(c), both);
    // One warning, for the detector at address 3, named with both its names. The merged file keeps
    // a's name.
    ASSERT_EQ(m.warnings.size(), 1u);
    const std::string& w = m.warnings[0];
    EXPECT_NE(w.find("адрес 3"), std::string::npos) << w;
    EXPECT_NE(w.find("«Резервуар \"Б\", север»"), std::string::npos) << w;
    EXPECT_NE(w.find("«Резервуар Б»"), std::string::npos) << w;
    // No temporary file left beside it.
    for (const char* end : {"-lock", "-wal"})
        EXPECT_FALSE(Exists(c + end)) << end;
    std::unique_ptr<SiteFile> merged = OpenOk(c, SiteAccess::Read);
    ASSERT_TRUE(merged);
    std::vector<MonitorTarget> targets;
    ASSERT_TRUE(merged->Targets(targets).Ok());
    // Six targets: the five of the site and the one b added.
    ASSERT_EQ(targets.size(), 6u);
    EXPECT_EQ(targets[2].name, site[2].name);
    EXPECT_EQ(targets[5].name, "Новый");
    SiteWalk walk;
    ASSERT_TRUE(merged->Walk(targets, walk).Ok());
    // Tested are targets 0, 1 and 3. Target 0 has fires at kDay + 10 and kDay + 3700200, and the
    // earlier one is kept.
    EXPECT_EQ(walk.summary.tested, 3u);
    EXPECT_EQ(walk.records[0].fireAt, At(kDay + 10));  // the earlier fire of the two
    EXPECT_EQ(walk.startedAt, At(kDay));
    std::vector<SiteRunInfo> runs;
    ASSERT_TRUE(merged->Runs(runs).Ok());
    // Three runs: the shared first one once, plus one from each file.
    EXPECT_EQ(runs.size(), 3u);

    // Merged again with one of its halves: nothing new.
    const std::string d = scratch.Path("d.ulmar");
    const SiteMerge again = MergeSiteFiles(c, b, d, kProgram);
    ASSERT_TRUE(again.result.Ok()) << again.result.message;
    // Merging the result with b again finds no new events: still 4, and the same keys.
    EXPECT_EQ(again.events, 4u);
    EXPECT_EQ(EventKeys(d), both);
    // The result is never written over a file that is there.
    const SiteMerge over = MergeSiteFiles(a, b, c, kProgram);
    // An existing output is refused with Exists, and c keeps its events.
    EXPECT_EQ(over.result.fault, SiteFault::Exists);
    EXPECT_EQ(EventKeys(c), both);
    // A file that is not a site file is named.
    WriteBytes(scratch.Path("x.txt"), "hello");
    const SiteMerge wrong = MergeSiteFiles(a, scratch.Path("x.txt"), scratch.Path("e.ulmar"), kProgram);
    EXPECT_EQ(wrong.result.fault, SiteFault::NotSiteFile);
    EXPECT_NE(wrong.result.message.find("x.txt"), std::string::npos);
    // A failed merge makes no output file.
    EXPECT_FALSE(Exists(scratch.Path("e.ulmar")));
}

TEST(SiteFile, TwoFilesMadeApartJoinTheirWalksAndSaySo)
{
    Scratch scratch;
    const std::string a = scratch.Path("a.ulmar");
    const std::string b = scratch.Path("b.ulmar");
    const std::vector<MonitorTarget> site = SmallSite();
    for (const std::string* path : {&a, &b}) {
        auto file = OpenOk(*path);
        ASSERT_TRUE(file);
        // Each file is made on its own with a run and a fire: a for target 0, b for target 4. b's
        // run begins 600000 ms after a's.
        const size_t target = path == &a ? 0 : 4;
        SiteRun run = Begin(*file, site, kDay + (path == &a ? 0 : 600000));
        Put(*file, run, {FireAt(target, kDay + 700000)});
    }
    const SiteMerge m = MergeSiteFiles(a, b, scratch.Path("c.ulmar"), kProgram);
    ASSERT_TRUE(m.result.Ok()) << m.result.message;
    ASSERT_EQ(m.warnings.size(), 2u);
    EXPECT_NE(m.warnings[0].find("начаты отдельно"), std::string::npos);
    // The second warning says the walks are joined into one, dated from the earlier start, kDay in
    // UTC.
    EXPECT_NE(m.warnings[1].find("один обход, с 16.12.2026 08:30:00"), std::string::npos) << m.warnings[1];
    auto merged = OpenOk(scratch.Path("c.ulmar"), SiteAccess::Read);
    ASSERT_TRUE(merged);
    SiteWalk walk;
    ASSERT_TRUE(merged->Walk(site, walk).Ok());
    EXPECT_EQ(walk.summary.tested, 2u);
    EXPECT_EQ(walk.startedAt, At(kDay));
    std::vector<SiteWalk> walks;
    ASSERT_TRUE(merged->Walks(walks).Ok());
    // The merged file holds one walk, started at kDay, with both fires tested.
    EXPECT_EQ(walks.size(), 1u);
}
