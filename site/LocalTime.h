// The local time of a moment and its offset from UTC, for the times the
// records and reports print ("2026-12-16T08:30:01+01:00").
#ifndef ULMAR_SITE_LOCALTIME_H
#define ULMAR_SITE_LOCALTIME_H

#include <ctime>

inline std::tm LocalTimeAndOffset(std::time_t when, long& utcOffsetSeconds)
{
    std::tm local{};
#ifdef _WIN32
    // Windows has no tm_gmtoff, and _mkgmtime is _mkgmtime32 in the 32-bit
    // build, which the msvcrt.dll of Windows XP lacks: the two readings of
    // one moment differ by the offset, less than a day. The day of the year
    // tells the dates apart; across a year's end they are one day apart.
    std::tm utc{};
    localtime_s(&local, &when);
    gmtime_s(&utc, &when);
    long days = local.tm_yday - utc.tm_yday;
    if (local.tm_year != utc.tm_year)
        days = local.tm_year > utc.tm_year ? 1 : -1;
    utcOffsetSeconds =
        ((days * 24 + local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min) * 60 +
        local.tm_sec - utc.tm_sec;
#else
    localtime_r(&when, &local);
    utcOffsetSeconds = local.tm_gmtoff;
#endif
    return local;
}

#endif
