// Two site files into one, and the site list in and out.
#include "site/SiteFileMerge.h"

#include "site/MonitorReport.h"
#include "site/SiteFileInner.h"
#include "site/SiteList.h"
#include "site/SiteSchema.h"

#include <map>
#include <set>

using siteinner::Exec;
using siteinner::Statement;
using siteinner::TimeOfMs;

namespace {

// The tables copied whole into C's temporary ones, each as s_<table>.
const char* const kSmallTables[] = {"meta", "line", "detector", "walk", "mark", "run",
                                    "run_line", "run_detector", "health", "commission"};

// Every row `select` gives on `from`, bound whole into `insert` on `to`;
// `first`, when set, stands for the first column (a mapped id).
int CopyRows(sqlite3* from, const std::string& select, sqlite3* to, const std::string& insert,
             const std::map<int64_t, int64_t>* first = nullptr)
{
    // The rows go from one connection to another. Each row's values are bound with
    // sqlite3_bind_value, so the two statements need the same column count and order. On any
    // failure both statements are still finalized and the first failing code is returned.
    sqlite3_stmt* in = nullptr;
    sqlite3_stmt* out = nullptr;
    int rc = sqlite3_prepare_v2(from, select.c_str(), -1, &in, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(to, insert.c_str(), -1, &out, nullptr);
    // A failed prepare leaves columns at 0 and rc set, so the loop below never runs.
    const int columns = rc == SQLITE_OK ? sqlite3_column_count(in) : 0;
    int step = SQLITE_OK;
    // step starts as SQLITE_OK, so a loop that never ran is not read as a failed read at the end.
    while (rc == SQLITE_OK && (step = sqlite3_step(in)) == SQLITE_ROW) {
        for (int c = 0; c < columns && rc == SQLITE_OK; ++c) {
            // When a map is given, column 0 is a source id and must become C's id. Column 0 is
            // handled first, so a row with an unmapped id binds nothing more before it is dropped.
            if (c == 0 && first != nullptr) {
                const auto mapped = first->find(sqlite3_column_int64(in, 0));
                if (mapped == first->end())
                    break;  // its run was not taken: neither is the row
                rc = sqlite3_bind_int64(out, 1, mapped->second);
            } else {
                rc = sqlite3_bind_value(out, c + 1, sqlite3_column_value(in, c));
            }
        }
        // This repeats the map lookup after the loop so that a row left by the break is neither
        // stepped nor counted as a failure. In that case rc is still SQLITE_OK.
        const bool bound = first == nullptr || first->count(sqlite3_column_int64(in, 0)) != 0;
        if (rc == SQLITE_OK && bound && sqlite3_step(out) != SQLITE_DONE)
            rc = sqlite3_errcode(to);
        // The insert is reset and cleared after every row, including a skipped one. Otherwise the
        // next row would inherit stale bindings or step an already-finished statement.
        sqlite3_reset(out);
        sqlite3_clear_bindings(out);
    }
    // The read ended without SQLITE_DONE, so the source failed mid-table. Its code is kept unless
    // a write failure came first.
    if (rc == SQLITE_OK && step != SQLITE_DONE)
        rc = step;
    sqlite3_finalize(in);
    sqlite3_finalize(out);
    return rc;
}

// Numbered placeholders for an INSERT's VALUES list. For n = 3 this gives "?1, ?2, ?3"; for n = 0
// it is empty, and that insert then fails to prepare.
std::string Placeholders(int n)
{
    std::string text;
    for (int i = 1; i <= n; ++i)
        text += (i > 1 ? ", ?" : "?") + std::to_string(i);
    return text;
}

// Runs statements one after another; the first failure's code.
int Run(sqlite3* db, std::initializer_list<const char*> sql)
{
    // Statements after the first failure are not run. A caller that gets an error cannot tell how
    // many took effect; only the enclosing transaction's rollback undoes them.
    for (const char* s : sql) {
        const int rc = Exec(db, s);
        if (rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

// Builds a map from column 0 to column 1 over every row; a repeated key keeps its last value. rc
// is SQLITE_OK when all rows were read, otherwise the failing code, and the rows read so far are
// still returned.
std::map<int64_t, int64_t> Map(sqlite3* db, const char* sql, int& rc)
{
    std::map<int64_t, int64_t> out;
    Statement st(db, sql);
    while ((rc = st.Step()) == SQLITE_ROW)
        out[st.Int(0)] = st.Int(1);
    if (rc == SQLITE_DONE)
        rc = SQLITE_OK;
    return out;
}

// A current walk as read from one file's meta and walk rows. id 0 means the file has no current
// walk.
struct Walk {
    int64_t id = 0;  // in its own file (s_walk) or in C
    std::string uid;
    int64_t started = 0;
};

// Walk starts are kept as milliseconds since the epoch; this shows one as local text for the
// merge's warnings.
std::string DayAndTime(int64_t ms)
{
    return LocalTimeText(TimeOfMs(ms));
}

// One source file, already checked, merged into C (db) inside C's open
// transaction. first: A (C is empty before it).
class Source {
public:
    // db is C, from is the source connection, and first marks A. merge collects the warnings and
    // event counts.
    Source(sqlite3* db, sqlite3* from, bool first, SiteMerge& merge)
        : db(db), from(from), first(first), merge(merge)
    {
    }

    // order: the source's list as C's detector ids, in its order.
    int Merge(std::vector<int64_t>& order)
    {
        // The order of these steps matters. Lines builds m_line, which Detectors needs. Walks
        // builds m_walk, which Runs needs, together with m_line and m_detector. Runs builds m_run,
        // which Events needs. ListOrder reads m_detector, so it comes before Unstage, which drops
        // every temp table so that the second source can create them again under the same names.
        int rc = Stage();
        if (rc == SQLITE_OK)
            rc = Lines();
        if (rc == SQLITE_OK)
            rc = Detectors();
        if (rc == SQLITE_OK)
            rc = Walks();
        if (rc == SQLITE_OK)
            rc = Runs();
        if (rc == SQLITE_OK)
            rc = Events();
        if (rc == SQLITE_OK)
            order = ListOrder(rc);
        if (rc == SQLITE_OK)
            rc = Unstage();
        return rc;
    }

private:
    sqlite3* db;
    sqlite3* from;
    bool first;
    SiteMerge& merge;

    int Stage()
    {
        for (const char* table : kSmallTables) {
            const std::string t = table;
            // WHERE 0 makes a temp table with C's column names and no rows. The source's rows are
            // then copied into it across connections, because SQL in C cannot read the other file
            // directly.
            int rc = Exec(db, ("CREATE TEMP TABLE s_" + t + " AS SELECT * FROM main." + t + " WHERE 0").c_str());
            if (rc != SQLITE_OK)
                return rc;
            // The column count is taken from C's table, while the rows come from the source's
            // table of the same name. The copy relies on both having the same columns, which the
            // opening's check of the tables' exact text is there to hold. A count of 0 from a
            // failed prepare makes the insert fail.
            const int n = CountColumns(t);
            rc = CopyRows(from, "SELECT * FROM main." + t, db,
                          "INSERT INTO temp.s_" + t + " VALUES (" + Placeholders(n) + ")");
            if (rc != SQLITE_OK)
                return rc;
        }
        return SQLITE_OK;
    }

    // Gives the source's site list in its own place order, as C's detector ids. Detectors with a
    // NULL place are not in the source's list and are left out. src breaks ties between equal
    // places.
    std::vector<int64_t> ListOrder(int& rc)
    {
        std::vector<int64_t> ids;
        Statement st(db, "SELECT id FROM temp.m_detector WHERE place IS NOT NULL ORDER BY place, src");
        while ((rc = st.Step()) == SQLITE_ROW)
            ids.push_back(st.Int(0));
        if (rc == SQLITE_DONE)
            rc = SQLITE_OK;
        return ids;
    }

    // Prepares "SELECT * FROM main.<table>" on C only to read its column count, then finalizes it
    // without stepping.
    int CountColumns(const std::string& table)
    {
        sqlite3_stmt* st = nullptr;
        const int rc = sqlite3_prepare_v2(db, ("SELECT * FROM main." + table).c_str(), -1, &st, nullptr);
        const int n = rc == SQLITE_OK ? sqlite3_column_count(st) : 0;
        sqlite3_finalize(st);
        return n;
    }

    // The temp tables must all be dropped, or the next source's CREATE TEMP TABLE statements would
    // fail because the names already exist.
    int Unstage()
    {
        for (const char* table : kSmallTables) {
            const int rc = Exec(db, (std::string("DROP TABLE temp.s_") + table).c_str());
            if (rc != SQLITE_OK)
                return rc;
        }
        return Run(db, {"DROP TABLE temp.m_line", "DROP TABLE temp.m_detector",
                        "DROP TABLE temp.m_walk", "DROP TABLE temp.m_run"});
    }

    // OR IGNORE leaves a port C already has as it is. m_line then maps each source line id to C's
    // line with the same port, whether it was just added or already there.
    int Lines()
    {
        return Run(db, {"INSERT OR IGNORE INTO line(port) SELECT port FROM temp.s_line",
                        "CREATE TEMP TABLE m_line AS SELECT s.id AS src, l.id AS id "
                        "FROM temp.s_line s JOIN line l ON l.port = s.port"});
    }

    // A detector is the same in both files when its line's port, address, speed and stop bits
    // match. New rows get a NULL place, which Places sets later. m_detector keeps the source's
    // name, place and type so they can be compared with C's.
    int Detectors()
    {
        int rc = Run(db, {
            "INSERT OR IGNORE INTO detector(line, address, speed, stop_bits, name, place, type, type_at) "
            "SELECT m.id, d.address, d.speed, d.stop_bits, d.name, NULL, d.type, d.type_at "
            "FROM temp.s_detector d JOIN temp.m_line m ON m.src = d.line",
            "CREATE TEMP TABLE m_detector AS SELECT d.id AS src, c.id AS id, d.name AS name, "
            "d.place AS place, d.type AS type, d.type_at AS type_at "
            "FROM temp.s_detector d JOIN temp.m_line m ON m.src = d.line JOIN detector c "
            "ON c.line = m.id AND c.address = d.address AND c.speed = d.speed "
            "AND c.stop_bits = d.stop_bits"});
        // C was empty before A, so A's rows went in with A's names and types, and there is nothing
        // to compare yet.
        if (rc != SQLITE_OK || first)
            return rc;
        {
            // This only looks at detectors named in both files under different names. C's name,
            // which came from A, is kept, and each such detector gets one warning, sorted by port
            // and address.
            Statement conflicts(db,
                                "SELECT l.port, c.address, c.speed, c.stop_bits, c.name, m.name "
                                "FROM temp.m_detector m JOIN detector c ON c.id = m.id "
                                "JOIN line l ON l.id = c.line WHERE c.name != '' AND m.name != '' "
                                "AND c.name != m.name ORDER BY l.port, c.address");
            while ((rc = conflicts.Step()) == SQLITE_ROW) {
                const std::string port = conflicts.Text(0);
                // An empty port gets the default line's wording in place of "Линия <port>".
                merge.warnings.push_back(
                    (port.empty() ? std::string("Линия по умолчанию") : "Линия " + VisibleText(port)) +
                    ", адрес " + std::to_string(conflicts.Int(1)) + " (" +
                    std::to_string(conflicts.Int(2)) + "/" + std::to_string(conflicts.Int(3)) +
                    "): в первом файле «" + VisibleText(conflicts.Text(4)) + "», во втором «" +
                    VisibleText(conflicts.Text(5)) + "»; оставлено имя из первого, проверьте его.");
            }
            if (rc != SQLITE_DONE)
                return rc;
        }
        // B fills in a name only where C's is empty. B's type wins only when it was actually read
        // (not 0) and C has none or B's was read later; a missing time counts as 0. For example, C
        // has type 1 read at 100 and B has type 2 read at 200, so C takes type 2 at 200.
        return Run(db, {
            "UPDATE detector SET name = m.name FROM temp.m_detector m "
            "WHERE m.id = detector.id AND detector.name = '' AND m.name != ''",
            "UPDATE detector SET type = m.type, type_at = m.type_at FROM temp.m_detector m "
            "WHERE m.id = detector.id AND m.type != 0 AND (detector.type = 0 OR "
            "coalesce(m.type_at, 0) > coalesce(detector.type_at, 0))"});
    }

    int Walks()
    {
        int rc = SQLITE_OK;
        // mine is this source's current walk, read from its staged copy. theirs is C's current
        // walk. For A, theirs is always id 0, because MergeSiteFiles deletes C's 'walk' key first.
        Walk mine = CurrentOf("SELECT w.id, w.uid, w.started FROM temp.s_meta m JOIN temp.s_walk w "
                              "ON w.id = m.value WHERE m.key = 'walk'");
        Walk theirs = CurrentOf("SELECT w.id, w.uid, w.started FROM meta m JOIN walk w "
                                "ON w.id = m.value WHERE m.key = 'walk'");
        // Joined: this file's current walk becomes C's.
        bool join = false;
        // C has no current walk, so the source's becomes C's current walk.
        bool takeMine = theirs.id == 0 && mine.id != 0;
        // Both files have current walks, and they differ.
        if (!first && mine.id != 0 && theirs.id != 0 && mine.uid != theirs.uid) {
            // Neither file has seen the other's current walk, so they were started apart and are
            // joined into one.
            const bool cKnowsMine = Exists("SELECT 1 FROM walk WHERE uid = ?1", mine.uid);
            const bool iKnowTheirs = Exists("SELECT 1 FROM temp.s_walk WHERE uid = ?1", theirs.uid);
            if (!cKnowsMine && !iKnowTheirs) {
                join = true;
                merge.warnings.push_back(
                    "Текущие обходы файлов начаты отдельно (с " + DayAndTime(theirs.started) +
                    " и с " + DayAndTime(mine.started) + "); в объединённом файле это один обход, с " +
                    DayAndTime(std::min(theirs.started, mine.started)) + ".");
            } else {
                // When both files know the other's walk, the one that began later is current.
                // Otherwise the source's walk is taken only when the source knows C's walk,
                // meaning it has already moved on from it. When only C knows the source's walk, C
                // keeps its own.
                takeMine = cKnowsMine == iKnowTheirs ? mine.started > theirs.started : iKnowTheirs;
            }
        }
        Statement insert(db,
                         "INSERT OR IGNORE INTO walk(uid, started) SELECT uid, started "
                         "FROM temp.s_walk WHERE id != ?1");
        // When joining, the source's current walk is not inserted, because it is folded into C's
        // current walk.
        insert.Bind(1, join ? mine.id : 0);
        if (insert.Step() != SQLITE_DONE)
            return insert.Code();
        // Source walks are mapped to C's walks by uid. A joined walk has a uid C does not hold, so
        // it gets no row here and is added just below.
        rc = Exec(db, "CREATE TEMP TABLE m_walk AS SELECT s.id AS src, w.id AS id "
                      "FROM temp.s_walk s JOIN walk w ON w.uid = s.uid");
        if (rc != SQLITE_OK)
            return rc;
        if (join) {
            Statement add(db, "INSERT INTO temp.m_walk(src, id) VALUES (?1, ?2)");
            add.Bind(1, mine.id).Bind(2, theirs.id);
            // The joined walk starts at the earlier of the two starts. For example, C's walk
            // started at 14:05 and the source's at 13:50, so the walk starts at 13:50.
            Statement start(db, "UPDATE walk SET started = min(started, ?2) WHERE id = ?1");
            start.Bind(1, theirs.id).Bind(2, mine.started);
            if (add.Step() != SQLITE_DONE)
                return add.Code();
            if (start.Step() != SQLITE_DONE)
                return start.Code();
        }
        if (takeMine) {
            // Sets C's current walk to the C id that m_walk gives for the source's current walk,
            // whether or not meta already has a 'walk' row.
            Statement current(db,
                              "INSERT INTO meta(key, value) SELECT 'walk', id FROM temp.m_walk "
                              "WHERE src = ?1 ON CONFLICT(key) DO UPDATE SET value = excluded.value");
            current.Bind(1, mine.id);
            if (current.Step() != SQLITE_DONE)
                return current.Code();
        }
        return SQLITE_OK;
    }

    // Reads the first row only. When there is no row, id stays 0 and the uid stays empty.
    Walk CurrentOf(const char* sql)
    {
        Walk w;
        Statement st(db, sql);
        if (st.Step() == SQLITE_ROW) {
            w.id = st.Int(0);
            w.uid = st.Blob(1);
            w.started = st.Int(2);
        }
        return w;
    }

    // The uid is bound as a blob, as CurrentOf reads it. SQLite never finds a text value equal to
    // a blob, so binding it as text would never match.
    bool Exists(const char* sql, const std::string& uid)
    {
        Statement st(db, sql);
        st.BindBlob(1, uid);
        return st.Step() == SQLITE_ROW;
    }

    // Each "WHERE true" is there because SQLite requires a WHERE clause on INSERT … SELECT with a
    // join when an ON CONFLICT clause follows. Runs whose walk has no m_walk row are dropped by
    // the join, and so are their lines, detectors, health and events. A run in both files keeps
    // the later end, or the one end that is set.
    int Runs()
    {
        return Run(db, {
            "INSERT INTO run(uid, walk, started, ended, program) "
            "SELECT r.uid, mw.id, r.started, r.ended, r.program FROM temp.s_run r "
            "JOIN temp.m_walk mw ON mw.src = r.walk WHERE true "
            "ON CONFLICT(uid) DO UPDATE SET ended = CASE WHEN excluded.ended IS NULL THEN ended "
            "WHEN ended IS NULL THEN excluded.ended ELSE max(ended, excluded.ended) END",
            "CREATE TEMP TABLE m_run AS SELECT s.id AS src, r.id AS id FROM temp.s_run s "
            "JOIN run r ON r.uid = s.uid",
            // A run kept in both: the copy that got further.
            "INSERT INTO run_line SELECT mr.id, s.place, ml.id, s.identity, s.error, s.error_text, "
            "s.away, s.cycles, s.median_cycle_us FROM temp.s_run_line s "
            "JOIN temp.m_run mr ON mr.src = s.run JOIN temp.m_line ml ON ml.src = s.line WHERE true "
            "ON CONFLICT(run, place) DO UPDATE SET identity = excluded.identity, "
            "error = excluded.error, error_text = excluded.error_text, away = excluded.away, "
            "cycles = excluded.cycles, median_cycle_us = excluded.median_cycle_us "
            "WHERE excluded.cycles > run_line.cycles",
            "INSERT INTO run_detector SELECT mr.id, s.place, md.id, s.summed, s.seen, s.lost, "
            "s.state, s.answers, s.silent, s.garbled, s.exceptions, s.min_us, s.median_us, s.max_us "
            "FROM temp.s_run_detector s JOIN temp.m_run mr ON mr.src = s.run "
            "JOIN temp.m_detector md ON md.src = s.detector WHERE true "
            "ON CONFLICT(run, place) DO UPDATE SET summed = excluded.summed, seen = excluded.seen, "
            "lost = excluded.lost, state = excluded.state, answers = excluded.answers, "
            "silent = excluded.silent, garbled = excluded.garbled, exceptions = excluded.exceptions, "
            "min_us = excluded.min_us, median_us = excluded.median_us, max_us = excluded.max_us "
            "WHERE (excluded.summed, excluded.answers + excluded.silent + excluded.garbled + "
            "excluded.exceptions) > (run_detector.summed, run_detector.answers + run_detector.silent "
            "+ run_detector.garbled + run_detector.exceptions)",
            "INSERT OR IGNORE INTO health SELECT mr.id, ml.id, s.address, s.frames_out, s.frames_in, "
            "s.valid, s.silent, s.garbled, s.late, s.exceptions, s.line_errors, s.min_us, s.median_us, "
            "s.max_us, s.hints, s.modbus_tcp, s.stray_bursts, s.silent_addresses FROM temp.s_health s "
            "JOIN temp.m_run mr ON mr.src = s.run JOIN temp.m_line ml ON ml.src = s.line",
            "INSERT INTO mark SELECT mw.id, md.id, s.fire, rf.id, s.fault, ru.id, s.reset, rr.id "
            "FROM temp.s_mark s JOIN temp.m_walk mw ON mw.src = s.walk "
            "JOIN temp.m_detector md ON md.src = s.detector "
            "LEFT JOIN temp.m_run rf ON rf.src = s.fire_run LEFT JOIN temp.m_run ru ON ru.src = s.fault_run "
            "LEFT JOIN temp.m_run rr ON rr.src = s.reset_run WHERE true "
            "ON CONFLICT(walk, detector) DO UPDATE SET "
            "fire = CASE WHEN excluded.fire < coalesce(fire, excluded.fire + 1) THEN excluded.fire ELSE fire END, "
            "fire_run = CASE WHEN excluded.fire < coalesce(fire, excluded.fire + 1) THEN excluded.fire_run ELSE fire_run END, "
            "fault = CASE WHEN excluded.fault < coalesce(fault, excluded.fault + 1) THEN excluded.fault ELSE fault END, "
            "fault_run = CASE WHEN excluded.fault < coalesce(fault, excluded.fault + 1) THEN excluded.fault_run ELSE fault_run END, "
            "reset = CASE WHEN max(coalesce(excluded.fire, 0), coalesce(excluded.fault, 0), coalesce(excluded.reset, 0)) "
            "> max(coalesce(fire, 0), coalesce(fault, 0), coalesce(reset, 0)) THEN excluded.reset ELSE reset END, "
            "reset_run = CASE WHEN max(coalesce(excluded.fire, 0), coalesce(excluded.fault, 0), coalesce(excluded.reset, 0)) "
            "> max(coalesce(fire, 0), coalesce(fault, 0), coalesce(reset, 0)) THEN excluded.reset_run ELSE reset_run END",
            "INSERT OR IGNORE INTO commission(uid, time, detector, state, proof) "
            "SELECT s.uid, s.time, md.id, s.state, s.proof FROM temp.s_commission s "
            "JOIN temp.m_detector md ON md.src = s.detector"});
    }

    // rc is set by Map. A failed count leaves eventsA or eventsB as it was without failing the
    // merge.
    int Events()
    {
        int rc = SQLITE_OK;
        const std::map<int64_t, int64_t> runs = Map(db, "SELECT src, id FROM temp.m_run", rc);
        if (rc != SQLITE_OK)
            return rc;
        Statement count(from, "SELECT count(*) FROM event");
        if (count.Step() == SQLITE_ROW)
            (first ? merge.eventsA : merge.eventsB) = static_cast<uint64_t>(count.Int(0));
        // The same event in both files is one row: its key is the run's uid
        // and its seq.
        return CopyRows(from,
                        "SELECT run, seq, time, kind, place, line, state, old, code, setting, text "
                        "FROM event",
                        db, "INSERT OR IGNORE INTO event VALUES (" + Placeholders(11) + ")", &runs);
    }
};

// A's list order, then B's detectors that are not in it yet.
int Places(sqlite3* db, const std::vector<std::vector<int64_t>>& orders)
{
    // Places are numbered from 0 with no gaps. For example, A's order [5, 7] and B's [7, 9] give
    // 5→0, 7→1 and 9→2. Detectors in neither list keep a NULL place, which keeps them out of the
    // site list.
    std::set<int64_t> placed;
    int64_t next = 0;
    Statement set(db, "UPDATE detector SET place = ?2 WHERE id = ?1");
    for (const std::vector<int64_t>& order : orders)
        for (int64_t id : order) {
            if (!placed.insert(id).second)
                continue;
            // Reset goes before the binds because the previous id left the statement stepped, and
            // it also clears the kept failure code.
            set.Reset();
            set.Bind(1, id).Bind(2, next++);
            if (set.Step() != SQLITE_DONE)
                return set.Code();
        }
    return SQLITE_OK;
}

}  // namespace

SiteMerge MergeSiteFiles(const std::string& a, const std::string& b, const std::string& out,
                         const std::string& program)
{
    SiteMerge merge;
    // The output path must not exist yet, so the merge never writes over a file.
    if (sitedisk::Inspect(out).kind != sitedisk::PathKind::Missing) {
        merge.result = SiteFailure(SiteFault::Exists, out);
        return merge;
    }
    // The inputs are opened for reading, with no lock, so each is checked as any opened file and a
    // running monitor may still be writing to it.
    SiteOpening first = SiteFile::Open(a, SiteAccess::Read, program);
    if (!first.result.Ok()) {
        merge.result = first.result;
        return merge;
    }
    SiteOpening second = SiteFile::Open(b, SiteAccess::Read, program);
    if (!second.result.Ok()) {
        merge.result = second.result;
        return merge;
    }
    if (first.file->SiteUid() != second.file->SiteUid())
        merge.warnings.push_back("Файлы начаты отдельно, каждый своим объектом: проверьте, что это "
                                 "один и тот же объект.");
    // The temp name carries this process's id. Leftovers under that name, including its WAL,
    // shared-memory and lock files, are removed first so that Open creates the file anew.
    const std::string temp = out + ".merge-" + std::to_string(sitedisk::ProcessId());
    for (const char* end : {"", "-wal", "-shm", "-lock"})
        sitedisk::Remove(temp + end);
    SiteOpening made = SiteFile::Open(temp, SiteAccess::Write, program);
    // created is false only when a file was already at the temp path despite the removal, so that
    // case is refused too.
    if (!made.result.Ok() || !made.created) {
        merge.result = made.result.Ok() ? SiteFailure(SiteFault::Exists, temp) : made.result;
        return merge;
    }
    sqlite3* db = made.file->Connection().db;
    // IMMEDIATE takes the write lock before anything is read. All of C's changes below are one
    // transaction, committed or rolled back together.
    int rc = Exec(db, "BEGIN IMMEDIATE");
    if (rc == SQLITE_OK)
        rc = Exec(db, "DELETE FROM meta WHERE key = 'walk'");
    std::vector<std::vector<int64_t>> orders(2);
    SiteFile* inputs[] = {first.file.get(), second.file.get()};
    for (size_t i = 0; i < 2 && rc == SQLITE_OK; ++i) {
        Source source(db, inputs[i]->Connection().db, i == 0, merge);
        rc = source.Merge(orders[i]);
    }
    if (rc == SQLITE_OK)
        rc = Places(db, orders);
    if (rc == SQLITE_OK) {
        // C's site uid is replaced by A's. If A has no 'site' row, C keeps the uid it was made
        // with.
        Statement site(db, "UPDATE meta SET value = ?1 WHERE key = 'site'");
        Statement from(first.file->Connection().db, "SELECT value FROM meta WHERE key = 'site'");
        if (from.Step() == SQLITE_ROW) {
            site.BindBlob(1, from.Blob(0));
            if (site.Step() != SQLITE_DONE)
                rc = site.Code();
        }
    }
    if (rc == SQLITE_OK) {
        // The event count is read after both sources are merged, so an event kept in both files
        // counts once.
        Statement count(db, "SELECT count(*) FROM event");
        if (count.Step() == SQLITE_ROW)
            merge.events = static_cast<uint64_t>(count.Int(0));
        rc = Exec(db, "COMMIT");
    }
    if (rc != SQLITE_OK) {
        // If Failure gives no failure for a non-OK code, IoError is reported instead, so a failed
        // merge never reads as Ok.
        merge.result = siteschema::Failure(db, rc, out);
        if (merge.result.Ok())
            merge.result = SiteFailure(SiteFault::IoError, out);
        Exec(db, "ROLLBACK");
    } else {
        // What was written is checked as any file is before it is used.
        merge.result = siteschema::CheckOpened(db, out);
    }
    // All three files are closed before the move. Closing releases C's lock, so the file moved is
    // whole and closed.
    made.file.reset();
    first.file.reset();
    second.file.reset();
    if (merge.result.Ok()) {
        SiteFault fault = SiteFault::None;
        std::string error;
        // For an Exists fault the error text is left out.
        if (!sitedisk::MoveIntoPlace(temp, out, fault, error))
            merge.result = SiteFailure(fault, out, fault == SiteFault::Exists ? std::string() : error);
    }
    // On any failure the temp file and its WAL and shared-memory files are removed, and out is
    // left missing as it was.
    if (!merge.result.Ok())
        for (const char* end : {"", "-wal", "-shm"})
            sitedisk::Remove(temp + end);
    return merge;
}

SiteListImport ImportSiteList(SiteFile& file, const std::string& text)
{
    SiteListImport result;
    // A list that does not parse, or that repeats a target, leaves the file untouched and reports
    // only listError.
    const TargetParse parsed = ParseTargetsFile(text);
    if (!parsed.ok) {
        result.listError = parsed.error;
        return result;
    }
    const int duplicate = DuplicateTarget(parsed.targets);
    if (duplicate >= 0) {
        // DuplicateTarget gives a 0-based index, so a repeat at index 2 is reported as detector 3.
        result.listError = "детектор " + std::to_string(duplicate + 1) + " повторяет другой: тот же адрес и та же скорость на той же линии";
        return result;
    }
    result.result = file.ReplaceSite(parsed.targets);
    if (result.result.Ok())
        result.detectors = parsed.targets.size();
    return result;
}

SiteResult ExportSiteList(const SiteFile& file, std::string& csv)
{
    std::vector<MonitorTarget> targets;
    const SiteResult r = file.Targets(targets);
    // On failure csv is emptied rather than left as it was, so a failed export never hands back an
    // old list.
    csv = r.Ok() ? SiteListCsv(targets) : std::string();
    return r;
}
