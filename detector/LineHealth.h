// The line's health as the exchanges show it, for each detector and for the
// whole line: frames out and in, how the answers came out, response times,
// and a hint in plain words where the pattern is clear. A hint tells what
// the figures look like, never what is certainly wrong.
#ifndef ULMAR_DETECTOR_LINEHEALTH_H
#define ULMAR_DETECTOR_LINEHEALTH_H

#include "detector/DetectorLink.h"

#include <map>
#include <string>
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
    HealthRow line;
    std::vector<HealthRow> detectors;  // by address; see HealthTally::Summary
    long strayBursts = 0;              // bytes heard while no request was out, no late answer
    long silentAddresses = 0;          // asked, never a byte back, left out of detectors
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
        std::vector<long> times;
        std::map<std::pair<int, int>, Setting> bySetting;  // speed, stop bits
    };
    static void Count(Counts& c, const ExchangeRecord& record, bool late);
    static HealthRow Finished(const Counts& c);

    Counts line;
    std::map<int, Counts> detectors;
    long strayBursts = 0;
    std::vector<uint8_t> lastRequest;  // what a late answer heard while listening belongs to
};

// The summary as text lines for a trace file.
std::string HealthText(const LineHealth& health);

#endif
