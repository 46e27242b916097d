/*
 * Checks PlayerVm::resolvePlaybackPosition, which maps a moment and an ordered list of playlist
 * segments to a segment index, a track index and an offset into that track, or to nothing when no
 * segment with tracks is due. A table of hand-traced cases feeds one parameterised test. A second
 * test runs the morning schedule under several local time zones, and a third feeds thousands of
 * random schedules and length texts and checks only the invariants any answer must keep. The cases
 * pin down list-order precedence, half-open windows that stop at the end of now's day, cycling
 * through a segment's tracks, and how zero, negative, unparseable and extreme lengths count.
 */
#include "app/vm/player_vm.h"

#include "app/utils/playlist/playlist_time_utils.h"
#include "common/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace velmora {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Takes the length as text, exactly as a case spells it, so malformed or extreme texts reach the
// parser unchanged; the default id serves where identity does not matter.
PlaylistMediaItem track(const std::string& length, const std::string& id = "t")
{
    return PlaylistMediaItem(id, "", length);
}

// A server time on 4 May 2026 at the given wall clock, in the UTC view.
DateTime at(int hour, int minute, int second = 0, int microsecond = 0)
{
    return DateTime::utc(2026, 5, 4, hour, minute, second, microsecond);
}

// The index into the segment list, the index into that segment's tracks, and how much of that
// track has already played.
struct Expected {
    std::int64_t segment;
    std::int64_t track;
    Duration offset;
};

// One table row; an empty `expected` means no position is due.
struct PositionCase {
    const char* label;
    std::vector<PlaylistSegment> segments;
    DateTime now;
    std::optional<Expected> expected;
};

// Lets googletest print a case by its label in failure messages.
void PrintTo(const PositionCase& c, std::ostream* os)
{
    *os << c.label;
}

class ResolvePlaybackPosition : public ::testing::TestWithParam<PositionCase> {};

TEST_P(ResolvePlaybackPosition, FindsDuePosition)
{
    const auto& c = GetParam();
    const auto position = PlayerVm::resolvePlaybackPosition(c.now, c.segments);
    // Presence is compared first and stops the case on a mismatch, so the dereferences below run
    // only when both sides hold a position.
    ASSERT_EQ(position.has_value(), c.expected.has_value());
    if (!position)
        return;
    EXPECT_EQ(position->segmentIndex(), c.expected->segment);
    EXPECT_EQ(position->trackIndex(), c.expected->track);
    EXPECT_EQ(position->offset(), c.expected->offset);
}

// 10:00 for 2 hours, tracks of 3 and 2 minutes.
const PlaylistSegment kMorning(hours(10), hours(2), {track("3:00", "a"), track("2:00", "b")});
// Same window as kMorning but with no tracks, so it can never be the answer itself and must be
// passed over.
const PlaylistSegment kEmpty(hours(10), hours(2), {});

// Traces for the rows: kMorning cycles every 300 s, so 10:07:30 gives 450 mod 300 = 150 s into a;
// 10:08 gives 180, exactly a's length, so b at 0; 10:09:59 gives 299 − 180 = 119 s into b; 12:00
// lies outside the half-open window. Lengths 0, 60, 0, 60 s total 120, so 10:01:30 gives 90, past
// the 60 s track at index 1 by 30, with both zero tracks skipped. The 23:00 window at 23:59 gives
// 59 mod 7 = 3 minutes, but at 00:30 it is not carried past midnight.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvePlaybackPosition,
    ::testing::Values(
        PositionCase{"empty list", {}, at(10, 0), std::nullopt},
        PositionCase{"before the window", {kMorning}, at(9, 59, 59, 999'999), std::nullopt},
        PositionCase{"at the start", {kMorning}, at(10, 0), Expected{0, 0, Duration::zero()}},
        PositionCase{"into the first track", {kMorning}, at(10, 7, 30), Expected{0, 0, seconds(150)}},
        PositionCase{"fractions count", {kMorning}, at(10, 7, 30, 250'000), Expected{0, 0, milliseconds(150'250)}},
        PositionCase{"end of a track is the next one", {kMorning}, at(10, 8), Expected{0, 1, Duration::zero()}},
        PositionCase{"into the second track", {kMorning}, at(10, 9, 59), Expected{0, 1, seconds(119)}},
        PositionCase{"starts over", {kMorning}, at(10, 10), Expected{0, 0, Duration::zero()}},
        PositionCase{"last microsecond", {kMorning}, at(11, 59, 59, 999'999), Expected{0, 1, microseconds(119'999'999)}},
        PositionCase{"end is outside", {kMorning}, at(12, 0), std::nullopt},
        PositionCase{"only segments without tracks", {kEmpty}, at(10, 30), std::nullopt},
        PositionCase{"earlier in the list wins",
                     {PlaylistSegment(hours(10), hours(1), {track("1:00")}), kMorning},
                     at(10, 30),
                     Expected{0, 0, Duration::zero()}},
        PositionCase{"earlier in the list wins though it starts later",
                     {PlaylistSegment(minutes(630), hours(1), {track("7:00")}), kMorning},
                     at(10, 31),
                     Expected{0, 0, minutes(1)}},
        PositionCase{"a trackless candidate is passed over", {kEmpty, kMorning}, at(10, 4), Expected{1, 1, minutes(1)}},
        PositionCase{"first free window",
                     {PlaylistSegment(hours(8), hours(1), {track("1:00")}), kMorning},
                     at(10, 3),
                     Expected{1, 1, Duration::zero()}},
        PositionCase{"all lengths zero",
                     {PlaylistSegment(hours(10), hours(1), {track("0:00"), track("abc"), track("")})},
                     at(10, 42, 13),
                     Expected{0, 0, Duration::zero()}},
        PositionCase{"zero-length tracks are passed over",
                     {PlaylistSegment(hours(10), hours(1), {track("0:00"), track("1:00"), track("x"), track("1:00")})},
                     at(10, 1, 30),
                     Expected{0, 3, seconds(30)}},
        PositionCase{"negative lengths add up",
                     {PlaylistSegment(hours(10), hours(1), {track("5"), track("-1:58"), track("4")})},
                     at(10, 0, 6),
                     Expected{0, 2, seconds(3)}},
        PositionCase{"negative total plays the first track",
                     {PlaylistSegment(hours(10), hours(1), {track("-1:00"), track("0:30")})},
                     at(10, 5),
                     Expected{0, 0, Duration::zero()}},
        PositionCase{"window past midnight ends at midnight",
                     {PlaylistSegment(hours(23), hours(2), {track("1:00")})},
                     at(0, 30),
                     std::nullopt},
        PositionCase{"window past midnight before midnight",
                     {PlaylistSegment(hours(23), hours(2), {track("7:00")})},
                     at(23, 59),
                     Expected{0, 0, minutes(3)}},
        PositionCase{"negative duration holds nothing",
                     {PlaylistSegment(hours(10), -hours(1), {track("1:00")})},
                     at(9, 30),
                     std::nullopt},
        PositionCase{"extreme window and lengths",
                     {PlaylistSegment(Duration::min(), Duration::max(), {track("9223372036854775807")}),
                      PlaylistSegment(Duration::zero(), Duration::max(),
                                      {track("-9223372036854775808:0:0"), track("9223372036854775807"),
                                       track("9223372036854775807:0:0")})},
                     at(10, 0),
                     Expected{1, 2, hours(10) + microseconds(1)}}));

// The same wall-clock 10:07:30 is built in zones with different offsets from UTC, and each time
// the offset is 150 s: segment starts are measured against the wall clock of now's own view, not
// against a UTC instant.
TEST(ResolvePlaybackPosition, TimeOfDayIsTheWallClockOfNowsView)
{
    const std::vector<PlaylistSegment> segments{kMorning};
    for (const char* tz : {"Europe/Istanbul", "America/New_York", "Australia/Lord_Howe"}) {
        // Each zone is held only for the scope of its iteration.
        velmora::testing::ScopedTimeZone zone(tz);
        const auto position = PlayerVm::resolvePlaybackPosition(DateTime::local(2026, 5, 4, 10, 7, 30), segments);
        ASSERT_TRUE(position) << tz;
        EXPECT_EQ(position->offset(), seconds(150)) << tz;
    }
    // On the day the clocks go forward (New York, 8 March 2026, 02:00 -> 03:00) the
    // schedule still follows the wall clock.
    velmora::testing::ScopedTimeZone zone("America/New_York");
    const auto position = PlayerVm::resolvePlaybackPosition(DateTime::local(2026, 3, 8, 10, 7, 30), segments);
    ASSERT_TRUE(position);
    EXPECT_EQ(position->offset(), seconds(150));
}

// Random schedules with random times of day and random, often hostile, length texts:
// the computation never fails, and a position it gives always names a due segment with
// tracks and an offset below that track's length (or zero).
TEST(ResolvePlaybackPosition, RandomSchedulesNeverFail)
{
    // Both ends of the 64-bit range, used with their neighbours below as raw microsecond counts,
    // probe the window and length arithmetic at its limits.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const std::vector<std::string> lengths{"0:00", "3:07", "1:02:05", "-1:30", "abc", "", "0x10", "59",
                                           "9223372036854775807", "-9223372036854775808", "9223372036854775807:0:0",
                                           "1:2:3:4", "-0:01", "0:00:01"};
    const std::vector<std::int64_t> extremes{kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax};
    // A fixed seed makes every run generate the same 5000 schedules, so a failure reproduces.
    std::mt19937_64 random(12345);
    // Microseconds in one day, 86,400 × 1,000,000, minus one because the upper bound is inclusive.
    std::uniform_int_distribution<std::int64_t> dayUs(0, 86'400'000'000LL - 1);
    std::uniform_int_distribution<std::int64_t> anyInt(kMin, kMax);
    std::uniform_int_distribution<int> small(0, 7);
    // One span in eight is an extreme value, one in eight any 64-bit count, and six in eight a
    // realistic time of day.
    auto timeSpan = [&]() -> Duration {
        switch (small(random)) {
        case 0: return Duration(extremes[random() % extremes.size()]);
        case 1: return Duration(anyInt(random));
        default: return Duration(dayUs(random));
        }
    };
    // One text in eight joins a number of magnitude below 100,000 and any 64-bit number as "n:m";
    // the rest come from the fixed list above.
    auto lengthText = [&]() -> std::string {
        if (small(random) == 0)
            return std::to_string(anyInt(random) % 100'000) + ":" + std::to_string(anyInt(random));
        return lengths[random() % lengths.size()];
    };

    int found = 0;
    for (int round = 0; round < 5000; ++round) {
        std::vector<PlaylistSegment> segments;
        // Zero to seven segments, each with zero to seven tracks, so empty lists and trackless
        // segments come up often.
        const int count = small(random);
        for (int i = 0; i < count; ++i) {
            std::vector<PlaylistMediaItem> tracks;
            const int n = small(random);
            for (int k = 0; k < n; ++k)
                tracks.push_back(track(lengthText()));
            const Duration start = timeSpan();
            Duration duration = timeSpan();
            // Half the windows are replaced by a span within one day, which keeps due positions
            // common enough for the count check at the end.
            if (small(random) < 4)
                duration = Duration(dayUs(random)); // most windows are realistic
            segments.emplace_back(start, duration, std::move(tracks));
        }
        // A random microsecond of the one UTC day.
        const DateTime now = DateTime::utc(2026, 5, 4) + Duration(dayUs(random));
        std::optional<PlaybackPosition> position;
        // Any exception fails the test; an empty answer is allowed and skipped.
        ASSERT_NO_THROW(position = PlayerVm::resolvePlaybackPosition(now, segments));
        if (!position)
            continue;
        ++found;
        ASSERT_GE(position->segmentIndex(), 0);
        ASSERT_LT(position->segmentIndex(), static_cast<std::int64_t>(segments.size()));
        const auto& tracks = segments[static_cast<std::size_t>(position->segmentIndex())].tracks();
        ASSERT_GE(position->trackIndex(), 0);
        ASSERT_LT(position->trackIndex(), static_cast<std::int64_t>(tracks.size()));
        ASSERT_GE(position->offset(), Duration::zero());
        // The due track's length as PlaylistTimeUtils parses its text.
        const Duration length =
            PlaylistTimeUtils::parseDuration(tracks[static_cast<std::size_t>(position->trackIndex())].duration());
        // Zero offset is accepted whatever the length, because zero, unparseable and
        // negative-total lengths resolve to offset zero in the table; only a positive offset must
        // stay below the length.
        if (position->offset() > Duration::zero()) {
            ASSERT_LT(position->offset(), length);
        }
    }
    // Without this, a generator that almost never yields a position would let the invariants above
    // pass without testing anything.
    EXPECT_GT(found, 100); // the generator does produce due positions
}

} // namespace
} // namespace velmora
