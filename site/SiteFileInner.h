// The inside of a site file that site/SiteFile.cpp and the merge share
// (SiteFile::Connection()): the connection, its statements and the times as
// the file keeps them. Callers of site/SiteFile.h never include it.
#ifndef ULMAR_SITE_SITEFILEINNER_H
#define ULMAR_SITE_SITEFILEINNER_H

#include "site/SiteDisk.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace siteinner {

using Time = std::chrono::system_clock::time_point;

inline int64_t MsOf(Time t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

inline Time TimeOfMs(int64_t ms)
{
    return Time(std::chrono::duration_cast<Time::duration>(std::chrono::milliseconds(ms)));
}

// A prepared statement that finalizes itself; binds count from 1, columns from 0.
class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, const char* sql)
    {
        prepared = rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    }
    ~Statement() { sqlite3_finalize(st); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Prepared() const { return st != nullptr && rc == SQLITE_OK; }
    int Code() const { return rc; }
    Statement& Bind(int i, int64_t v) { Keep(sqlite3_bind_int64(st, i, v)); return *this; }
    Statement& Bind(int i, const std::string& v)
    {
        Keep(sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& BindBlob(int i, const std::string& v)
    {
        Keep(sqlite3_bind_blob(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& BindNull(int i) { Keep(sqlite3_bind_null(st, i)); return *this; }
    // SQLITE_ROW, SQLITE_DONE or the failure (kept in Code()).
    int Step()
    {
        if (rc != SQLITE_OK)
            return rc;
        const int r = sqlite3_step(st);
        if (r != SQLITE_ROW && r != SQLITE_DONE)
            rc = r;
        return r;
    }
    // Ready for the next binding; the code too.
    void Reset()
    {
        if (st != nullptr) {
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        }
        rc = prepared;
    }
    int64_t Int(int c) const { return sqlite3_column_int64(st, c); }
    bool Null(int c) const { return sqlite3_column_type(st, c) == SQLITE_NULL; }
    std::string Text(int c) const
    {
        const unsigned char* t = sqlite3_column_text(st, c);
        return t != nullptr ? std::string(reinterpret_cast<const char*>(t),
                                          static_cast<size_t>(sqlite3_column_bytes(st, c)))
                            : std::string();
    }
    std::string Blob(int c) const
    {
        const void* b = sqlite3_column_blob(st, c);
        return b != nullptr ? std::string(static_cast<const char*>(b),
                                          static_cast<size_t>(sqlite3_column_bytes(st, c)))
                            : std::string();
    }

private:
    void Keep(int r)
    {
        if (rc == SQLITE_OK)
            rc = r;
    }
    sqlite3_stmt* st = nullptr;
    int prepared = SQLITE_MISUSE;
    int rc = SQLITE_MISUSE;
};

// Runs SQL without rows; its code.
inline int Exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

std::string Hex(const std::string& bytes);

}  // namespace siteinner

// What a SiteFile holds.
struct SiteConnection {
    std::string path;
    bool writable = false;  // opened for writing
    std::string program;
    sqlite3* db = nullptr;
    std::unique_ptr<sitedisk::OwnerLock> lock;
    sitedisk::PathInfo identity;  // the file as opened, to see it replaced or removed
    bool removed = false;
    // The statements of every event, prepared once; by their text's address.
    std::map<const char*, std::unique_ptr<siteinner::Statement>> cache;
    siteinner::Statement& Cached(const char* sql)
    {
        std::unique_ptr<siteinner::Statement>& st = cache[sql];
        if (!st)
            st.reset(new siteinner::Statement(db, sql));
        st->Reset();
        return *st;
    }
    ~SiteConnection();
};

#endif
