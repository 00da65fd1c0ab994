// The site file: opening with its checks, the site list, walks, runs and
// their records, commissioning, and reading it all back.
#include "site/SiteFile.h"

#include "detector/Protocol.h"
#include "detector/StateDecoding.h"
#include "site/SiteFileInner.h"
#include "site/LocalTime.h"
#include "site/SiteList.h"
#include "site/SiteSchema.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <tuple>
#include <utility>

using siteinner::Exec;
using siteinner::MsOf;
using siteinner::Statement;
using siteinner::TimeOfMs;

namespace siteinner {

// Each byte becomes two lowercase digits, high half first. For example, a byte 0xA7 gives "a7", so
// a 16-byte uid gives 32 characters. Empty input gives an empty string.
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace siteinner

namespace {

// The byte length that the site uid in meta and every walk, run and commission uid must have.
constexpr int kUidBytes = 16;
// A text or blob longer than this in a row is no site file's.
constexpr int kLengthLimit = 1 << 20;
// A commit waits this long for another program's lock on the database.
constexpr int kBusyMs = 500;

using Key = std::tuple<std::string, int, int, int>;  // port, address, speed, stop bits

// The identity of a detector across the site list and the file: port, address, speed and stop
// bits. Two targets that differ only in name are the same detector.
Key KeyOf(const MonitorTarget& t)
{
    return Key{t.port, t.address, t.setting.baudRate, t.setting.stopBits};
}

// Event kinds that belong to one detector. PutEvent stores these by the detector's place in the
// run instead of by line.
bool DetectorKind(MonitorEventKind kind)
{
    switch (kind) {
    case MonitorEventKind::First: case MonitorEventKind::Change: case MonitorEventKind::Lost:
    case MonitorEventKind::Back: case MonitorEventKind::Reset:
        return true;
    default:
        return false;
    }
}

// The kinds whose event carries a state. Of these, only Change also carries the old one.
bool StateKind(MonitorEventKind kind)
{
    return kind == MonitorEventKind::First || kind == MonitorEventKind::Change ||
           kind == MonitorEventKind::Back;
}

// The setting of a broadcast standby as one number: 192002.
int64_t SettingCode(const LinkSetting& s)
{
    // The stop bits take the last decimal digit, so they must stay within 0 to 9 for SettingOfCode
    // to give them back.
    return static_cast<int64_t>(s.baudRate) * 10 + s.stopBits;
}

// Decodes SettingCode: 192002 / 10 is 19200 and 192002 % 10 is 2. A negative code, or one above
// 10000000, gives {0, 0} rather than a speed out of any range.
LinkSetting SettingOfCode(int64_t code)
{
    if (code < 0 || code > 10000000)
        return {0, 0};
    return {static_cast<int>(code / 10), static_cast<int>(code % 10)};
}

// A number the file keeps that must fit an int (address, speed...).
bool Small(int64_t v)
{
    // The bounds lie inside int's range, so the static_cast<int> applied after this check cannot
    // overflow.
    return v >= -1000000000 && v <= 1000000000;
}

// Runs on every connection that opens, in the order shown. Extended result codes make each later
// call report the detailed code.
void Configure(sqlite3* db)
{
    sqlite3_extended_result_codes(db, 1);
    // A file from outside is data, never code: no schema tricks, no
    // triggers or views run, no row or text past any site file's size.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kLengthLimit);
    sqlite3_busy_timeout(db, kBusyMs);
    // cell_size_check has SQLite check each page's cells as it reads them, so a damaged file is
    // refused early.
    Exec(db, "PRAGMA cell_size_check = ON");
}

sqlite3* OpenConnection(const std::string& path, int flags, int& rc)
{
    sqlite3* db = nullptr;
    // A failed sqlite3_open_v2 may still hand back a handle. It is returned unconfigured so the
    // caller can read the reason from it before closing it.
    rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK)
        return db;  // closed by the caller, after reading why
    Configure(db);
    return db;
}

// The path as an SQLite file URI: "file:///C:/a%20b.ulmar?immutable=1".
std::string FileUri(const std::string& path, const std::string& query)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string uri = "file:";
    std::string name = path;
#ifdef _WIN32
    for (char& c : name)
        if (c == '\\')
            c = '/';
    // A drive path such as "C:/x" gets "///", giving an empty authority before the drive letter.
    if (name.size() > 1 && name[1] == ':')
        uri += "///";
#endif
    // An absolute path gets "//" and keeps its own leading slash, giving the same three slashes.
    if (!name.empty() && name[0] == '/')
        uri += "//";
    for (char c : name) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
            uri += c;
        } else {
            uri += '%';
            uri += digits[b >> 4];
            uri += digits[b & 15];
        }
    }
    return query.empty() ? uri : uri + "?" + query;
}

// The connection that checks a file before anything is written to it. Where
// the file and its folder can be written it is a read-write one held to
// PRAGMA query_only until the checks pass: it writes no row, and a WAL it
// had to make is removed at its close (one it found, someone else's or a
// crash's, is left as it was). Elsewhere it reads only, and on a medium
// where no WAL can be made and none is there it takes the file as immutable.
sqlite3* CheckingConnection(const std::string& path, bool canWrite, int& rc)
{
    // The WAL is looked for first. immutable=1 makes SQLite skip all locking and any WAL, which is
    // only right when nothing can be written and no WAL is there.
    const bool walThere = sitedisk::Inspect(path + "-wal").kind != sitedisk::PathKind::Missing;
    const int flags = SQLITE_OPEN_URI | (canWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY);
    sqlite3* db = OpenConnection(FileUri(path, !canWrite && !walThere ? "immutable=1" : ""), flags, rc);
    if (rc != SQLITE_OK)
        return db;
    // From here, any statement that would write is refused until Open switches this off after the
    // checks.
    rc = Exec(db, "PRAGMA query_only = ON");
    if (rc == SQLITE_OK && walThere)
        rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return db;
}

// The failure of a connection that could not be opened, and the connection closed.
SiteResult OpenFailure(sqlite3*& db, int rc, const std::string& path)
{
    // A failed open whose code Failure does not turn into an error still reports IoError, so no
    // failed open ever looks like success.
    SiteResult r = siteschema::Failure(db, rc, path);
    if (r.Ok())
        r = SiteFailure(SiteFault::IoError, path);
    // Closed even when the open failed, since SQLite may have allocated a handle; a null handle is
    // harmless to sqlite3_close.
    sqlite3_close(db);
    db = nullptr;
    return r;
}

SiteResult Damaged(const std::string& path, const std::string& what)
{
    return SiteFailure(SiteFault::Damaged, path, what);
}

// A transaction that rolls back unless committed.
class Transaction {
public:
    // BEGIN IMMEDIATE takes the write lock at once. A second writer therefore waits up to kBusyMs
    // and fails at the start, not midway. The code is kept for Begun.
    Transaction(sqlite3* db) : db(db) { rc = Exec(db, "BEGIN IMMEDIATE"); }
    ~Transaction()
    {
        // Rolls back only while a transaction is still open. After a failed BEGIN, or a COMMIT
        // that went in, autocommit is back on and nothing is sent.
        if (!done && !sqlite3_get_autocommit(db))
            Exec(db, "ROLLBACK");
    }
    int Begun() const { return rc; }
    int Commit()
    {
        // Set before COMMIT is tried, so the destructor never repeats the rollback done here.
        done = true;
        const int r = Exec(db, "COMMIT");
        // A COMMIT that fails, for example as busy, can leave the transaction open; it is rolled
        // back so the connection is not left holding the write lock.
        if (r != SQLITE_OK && !sqlite3_get_autocommit(db))
            Exec(db, "ROLLBACK");
        return r;
    }

private:
    sqlite3* db;
    int rc;
    bool done = false;
};

int64_t LastId(sqlite3* db)
{
    // The rowid of this connection's most recent insert. Callers read it right after their insert,
    // before any other insert runs.
    return sqlite3_last_insert_rowid(db);
}

// Every row of the small tables, before a connection is handed out: the
// numbers a detector can have, names a site list could hold, the keys of
// what refers to what.
SiteResult CheckRows(sqlite3* db, const std::string& path)
{
    {
        Statement site(db, "SELECT value FROM meta WHERE key = 'site'");
        const int r = site.Step();
        if (r != SQLITE_ROW && r != SQLITE_DONE)
            return siteschema::Failure(db, r, path);
        // No site row, or a value that is not exactly 16 bytes, means the file is not usable as a
        // site file.
        if (r != SQLITE_ROW || site.Blob(0).size() != kUidBytes)
            return Damaged(path, "нет метки объекта");
    }
    {
        // The query gives 1 only when the current-walk value is an integer naming an existing
        // walk. A file with no walk row at all yields SQLITE_DONE and passes.
        Statement walk(db,
                       "SELECT typeof(value) = 'integer' AND EXISTS (SELECT 1 FROM walk "
                       "WHERE id = meta.value) FROM meta WHERE key = 'walk'");
        const int r = walk.Step();
        if (r != SQLITE_ROW && r != SQLITE_DONE)
            return siteschema::Failure(db, r, path);
        if (r == SQLITE_ROW && walk.Int(0) == 0)
            return Damaged(path, "текущий обход не найден");
    }
    std::map<int64_t, std::string> ports;
    {
        Statement lines(db, "SELECT id, port FROM line");
        int r;
        // Line ids mapped to their ports, so that each detector row below can be checked against a
        // line that exists.
        while ((r = lines.Step()) == SQLITE_ROW)
            ports[lines.Int(0)] = lines.Text(1);
        if (r != SQLITE_DONE)
            return siteschema::Failure(db, r, path);
    }
    std::vector<MonitorTarget> targets;
    {
        Statement detectors(db,
                            "SELECT line, address, speed, stop_bits, name, type FROM detector");
        int r;
        while ((r = detectors.Step()) == SQLITE_ROW) {
            const auto port = ports.find(detectors.Int(0));
            const int64_t address = detectors.Int(1);
            const int64_t speed = detectors.Int(2);
            const int64_t stop = detectors.Int(3);
            const int64_t type = detectors.Int(5);
            // The type may be 0, which PutTarget gives a new detector, or 1 and 2, which
            // SiteTypeOf gives.
            if (port == ports.end() || !Small(address) || !Small(speed) || !Small(stop) ||
                type < 0 || type > 2)
                return Damaged(path, "строка детектора испорчена");
            MonitorTarget t;
            t.port = port->second;
            t.address = static_cast<int>(address);
            t.setting = {static_cast<int>(speed), static_cast<int>(stop)};
            t.name = detectors.Text(4);
            targets.push_back(t);
        }
        if (r != SQLITE_DONE)
            return siteschema::Failure(db, r, path);
    }
    // What a site list can hold: the list's own reader says so.
    for (const auto& port : ports)
        if (!ValidUtf8(port.second) || port.second.find_first_of("\r\n") != std::string::npos)
            return Damaged(path, "имя линии испорчено");
    if (!targets.empty()) {
        // A round trip: the file's detectors written as a site list must parse back with the
        // list's own reader. Any site the file holds can then later be exported and read again.
        const TargetParse again = ParseSiteList(SiteListCsv(targets));
        if (!again.ok)
            return Damaged(path, "список детекторов: " + again.error);
    }
    {
        // Counts every uid across walks, runs and commissions that is not a 16-byte blob. Any
        // count above zero is damage.
        Statement uids(db,
                       "SELECT count(*) FROM (SELECT uid FROM walk UNION ALL SELECT uid FROM run "
                       "UNION ALL SELECT uid FROM commission) WHERE typeof(uid) != 'blob' "
                       "OR length(uid) != 16");
        const int r = uids.Step();
        // count(*) always yields one row, so anything else is an error.
        if (r != SQLITE_ROW)
            return siteschema::Failure(db, r, path);
        if (uids.Int(0) != 0)
            return Damaged(path, "метки обходов или запусков испорчены");
    }
    return SiteOk();
}

// Formats the time as day.month hour:minute in local time. For example, 5 March at 14:07 gives
// "05.03 14:07". The offset is not used.
std::string LocalDayAndMinute(WallTime when)
{
    long offset = 0;
    const std::tm local = LocalTimeAndOffset(WallSeconds(when), offset);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d.%02d %02d:%02d", local.tm_mday, local.tm_mon + 1,
                  local.tm_hour, local.tm_min);
    return buffer;
}

}  // namespace

// ---------------------------------------------------------------- plain values

int SiteTypeOf(uint16_t state)
{
    // Type 2 when the ST_TYPE_3IR bit is set, else 1. It never gives 0, which in the file means
    // the type is not yet known.
    return (state & ST_TYPE_3IR) ? 2 : 1;
}

std::string SiteTypeText(int type)
{
    // Types other than 1 and 2, the 0 of an unknown one included, give no text.
    if (type != 1 && type != 2)
        return std::string();
    std::string text = DecodeState(type == 2 ? ST_TYPE_3IR : 0).typeText;
    const size_t first = text.find_first_not_of(' ');
    const size_t last = text.find_last_not_of(' ');
    // The decoded type text is trimmed of spaces at both ends. Text made only of spaces gives an
    // empty string.
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

std::string ContinuedWalkText(const SiteWalk& walk)
{
    std::string text = WalkSummaryText(walk.summary);
    // A walk with id 0 is none yet, so its summary stands alone without a start time.
    if (walk.id != 0)
        text += ", с " + LocalDayAndMinute(walk.startedAt);
    return text;
}

// Each factory sets the kind and only the field that kind uses; Write reads just that field.
SiteRecord SiteRecord::Of(const MonitorEvent& event)
{
    SiteRecord r;
    r.kind = SiteRecordKind::Event;
    r.event = event;
    return r;
}

SiteRecord SiteRecord::WalkOf(size_t target, const WalkRecord& record)
{
    SiteRecord r;
    r.kind = SiteRecordKind::Walk;
    r.target = target;
    r.walk = record;
    return r;
}

SiteRecord SiteRecord::SummaryOf(MonitorSnapshot snapshot, LineHealths health)
{
    SiteRecord r;
    r.kind = SiteRecordKind::Summary;
    // Held as shared const, so every copy of the record shares one summary.
    r.summary = std::make_shared<const SiteSummary>(SiteSummary{std::move(snapshot), std::move(health)});
    return r;
}

SiteRecord SiteRecord::EndOf(WallTime at)
{
    SiteRecord r;
    r.kind = SiteRecordKind::End;
    r.at = at;
    return r;
}

// The seen flags are always compared. A time is compared only where b has that mark, and at
// millisecond precision as the file keeps it, so times less than 1 ms apart are no change.
bool WalkChanged(const WalkRecord& a, const WalkRecord& b)
{
    return a.fireSeen != b.fireSeen || a.faultSeen != b.faultSeen || a.resetSeen != b.resetSeen ||
           (b.fireSeen && MsOf(a.fireAt) != MsOf(b.fireAt)) ||
           (b.faultSeen && MsOf(a.faultAt) != MsOf(b.faultAt)) ||
           (b.resetSeen && MsOf(a.resetAt) != MsOf(b.resetAt));
}

// ---------------------------------------------------------------- opening

SiteConnection::~SiteConnection()
{
    // The last connection folds the WAL into the file and removes it; the
    // lock goes after it, so that no other writer comes in between.
    cache.clear();
    // The cached statements are dropped before sqlite3_close, which leaves the connection open and
    // fails while any statement on it is still prepared.
    sqlite3_close(db);
}

SiteFile::SiteFile(std::unique_ptr<SiteConnection> i) : impl(std::move(i)) {}

SiteFile::~SiteFile() = default;

namespace {

// A new file: made beside its place, whole, then moved there. Exists when
// something is at the path by now (the caller checks it as any file).
SiteResult Make(const std::string& path, const std::string& program)
{
    // The process id keeps two programs making the same site file from sharing one temporary file.
    const std::string temp = path + ".new-" + std::to_string(sitedisk::ProcessId());
    // Removes the temporary file and its companions. It runs first to clear a leftover of a
    // crashed run with the same id, and again after any failure.
    auto cleanUp = [&] {
        for (const char* end : {"", "-journal", "-wal", "-shm"})
            sitedisk::Remove(temp + end);
    };
    cleanUp();
    int rc = SQLITE_OK;
    sqlite3* db = OpenConnection(temp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, rc);
    if (rc != SQLITE_OK) {
        const SiteResult r = OpenFailure(db, rc, path);
        cleanUp();
        return r;
    }
    SiteResult made;
    // page_size only takes effect before the first table exists, so it precedes Create.
    rc = Exec(db, "PRAGMA page_size = 4096; PRAGMA synchronous = FULL");
    if (rc == SQLITE_OK)
        made = siteschema::Create(db, path, program, MsOf(std::chrono::system_clock::now()));
    else
        made = siteschema::Failure(db, rc, path);
    if (made.Ok()) {
        Statement wal(db, "PRAGMA journal_mode = WAL");
        if (wal.Step() != SQLITE_ROW || wal.Text(0) != "wal")
            made = siteschema::Failure(db, wal.Code() != SQLITE_OK ? wal.Code() : SQLITE_IOERR, path);
    }
    // This close writes the WAL back into the file before the move. A close that fails means the
    // file may be incomplete.
    rc = sqlite3_close(db);
    if (made.Ok() && rc != SQLITE_OK)
        made = SiteFailure(SiteFault::IoError, path);
    if (made.Ok()) {
        SiteFault fault = SiteFault::None;
        std::string error;
        // For Exists the system's words are dropped, since Open goes on to check the file that is
        // there as it would any file.
        if (!sitedisk::MoveIntoPlace(temp, path, fault, error))
            made = SiteFailure(fault, path, fault == SiteFault::Exists ? std::string() : error);
    }
    if (!made.Ok())
        cleanUp();
    return made;
}

SiteResult Busy(const std::string& path, const sitedisk::Owner& holder)
{
    // The holder is known when its record gave a program name or a positive process id.
    const bool known = !holder.program.empty() || holder.pid > 0;
    return SiteFailure(SiteFault::Busy, path,
                       known ? "его ведёт " + sitedisk::OwnerText(holder)
                             : "кто его ведёт, не записано");
}

SiteResult TakeLock(const std::string& path, const std::string& program,
                    std::unique_ptr<sitedisk::OwnerLock>& lock)
{
    // The record this program leaves in the lock file: program, process id, computer name and the
    // time now in milliseconds.
    sitedisk::Owner me{program, sitedisk::ProcessId(), sitedisk::HostName(),
                       MsOf(std::chrono::system_clock::now())};
    SiteFault fault = SiteFault::None;
    sitedisk::Owner holder;
    std::string error;
    // The result is null on failure. With Busy, holder is filled as far as the other's record
    // could be read.
    lock = sitedisk::OwnerLock::Take(path, me, fault, holder, error);
    if (lock)
        return SiteOk();
    if (fault == SiteFault::Busy)
        return Busy(path, holder);
    return SiteFailure(fault, path, "файл блокировки: " + error);
}

}  // namespace

SiteOpening SiteFile::Open(const std::string& path, SiteAccess access, const std::string& program)
{
    SiteOpening out;
    const std::string folder = sitedisk::FolderOf(path);
    std::unique_ptr<sitedisk::OwnerLock> lock;
    std::string error;
    sitedisk::PathInfo info = sitedisk::Inspect(path);
    // A missing file is only made for writing, and only after a probe shows the folder takes new
    // files. The lock is taken before Make, so two writers cannot both make it.
    if (info.kind == sitedisk::PathKind::Missing) {
        if (access == SiteAccess::Read) {
            out.result = SiteFailure(SiteFault::NotFound, path);
            return out;
        }
        if (!sitedisk::FolderWritable(folder, error)) {
            out.result = SiteFailure(SiteFault::ReadOnly, path, error);
            return out;
        }
        out.result = TakeLock(path, program, lock);
        if (!out.result.Ok())
            return out;
        // Exists is not fatal: another program made the file in between, and it is checked below
        // like any file found there.
        out.result = Make(path, program);
        if (out.result.Ok())
            out.created = true;
        else if (out.result.fault != SiteFault::Exists)
            return out;
        info = sitedisk::Inspect(path);  // made now, or by another at the same moment
    }
    switch (info.kind) {
    // Missing at this point means the file went away after Make or after the first look.
    case sitedisk::PathKind::Missing:
        out.result = SiteFailure(SiteFault::Removed, path);
        return out;
    case sitedisk::PathKind::Directory:
        out.result = SiteFailure(SiteFault::NotSiteFile, path, "это папка");
        return out;
    case sitedisk::PathKind::Other:
        out.result = SiteFailure(SiteFault::NotSiteFile, path, "это не обычный файл");
        return out;
    case sitedisk::PathKind::Failed:
        out.result = SiteFailure(info.fault, path, info.error);
        return out;
    case sitedisk::PathKind::Regular:
        break;
    }
    std::string header;
    // The header is read and judged against the size before SQLite opens the file at all.
    if (!sitedisk::ReadStart(path, siteschema::kHeaderBytes, header, error)) {
        out.result = SiteFailure(SiteFault::IoError, path, error);
        return out;
    }
    out.result = siteschema::CheckHeader(path, header, info.size);
    if (!out.result.Ok())
        return out;

    // A rollback journal beside it is never one of ours (the file is in WAL
    // mode); a connection that found it hot would write it back first.
    if (sitedisk::Inspect(path + "-journal").kind != sitedisk::PathKind::Missing) {
        out.result = SiteFailure(SiteFault::Damaged, path, "рядом с ним журнал отката другой программы");
        return out;
    }
    // Writing needs both conditions: the file not marked read-only and a probe file creatable in
    // its folder. A read open goes on either way and only reads.
    const bool canWrite =
        !info.markedReadOnly && sitedisk::FolderWritable(folder, error);
    if (access == SiteAccess::Write && !canWrite) {
        out.result = SiteFailure(SiteFault::ReadOnly, path,
                                 info.markedReadOnly ? "файл помечен только для чтения"
                                                     : "папка: " + error);
        return out;
    }
    int rc = SQLITE_OK;
    sqlite3* db = CheckingConnection(path, canWrite, rc);
    if (rc != SQLITE_OK) {
        out.result = OpenFailure(db, rc, path);
        return out;
    }
    auto impl = std::make_unique<SiteConnection>();
    impl->path = path;
    impl->writable = access == SiteAccess::Write;
    impl->program = program;
    impl->identity = info;
    impl->db = db;  // closed with impl from here on
    // Schema first, then rows. On a failure, impl is destroyed with out and closes db.
    out.result = siteschema::CheckOpened(db, path);
    if (out.result.Ok())
        out.result = CheckRows(db, path);
    if (!out.result.Ok())
        return out;
    if (access == SiteAccess::Write) {
        // A file that already existed is locked only now, after every check has passed, so a file
        // that fails the checks is never held.
        if (!lock) {
            out.result = TakeLock(path, program, lock);
            if (!out.result.Ok())
                return out;
        }
        // The file checked is the file held.
        if (!sitedisk::SameFile(info, sitedisk::Inspect(path))) {
            // The identity taken before the checks is compared with what the path holds now, once
            // the lock is held.
            out.result = SiteFailure(SiteFault::Removed, path, "подменён во время открытия");
            return out;
        }
        // Writes are allowed again and close may checkpoint again, so this writer's last close
        // folds the WAL back into the file.
        rc = Exec(db, "PRAGMA query_only = OFF");
        if (rc == SQLITE_OK)
            rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
        if (rc != SQLITE_OK) {
            out.result = siteschema::Failure(db, rc, path);
            return out;
        }
        // The mode is asked again on the connection that will write, and any answer but "wal" ends
        // the open.
        Statement wal(db, "PRAGMA journal_mode = WAL");
        if (wal.Step() != SQLITE_ROW || wal.Text(0) != "wal") {
            out.result = siteschema::Failure(db, wal.Code() != SQLITE_OK ? wal.Code() : SQLITE_IOERR, path);
            // As in OpenFailure, a code that Failure does not count as an error still gives a
            // failure.
            if (out.result.Ok())
                out.result = SiteFailure(SiteFault::IoError, path, "журнал WAL не включить");
            return out;
        }
        // journal_size_limit cuts the WAL back to 4 MiB after a checkpoint, so one long session
        // does not keep a large WAL file.
        const std::string pragmas = std::string("PRAGMA synchronous = ") + kSiteSynchronous +
                                    "; PRAGMA journal_size_limit = 4194304";
        rc = Exec(db, pragmas.c_str());
        if (rc != SQLITE_OK) {
            out.result = siteschema::Failure(db, rc, path);
            return out;
        }
        // Only a write open keeps the lock. A read open drops any lock it took, when the local
        // goes out of scope.
        impl->lock = std::move(lock);
    }
    out.file.reset(new SiteFile(std::move(impl)));
    return out;
}

const std::string& SiteFile::Path() const
{
    return impl->path;
}

SiteAccess SiteFile::Access() const
{
    return impl->writable ? SiteAccess::Write : SiteAccess::Read;
}

std::string SiteFile::SiteUid() const
{
    Statement st(impl->db, "SELECT value FROM meta WHERE key = 'site'");
    // The 16-byte uid as 32 hex digits, or an empty string when there is no site row.
    return st.Step() == SQLITE_ROW ? siteinner::Hex(st.Blob(0)) : std::string();
}

// ---------------------------------------------------------------- writing

namespace {

// A failed write: SQLite tells a full disk from other faults, but not, at a
// commit, what the system said; a medium gone read-only is looked for.
SiteResult WriteFailure(const SiteConnection& f, int rc)
{
    SiteResult r = siteschema::Failure(f.db, rc, f.path);
    // Only IoError is looked into further; a full disk and other faults SQLite names stay as they
    // are.
    if (r.fault == SiteFault::IoError && sitedisk::MediumReadOnly(sitedisk::FolderOf(f.path)))
        r = SiteFailure(SiteFault::ReadOnly, f.path, "носитель стал только для чтения");
    return r;
}

SiteResult NotWritable(const std::string& path)
{
    return SiteFailure(SiteFault::ReadOnly, path, "открыт только для чтения");
}

// Whether the path still holds the file that was opened; a file put back
// counts again.
SiteResult StillThere(SiteConnection& f)
{
    // The flag is kept, so every later write checks the path before it starts. The same file put
    // back clears the flag.
    const bool same = sitedisk::SameFile(f.identity, sitedisk::Inspect(f.path));
    f.removed = !same;
    return same ? SiteOk() : SiteFailure(SiteFault::Removed, f.path, "записи больше не сохраняются");
}

// One write: refused on a file opened for reading and while the file is
// away; the body's statements in one transaction, its failure as the
// file's fault; the path looked at after the commit. committed: the
// transaction went in (though the file may be gone since).
template <typename Body>
SiteResult Transact(SiteConnection& f, Body body, bool* committed = nullptr)
{
    if (committed != nullptr)
        *committed = false;
    if (!f.writable)
        return NotWritable(f.path);
    // The path is checked before a write only when the last check found the file gone; otherwise
    // the one check is made after the commit.
    if (f.removed) {
        const SiteResult there = StillThere(f);
        if (!there.Ok())
            return there;
    }
    // The body runs inside the transaction. Its first failing code skips the commit, and the
    // destructor rolls back.
    Transaction t(f.db);
    int rc = t.Begun();
    if (rc == SQLITE_OK)
        rc = body();
    if (rc == SQLITE_OK)
        rc = t.Commit();
    if (rc != SQLITE_OK)
        return WriteFailure(f, rc);
    if (committed != nullptr)
        *committed = true;
    // Reached only after the commit went in. If the path now holds another file, Removed is
    // returned with committed still true.
    return StillThere(f);
}

// The site's detectors by their key, and the lines by port.
struct SiteIndex {
    // Detector ids by their key, for every detector in the file whether listed or not.
    std::map<Key, int64_t> detectors;
    std::map<int64_t, int64_t> placeOf;  // listed ones: id -> place
    std::map<std::string, int64_t> lines;
    // One past the largest place in use. With places 0 and 3 it is 4, so gaps are kept and never
    // filled.
    int64_t nextPlace = 0;
};

// On success rc is OK. On failure it holds the step code that stopped the read, and the index is
// partial.
bool LoadIndex(sqlite3* db, SiteIndex& index, int& rc)
{
    Statement lines(db, "SELECT id, port FROM line");
    while ((rc = lines.Step()) == SQLITE_ROW)
        index.lines[lines.Text(1)] = lines.Int(0);
    if (rc != SQLITE_DONE)
        return false;
    Statement detectors(db,
                        "SELECT d.id, l.port, d.address, d.speed, d.stop_bits, d.place "
                        "FROM detector d JOIN line l ON l.id = d.line");
    while ((rc = detectors.Step()) == SQLITE_ROW) {
        const int64_t id = detectors.Int(0);
        // The casts take no check here: CheckRows has already kept each of these numbers within
        // int's range when the file was opened.
        index.detectors[Key{detectors.Text(1), static_cast<int>(detectors.Int(2)),
                            static_cast<int>(detectors.Int(3)), static_cast<int>(detectors.Int(4))}] =
            id;
        if (!detectors.Null(5)) {
            index.placeOf[id] = detectors.Int(5);
            index.nextPlace = std::max(index.nextPlace, detectors.Int(5) + 1);
        }
    }
    if (rc != SQLITE_DONE)
        return false;
    rc = SQLITE_OK;
    return true;
}

// The line's id, made when new.
int64_t LineId(sqlite3* db, SiteIndex& index, const std::string& port, int& rc)
{
    // A port seen once in this index is found from then on, including one inserted earlier in the
    // same transaction.
    const auto found = index.lines.find(port);
    if (found != index.lines.end())
        return found->second;
    Statement insert(db, "INSERT INTO line(port) VALUES (?1)");
    insert.Bind(1, port);
    // A failed insert returns 0 with rc set. Callers take 0 as the sign to stop.
    if (insert.Step() != SQLITE_DONE) {
        rc = insert.Code();
        return 0;
    }
    return index.lines[port] = LastId(db);
}

// The target's detector, made when new and put in the list when not in it;
// a name given replaces the file's (always, with replaceName).
int64_t PutTarget(sqlite3* db, SiteIndex& index, const MonitorTarget& t, bool replaceName, int& rc)
{
    const int64_t line = LineId(db, index, t.port, rc);
    if (line == 0)
        return 0;
    const auto found = index.detectors.find(KeyOf(t));
    if (found == index.detectors.end()) {
        Statement insert(db,
                         "INSERT INTO detector(line, address, speed, stop_bits, name, place, type) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0)");
        insert.Bind(1, line).Bind(2, t.address).Bind(3, t.setting.baudRate).Bind(4, t.setting.stopBits);
        insert.Bind(5, t.name).Bind(6, index.nextPlace);
        if (insert.Step() != SQLITE_DONE) {
            rc = insert.Code();
            return 0;
        }
        const int64_t id = LastId(db);
        index.detectors[KeyOf(t)] = id;
        index.placeOf[id] = index.nextPlace++;
        return id;
    }
    const int64_t id = found->second;
    const bool listed = index.placeOf.count(id) != 0;
    if (!listed || replaceName || !t.name.empty()) {
        Statement update(db,
                         "UPDATE detector SET name = CASE WHEN ?2 THEN ?3 ELSE name END, "
                         "place = coalesce(place, ?4) WHERE id = ?1");
        // ?2 picks the CASE branch: 1 writes ?3, even an empty name under replaceName, and 0 keeps
        // the stored name.
        update.Bind(1, id).Bind(2, (replaceName || !t.name.empty()) ? 1 : 0).Bind(3, t.name);
        update.Bind(4, index.nextPlace);
        if (update.Step() != SQLITE_DONE) {
            rc = update.Code();
            return 0;
        }
        // coalesce keeps the place of a listed detector, so only an unlisted one uses up
        // nextPlace.
        if (!listed)
            index.placeOf[id] = index.nextPlace++;
    }
    return id;
}

// One row (run, its place, id) for each id, in order.
int InsertEach(sqlite3* db, const char* sql, int64_t run, const std::vector<int64_t>& ids)
{
    // One prepared statement is reset and rebound for each row. The vector's index becomes the
    // row's place, so the order of ids is the order kept in the run.
    Statement st(db, sql);
    for (size_t i = 0; i < ids.size(); ++i) {
        st.Reset();
        st.Bind(1, run).Bind(2, static_cast<int64_t>(i)).Bind(3, ids[i]);
        if (st.Step() != SQLITE_DONE)
            return st.Code();
    }
    return st.Code();
}

// Every target into the site, as PutTarget puts one.
int PutAll(sqlite3* db, const std::vector<MonitorTarget>& targets, bool replaceNames)
{
    // A fresh index for each transaction. It stops at the first failing target and returns its
    // code.
    SiteIndex index;
    int rc = SQLITE_OK;
    if (LoadIndex(db, index, rc))
        for (size_t i = 0; i < targets.size() && rc == SQLITE_OK; ++i)
            PutTarget(db, index, targets[i], replaceNames, rc);
    return rc;
}

int64_t NewWalkRow(sqlite3* db, WallTime at, int& rc)
{
    // The walk's uid is made in SQL from randomblob(16), so it is never read here.
    Statement insert(db, "INSERT INTO walk(uid, started) VALUES (randomblob(16), ?1)");
    insert.Bind(1, MsOf(at));
    if (insert.Step() != SQLITE_DONE) {
        rc = insert.Code();
        return 0;
    }
    const int64_t id = LastId(db);
    // The upsert makes the new walk the current one, whether or not meta had a walk row before.
    Statement current(db,
                      "INSERT INTO meta(key, value) VALUES ('walk', ?1) "
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    current.Bind(1, id);
    if (current.Step() != SQLITE_DONE) {
        rc = current.Code();
        return 0;
    }
    return id;
}

int64_t CurrentWalk(sqlite3* db, int& rc)
{
    Statement st(db, "SELECT value FROM meta WHERE key = 'walk'");
    rc = st.Step();
    const int64_t id = rc == SQLITE_ROW ? st.Int(0) : 0;
    // A missing walk row gives id 0 with rc OK. Only a step error is passed on.
    rc = (rc == SQLITE_ROW || rc == SQLITE_DONE) ? SQLITE_OK : rc;
    return id;
}

}  // namespace

SiteResult SiteFile::PutTargets(const std::vector<MonitorTarget>& targets)
{
    // Adds the targets and lists any that were unlisted. A stored name is kept unless the target
    // gives one.
    return Transact(*impl, [&] { return PutAll(impl->db, targets, false); });
}

SiteResult SiteFile::ReplaceSite(const std::vector<MonitorTarget>& targets)
{
    return Transact(*impl, [&] {
        // Every detector is first unlisted; rows stay for the runs that name them. The index
        // loaded next then finds no places, so the targets are listed as 0, 1, 2... in their
        // order, with their names replacing the stored ones even when empty.
        const int rc = Exec(impl->db, "UPDATE detector SET place = NULL");
        return rc == SQLITE_OK ? PutAll(impl->db, targets, true) : rc;
    });
}

SiteResult SiteFile::NewWalk(WallTime at)
{
    return Transact(*impl, [&] {
        int rc = SQLITE_OK;
        NewWalkRow(impl->db, at, rc);
        return rc;
    });
}

SiteResult SiteFile::BeginRun(const std::vector<MonitorTarget>& targets, WallTime at, bool newWalk,
                              SiteRun& run)
{
    SiteConnection& f = *impl;
    SiteRun made;
    made.targets = targets;
    // Lines in the order their ports first appear, with each target's index into them. For
    // example, ports A, B, A give lines [A, B] and lineOf [0, 1, 0].
    for (const MonitorTarget& target : targets) {
        const auto known = std::find(made.lines.begin(), made.lines.end(), target.port);
        made.lineOf.push_back(static_cast<size_t>(known - made.lines.begin()));
        if (known == made.lines.end())
            made.lines.push_back(target.port);
    }
    SiteResult r = Transact(f, [&] {
        SiteIndex index;
        int rc = SQLITE_OK;
        if (LoadIndex(f.db, index, rc))
            for (size_t i = 0; i < targets.size() && rc == SQLITE_OK; ++i)
                made.detectors.push_back(PutTarget(f.db, index, targets[i], false, rc));
        for (size_t i = 0; i < made.lines.size() && rc == SQLITE_OK; ++i)
            made.lineIds.push_back(LineId(f.db, index, made.lines[i], rc));
        int64_t walk = 0;
        // A new walk is started when asked, and also when there is no current one.
        if (rc == SQLITE_OK)
            walk = newWalk ? 0 : CurrentWalk(f.db, rc);
        if (rc == SQLITE_OK && walk == 0)
            walk = NewWalkRow(f.db, at, rc);
        if (rc != SQLITE_OK)
            return rc;
        Statement insert(f.db,
                         "INSERT INTO run(uid, walk, started, ended, program) "
                         "VALUES (randomblob(16), ?1, ?2, NULL, ?3)");
        insert.Bind(1, walk).Bind(2, MsOf(at)).Bind(3, f.program);
        if (insert.Step() != SQLITE_DONE)
            return insert.Code();
        made.id = LastId(f.db);
        // The uid was made in SQL, so it is read back to be kept in hex.
        Statement uid(f.db, "SELECT uid FROM run WHERE id = ?1");
        uid.Bind(1, made.id);
        if (uid.Step() != SQLITE_ROW)
            return uid.Code() != SQLITE_OK ? uid.Code() : SQLITE_CORRUPT;
        made.uid = siteinner::Hex(uid.Blob(0));
        // Each line and each detector gets its row now, with zeros and -1 timings that stay until
        // a summary fills them.
        rc = InsertEach(f.db,
                        "INSERT INTO run_line(run, place, line, identity, error, error_text, away, "
                        "cycles, median_cycle_us) VALUES (?1, ?2, ?3, '', 0, '', 0, 0, -1)",
                        made.id, made.lineIds);
        if (rc != SQLITE_OK)
            return rc;
        return InsertEach(f.db,
                          "INSERT INTO run_detector(run, place, detector, summed, seen, lost, "
                          "state, answers, silent, garbled, exceptions, min_us, median_us, max_us) "
                          "VALUES (?1, ?2, ?3, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1)",
                          made.id, made.detectors);
    });
    if (!r.Ok())
        return r;
    // Runs after the commit. If this read fails, the run is already in the file, but the caller's
    // run is left unchanged.
    r = Walk(targets, made.walk);
    if (!r.Ok())
        return r;
    Statement types(f.db, "SELECT type FROM detector WHERE id = ?1");
    for (int64_t id : made.detectors) {
        types.Reset();
        types.Bind(1, id);
        // A detector whose type cannot be read counts as type 0.
        made.types.push_back(types.Step() == SQLITE_ROW ? static_cast<int>(types.Int(0)) : 0);
    }
    // The caller's run is replaced only when everything has succeeded.
    run = std::move(made);
    return SiteOk();
}

namespace {

// One event's row, under the seq it was given.
int PutEvent(SiteConnection& f, const SiteRun& run, const SiteRecord& record, std::vector<int>& types)
{
    const MonitorEvent& e = record.event;
    static const char* const kSql =
        "INSERT INTO event(run, seq, time, kind, place, line, state, old, code, setting, text) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
    // The cached statement is reused for every event. Each of its eleven parameters is bound or
    // set null below, so no value from the last event carries over.
    Statement& st = f.Cached(kSql);
    st.Bind(1, run.id).Bind(2, static_cast<int64_t>(record.seq)).Bind(3, MsOf(e.time));
    st.Bind(4, siteschema::KindCode(static_cast<int>(e.kind)));
    // A detector event with a target outside the run is stored as a line event instead.
    const bool ofDetector = DetectorKind(e.kind) && e.target < run.detectors.size();
    if (ofDetector)
        st.Bind(5, static_cast<int64_t>(e.target)).BindNull(6);
    else
        st.BindNull(5).Bind(6, static_cast<int64_t>(e.line));
    if (StateKind(e.kind))
        st.Bind(7, e.state);
    else
        st.BindNull(7);
    if (e.kind == MonitorEventKind::Change)
        st.Bind(8, e.oldState);
    else
        st.BindNull(8);
    // One column serves two uses: the outcome of a reset, or the error code of an ended run or
    // failed line.
    if (e.kind == MonitorEventKind::Reset)
        st.Bind(9, e.resetOk ? 1 : 0);
    else if (e.kind == MonitorEventKind::Ended || e.kind == MonitorEventKind::LineFailed)
        st.Bind(9, e.error);
    else
        st.BindNull(9);
    // Only a reset sent to the whole line keeps the setting it was sent at.
    if (e.kind == MonitorEventKind::Reset && !ofDetector)
        st.Bind(10, SettingCode(e.setting));
    else
        st.BindNull(10);
    if (!e.text.empty())
        st.Bind(11, e.text);
    else
        st.BindNull(11);
    if (st.Step() != SQLITE_DONE)
        return st.Code();
    // The detector's type and its time are written only when the state gives a type different from
    // the one this transaction last saw. For example, a stored 0 followed by a state with
    // ST_TYPE_3IR writes 2 once.
    if (ofDetector && StateKind(e.kind)) {
        const int type = SiteTypeOf(e.state);
        if (types[e.target] != type) {
            Statement update(f.db, "UPDATE detector SET type = ?2, type_at = ?3 WHERE id = ?1");
            update.Bind(1, run.detectors[e.target]).Bind(2, type).Bind(3, MsOf(e.time));
            if (update.Step() != SQLITE_DONE)
                return update.Code();
            types[e.target] = type;
        }
    }
    return SQLITE_OK;
}

// A detector's walk record: each time kept with the run it was first seen
// in (a record continued from an earlier run keeps that run).
int PutWalk(SiteConnection& f, const SiteRun& run, const SiteRecord& record)
{
    // A target outside the run writes nothing and is not an error.
    if (record.target >= run.detectors.size())
        return SQLITE_OK;
    // Each *_run column keeps its run while its time stays the same, and IS treats two NULLs as
    // the same. For example, a fire time first written by run 7 keeps fire_run 7 when run 9 writes
    // the same time, but a new time gives 9.
    Statement& st = f.Cached(
                 "INSERT INTO mark(walk, detector, fire, fire_run, fault, fault_run, reset, "
                 "reset_run) VALUES (?1, ?2, ?3, ?4, ?5, ?4, ?6, ?4) "
                 "ON CONFLICT(walk, detector) DO UPDATE SET "
                 "fire_run = CASE WHEN fire IS excluded.fire THEN fire_run ELSE excluded.fire_run END, "
                 "fault_run = CASE WHEN fault IS excluded.fault THEN fault_run ELSE excluded.fault_run END, "
                 "reset_run = CASE WHEN reset IS excluded.reset THEN reset_run ELSE excluded.reset_run END, "
                 "fire = excluded.fire, fault = excluded.fault, reset = excluded.reset");
    const WalkRecord& w = record.walk;
    // ?4 serves as the run for all three columns of a new row.
    st.Bind(1, run.walk.id).Bind(2, run.detectors[record.target]).Bind(4, run.id);
    if (w.fireSeen)
        st.Bind(3, MsOf(w.fireAt));
    else
        st.BindNull(3);
    if (w.faultSeen)
        st.Bind(5, MsOf(w.faultAt));
    else
        st.BindNull(5);
    if (w.resetSeen)
        st.Bind(6, MsOf(w.resetAt));
    else
        st.BindNull(6);
    return st.Step() == SQLITE_DONE ? SQLITE_OK : st.Code();
}

int PutSummary(sqlite3* db, SiteIndex& index, const SiteRun& run, const SiteSummary& summary)
{
    const MonitorSnapshot& s = summary.snapshot;
    Statement detector(db,
                       "UPDATE run_detector SET summed = 1, seen = ?3, lost = ?4, state = ?5, "
                       "answers = ?6, silent = ?7, garbled = ?8, exceptions = ?9, min_us = ?10, "
                       "median_us = ?11, max_us = ?12 WHERE run = ?1 AND place = ?2");
    // Snapshot entry i updates the row at place i. Entries beyond either side are ignored.
    for (size_t i = 0; i < s.detectors.size() && i < run.detectors.size(); ++i) {
        const DetectorStatus& d = s.detectors[i];
        detector.Reset();
        detector.Bind(1, run.id).Bind(2, static_cast<int64_t>(i)).Bind(3, d.seen ? 1 : 0);
        detector.Bind(4, d.lost ? 1 : 0).Bind(5, d.state);
        detector.Bind(6, static_cast<int64_t>(d.health.answers));
        detector.Bind(7, static_cast<int64_t>(d.health.silent));
        detector.Bind(8, static_cast<int64_t>(d.health.garbled));
        detector.Bind(9, static_cast<int64_t>(d.health.exceptions));
        detector.Bind(10, d.health.minMicros).Bind(11, d.health.medianMicros).Bind(12, d.health.maxMicros);
        if (detector.Step() != SQLITE_DONE)
            return detector.Code();
    }
    Statement line(db,
                   "UPDATE run_line SET identity = ?3, error = ?4, error_text = ?5, away = ?6, "
                   "cycles = ?7, median_cycle_us = ?8 WHERE run = ?1 AND place = ?2");
    for (size_t i = 0; i < s.lines.size() && i < run.lineIds.size(); ++i) {
        const LineStatus& l = s.lines[i];
        line.Reset();
        line.Bind(1, run.id).Bind(2, static_cast<int64_t>(i)).Bind(3, l.identity).Bind(4, l.error);
        line.Bind(5, l.errorText).Bind(6, l.lineAway ? 1 : 0);
        line.Bind(7, static_cast<int64_t>(l.cycles)).Bind(8, l.medianCycleMicros);
        if (line.Step() != SQLITE_DONE)
            return line.Code();
    }
    // The run's health rows are deleted first, so the latest summary replaces all of them,
    // including rows for lines or addresses that are no longer reported.
    Statement clear(db, "DELETE FROM health WHERE run = ?1");
    clear.Bind(1, run.id);
    if (clear.Step() != SQLITE_DONE)
        return clear.Code();
    Statement health(db,
                     "INSERT OR REPLACE INTO health(run, line, address, frames_out, frames_in, valid, "
                     "silent, garbled, late, exceptions, line_errors, min_us, median_us, max_us, "
                     "hints, modbus_tcp, stray_bursts, silent_addresses) VALUES "
                     "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
    for (const auto& named : summary.health) {
        int rc = SQLITE_OK;
        const int64_t lineId = LineId(db, index, named.first, rc);
        if (rc != SQLITE_OK)
            return rc;
        const LineHealth& h = named.second;
        // The line's own row goes first, then one row for each detector.
        std::vector<const HealthRow*> rows{&h.line};
        for (const HealthRow& r : h.detectors)
            rows.push_back(&r);
        for (const HealthRow* r : rows) {
            std::string hints;
            for (const std::string& hint : r->hints)
                hints += (hints.empty() ? "" : "\n") + hint;
            // The line's row is stored under address 0 and alone carries the line-wide figures.
            // Detector rows store 0 for those.
            const bool whole = r == &h.line;
            health.Reset();
            health.Bind(1, run.id).Bind(2, lineId).Bind(3, whole ? 0 : r->address);
            health.Bind(4, r->framesOut).Bind(5, r->framesIn).Bind(6, r->valid).Bind(7, r->silent);
            health.Bind(8, r->garbled).Bind(9, r->late).Bind(10, r->exceptions).Bind(11, r->lineErrors);
            health.Bind(12, r->minMicros).Bind(13, r->medianMicros).Bind(14, r->maxMicros).Bind(15, hints);
            health.Bind(16, whole && h.modbusTcp ? 1 : 0).Bind(17, whole ? h.strayBursts : 0);
            health.Bind(18, whole ? h.silentAddresses : 0);
            if (health.Step() != SQLITE_DONE)
                return health.Code();
        }
    }
    return SQLITE_OK;
}

}  // namespace

SiteResult SiteFile::Write(SiteRun& run, std::vector<SiteRecord>& records)
{
    SiteConnection& f = *impl;
    if (!f.writable)
        return NotWritable(f.path);
    // Numbered before anything is tried: a number handed out is never
    // handed out again, kept or not.
    for (SiteRecord& r : records)
        if (r.kind == SiteRecordKind::Event)
            r.seq = run.nextSeq++;
    // The types as this transaction leaves them, the run's once it commits.
    std::vector<int> types = run.types;
    // Detectors with no type read get 0, so every index PutEvent can use exists.
    types.resize(run.detectors.size(), 0);
    bool committed = false;
    const SiteResult r = Transact(f, [&] {
        SiteIndex index;
        bool indexed = false;
        int rc = SQLITE_OK;
        for (size_t i = 0; i < records.size() && rc == SQLITE_OK; ++i) {
            const SiteRecord& record = records[i];
            switch (record.kind) {
            case SiteRecordKind::Event: rc = PutEvent(f, run, record, types); break;
            case SiteRecordKind::Walk: rc = PutWalk(f, run, record); break;
            case SiteRecordKind::Summary:
                // A summary record with no summary is skipped. The index is loaded at most once
                // per write, only when a summary needs line ids.
                if (!record.summary)
                    break;
                if (!indexed)
                    indexed = LoadIndex(f.db, index, rc);
                if (rc == SQLITE_OK)
                    rc = PutSummary(f.db, index, run, *record.summary);
                break;
            case SiteRecordKind::End: {
                Statement end(f.db, "UPDATE run SET ended = ?2 WHERE id = ?1");
                end.Bind(1, run.id).Bind(2, MsOf(record.at));
                rc = end.Step() == SQLITE_DONE ? SQLITE_OK : end.Code();
                break;
            }
            }
        }
        return rc;
    }, &committed);
    // A rolled-back write leaves run.types as it was, so later writes compare against what the
    // file really holds.
    if (committed)
        run.types = types;
    return r;
}

SiteResult SiteFile::Keep(const std::string& port, const CommissionedDetector& d)
{
    // The target has no name, so an existing detector keeps its name and a new one is made
    // unnamed; either way it is listed.
    MonitorTarget target;
    target.port = port;
    target.address = d.address;
    target.setting = d.setting;
    sqlite3* db = impl->db;
    return Transact(*impl, [&] {
        SiteIndex index;
        int rc = SQLITE_OK;
        int64_t id = 0;
        if (LoadIndex(db, index, rc))
            id = PutTarget(db, index, target, false, rc);
        if (rc != SQLITE_OK)
            return rc;
        Statement type(db, "UPDATE detector SET type = ?2, type_at = ?3 WHERE id = ?1");
        // The commissioned state sets the type directly, with no comparison against the stored
        // type.
        type.Bind(1, id).Bind(2, SiteTypeOf(d.state)).Bind(3, MsOf(d.at));
        if (type.Step() != SQLITE_DONE)
            return type.Code();
        Statement step(db,
                       "INSERT INTO commission(uid, time, detector, state, proof) "
                       "VALUES (randomblob(16), ?1, ?2, ?3, ?4)");
        // The proof column is 1 when the detector was proven by echo and 2 otherwise.
        step.Bind(1, MsOf(d.at)).Bind(2, id).Bind(3, d.state).Bind(4, d.byEcho ? 1 : 2);
        return step.Step() == SQLITE_DONE ? SQLITE_OK : step.Code();
    });
}

// ---------------------------------------------------------------- reading

namespace {

// The failure of a read that stopped early, or SiteOk.
SiteResult ReadEnd(sqlite3* db, int rc, const std::string& path)
{
    // DONE, or OK from helpers that map DONE themselves, means the read ran to the end.
    return rc == SQLITE_DONE || rc == SQLITE_OK ? SiteOk() : siteschema::Failure(db, rc, path);
}

// The walk records of a walk by detector id.
bool WalkMarks(sqlite3* db, int64_t walk, std::map<int64_t, WalkRecord>& out, int& rc)
{
    Statement st(db, "SELECT detector, fire, fault, reset FROM mark WHERE walk = ?1");
    st.Bind(1, walk);
    while ((rc = st.Step()) == SQLITE_ROW) {
        WalkRecord w;
        // A NULL column means that mark was never seen, and its time stays at the default.
        w.fireSeen = !st.Null(1);
        w.fireAt = w.fireSeen ? TimeOfMs(st.Int(1)) : WallTime{};
        w.faultSeen = !st.Null(2);
        w.faultAt = w.faultSeen ? TimeOfMs(st.Int(2)) : WallTime{};
        w.resetSeen = !st.Null(3);
        w.resetAt = w.resetSeen ? TimeOfMs(st.Int(3)) : WallTime{};
        // Keyed by detector id. The file's key on walk and detector gives at most one row per id.
        out[st.Int(0)] = w;
    }
    return rc == SQLITE_DONE;
}

// What a run's events say of each of its detectors, for a run without a
// summary: seen, lost, the last state and its time.
bool StatesFromEvents(sqlite3* db, int64_t run, std::vector<DetectorStatus>& detectors, int& rc)
{
    Statement st(db,
                 "SELECT kind, place, state, time FROM event WHERE run = ?1 AND place IS NOT NULL "
                 "ORDER BY seq");
    st.Bind(1, run);
    while ((rc = st.Step()) == SQLITE_ROW) {
        const int kind = siteschema::KindOfCode(static_cast<int>(st.Int(0)));
        const int64_t place = st.Int(1);
        // Places outside the run are skipped rather than counted as damage.
        if (place < 0 || static_cast<uint64_t>(place) >= detectors.size())
            continue;
        DetectorStatus& d = detectors[static_cast<size_t>(place)];
        switch (static_cast<MonitorEventKind>(kind)) {
        case MonitorEventKind::First: case MonitorEventKind::Change: case MonitorEventKind::Back:
            d.seen = true;
            d.lost = false;
            d.state = static_cast<uint16_t>(st.Int(2));
            d.lastChange = TimeOfMs(st.Int(3));
            break;
        // Lost keeps the last state, and a later First, Change or Back clears it again.
        case MonitorEventKind::Lost: d.lost = true; break;
        default: break;
        }
    }
    return rc == SQLITE_DONE;
}

struct RunRow {
    int64_t walk = 0;
    WallTime started{};
    WallTime ended{};
};

bool RunRowOf(sqlite3* db, int64_t run, RunRow& row, int& rc)
{
    Statement st(db, "SELECT walk, started, ended FROM run WHERE id = ?1");
    st.Bind(1, run);
    rc = st.Step();
    // No row gives false with rc DONE, which RunSnapshot reports as NotFound.
    if (rc != SQLITE_ROW)
        return false;
    row.walk = st.Int(0);
    row.started = TimeOfMs(st.Int(1));
    row.ended = st.Null(2) ? WallTime{} : TimeOfMs(st.Int(2));
    rc = SQLITE_OK;
    return true;
}

WallTime WalkStart(sqlite3* db, int64_t walk)
{
    Statement st(db, "SELECT started FROM walk WHERE id = ?1");
    st.Bind(1, walk);
    // A walk that is not found gives the zero time.
    return st.Step() == SQLITE_ROW ? TimeOfMs(st.Int(0)) : WallTime{};
}

// The run's lines in their order.
bool RunLines(sqlite3* db, int64_t run, std::vector<LineStatus>& lines, int& rc)
{
    Statement st(db,
                 "SELECT l.port, rl.identity, rl.error, rl.error_text, rl.away, rl.cycles, "
                 "rl.median_cycle_us FROM run_line rl JOIN line l ON l.id = rl.line "
                 "WHERE rl.run = ?1 ORDER BY rl.place");
    st.Bind(1, run);
    while ((rc = st.Step()) == SQLITE_ROW) {
        LineStatus l;
        l.port = st.Text(0);
        // An empty identity falls back to the port.
        l.identity = st.Text(1).empty() ? l.port : st.Text(1);
        l.error = static_cast<unsigned short>(st.Int(2));
        l.errorText = st.Text(3);
        l.lineAway = st.Int(4) != 0;
        // A negative count from the file reads as zero.
        l.cycles = static_cast<unsigned long long>(std::max<int64_t>(0, st.Int(5)));
        l.medianCycleMicros = static_cast<long>(st.Int(6));
        lines.push_back(l);
    }
    return rc == SQLITE_DONE;
}

// The run's detectors in their flat order, from their last summary; the
// ids beside them, and whether any has no summary.
bool RunDetectors(sqlite3* db, int64_t run, std::vector<DetectorStatus>& out,
                  std::vector<int64_t>& ids, bool& unsummed, int& rc)
{
    Statement st(db,
                 "SELECT l.port, d.address, d.speed, d.stop_bits, d.name, rd.summed, rd.seen, "
                 "rd.lost, rd.state, rd.answers, rd.silent, rd.garbled, rd.exceptions, rd.min_us, "
                 "rd.median_us, rd.max_us, d.id FROM run_detector rd "
                 "JOIN detector d ON d.id = rd.detector JOIN line l ON l.id = d.line "
                 "WHERE rd.run = ?1 ORDER BY rd.place");
    st.Bind(1, run);
    unsummed = false;
    while ((rc = st.Step()) == SQLITE_ROW) {
        DetectorStatus d;
        d.target.port = st.Text(0);
        d.target.address = static_cast<int>(st.Int(1));
        d.target.setting = {static_cast<int>(st.Int(2)), static_cast<int>(st.Int(3))};
        d.target.name = st.Text(4);
        // A row with no summary keeps the status defaults apart from its target, and the flag
        // tells the caller to fill it from events.
        if (st.Int(5) == 0) {
            unsummed = true;
        } else {
            d.seen = st.Int(6) != 0;
            d.lost = st.Int(7) != 0;
            d.state = static_cast<uint16_t>(st.Int(8));
            d.health.answers = static_cast<unsigned long long>(std::max<int64_t>(0, st.Int(9)));
            d.health.silent = static_cast<unsigned long long>(std::max<int64_t>(0, st.Int(10)));
            d.health.garbled = static_cast<unsigned long long>(std::max<int64_t>(0, st.Int(11)));
            d.health.exceptions = static_cast<unsigned long long>(std::max<int64_t>(0, st.Int(12)));
            d.health.minMicros = static_cast<long>(st.Int(13));
            d.health.medianMicros = static_cast<long>(st.Int(14));
            d.health.maxMicros = static_cast<long>(st.Int(15));
            d.health.answered = d.health.answers > 0;
        }
        // The ids stay aligned with out by index.
        ids.push_back(st.Int(16));
        out.push_back(d);
    }
    return rc == SQLITE_DONE;
}

// The run's figures over its lines, as SiteMonitor gives them.
void SumLines(MonitorSnapshot& s)
{
    s.device.clear();
    // The device is the ports joined by ", ". Cycles is the smallest non-zero count and the median
    // cycle is the largest. For example, counts 0, 120 and 80 give 80.
    bool anyCycles = false;
    for (const LineStatus& l : s.lines) {
        s.device += (s.device.empty() ? "" : ", ") + l.port;
        s.lineAway = s.lineAway || l.lineAway;
        if (l.cycles > 0) {
            s.cycles = anyCycles ? std::min(s.cycles, l.cycles) : l.cycles;
            anyCycles = true;
        }
        s.medianCycleMicros = std::max(s.medianCycleMicros, l.medianCycleMicros);
    }
    // The error is taken only with a single line. With several, the snapshot's value stays as it
    // was.
    if (s.lines.size() == 1)
        s.error = s.lines.front().error;
}

}  // namespace

SiteResult SiteFile::Site(std::vector<SiteDetector>& out) const
{
    out.clear();
    // Only listed detectors, by place and then id.
    Statement st(impl->db,
                 "SELECT d.id, l.port, d.address, d.speed, d.stop_bits, d.name, d.type, d.type_at "
                 "FROM detector d JOIN line l ON l.id = d.line WHERE d.place IS NOT NULL "
                 "ORDER BY d.place, d.id");
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
        SiteDetector d;
        d.id = st.Int(0);
        d.target.port = st.Text(1);
        d.target.address = static_cast<int>(st.Int(2));
        d.target.setting = {static_cast<int>(st.Int(3)), static_cast<int>(st.Int(4))};
        d.target.name = st.Text(5);
        d.type = static_cast<int>(st.Int(6));
        d.typeAt = st.Null(7) ? WallTime{} : TimeOfMs(st.Int(7));
        out.push_back(d);
    }
    return ReadEnd(impl->db, rc, impl->path);
}

SiteResult SiteFile::Targets(std::vector<MonitorTarget>& out) const
{
    std::vector<SiteDetector> site;
    // The list gathered so far is returned even when the read failed.
    const SiteResult r = Site(site);
    out.clear();
    for (const SiteDetector& d : site)
        out.push_back(d.target);
    return r;
}

SiteResult SiteFile::CurrentWalkId(int64_t& walk) const
{
    int rc = SQLITE_OK;
    walk = CurrentWalk(impl->db, rc);
    return ReadEnd(impl->db, rc, impl->path);
}

SiteResult SiteFile::Walk(const std::vector<MonitorTarget>& targets, SiteWalk& out) const
{
    out = SiteWalk{};
    // One record for each target, at the same index. A target not in the file, or with no mark,
    // keeps an empty record.
    out.records.assign(targets.size(), WalkRecord{});
    out.summary.total = targets.size();
    int rc = SQLITE_OK;
    out.id = CurrentWalk(impl->db, rc);
    // With no current walk, the empty records are returned with Ok.
    if (rc != SQLITE_OK || out.id == 0)
        return ReadEnd(impl->db, rc, impl->path);
    out.startedAt = WalkStart(impl->db, out.id);
    SiteIndex index;
    std::map<int64_t, WalkRecord> marks;
    if (!LoadIndex(impl->db, index, rc) || !WalkMarks(impl->db, out.id, marks, rc))
        return ReadEnd(impl->db, rc, impl->path);
    for (size_t i = 0; i < targets.size(); ++i) {
        const auto id = index.detectors.find(KeyOf(targets[i]));
        if (id == index.detectors.end())
            continue;
        const auto mark = marks.find(id->second);
        if (mark == marks.end())
            continue;
        out.records[i] = mark->second;
        // Tested is counted only for targets that have a mark.
        if (mark->second.Tested())
            ++out.summary.tested;
    }
    return SiteOk();
}

SiteResult SiteFile::Walks(std::vector<SiteWalk>& out) const
{
    out.clear();
    Statement st(impl->db, "SELECT id, started FROM walk ORDER BY id");
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
        SiteWalk w;
        w.id = st.Int(0);
        w.startedAt = TimeOfMs(st.Int(1));
        out.push_back(w);
    }
    return ReadEnd(impl->db, rc, impl->path);
}

SiteResult SiteFile::Runs(std::vector<SiteRunInfo>& out) const
{
    out.clear();
    Statement st(impl->db, "SELECT id, uid, walk, started, ended, program FROM run ORDER BY id");
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
        SiteRunInfo r;
        r.id = st.Int(0);
        r.uid = siteinner::Hex(st.Blob(1));
        r.walk = st.Int(2);
        r.startedAt = TimeOfMs(st.Int(3));
        r.endedAt = st.Null(4) ? WallTime{} : TimeOfMs(st.Int(4));
        r.program = st.Text(5);
        out.push_back(r);
    }
    if (rc != SQLITE_DONE)
        return ReadEnd(impl->db, rc, impl->path);
    // The ports of each run are read with one statement, reset for each run, in place order.
    Statement lines(impl->db,
                    "SELECT l.port FROM run_line rl JOIN line l ON l.id = rl.line "
                    "WHERE rl.run = ?1 ORDER BY rl.place");
    for (SiteRunInfo& r : out) {
        lines.Reset();
        lines.Bind(1, r.id);
        while ((rc = lines.Step()) == SQLITE_ROW)
            r.lines.push_back(lines.Text(0));
        if (rc != SQLITE_DONE)
            return ReadEnd(impl->db, rc, impl->path);
    }
    return SiteOk();
}

SiteResult SiteFile::RunSnapshot(int64_t run, MonitorSnapshot& out) const
{
    sqlite3* db = impl->db;
    out = MonitorSnapshot{};
    int rc = SQLITE_OK;
    RunRow row;
    // A run that is not there is NotFound, naming its id. Any other failure is the read's fault.
    if (!RunRowOf(db, run, row, rc)) {
        if (rc == SQLITE_DONE)
            return SiteFailure(SiteFault::NotFound, impl->path, "нет запуска " + std::to_string(run));
        return ReadEnd(db, rc, impl->path);
    }
    std::vector<int64_t> ids;
    bool unsummed = false;
    std::map<int64_t, WalkRecord> marks;
    if (!RunLines(db, run, out.lines, rc) || !RunDetectors(db, run, out.detectors, ids, unsummed, rc) ||
        !WalkMarks(db, row.walk, marks, rc))
        return ReadEnd(db, rc, impl->path);
    if (unsummed) {
        // Only the rows without a summary take what the events say.
        std::vector<DetectorStatus> fromEvents = out.detectors;
        for (DetectorStatus& d : fromEvents) {
            d.seen = d.lost = false;
            d.state = 0;
        }
        if (!StatesFromEvents(db, run, fromEvents, rc))
            return ReadEnd(db, rc, impl->path);
        Statement summed(db, "SELECT place FROM run_detector WHERE run = ?1 AND summed = 0");
        summed.Bind(1, run);
        while ((rc = summed.Step()) == SQLITE_ROW) {
            const int64_t place = summed.Int(0);
            if (place >= 0 && static_cast<uint64_t>(place) < out.detectors.size())
                out.detectors[static_cast<size_t>(place)] = fromEvents[static_cast<size_t>(place)];
        }
        if (rc != SQLITE_DONE)
            return ReadEnd(db, rc, impl->path);
    }
    for (size_t i = 0; i < out.detectors.size(); ++i) {
        DetectorStatus& d = out.detectors[i];
        // With a port repeated, the last matching line wins.
        for (size_t k = 0; k < out.lines.size(); ++k)
            if (out.lines[k].port == d.target.port)
                d.line = k;
        // ids[i] belongs to out.detectors[i], since both come from the same row.
        const auto mark = marks.find(ids[i]);
        if (mark != marks.end())
            d.walk = mark->second;
    }
    out.startedAt = row.started;
    out.walkStartedAt = WalkStart(db, row.walk);
    SumLines(out);
    return SiteOk();
}

SiteResult SiteFile::WalkSnapshot(int64_t walk, MonitorSnapshot& out) const
{
    sqlite3* db = impl->db;
    out = MonitorSnapshot{};
    int rc = SQLITE_OK;
    // Walk 0 means the current walk, and it stays 0 when there is none.
    if (walk == 0)
        walk = CurrentWalk(db, rc);
    if (rc != SQLITE_OK)
        return ReadEnd(db, rc, impl->path);
    std::vector<SiteDetector> site;
    SiteResult r = Site(site);
    if (!r.Ok())
        return r;
    std::map<int64_t, size_t> placeOf;
    // The snapshot starts from the listed detectors, in place order. Lines are made in the order
    // their ports first appear, named by their port.
    for (const SiteDetector& d : site) {
        DetectorStatus status;
        status.target = d.target;
        placeOf[d.id] = out.detectors.size();
        out.detectors.push_back(status);
        const bool known = std::any_of(out.lines.begin(), out.lines.end(),
                                       [&](const LineStatus& l) { return l.port == d.target.port; });
        if (!known) {
            LineStatus line;
            line.port = line.identity = d.target.port;
            out.lines.push_back(line);
        }
    }
    for (DetectorStatus& d : out.detectors)
        for (size_t k = 0; k < out.lines.size(); ++k)
            if (out.lines[k].port == d.target.port)
                d.line = k;
    // Without a walk, the list with its empty records is all there is.
    if (walk == 0)
        return SiteOk();
    std::map<int64_t, WalkRecord> marks;
    if (!WalkMarks(db, walk, marks, rc))
        return ReadEnd(db, rc, impl->path);
    for (const auto& mark : marks) {
        const auto at = placeOf.find(mark.first);
        if (at != placeOf.end())
            out.detectors[at->second].walk = mark.second;
    }
    out.walkStartedAt = WalkStart(db, walk);
    // Each detector's state and counts, and each line's status, from the
    // last run of the walk that had it.
    std::vector<int64_t> runs;
    {
        Statement st(db, "SELECT id FROM run WHERE walk = ?1 ORDER BY id");
        st.Bind(1, walk);
        while ((rc = st.Step()) == SQLITE_ROW)
            runs.push_back(st.Int(0));
        if (rc != SQLITE_DONE)
            return ReadEnd(db, rc, impl->path);
    }
    // Runs are taken oldest first, each overwriting, so every detector and line shows the newest
    // run of the walk that had it.
    for (int64_t run : runs) {
        MonitorSnapshot one;
        r = RunSnapshot(run, one);
        if (!r.Ok())
            return r;
        // The walk snapshot starts when its first run did.
        if (run == runs.front())
            out.startedAt = one.startedAt;
        std::vector<int64_t> ids;
        {
            // The same order by place as RunDetectors, so index i here matches one.detectors[i].
            Statement st(db, "SELECT detector FROM run_detector WHERE run = ?1 ORDER BY place");
            st.Bind(1, run);
            while ((rc = st.Step()) == SQLITE_ROW)
                ids.push_back(st.Int(0));
            if (rc != SQLITE_DONE)
                return ReadEnd(db, rc, impl->path);
        }
        for (size_t i = 0; i < ids.size() && i < one.detectors.size(); ++i) {
            const auto at = placeOf.find(ids[i]);
            if (at == placeOf.end())
                continue;
            DetectorStatus& d = out.detectors[at->second];
            // The walk record, line index and target come from the list and survive the run's
            // figures.
            const WalkRecord walkRecord = d.walk;
            const size_t line = d.line;
            const MonitorTarget target = d.target;
            d = one.detectors[i];
            d.walk = walkRecord;
            d.line = line;
            d.target = target;
        }
        // Line figures are matched by port, and lines the list does not have are ignored.
        for (const LineStatus& l : one.lines)
            for (LineStatus& mine : out.lines)
                if (mine.port == l.port)
                    mine = l;
    }
    SumLines(out);
    return SiteOk();
}

SiteResult SiteFile::Events(int64_t run,
                            const std::function<bool(const MonitorEvent&, uint64_t seq)>& each) const
{
    sqlite3* db = impl->db;
    std::vector<MonitorTarget> targets;
    std::vector<size_t> lineOf;
    {
        std::vector<LineStatus> lines;
        std::vector<DetectorStatus> detectors;
        std::vector<int64_t> ids;
        bool unsummed = false;
        int rc = SQLITE_OK;
        // The run's targets, with each one's line index, are rebuilt from its rows, so each event
        // can be given back its address, setting and line.
        if (!RunLines(db, run, lines, rc) || !RunDetectors(db, run, detectors, ids, unsummed, rc))
            return ReadEnd(db, rc, impl->path);
        for (const DetectorStatus& d : detectors) {
            targets.push_back(d.target);
            size_t line = 0;
            for (size_t k = 0; k < lines.size(); ++k)
                if (lines[k].port == d.target.port)
                    line = k;
            lineOf.push_back(line);
        }
    }
    Statement st(db,
                 "SELECT seq, time, kind, place, line, state, old, code, setting, text FROM event "
                 "WHERE run = ?1 ORDER BY seq");
    st.Bind(1, run);
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
        const int kind = siteschema::KindOfCode(static_cast<int>(st.Int(2)));
        // A kind code with no known kind stops the read as damage.
        if (kind < 0)
            return Damaged(impl->path, "событие неизвестного вида");
        MonitorEvent e;
        e.kind = static_cast<MonitorEventKind>(kind);
        e.time = TimeOfMs(st.Int(1));
        if (!st.Null(3)) {
            const int64_t place = st.Int(3);
            // A place outside the run stops the read as damage; StatesFromEvents skips such rows
            // instead.
            if (place < 0 || static_cast<uint64_t>(place) >= targets.size())
                return Damaged(impl->path, "событие детектора, которого нет в запуске");
            e.target = static_cast<size_t>(place);
            e.address = targets[e.target].address;
            e.setting = targets[e.target].setting;
            e.line = lineOf[e.target];
        } else {
            e.target = MonitorEvent::npos;
            e.line = st.Null(4) || st.Int(4) < 0 ? 0 : static_cast<size_t>(st.Int(4));
            if (!st.Null(8))
                e.setting = SettingOfCode(st.Int(8));
        }
        e.state = static_cast<uint16_t>(st.Int(5));
        e.oldState = static_cast<uint16_t>(st.Int(6));
        // The code column is read back the way PutEvent wrote it: a flag for a reset, an error
        // code otherwise.
        if (e.kind == MonitorEventKind::Reset)
            e.resetOk = st.Int(7) != 0;
        else
            e.error = static_cast<unsigned short>(st.Int(7));
        e.text = st.Text(9);
        // The callback returns false to stop, which still counts as success.
        if (!each(e, static_cast<uint64_t>(st.Int(0))))
            return SiteOk();
    }
    return ReadEnd(db, rc, impl->path);
}

SiteResult SiteFile::Commissioned(std::vector<SiteCommissionStep>& out) const
{
    out.clear();
    // Ordered by time, then by id for steps at the same time.
    Statement st(impl->db,
                 "SELECT c.time, l.port, d.address, d.speed, d.stop_bits, c.state, c.proof "
                 "FROM commission c JOIN detector d ON d.id = c.detector "
                 "JOIN line l ON l.id = d.line ORDER BY c.time, c.id");
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
        SiteCommissionStep s;
        s.detector.at = TimeOfMs(st.Int(0));
        s.port = st.Text(1);
        s.detector.address = static_cast<int>(st.Int(2));
        s.detector.setting = {static_cast<int>(st.Int(3)), static_cast<int>(st.Int(4))};
        s.detector.state = static_cast<uint16_t>(st.Int(5));
        // Only proof 1 means proven by echo.
        s.detector.byEcho = st.Int(6) == 1;
        out.push_back(s);
    }
    return ReadEnd(impl->db, rc, impl->path);
}

SiteResult SiteFile::RunHealth(int64_t run, LineHealths& out) const
{
    out.clear();
    Statement st(impl->db,
                 "SELECT l.port, h.address, h.frames_out, h.frames_in, h.valid, h.silent, h.garbled, "
                 "h.late, h.exceptions, h.line_errors, h.min_us, h.median_us, h.max_us, h.hints, "
                 "h.modbus_tcp, h.stray_bursts, h.silent_addresses FROM health h "
                 "JOIN line l ON l.id = h.line LEFT JOIN run_line rl ON rl.run = h.run AND "
                 "rl.line = h.line WHERE h.run = ?1 "
                 "ORDER BY coalesce(rl.place, 1000000000), h.line, h.address");
    st.Bind(1, run);
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
        const std::string port = st.Text(0);
        if (out.empty() || out.back().first != port)
            out.emplace_back(port, LineHealth{});
        LineHealth& h = out.back().second;
        HealthRow row;
        row.address = static_cast<int>(st.Int(1));
        row.framesOut = static_cast<long>(st.Int(2));
        row.framesIn = static_cast<long>(st.Int(3));
        row.valid = static_cast<long>(st.Int(4));
        row.silent = static_cast<long>(st.Int(5));
        row.garbled = static_cast<long>(st.Int(6));
        row.late = static_cast<long>(st.Int(7));
        row.exceptions = static_cast<long>(st.Int(8));
        row.lineErrors = static_cast<long>(st.Int(9));
        row.minMicros = static_cast<long>(st.Int(10));
        row.medianMicros = static_cast<long>(st.Int(11));
        row.maxMicros = static_cast<long>(st.Int(12));
        const std::string hints = st.Text(13);
        // Splits on line breaks: "a\n\nb" gives "a", "" and "b", and an empty text gives no hints.
        for (size_t at = 0; at < hints.size();) {
            size_t end = hints.find('\n', at);
            if (end == std::string::npos)
                end = hints.size();
            row.hints.push_back(hints.substr(at, end - at));
            at = end + 1;
        }
        // Address 0 is the line's own row and carries the line-wide figures.
        if (row.address == 0) {
            h.line = row;
            h.modbusTcp = st.Int(14) != 0;
            h.strayBursts = static_cast<long>(st.Int(15));
            h.silentAddresses = static_cast<long>(st.Int(16));
        } else {
            h.detectors.push_back(row);
        }
    }
    return ReadEnd(impl->db, rc, impl->path);
}
