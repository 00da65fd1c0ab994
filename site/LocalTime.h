// The local time of a moment and its offset from UTC, for the times the
// records and reports print ("2026-12-16T08:30:01+01:00"). A moment goes by
// its seconds in 64 bits: the 32-bit Windows build's time_t, as its C
// runtime and thread library are built, ends in January 2038.
#ifndef ULMAR_SITE_LOCALTIME_H
#define ULMAR_SITE_LOCALTIME_H

#include <chrono>
#include <ctime>
#include <type_traits>

// The whole seconds of a moment since 1970, rounded down.
inline long long WallSeconds(std::chrono::system_clock::time_point at)
{
    return std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
}

inline std::tm LocalTimeAndOffset(long long when, long& utcOffsetSeconds)
{
    std::tm local{};
#ifdef _WIN32
    // Windows has no tm_gmtoff, and the msvcrt.dll of Windows XP lacks
    // _mkgmtime64: the two readings of one moment differ by the offset, less
    // than a day. The day of the year tells the dates apart; across a year's
    // end they are one day apart.
    const __time64_t t = when;
    std::tm utc{};
    _localtime64_s(&local, &t);
    _gmtime64_s(&utc, &t);
    long days = local.tm_yday - utc.tm_yday;
    if (local.tm_year != utc.tm_year)
        days = local.tm_year > utc.tm_year ? 1 : -1;
    utcOffsetSeconds =
        ((days * 24 + local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min) * 60 +
        local.tm_sec - utc.tm_sec;
#else
    const std::time_t t = static_cast<std::time_t>(when);
    localtime_r(&t, &local);
    utcOffsetSeconds = local.tm_gmtoff;
#endif
    return local;
}

// For a deleted overload beside a function of a moment's seconds: a time_t
// narrower than 64 bits is refused at compile time, since its moment has
// been cut to 2038 already (use WallSeconds).
template <typename T>
using NarrowTimeT =
    std::enable_if_t<std::is_same<T, std::time_t>::value && (sizeof(T) < sizeof(long long))>;

template <typename T, typename = NarrowTimeT<T>>
std::tm LocalTimeAndOffset(T when, long& utcOffsetSeconds) = delete;

#endif
