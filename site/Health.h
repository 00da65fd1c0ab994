// The line's health as the exchanges show it, for each detector and for the
// whole line: frames out and in, how the answers came out, response times,
// and a hint in plain words where the pattern is clear. A hint tells what
// the figures look like, never what is certainly wrong.
#ifndef ULMAR_SITE_HEALTH_H
#define ULMAR_SITE_HEALTH_H

#include "detector/DetectorLink.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

struct HealthRow {
    int address = 0;        // 0: the whole line
    long framesOut = 0;     // requests sent (broadcasts only in the line's row)
    long framesIn = 0;      // answers with any bytes in them
    long valid = 0;
    long silent = 0;
    long garbled = 0;       // late answers included
    long late = 0;          // well-formed, but after the wait
    long exceptions = 0;
    long lineErrors = 0;
    // Of the valid and exception answers; -1 while there are none.
    long minMicros = -1;
    long medianMicros = -1;
    long maxMicros = -1;
    std::vector<std::string> hints;  // UTF-8, each one sentence
};

struct LineHealth {
    bool modbusTcp = false;            // the last request went to a Modbus TCP gateway
    HealthRow line;
    std::vector<HealthRow> detectors;  // by address; see HealthTally::Summary
    long strayBursts = 0;              // bytes heard while no request was out, no late answer
    long silentAddresses = 0;          // asked, never a byte back, left out of detectors
};

// Response times in bounded memory, however many come: the exact minimum
// and maximum; the median exact up to kExactTimes times, then from buckets
// each 1/64 of its power of two wide (one per microsecond below 128 µs), so
// that it is off by at most 1/128 of itself, under 1 %. A bucket holds a
// count; there are a few thousand of them at most.
class ResponseTimes {
public:
    static constexpr size_t kExactTimes = 512;

    void Add(long micros);  // negative ones are left out
    void Clear();
    long Count() const { return count; }
    long Min() const { return count > 0 ? low : -1; }  // -1 while empty
    long Max() const { return count > 0 ? high : -1; }
    // The middle one (the mean of the two middle ones), within the
    // resolution above and between Min and Max; -1 while empty.
    long Median() const;
    size_t Kept() const { return exact.size() + buckets.size(); }  // values and buckets held

    static int BucketOf(long micros);
    static long MiddleOf(int bucket);

private:
    long ValueAt(long rank) const;  // the rank-th smallest (0-based), as its bucket's middle
    std::vector<long> exact;        // until there are more than kExactTimes
    std::map<int, long> buckets;    // after
    long count = 0;
    long low = 0;
    long high = 0;
};

// Answers that take longer than this from the request's end, every one of
// them, point to a converter that holds bytes back.
constexpr long kLongWaitMicros = 40000;

class HealthTally {
public:
    void Add(const ExchangeRecord& record);
    void Clear();
    // Detectors that sent any bytes back; every asked address when only a
    // few were asked (not a scan).
    LineHealth Summary() const;

private:
    struct Setting {
        long asked = 0;
        long valid = 0;
    };
    struct Counts {
        HealthRow row;
        bool modbusTcp = false;
        ResponseTimes times;
        std::map<std::pair<int, int>, Setting> bySetting;  // speed, stop bits
    };
    static void Count(Counts& c, const ExchangeRecord& record, bool late);
    static HealthRow Finished(const Counts& c, bool modbusTcp);

    Counts line;
    std::map<int, Counts> detectors;
    long strayBursts = 0;
    bool modbusTcp = false;       // the last request's framing
    long gatewaySilences = 0;     // a gateway's "nobody answered" (0x0A, 0x0B)
    std::vector<uint8_t> lastRequest;  // what a late answer heard while listening belongs to
};

// Each line's health under its name (the port as the user named it), in
// the order the lines came.
using LineHealths = std::vector<std::pair<std::string, LineHealth>>;

// The summary as text lines for a trace file.
std::string HealthText(const LineHealth& health);
// One line: as above, without its name. Several: a block for each, headed
// with the line's name.
std::string HealthText(const LineHealths& lines);

#endif
