// The schedule runs on the UTC+3 wall clock whatever the machine's zone: the day and the
// due position follow it across the machine zone's daylight-saving changes. The gateway's
// server time is given as the real gateway gives it (a local date-time whose fields are
// the UTC+3 wall clock), so its instant moves with the zone's offset.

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
