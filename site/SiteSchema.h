// The site file's tables, how a file is told to be one (its application id,
// its schema version, the exact text of its tables) and how SQLite's
// answers become the site file's faults. Used by site/SiteFile.cpp and the
// merge; callers never see SQLite.
//
// Times are whole milliseconds since the epoch (INTEGER). Every table is
// STRICT; the ones keyed by more than one column are WITHOUT ROWID, so that
// the key is the row's only copy. An event's row is about 30 bytes.
//
//   meta(key, value)            'site' (16 random bytes: which site),
//                               'walk' (the current walk's id),
//                               'created', 'created_by'
//   line(id, port)              a line as the user named its port; "" the run's own
//   detector(id, line, address, speed, stop_bits, name, place, type, type_at)
//                               place: its order in the site list, NULL when
//                               no longer in it (kept for its history); type:
//                               0 not read yet, 1 ИК/УФ, 2 3ИК, as last read
//   walk(id, uid, started)      a walk test; uid: 16 random bytes
//   mark(walk, detector, fire, fire_run, fault, fault_run, reset, reset_run)
//                               a detector's walk-test record in a walk, each
//                               time with the run it was seen in
//   run(id, uid, walk, started, ended, program)
//   run_line(run, place, line, identity, error, error_text, away, cycles,
//            median_cycle_us)   the run's lines in the snapshot's order
//   run_detector(run, place, detector, summed, seen, lost, state, answers,
//            silent, garbled, exceptions, min_us, median_us, max_us)
//                               the run's targets in their flat order, and
//                               what the last summary said of each
//   health(run, line, address, frames_out, ..., hints, modbus_tcp,
//          stray_bursts, silent_addresses)
//                               the traffic's health per line (address 0:
//                               the whole line, with the line's own three
//                               figures), site/Health.h
//   event(run, seq, time, kind, place, line, state, old, code, setting, text)
//                               key (run, seq): the same event is one row in
//                               any file; place/line index the run's rows
//   commission(id, uid, time, detector, state, proof)
//                               a detector given its address and setting (the
//                               detector's row); state as read back there;
//                               proof 1 the echo and the read, 2 the read alone
#ifndef ULMAR_SITE_SITESCHEMA_H
#define ULMAR_SITE_SITESCHEMA_H

#include "site/SiteFileResult.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct sqlite3;

namespace siteschema {

// "ULMR": PRAGMA application_id, bytes 68-71 of the file.
constexpr int32_t kApplicationId = 0x554C4D52;
// PRAGMA user_version, bytes 60-63. A file of a higher one is refused.
constexpr int kVersion = 1;
// The first bytes of every SQLite 3 file; its header is 100 bytes.
constexpr size_t kHeaderBytes = 100;

// The statements that make the tables, in order.
extern const char* const kTables[];
extern const size_t kTableCount;

// The event kinds as the file numbers them (not the enum's order).
int KindCode(int kind);    // MonitorEventKind -> 1..9
int KindOfCode(int code);  // 1..9 -> MonitorEventKind; -1 for any other

// The file's first bytes, before SQLite sees it: an SQLite file at all,
// one of ours, a version this program knows, not cut short of the size
// its header gives. size: the file's length.
SiteResult CheckHeader(const std::string& path, const std::string& header, uint64_t size);
// The same asked of SQLite, then the tables compared with kTables (no more,
// no fewer, the same text), then PRAGMA integrity_check.
SiteResult CheckOpened(sqlite3* db, const std::string& path);
// Makes the tables in an empty database, with the id and the version.
SiteResult Create(sqlite3* db, const std::string& path, const std::string& program,
                  int64_t nowMs);

// What SQLite's code (and the system's error under it) means for the
// file: full disk, read-only medium, damaged file, I/O error, busy.
SiteResult Failure(sqlite3* db, int rc, const std::string& path);

}  // namespace siteschema

#endif
