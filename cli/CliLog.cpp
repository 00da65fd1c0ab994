// CSV fields and the time left.
#include "cli/CliLog.h"

#include "site/SiteList.h"

#include <cstdio>

std::string CsvField(const std::string& text)
{
    return CsvQuoted(text);
}

std::string TimeLeftText(long long micros)
{
    // Time left is rounded up to whole seconds, so 1 µs shows as 1 s and 0 or less as 0. For
    // example, 3725000000 µs is 3725 s, which gives 1 h and (3725 % 3600) / 60 = 2 min: "осталось
    // 1 ч 02 мин".
    long long s = micros <= 0 ? 0 : (micros + 999999) / 1000000;
    char text[48];
    if (s < 60)
        std::snprintf(text, sizeof text, "осталось %lld с", s);
    else if (s < 3600)
        std::snprintf(text, sizeof text, "осталось %lld мин %02lld с", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "осталось %lld ч %02lld мин", s / 3600, (s % 3600) / 60);
    return text;
}
