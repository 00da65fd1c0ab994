// The local times that records and reports print, for moments past January
// 2038, when a 32-bit time_t ends: the same tests run in the Linux build and
// in both Windows builds under Wine (win_tables_test), the 32-bit one among
// them.
#include "site/Commission.h"
#include "site/ExchangeMeaning.h"
#include "site/LocalTime.h"
#include "site/MonitorReport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// The C runtime's time zone, for the time of a test, in the TZ form both
// systems read ("XXX+3:30": 3 h 30 min west of UTC, no summer time).
class Zone
{
public:
    explicit Zone(const char* zone)
    {
        const char* saved = std::getenv("TZ");
        had = saved != nullptr;
        before = had ? saved : "";
        Set(zone);
    }
    ~Zone() { Set(had ? before.c_str() : nullptr); }

private:
    static void Set(const char* zone)
    {
#ifdef _WIN32
        _putenv_s("TZ", zone != nullptr ? zone : "");
        _tzset();
#else
        if (zone != nullptr)
            setenv("TZ", zone, 1);
        else
            unsetenv("TZ");
        tzset();
#endif
    }
    bool had;
    std::string before;
};

WallTime At(long long seconds, int millis)
{
    return WallTime(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
}

TEST(LocalTime, MomentsPastJanuary2038)
{
    const struct {
        const char* what;
        const char* zone;
        long long seconds;  // since 1970, UTC
        const char* iso;    // IsoTimeMillis, with .250 s
        const char* log;    // the commissioning log's Iso8601
        const char* report; // LocalTimeText
        const char* clock;  // LocalClockText
        const char* date;   // DateText
    } cases[] = {
        {"the last second of a 32-bit time_t", "UTC0", 2147483647LL,
         "2038-01-19T03:14:07.250+00:00", "2038-01-19T03:14:07+00:00", "19.01.2038 03:14:07",
         "03:14:07", "2038-01-19"},
        {"the second after it", "UTC0", 2147483648LL, "2038-01-19T03:14:08.250+00:00",
         "2038-01-19T03:14:08+00:00", "19.01.2038 03:14:08", "03:14:08", "2038-01-19"},
        {"a leap day, west of UTC", "XXX+3:30", 2214131696LL, "2040-02-29T09:04:56.250-03:30",
         "2040-02-29T09:04:56-03:30", "29.02.2040 09:04:56", "09:04:56", "2040-02-29"},
        {"east of UTC, the day after in local time", "XXX-10", 2524607999LL,
         "2050-01-01T09:59:59.250+10:00", "2050-01-01T09:59:59+10:00", "01.01.2050 09:59:59",
         "09:59:59", "2050-01-01"},
        {"past an unsigned 32-bit count too", "UTC0", 4354819200LL, "2108-01-01T00:00:00.250+00:00",
         "2108-01-01T00:00:00+00:00", "01.01.2108 00:00:00", "00:00:00", "2108-01-01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Zone zone(c.zone);
        const WallTime at = At(c.seconds, 250);
        EXPECT_EQ(c.seconds, WallSeconds(at));
        EXPECT_EQ(c.iso, IsoTimeMillis(at));
        EXPECT_EQ(c.log, Iso8601(WallSeconds(at)));
        EXPECT_EQ(c.report, LocalTimeText(at));
        EXPECT_EQ(c.clock, LocalClockText(at));
        EXPECT_EQ(c.date, DateText(at));
        EXPECT_EQ(std::string(c.clock) + ".250000", ClockText(at));
    }
}

TEST(LocalTime, SecondsRoundDownBeforeTheEpochToo)
{
    EXPECT_EQ(0, WallSeconds(At(0, 999)));
    EXPECT_EQ(-1, WallSeconds(At(0, -1)));
    EXPECT_EQ(-2, WallSeconds(At(-1, -1)));
}

}  // namespace
