// `velmora-stack now`: which segment of the demo plan moves to the present minute, and
// what becomes of the segments it covers.
#include "common/scoped_time_zone.h"
#include "stack/demo_plan.h"
#include "stack/stack_error.h"

#include <gtest/gtest.h>

namespace velmora::stack {
namespace {

using testing::ScopedTimeZone;

// Builds one entry from whole hours. For example, segment("day", 12, 18) gives startTimeMs
// 43200000 and durationMs 21600000.
Json segment(const std::string& playlist, int fromHour, int toHour)
{
    return {{"playlist", {{"playlistId", playlist}, {"playlistName", playlist + " name"}}},
            {"startTimeMs", fromHour * 3600000LL},
            {"durationMs", (toHour - fromHour) * 3600000LL}};
}

// A day in four parts, and a Saturday of two.
Json plan()
{
    // The day lists are keyed by weekday number as a string. The Saturday case uses the key "6".
    return {{"id", "plan-main"},
            {"name", "Ana"},
            {"allDaysPlaylists",
             {segment("night", 0, 8), segment("morning", 8, 12), segment("day", 12, 18), segment("evening", 18, 24)}},
            {"weekDaysPlaylists", {{"6", {segment("weekend", 0, 14), segment("evening", 14, 24)}}}}};
}

// "playlist from-to" for each segment of the list, times as HH:MM.
std::string describe(const Json& list)
{
    std::string text;
    for (const Json& entry : list) {
        const Duration start = milliseconds(entry["startTimeMs"].get<std::int64_t>());
        const Duration end = start + milliseconds(entry["durationMs"].get<std::int64_t>());
        // A separator goes before every entry but the first. An end at midnight prints as 24:00,
        // not 00:00.
        text += (text.empty() ? "" : ", ") + entry["playlist"]["playlistId"].get<std::string>() + " " +
                clockText(start) + "-" + clockText(end);
    }
    return text;
}

TEST(DemoPlanNow, TheChosenSegmentStartsAtThisMinuteAndTheOthersMakeRoom)
{
    // Istanbul is on UTC+3, so local times here match the schedule's clock described in the next
    // test.
    const ScopedTimeZone zone("Europe/Istanbul");
    // Wednesday 16 December 2026 and Saturday 19 December 2026, local time.
    const struct {
        const char* name;
        DateTime now;
        std::string playlist;
        std::string key;
        std::string expected;
    } cases[] = {
        {"the next segment by default, keeping its end", DateTime::local(2026, 12, 16, 14, 37, 42), "",
         "allDaysPlaylists", "night 00:00-08:00, morning 08:00-12:00, day 12:00-14:37, evening 14:37-24:00"},
        {"an earlier segment keeps its length, covering the one due now to its end",
         DateTime::local(2026, 12, 16, 14, 37), "night", "allDaysPlaylists",
         "morning 08:00-12:00, day 12:00-14:37, night 14:37-22:37, evening 22:37-24:00"},
        {"the segment due now starts again", DateTime::local(2026, 12, 16, 9, 15), "morning", "allDaysPlaylists",
         "night 00:00-08:00, morning 09:15-13:15, day 13:15-18:00, evening 18:00-24:00"},
        {"after the day's last segment the first follows", DateTime::local(2026, 12, 16, 23, 0), "",
         "allDaysPlaylists", "morning 08:00-12:00, day 12:00-18:00, evening 18:00-23:00, night 23:00-24:00"},
        {"the list that applies on the day is the one changed", DateTime::local(2026, 12, 19, 10, 0), "",
         "weekDaysPlaylists/6", "weekend 00:00-10:00, evening 10:00-24:00"},
        {"a segment starting this minute gives way altogether", DateTime::local(2026, 12, 16, 12, 0, 30), "",
         "allDaysPlaylists", "night 00:00-08:00, morning 08:00-12:00, evening 12:00-24:00"},
    };
    // In the first case, with no playlist named, the segment after the current one (evening)
    // starts at 14:37 with seconds dropped and keeps its 24:00 end, while day is cut to end at
    // 14:37. A named segment keeps its length and leaves its old slot empty: night becomes
    // 14:37-22:37 and pushes evening to start at 22:37. At 23:00, night wraps round as next but is
    // cut at 24:00. At 12:00:30, day would shrink to nothing, so it is dropped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // listKey names the list that was changed, with a slash path for weekday lists, and
        // moved.plan holds the edited plan.
        const MovedSegment moved = moveSegmentToNow(plan(), c.now, c.playlist);
        ASSERT_EQ(moved.listKey, c.key);
        // The key chooses which list of the returned plan is checked.
        const Json& list = c.key == "allDaysPlaylists" ? moved.plan["allDaysPlaylists"]
                                                       : moved.plan["weekDaysPlaylists"]["6"];
        EXPECT_EQ(describe(list), c.expected);
        // The other lists are left as they were.
        if (c.key == "allDaysPlaylists")
            EXPECT_EQ(describe(moved.plan["weekDaysPlaylists"]["6"]), "weekend 00:00-14:00, evening 14:00-24:00");
        else
            EXPECT_EQ(moved.plan["allDaysPlaylists"], plan()["allDaysPlaylists"]);
    }
}

TEST(DemoPlanNow, TheScheduleRunsOnTheUtcPlusThreeWallClockWhateverTheMachinesZone)
{
    // The machine's zone is set far from UTC+3 to show that scheduleClock does not depend on it.
    const ScopedTimeZone zone("America/New_York");
    // 22:30 UTC is 01:30 of the next day on the schedule's clock.
    const DateTime clock = scheduleClock(DateTime::utc(2026, 12, 16, 22, 30, 15));
    EXPECT_FALSE(clock.isUtc());
    // Only the date and time are compared, leaving out whatever follows them in the text.
    EXPECT_EQ(clock.toString().substr(0, 19), "2026-12-17 01:30:15");
}

// The schedule follows the list for the day, so Wednesday uses allDaysPlaylists.
TEST(DemoPlanNow, APlaylistNotInTodaysListOrAPlanWithoutOneIsRefused)
{
    const DateTime wednesday = DateTime::local(2026, 12, 16, 14, 0);
    // "weekend" is only in the Saturday list, so it cannot be chosen on Wednesday.
    EXPECT_THROW(moveSegmentToNow(plan(), wednesday, "weekend"), StackError);
    // A plan with no lists at all is refused.
    EXPECT_THROW(moveSegmentToNow(Json{{"id", "empty"}}, wednesday), StackError);
}

} // namespace
} // namespace velmora::stack
