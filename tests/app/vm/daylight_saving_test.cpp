// The schedule runs on the UTC+3 wall clock whatever the machine's zone: the day and the
// due position follow it across the machine zone's daylight-saving changes, also when the
// server time is read in an hour that the zone skips or repeats. The fake builds the
// server time as the real gateway does.

#include "app/services/server_clock.h"
#include "app/vm/music_vm.h"
#include "player_vm_fixture.h"

#include "common/fakes/fake_audio_source.h"
#include "common/run_task.h"
#include "common/scoped_time_zone.h"

#include <gtest/gtest.h>

namespace velmora::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

DateTime utc(int year, int month, int day, int hour, int minute = 0)
{
    return DateTime::utc(year, month, day, hour, minute);
}

// The local date-time of a UTC instant, as the machine's clock reads it.
DateTime localAt(const DateTime& instant)
{
    return DateTime::fromMicrosecondsSinceEpoch(instant.microsecondsSinceEpoch());
}

struct DayChange {
    const char* zone;
    DateTime watchedAt;     // the first watch, the night before the change
    DateTime nextMidnight;  // the server's next midnight (UTC+3), after the change
    int year, month, day;   // the server date from then on
};

TEST(DaylightSaving, TheDayChangesAtTheServersMidnightAcrossTheZonesChange)
{
    const std::vector<DayChange> cases = {
        // Autumn: the day used to change an hour late (01:00:30 server time).
        {"Europe/Berlin", utc(2026, 10, 24, 22), utc(2026, 10, 25, 21), 2026, 10, 26},
        {"America/New_York", utc(2026, 10, 31, 22), utc(2026, 11, 1, 21), 2026, 11, 2},
        // Spring: the same day used to be watched again at 23:00:30.
        {"Europe/Berlin", utc(2026, 3, 28, 22), utc(2026, 3, 29, 21), 2026, 3, 30},
        {"America/New_York", utc(2026, 3, 7, 22), utc(2026, 3, 8, 21), 2026, 3, 9},
        // Read in the hour the zone skips (02:30 server time, 28 March and 14 March 2027):
        // it used to be taken for 03:30, and the next day was watched at 23:00.
        {"Europe/Berlin", utc(2027, 3, 27, 23, 30), utc(2027, 3, 28, 21), 2027, 3, 29},
        {"America/New_York", utc(2027, 3, 13, 23, 30), utc(2027, 3, 14, 21), 2027, 3, 15},
        // Read in the hour the zone repeats.
        {"Europe/Berlin", utc(2027, 10, 30, 23, 30), utc(2027, 10, 31, 21), 2027, 11, 1},
        {"America/New_York", utc(2027, 11, 6, 22, 30), utc(2027, 11, 7, 21), 2027, 11, 8},
    };
    for (const DayChange& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.watchedAt.toString());
        ScopedTimeZone zone(c.zone);
        FakeClock clock(localAt(c.watchedAt));
        FakeAudioSource source(clock);
        source.wallClockServerTime = true;
        MusicVm vm(source, clock);
        runTask(vm.watch(Venue("DEMO01", "user-1", "branch-1", "Şube", "plan-1", "Plan", true)));
        ASSERT_EQ(source.playbackWatches().size(), 1u);

        clock.advanceTo(localAt(c.nextMidnight - seconds(1)));
        EXPECT_EQ(source.playbackWatches().size(), 1u) << "a watch before the server's midnight";
        clock.advanceTo(localAt(c.nextMidnight + MusicVm::kDayCheckInterval));
        ASSERT_EQ(source.playbackWatches().size(), 2u) << "no new day at the server's midnight";
        const DateTime day = source.playbackWatches().back()->day;
        EXPECT_EQ(day.year(), c.year);
        EXPECT_EQ(day.month(), c.month);
        EXPECT_EQ(day.day(), c.day);
        clock.advance(hours(3));
        EXPECT_EQ(source.playbackWatches().size(), 2u) << "the day watched again";
        vm.dispose();
    }
}

class DaylightSavingPlayerTest : public PlayerVmTest {};

TEST_F(DaylightSavingPlayerTest, ACompletionAfterTheChangeFollowsTheServerClock)
{
    // Berlin moves to summer time at 01:00 UTC, 04:00 on the server's wall clock. The
    // start is taken at 01:58 server time (22:58 UTC); the first track ends at 02:01,
    // before the watchdog's first re-reading of the server time, and the next one of the
    // same segment is due. With an offset taken from the server time's instant the engine
    // read 03:01 and went over to the later segment.
    ScopedTimeZone berlin("Europe/Berlin");
    clock.setNow(localAt(utc(2026, 3, 28, 22, 58)));
    source.wallClockServerTime = true;
    start({segmentAt(1, 58, 32, {song("a1", "3:00"), song("a2", "3:00")}),
           segmentAt(3, 0, 60, {song("b1", "3:00")})});
    ASSERT_EQ(currentId(), "a1");
    clock.advance(minutes(3));
    player->complete();
    FakeClock::deliverPostedEvents();
    EXPECT_EQ(currentId(), "a2");
    ASSERT_TRUE(vm->playbackPosition());
    EXPECT_EQ(vm->playbackPosition()->offset(), Duration::zero());
}

struct HourOfChange {
    const char* zone;
    DateTime startAt; // 02:30 or 01:30 on the server's wall clock, an hour the zone skips or repeats
    int segmentHour;  // the segment due then
};

void PrintTo(const HourOfChange& c, std::ostream* os)
{
    *os << c.zone << " " << c.startAt.toString();
}

class StartInTheHourOfAChange : public PlayerVmTest, public ::testing::WithParamInterface<HourOfChange> {};

// A start whose server time falls in an hour the machine's zone skips or repeats plays
// the segment of that hour (it used to play the next hour's in spring).
TEST_P(StartInTheHourOfAChange, PlaysTheSegmentOfThatHour)
{
    const auto& c = GetParam();
    ScopedTimeZone zone(c.zone);
    clock.setNow(localAt(c.startAt));
    source.wallClockServerTime = true;
    std::vector<PlaylistSegment> day;
    for (int hour = 0; hour < 5; ++hour)
        day.push_back(segmentAt(hour, 0, 60, {song("h" + std::to_string(hour), "45:00")}));
    start(day, seconds(1));
    EXPECT_EQ(currentId(), "h" + std::to_string(c.segmentHour));
    ASSERT_TRUE(vm->playbackPosition());
    EXPECT_EQ(vm->playbackPosition()->offset(), minutes(30)) << "due half an hour into the segment";
}

INSTANTIATE_TEST_SUITE_P(DaylightSaving, StartInTheHourOfAChange,
                         ::testing::Values(HourOfChange{"Europe/Berlin", utc(2027, 3, 27, 23, 30), 2},
                                           HourOfChange{"Europe/Berlin", utc(2027, 10, 30, 23, 30), 2},
                                           HourOfChange{"America/New_York", utc(2027, 3, 13, 23, 30), 2},
                                           HourOfChange{"America/New_York", utc(2027, 11, 6, 22, 30), 1}));

TEST(ServerClockOffset, FollowsTheFieldsAcrossAChangeOfTheZonesOffset)
{
    // Server time read at 22:00 UTC on the night of Berlin's autumn change: 01:00 on the
    // server's wall clock, held as a Berlin local time of summer time.
    ScopedTimeZone berlin("Europe/Berlin");
    const DateTime readAt = localAt(utc(2026, 10, 24, 22));
    const DateTime server = DateTime::local(2026, 10, 25, 1, 0, 0);
    const Duration offset = ServerClock::offsetOf(server, readAt);
    EXPECT_EQ(offset, hours(3));
    // A day later, in winter time: the fields still run three hours ahead of UTC.
    const DateTime later = ServerClock::at(localAt(utc(2026, 10, 25, 21, 0)), offset);
    EXPECT_EQ(later.toString(), "2026-10-26 00:00:00.000000Z");
}

} // namespace
} // namespace velmora::testing
