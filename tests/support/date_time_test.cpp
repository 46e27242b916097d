/*
 * Checks DateTime: building instants from UTC or local fields, reading fields back, arithmetic
 * with std::chrono durations, and the range accepted from epoch counts. ScopedTimeZone sets the
 * time zone for its scope, so local fields can be checked under several zones.
 */
#include "common/scoped_time_zone.h"
#include "support/date_time.h"
#include "support/errors.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using velmora::testing::ScopedTimeZone;

TEST(DateTime, UtcFieldsAndWeekday)
{
    const DateTime t = DateTime::utc(2026, 3, 10, 21, 30, 5, 123456);
    EXPECT_EQ(t.year(), 2026);
    EXPECT_EQ(t.month(), 3);
    EXPECT_EQ(t.day(), 10);
    EXPECT_EQ(t.hour(), 21);
    EXPECT_EQ(t.minute(), 30);
    EXPECT_EQ(t.second(), 5);
    EXPECT_EQ(t.microsecondOfSecond(), 123456);
    // Weekdays count from Monday as 1; 1969-12-31 was a Wednesday, hence 3.
    EXPECT_EQ(t.weekday(), 2); // a Tuesday
    EXPECT_EQ(DateTime::utc(1970).microsecondsSinceEpoch(), 0);
    // One microsecond before the epoch is -1, so instants before 1970 are negative counts.
    EXPECT_EQ(DateTime::utc(1969, 12, 31, 23, 59, 59, 999999).microsecondsSinceEpoch(), -1);
    EXPECT_EQ(DateTime::utc(1969, 12, 31).weekday(), 3);
}

TEST(DateTime, LocalFollowsTz)
{
    for (const char* tz : {"UTC", "Europe/Istanbul", "America/New_York", "Asia/Kolkata"}) {
        ScopedTimeZone zone(tz);
        const DateTime t = DateTime::local(2026, 5, 4, 23, 30);
        EXPECT_EQ(t.day(), 4) << tz;
        EXPECT_EQ(t.hour(), 23) << tz;
        EXPECT_EQ(t.startOfDay().hour(), 0) << tz;
        EXPECT_EQ(t - t.startOfDay(), std::chrono::hours(23) + std::chrono::minutes(30)) << tz;
        const DateTime u = t.toUtc();
        // toUtc changes how the fields are read, not the instant.
        EXPECT_EQ(u.microsecondsSinceEpoch(), t.microsecondsSinceEpoch()) << tz;
        EXPECT_EQ(u.toLocal().hour(), 23) << tz;
    }
    ScopedTimeZone istanbul("Europe/Istanbul");
    // Istanbul is three hours ahead of UTC, so 21:30 UTC on the 10th is 00:30 on the 11th.
    EXPECT_EQ(DateTime::utc(2026, 3, 10, 21, 30).toLocal().day(), 11);
    EXPECT_EQ(DateTime::utc(2026, 3, 10, 21, 30).toLocal().hour(), 0);
}

TEST(DateTime, FieldsCarryOver)
{
    ScopedTimeZone zone("UTC");
    // Out-of-range fields carry into the next larger one: month 13 of 2026 is January 2027.
    EXPECT_EQ(DateTime::local(2026, 13, 1).year(), 2027);
    // One minute before 1 March 2026 is 28 February, as 2026 is not a leap year.
    EXPECT_EQ(DateTime::local(2026, 3, 1, 0, -1).day(), 28);
    EXPECT_EQ(DateTime::local(2026, 1, 1, 0, 0, 0, -1).year(), 2025);
    EXPECT_EQ(DateTime::utc(2026, 13, 1).year(), 2027);
    // February 2024 has 29 days, so the 30th rolls into March.
    EXPECT_EQ(DateTime::utc(2024, 2, 30).month(), 3);
}

TEST(DateTime, ArithmeticAndRange)
{
    const DateTime t = DateTime::utc(2026, 1, 1);
    EXPECT_EQ((t + std::chrono::hours(25)).day(), 2);
    EXPECT_EQ((t - std::chrono::microseconds(1)).year(), 2025);
    EXPECT_EQ((t + std::chrono::hours(1)) - t, std::chrono::hours(1));
    EXPECT_LT(t, t + std::chrono::microseconds(1));
    // Exactly plus or minus kMaxMillisecondsSinceEpoch is accepted; one millisecond beyond either
    // end throws RangeError.
    EXPECT_NO_THROW(DateTime::fromMillisecondsSinceEpoch(DateTime::kMaxMillisecondsSinceEpoch));
    EXPECT_NO_THROW(DateTime::fromMillisecondsSinceEpoch(-DateTime::kMaxMillisecondsSinceEpoch));
    EXPECT_THROW(DateTime::fromMillisecondsSinceEpoch(DateTime::kMaxMillisecondsSinceEpoch + 1), RangeError);
    EXPECT_THROW(DateTime::fromMillisecondsSinceEpoch(-DateTime::kMaxMillisecondsSinceEpoch - 1), RangeError);
    // -1500 µs gives -2 ms, not the -1 that truncation toward zero would give.
    EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(-1500, true).millisecondsSinceEpoch(), -2);
}

} // namespace
} // namespace velmora
