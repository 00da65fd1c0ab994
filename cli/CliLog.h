// The commissioning log (CSV) and the scan's progress line: plain functions.
#ifndef ULMAR_CLI_CLILOG_H
#define ULMAR_CLI_CLILOG_H

#include <cstdint>
#include <ctime>
#include <string>

// One CSV field: quoted when it holds a comma, a quote or a line break.
std::string CsvField(const std::string& text);

// The header line, written only into a new (or empty) log.
const char* LogHeader();

struct LogEntry {
    std::string time;  // ISO 8601
    std::string port;
    int address;
    int speed;
    int stopBits;
    uint16_t state;    // as read back under the new values
    const char* status;  // how the write was known to have taken: kLogByEcho, kLogByRead
};

// The status column: the echo came back, or only the read at the new
// settings showed the write had taken.
extern const char* const kLogByEcho;
extern const char* const kLogByRead;

// One line, line feed included; the type is the window's text without its blanks.
std::string LogLine(const LogEntry& entry);

// Local time with its offset from UTC: "2026-12-16T08:30:01+01:00".
std::string Iso8601(std::time_t when);

// "осталось 12 с", "осталось 3 мин 05 с", "осталось 1 ч 02 мин".
std::string TimeLeftText(long long micros);

#endif
