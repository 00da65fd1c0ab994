// CSV fields and the scan's progress line: plain functions; the
// commissioning log's lines are site/Commission.h's.
#ifndef ULMAR_CLI_CLILOG_H
#define ULMAR_CLI_CLILOG_H

#include "site/Commission.h"  // the log's lines

#include <string>

// One CSV field: quoted when it holds a comma, a quote or a line break.
std::string CsvField(const std::string& text);

// "осталось 12 с", "осталось 3 мин 05 с", "осталось 1 ч 02 мин".
std::string TimeLeftText(long long micros);

#endif
