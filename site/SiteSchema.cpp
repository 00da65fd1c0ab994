// The site file's tables and the checks that tell a site file from any
// other file.
#include "site/SiteSchema.h"

#include "site/MonitorRules.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <tuple>

#ifdef _WIN32
#include <windows.h>
#endif

namespace siteschema {

// Each statement is run in this order by Create and by OurSchema, and its exact text is what
// sqlite_schema stores; CheckOpened compares that text, so any change here, even to spacing, makes
// existing files read as damaged.
const char* const kTables[] = {
    "CREATE TABLE meta(key TEXT PRIMARY KEY NOT NULL, value ANY) STRICT, WITHOUT ROWID",
    "CREATE TABLE line(id INTEGER PRIMARY KEY, port TEXT NOT NULL UNIQUE) STRICT",
    "CREATE TABLE detector(id INTEGER PRIMARY KEY, line INTEGER NOT NULL, "
    "address INTEGER NOT NULL, speed INTEGER NOT NULL, stop_bits INTEGER NOT NULL, "
    "name TEXT NOT NULL, place INTEGER, type INTEGER NOT NULL, type_at INTEGER, "
    "UNIQUE(line, address, speed, stop_bits)) STRICT",
    "CREATE TABLE walk(id INTEGER PRIMARY KEY, uid BLOB NOT NULL UNIQUE, "
    "started INTEGER NOT NULL) STRICT",
    "CREATE TABLE mark(walk INTEGER NOT NULL, detector INTEGER NOT NULL, fire INTEGER, "
    "fire_run INTEGER, fault INTEGER, fault_run INTEGER, reset INTEGER, reset_run INTEGER, "
    "PRIMARY KEY(walk, detector)) STRICT, WITHOUT ROWID",
    "CREATE TABLE run(id INTEGER PRIMARY KEY, uid BLOB NOT NULL UNIQUE, walk INTEGER NOT NULL, "
    "started INTEGER NOT NULL, ended INTEGER, program TEXT NOT NULL) STRICT",
    "CREATE TABLE run_line(run INTEGER NOT NULL, place INTEGER NOT NULL, line INTEGER NOT NULL, "
    "identity TEXT NOT NULL, error INTEGER NOT NULL, error_text TEXT NOT NULL, "
    "away INTEGER NOT NULL, cycles INTEGER NOT NULL, median_cycle_us INTEGER NOT NULL, "
    "PRIMARY KEY(run, place)) STRICT, WITHOUT ROWID",
    "CREATE TABLE run_detector(run INTEGER NOT NULL, place INTEGER NOT NULL, "
    "detector INTEGER NOT NULL, summed INTEGER NOT NULL, seen INTEGER NOT NULL, "
    "lost INTEGER NOT NULL, state INTEGER NOT NULL, answers INTEGER NOT NULL, "
    "silent INTEGER NOT NULL, garbled INTEGER NOT NULL, exceptions INTEGER NOT NULL, "
    "min_us INTEGER NOT NULL, median_us INTEGER NOT NULL, max_us INTEGER NOT NULL, "
    "PRIMARY KEY(run, place)) STRICT, WITHOUT ROWID",
    "CREATE TABLE health(run INTEGER NOT NULL, line INTEGER NOT NULL, address INTEGER NOT NULL, "
    "frames_out INTEGER NOT NULL, frames_in INTEGER NOT NULL, valid INTEGER NOT NULL, "
    "silent INTEGER NOT NULL, garbled INTEGER NOT NULL, late INTEGER NOT NULL, "
    "exceptions INTEGER NOT NULL, line_errors INTEGER NOT NULL, min_us INTEGER NOT NULL, "
    "median_us INTEGER NOT NULL, max_us INTEGER NOT NULL, hints TEXT NOT NULL, "
    "modbus_tcp INTEGER NOT NULL, stray_bursts INTEGER NOT NULL, "
    "silent_addresses INTEGER NOT NULL, PRIMARY KEY(run, line, address)) STRICT, WITHOUT ROWID",
    "CREATE TABLE event(run INTEGER NOT NULL, seq INTEGER NOT NULL, time INTEGER NOT NULL, "
    "kind INTEGER NOT NULL, place INTEGER, line INTEGER, state INTEGER, old INTEGER, "
    "code INTEGER, setting INTEGER, text TEXT, PRIMARY KEY(run, seq)) STRICT, WITHOUT ROWID",
    "CREATE TABLE commission(id INTEGER PRIMARY KEY, uid BLOB NOT NULL UNIQUE, "
    "time INTEGER NOT NULL, detector INTEGER NOT NULL, state INTEGER NOT NULL, "
    "proof INTEGER NOT NULL) STRICT",
};
// Taken from the array itself, so it follows kTables when a statement is added or removed.
const size_t kTableCount = sizeof kTables / sizeof kTables[0];

namespace {

// The file's code for a kind is its position here plus one. Appending keeps old codes; reordering
// or inserting would change the meaning of events already written.
constexpr int kKinds[] = {
    static_cast<int>(MonitorEventKind::First),      static_cast<int>(MonitorEventKind::Change),
    static_cast<int>(MonitorEventKind::Lost),       static_cast<int>(MonitorEventKind::Back),
    static_cast<int>(MonitorEventKind::Reset),      static_cast<int>(MonitorEventKind::Ended),
    static_cast<int>(MonitorEventKind::LineFailed), static_cast<int>(MonitorEventKind::LineAway),
    static_cast<int>(MonitorEventKind::LineBack),
};

// Reads four bytes at at as one unsigned big-endian number, as the SQLite header stores its
// fields; bytes 00 00 01 00 give 256. The caller must make sure at + 4 is within bytes.
uint32_t BigEndian(const std::string& bytes, size_t at)
{
    return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// The one value of a pragma or query of one number; false when it fails.
bool Number(sqlite3* db, const char* sql, int64_t& value, int& rc)
{
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc != SQLITE_OK)
        return false;
    rc = sqlite3_step(st);
    // Only a row counts. rc keeps the failing prepare or step code for the caller's Failure, and
    // is set to SQLITE_OK when a value was read.
    const bool ok = rc == SQLITE_ROW;
    if (ok) {
        value = sqlite3_column_int64(st, 0);
        rc = SQLITE_OK;
    }
    sqlite3_finalize(st);
    return ok;
}

using SchemaRow = std::tuple<std::string, std::string, std::string, std::string>;

// A NULL column gets a marker that no empty text equals, so a NULL sql (as on SQLite's automatic
// indexes for UNIQUE and primary keys) and an empty one stay different rows when the schemas are
// compared.
std::string Text(sqlite3_stmt* st, int column)
{
    const unsigned char* t = sqlite3_column_text(st, column);
    return t != nullptr ? std::string(reinterpret_cast<const char*>(t),
                                      static_cast<size_t>(sqlite3_column_bytes(st, column)))
                        : std::string("\x01null");
}

// Fills rows from sqlite_schema as a set, so the order SQLite lists them in does not matter.
// Returns false with rc set when the query fails.
bool SchemaOf(sqlite3* db, std::set<SchemaRow>& rows, int& rc)
{
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema", -1, &st,
                            nullptr);
    if (rc != SQLITE_OK)
        return false;
    // A schema of a few hundred rows is no site file; stop reading there.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW && rows.size() < 200)
        rows.insert(SchemaRow{Text(st, 0), Text(st, 1), Text(st, 2), Text(st, 3)});
    sqlite3_finalize(st);
    // SQLITE_ROW here means the cap of 200 was reached; that is still a read that worked, and the
    // oversized set simply fails the comparison.
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
        rc = SQLITE_OK;
        return true;
    }
    return false;
}

// The schema as this program makes it, from a database in memory.
const std::set<SchemaRow>& OurSchema()
{
    // Built once, on first use. It is empty when the in-memory database cannot be opened or any
    // statement fails; CheckOpened then refuses every file rather than compare against a partial
    // schema.
    static const std::set<SchemaRow> rows = [] {
        std::set<SchemaRow> made;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) == SQLITE_OK) {
            bool ok = true;
            for (size_t i = 0; i < kTableCount && ok; ++i)
                ok = sqlite3_exec(db, kTables[i], nullptr, nullptr, nullptr) == SQLITE_OK;
            int rc = 0;
            if (ok)
                SchemaOf(db, made, rc);
        }
        // sqlite3_close is called even when the open failed, because SQLite may still hand back a
        // handle; it does nothing on null.
        sqlite3_close(db);
        return made;
    }();
    return rows;
}

// The operating system's error behind SQLite's last failure on db; 0 without a handle.
int SystemError(sqlite3* db)
{
    return db != nullptr ? sqlite3_system_errno(db) : 0;
}

// System error codes that show the medium or file cannot be written; Failure reports these as
// ReadOnly.
bool ReadOnlyError(int e)
{
#ifdef _WIN32
    return e == ERROR_WRITE_PROTECT || e == ERROR_ACCESS_DENIED;
#else
    return e == EROFS || e == EACCES || e == EPERM;
#endif
}

// System error codes for an out-of-space or over-quota disk; Failure reports these as DiskFull.
bool FullError(int e)
{
#ifdef _WIN32
    return e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL;
#else
    return e == ENOSPC || e == EDQUOT;
#endif
}

// For example, rc 10 and system 0 give "код SQLite 10"; the system's part is added only when it is
// not 0.
std::string Codes(int rc, int system)
{
    std::string text = "код SQLite " + std::to_string(rc);
    if (system != 0)
        text += ", ошибка системы " + std::to_string(system);
    return text;
}

}  // namespace

// Linear search over kKinds: First gives 1, LineBack gives 9, and a kind not listed gives 0.
int KindCode(int kind)
{
    for (size_t i = 0; i < sizeof kKinds / sizeof kKinds[0]; ++i)
        if (kKinds[i] == kind)
            return static_cast<int>(i) + 1;
    return 0;
}

// The inverse of KindCode: 3 gives kKinds[2], Lost. Codes outside 1..9 give -1, so a damaged or
// newer file's code is never used as an index.
int KindOfCode(int code)
{
    if (code < 1 || code > static_cast<int>(sizeof kKinds / sizeof kKinds[0]))
        return -1;
    return kKinds[code - 1];
}

// Checks run cheapest first, and the first failure wins. An empty file or one without the magic is
// not a site file at all; a file with the magic but damaged fields is reported as Damaged.
SiteResult CheckHeader(const std::string& path, const std::string& header, uint64_t size)
{
    // sizeof counts the terminating NUL, so 16 bytes are compared, as stored in SQLite's header.
    static const char kMagic[] = "SQLite format 3";  // and its NUL: 16 bytes
    if (size == 0)
        return SiteFailure(SiteFault::NotSiteFile, path,
                           "файл пуст; программа не оставляет пустых файлов объекта");
    if (header.size() < sizeof kMagic || std::memcmp(header.data(), kMagic, sizeof kMagic) != 0)
        return SiteFailure(SiteFault::NotSiteFile, path, "это не база данных");
    // The magic matched but fewer than 100 bytes exist, so this is an SQLite file cut short rather
    // than some other file.
    if (header.size() < kHeaderBytes)
        return SiteFailure(SiteFault::Damaged, path,
                           "обрезан: " + std::to_string(size) + " байт, меньше заголовка");
    const int32_t id = static_cast<int32_t>(BigEndian(header, 68));
    if (id != kApplicationId)
        return SiteFailure(SiteFault::NotSiteFile, path, "это база данных другой программы");
    const uint32_t version = BigEndian(header, 60);
    if (version > static_cast<uint32_t>(kVersion))
        return SiteFailure(SiteFault::NewerVersion, path,
                           "версия файла " + std::to_string(version) +
                               ", эта программа знает версии до " + std::to_string(kVersion));
    if (version < 1)
        return SiteFailure(SiteFault::Damaged, path, "версия файла 0");
    // Bytes 16-17 hold the page size, where the value 1 stands for 65536, which does not fit in
    // two bytes.
    uint32_t pageSize = (static_cast<uint32_t>(static_cast<unsigned char>(header[16])) << 8) |
                        static_cast<unsigned char>(header[17]);
    if (pageSize == 1)
        pageSize = 65536;
    // Power-of-two test: 4096 & 4095 is 0 and passes, while 3000 & 2999 is not 0 and fails.
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0)
        return SiteFailure(SiteFault::Damaged, path, "заголовок испорчен");
    // The page count in the header holds when its "valid for" matches the
    // change counter; the file is never shorter than that.
    const uint32_t pages = BigEndian(header, 28);
    // Bytes 92 and 24 are equal only when the page count at 28 was written by the last change. For
    // example, 3 pages of 4096 need 12288 bytes, so a 10000-byte file is reported as cut short.
    if (BigEndian(header, 92) == BigEndian(header, 24) &&
        size < static_cast<uint64_t>(pages) * pageSize)
        return SiteFailure(SiteFault::Damaged, path,
                           "обрезан: " + std::to_string(size) + " байт из " +
                               std::to_string(static_cast<uint64_t>(pages) * pageSize));
    // For example, 12300 bytes with 4096-byte pages leaves a partial page.
    if (size % pageSize != 0)
        return SiteFailure(SiteFault::Damaged, path, "обрезан посреди страницы");
    return SiteOk();
}

// Runs on an opened handle after CheckHeader. It repeats the id and version checks through SQLite,
// then compares the schema exactly, then checks integrity, which is the slowest step, last.
SiteResult CheckOpened(sqlite3* db, const std::string& path)
{
    int64_t id = 0;
    int64_t version = 0;
    int rc = SQLITE_OK;
    if (!Number(db, "PRAGMA application_id", id, rc) || !Number(db, "PRAGMA user_version", version, rc))
        return Failure(db, rc, path);
    if (id != kApplicationId)
        return SiteFailure(SiteFault::NotSiteFile, path, "это база данных другой программы");
    if (version > kVersion)
        return SiteFailure(SiteFault::NewerVersion, path,
                           "версия файла " + std::to_string(version) +
                               ", эта программа знает версии до " + std::to_string(kVersion));
    if (version < 1)
        return SiteFailure(SiteFault::Damaged, path, "версия файла 0");
    std::set<SchemaRow> rows;
    if (!SchemaOf(db, rows, rc))
        return Failure(db, rc, path);
    // An empty reference means the program could not build its own tables. That is reported as an
    // I/O error rather than blaming the file.
    if (OurSchema().empty())
        return SiteFailure(SiteFault::IoError, path, "таблицы файла объекта не составить");
    if (rows != OurSchema())
        return SiteFailure(SiteFault::Damaged, path, "его таблицы не такие, какие пишет программа");
    sqlite3_stmt* st = nullptr;
    // The argument 1 limits the check to its first problem; a sound file gives the single row
    // "ok".
    rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check(1)", -1, &st, nullptr);
    if (rc != SQLITE_OK)
        return Failure(db, rc, path);
    rc = sqlite3_step(st);
    std::string verdict = rc == SQLITE_ROW ? Text(st, 0) : std::string();
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW)
        return Failure(db, rc, path);
    if (verdict != "ok") {
        // Cut to 160 bytes, then each control or non-ASCII byte becomes a space, so the message
        // stays short and printable; multibyte characters become several spaces.
        if (verdict.size() > 160)
            verdict.resize(160);
        for (char& c : verdict)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
                c = ' ';
        return SiteFailure(SiteFault::Damaged, path, "проверка целостности: " + verdict);
    }
    return SiteOk();
}

// All in one write transaction: the tables, the id and version, and the meta rows 'site' (16
// random bytes), 'created' and 'created_by'. Each step runs only while rc is still OK.
SiteResult Create(sqlite3* db, const std::string& path, const std::string& program, int64_t nowMs)
{
    // IMMEDIATE takes the write lock at once, so a busy file fails here before anything is made.
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (size_t i = 0; i < kTableCount && rc == SQLITE_OK; ++i)
        rc = sqlite3_exec(db, kTables[i], nullptr, nullptr, nullptr);
    const std::string pragmas = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                                "; PRAGMA user_version = " + std::to_string(kVersion);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db,
                                "INSERT INTO meta(key, value) VALUES ('site', randomblob(16)), "
                                "('created', ?1), ('created_by', ?2)",
                                -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, nowMs);
        // SQLITE_TRANSIENT has SQLite copy the text, so program need not outlive the statement.
        sqlite3_bind_text(st, 2, program.c_str(), static_cast<int>(program.size()), SQLITE_TRANSIENT);
        rc = sqlite3_step(st);
        if (rc == SQLITE_DONE)
            rc = SQLITE_OK;
    }
    // Finalizing a null statement does nothing, so this also covers paths where prepare never ran.
    sqlite3_finalize(st);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        // The result is taken before ROLLBACK, so the code and the system error describe the
        // failing step, not the rollback.
        const SiteResult failed = Failure(db, rc, path);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return failed;
    }
    return SiteOk();
}

// Success codes map to SiteOk, so callers may pass the last rc of a loop without checking it
// first.
SiteResult Failure(sqlite3* db, int rc, const std::string& path)
{
    const int system = SystemError(db);
    // Masking keeps the primary code of an extended one. For example, SQLITE_IOERR_WRITE (778)
    // becomes SQLITE_IOERR (10) and takes that branch.
    switch (rc & 0xFF) {
    case SQLITE_OK: case SQLITE_DONE: case SQLITE_ROW: return SiteOk();
    case SQLITE_FULL: return SiteFailure(SiteFault::DiskFull, path);
    case SQLITE_READONLY: return SiteFailure(SiteFault::ReadOnly, path);
    case SQLITE_CORRUPT: case SQLITE_NOTADB:
        return SiteFailure(SiteFault::Damaged, path, Codes(rc, 0));
    case SQLITE_BUSY: case SQLITE_LOCKED:
        return SiteFailure(SiteFault::Busy, path, "его держит программа баз данных");
    // For these, the system's own error decides: a full disk or a read-only medium is named as
    // such, and anything else is an I/O error with both codes in its text.
    case SQLITE_IOERR: case SQLITE_CANTOPEN: case SQLITE_PERM:
        if (FullError(system))
            return SiteFailure(SiteFault::DiskFull, path);
        if (ReadOnlyError(system))
            return SiteFailure(SiteFault::ReadOnly, path);
        return SiteFailure(SiteFault::IoError, path, Codes(rc, system));
    default: return SiteFailure(SiteFault::IoError, path, Codes(rc, system));
    }
}

}  // namespace siteschema
