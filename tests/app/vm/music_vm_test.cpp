/*
 * Tests MusicVm, which subscribes to a branch's playback state for the server's current day and
 * keeps two user choices across updates: which tracks are switched on, and a manual order. Each
 * test uses MusicVmFixture, which pins the time zone and the fake clock, makes the fake source's
 * server clock run three hours ahead, and counts the view-model's notifications. A test calls
 * watch first, then pushes updates or failures through the fake source and delivers posted events
 * so the view-model has handled them before anything is asserted. Days are written as short texts
 * for dayOf, and the sets of switched-on ids are compared as sorted vectors.
 */
#include "app/vm/music_vm.h"

#include "common/run_task.h"
#include "common/scoped_time_zone.h"
#include "common/fakes/fake_audio_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using Ids = std::vector<std::string>;

// Tests identify tracks by id alone, so toggle and isActive are given freshly built copies with
// the same id.
PlaylistMediaItem track(const std::string& id)
{
    // The title is derived from the id and every length is the same, so only the id tells two test
    // tracks apart.
    return PlaylistMediaItem(id, "T " + id, "1:00");
}

// A day from a text: segments separated by "|", track ids by blanks ("a b | c").
std::vector<PlaylistSegment> dayOf(const std::string& text)
{
    std::vector<PlaylistSegment> day;
    std::istringstream in(text);
    std::vector<PlaylistMediaItem> tracks;
    std::string word;
    auto close = [&] {
        // Segments start at 08:00 and last two hours each, in text order: "a b | c" gives a and b
        // at 08:00 and c at 10:00. The index comes from day.size() before the new segment is
        // added.
        const Duration start = hours(8) + hours(2) * static_cast<int>(day.size());
        day.emplace_back(start, hours(2), std::move(tracks));
        // After the move the vector is valid but unspecified, so clearing it gives the next
        // segment an empty start.
        tracks.clear();
    };
    while (in >> word) {
        if (word == "|")
            close();
        else
            tracks.push_back(track(word));
    }
    // The last segment has no closing "|", so one more close is needed. A text without "|" gives
    // one segment, and an empty text gives one empty segment at 08:00.
    close();
    return day;
}

Ids idsOf(const std::vector<PlaylistMediaItem>& items)
{
    Ids ids;
    for (const auto& item : items)
        ids.push_back(item.id());
    return ids;
}

// activeIds is an unordered set with no fixed iteration order; sorting makes the comparison
// deterministic.
Ids sorted(const std::unordered_set<std::string>& set)
{
    Ids ids(set.begin(), set.end());
    std::sort(ids.begin(), ids.end());
    return ids;
}

Venue branch(bool canChange = true)
{
    // canChange becomes the branch record's permission, which canChangePlaylistSongs reports until
    // an update carries its own value.
    return Venue("DEMO01", "user-1", "branch-1", "Kadıköy", "plan-1", "Hafta içi", canChange);
}

// One view-model on a scripted gateway and the fake clock, counting notifications.
struct MusicVmFixture {
    // Pinning UTC makes DateTime::local values and the fake clock agree, whatever zone the test
    // machine uses.
    ScopedTimeZone zone{"UTC"};
    // A Wednesday, 20:00; the server clock runs three hours ahead.
    FakeClock clock{DateTime::local(2026, 3, 11, 20, 0, 0)};
    FakeAudioSource source{clock};
    MusicVm vm{source, clock};
    int notifications = 0;
    // The count starts at zero before watch, so the first test can check that watch notifies
    // exactly once.
    ListenerConnection listening = vm.addListener([this] { ++notifications; });

    // The local start of 20:00 is 23:00 on the server, one hour before server midnight. The
    // day-check tests rely on this: 59 minutes reach 23:59, and one more minute reaches midnight.
    MusicVmFixture() { source.serverOffset = hours(3); }

    // runTask runs the watch to completion, so its server-time request and subscription have
    // happened before the helper returns.
    void watch(bool canChange = true) { runTask(vm.watch(branch(canChange))); }
    void send(const PlaybackStateUpdate& update)
    {
        source.emitPlayback(update);
        // An update reaches the view-model only when posted events are delivered, so each sending
        // helper delivers them before returning.
        FakeClock::deliverPostedEvents();
    }
    void sendDay(const std::string& day, bool canChange = true)
    {
        send(PlaybackStateUpdate::success(dayOf(day), "plan-1", canChange));
    }
    void sendError(std::exception_ptr error)
    {
        // Fails every open playback watch with the given error, so the view-model sees a stream
        // failure rather than an update.
        source.failPlaybackWatches(error);
        FakeClock::deliverPostedEvents();
    }
    Ids manual() const { return idsOf(vm.manualTracks()); }
    Ids active() const { return sorted(vm.activeIds()); }
};

// Tests that need a fresh view-model per table row build their own MusicVmFixture instead of using
// these inherited members.
class MusicVmTest : public ::testing::Test, public MusicVmFixture {};

TEST_F(MusicVmTest, WatchShowsLoadingThenTheFirstUpdateSwitchesEveryTrackOn)
{
    EXPECT_EQ(vm.dayName(), "Çarşamba"); // the local date the view-model was made on
    watch();
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(vm.isLoading());
    EXPECT_TRUE(vm.canChangePlaylistSongs()); // from the branch record until an update says otherwise
    ASSERT_EQ(source.playbackWatches().size(), 1u);
    // 23:00 on the server: the day is the server's date at midnight.
    EXPECT_EQ(source.playbackWatches()[0]->day, DateTime::local(2026, 3, 11));
    EXPECT_EQ(vm.day(), DateTime::local(2026, 3, 11));

    // The first update notifies once more, clears loading, and switches every track on, with the
    // manual order in day order across segments.
    sendDay("a b | c");
    EXPECT_EQ(notifications, 2);
    EXPECT_FALSE(vm.isLoading());
    EXPECT_FALSE(vm.error());
    EXPECT_EQ(vm.planId(), "plan-1");
    EXPECT_EQ(active(), (Ids{"a", "b", "c"}));
    EXPECT_EQ(vm.manualOrder(), (Ids{"a", "b", "c"}));
    EXPECT_EQ(idsOf(vm.dayTracks()), (Ids{"a", "b", "c"}));
}

TEST_F(MusicVmTest, ReconciliationKeepsTheUsersChoicesForTracksThatStay)
{
    watch();
    sendDay("a b c");
    // b is switched off and the order becomes c a b; the next updates check that both choices
    // survive.
    vm.toggle(track("b"));
    vm.reorderManual(2, 0); // c a b

    // An added track arrives on and last; the switched-off track stays off.
    sendDay("a b | c d");
    // The segment break does not matter: the manual order is flat, and d is appended after the
    // kept order.
    EXPECT_EQ(manual(), (Ids{"c", "a", "b", "d"}));
    EXPECT_EQ(active(), (Ids{"a", "c", "d"}));

    // A track that leaves is dropped from both; when it comes back it is on and last.
    sendDay("a c d");
    // manualOrder drops b too, so when b returns it counts as new: on, and appended last.
    EXPECT_EQ(vm.manualOrder(), (Ids{"c", "a", "d"}));
    EXPECT_EQ(active(), (Ids{"a", "c", "d"}));
    sendDay("a b c d");
    EXPECT_EQ(manual(), (Ids{"c", "a", "d", "b"}));
    EXPECT_EQ(active(), (Ids{"a", "b", "c", "d"}));
}

// Three ways the playback state can fail. A no-plan refusal also clears the plan id and the
// permission, while thrown failures keep those from the last success. An AudioSourceException
// shows its own message, and any other exception shows kLoadFailedText.
TEST_F(MusicVmTest, AFailedStateEmptiesTheSelectionButKeepsTheManualOrder)
{
    struct Case {
        const char* name;
        std::function<void(MusicVmFixture&)> fail;
        std::string error;
        bool keepsPermissionAndPlan;
    };
    const std::vector<Case> cases = {
        {"refusal", [](MusicVmFixture& t) { t.send(PlaybackStateUpdate::noPlanAssigned()); },
         "Bu şubeye henüz bir yayın planı atanmamış.", false},
        {"gateway failure",
         [](MusicVmFixture& t) { t.sendError(std::make_exception_ptr(AudioSourceException("Kimlik doğrulanamadı."))); },
         "Kimlik doğrulanamadı.", true},
        {"other failure", [](MusicVmFixture& t) { t.sendError(std::make_exception_ptr(std::runtime_error("boom"))); },
         std::string(MusicVm::kLoadFailedText), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own fixture, so the rows share no selection, order or notification
        // count.
        MusicVmFixture t;
        t.watch();
        t.sendDay("a b c");
        t.vm.toggle(track("a"));
        // Moving index 0 to 3 (past the end) gives b c a, because the target position is counted
        // before a is taken out.
        t.vm.reorderManual(0, 3); // b c a
        const int before = t.notifications;
        c.fail(t);
        EXPECT_EQ(t.notifications, before + 1);
        EXPECT_EQ(t.vm.error(), c.error);
        EXPECT_FALSE(t.vm.isLoading());
        EXPECT_TRUE(t.vm.segments().empty());
        EXPECT_TRUE(t.vm.activeIds().empty());
        EXPECT_TRUE(t.vm.manualTracks().empty());
        // The failure empties the lists and the selection but leaves the manual order, so the
        // recovery below still uses b c a.
        EXPECT_EQ(t.vm.manualOrder(), (Ids{"b", "c", "a"}));
        EXPECT_EQ(t.vm.canChangePlaylistSongs(), c.keepsPermissionAndPlan);
        EXPECT_EQ(t.vm.planId(), c.keepsPermissionAndPlan ? "plan-1" : "");

        // The same subscription recovers: every track on again, the order kept, no error.
        t.sendDay("a b c");
        EXPECT_FALSE(t.vm.error());
        EXPECT_EQ(t.active(), (Ids{"a", "b", "c"}));
        EXPECT_EQ(t.manual(), (Ids{"b", "c", "a"}));
    }
}

TEST_F(MusicVmTest, ATrackTwiceInTheDayIsListedOnceUntilTheFirstReorderCollapsesTheOrder)
{
    watch();
    // a appears in both segments, so dayTracks and manualOrder list it twice while manualTracks
    // lists it once.
    sendDay("a b | a");
    EXPECT_EQ(idsOf(vm.dayTracks()), (Ids{"a", "b", "a"}));
    EXPECT_EQ(vm.manualOrder(), (Ids{"a", "b", "a"}));
    EXPECT_EQ(manual(), (Ids{"a", "b"}));
    // Even a move onto its own position removes the duplicate a from the order.
    vm.reorderManual(1, 1);
    EXPECT_EQ(vm.manualOrder(), (Ids{"a", "b"}));
    vm.reorderManual(1, 0);
    EXPECT_EQ(vm.manualOrder(), (Ids{"b", "a"}));
}

TEST_F(MusicVmTest, ManualTracksTakeTheItemOfTheLastOccurrence)
{
    watch();
    // a appears twice with different titles and lengths; manualTracks keeps the item from its
    // later occurrence.
    send(PlaybackStateUpdate::success(
        {PlaylistSegment(hours(8), hours(1), {PlaylistMediaItem("a", "first", "1:00"), track("b")}),
         PlaylistSegment(hours(9), hours(1), {PlaylistMediaItem("a", "second", "2:00")})},
        "plan-1", true));
    const auto tracks = vm.manualTracks();
    ASSERT_EQ(idsOf(tracks), (Ids{"a", "b"}));
    EXPECT_EQ(tracks[0].title(), "second");
}

TEST_F(MusicVmTest, ReorderCountsTheNewPositionBeforeTheEntryIsTakenOut)
{
    struct Case {
        int from;
        int to;
        Ids order;
        bool notifies;
    };
    // The target counts positions in the list before the entry is taken out. In a b c, moving 0 to
    // 2 places a before c (b a c), and 1 to 2 places b back where it was, yet still notifies. A
    // from index outside 0..2 or a target above 3 is ignored without a notification.
    const std::vector<Case> cases = {
        {0, 2, {"b", "a", "c"}, true}, {2, 0, {"c", "a", "b"}, true}, {1, 2, {"a", "b", "c"}, true},
        {0, 3, {"b", "c", "a"}, true}, {3, 0, {"a", "b", "c"}, false}, {-1, 0, {"a", "b", "c"}, false},
        {0, 4, {"a", "b", "c"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        // A fresh fixture per row, so each move starts from a b c.
        MusicVmFixture t;
        t.watch();
        t.sendDay("a b c");
        const int before = t.notifications;
        t.vm.reorderManual(c.from, c.to);
        EXPECT_EQ(t.manual(), c.order);
        EXPECT_EQ(t.notifications, before + (c.notifies ? 1 : 0));
    }
}

TEST_F(MusicVmTest, WithoutThePermissionTheSelectionStaysAsItWas)
{
    watch();
    sendDay("a b | c");
    vm.toggle(track("b"));
    vm.toggle(track("c"));
    // A second toggle switches c on again, so only b is off.
    vm.toggle(track("c"));
    EXPECT_EQ(active(), (Ids{"a", "c"}));

    // An update without the permission turns canChangePlaylistSongs off; the selection made before
    // it stays in force.
    sendDay("a b | c", false);
    EXPECT_FALSE(vm.canChangePlaylistSongs());
    const int before = notifications;
    vm.toggle(track("a"));
    vm.reorderManual(0, 2);
    // Without the permission, toggle and reorderManual change nothing and do not notify.
    EXPECT_EQ(notifications, before);
    EXPECT_EQ(manual(), (Ids{"a", "b", "c"}));
    EXPECT_TRUE(vm.isActive(track("a")));
    EXPECT_FALSE(vm.isActive(track("b")));
    // activeSegments still applies the earlier selection: the 08:00 segment keeps only a, and the
    // 10:00 segment keeps c.
    const auto segments = vm.activeSegments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(idsOf(segments[0].tracks()), (Ids{"a"}));
    EXPECT_EQ(segments[1].startTime(), hours(10));
}

TEST_F(MusicVmTest, ActiveSegmentsDropSegmentsWithEveryTrackOff)
{
    watch();
    sendDay("a | b c");
    // Switching a off leaves the 08:00 segment empty, so it is dropped; the 10:00 segment keeps
    // its start and duration.
    vm.toggle(track("a"));
    auto segments = vm.activeSegments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].startTime(), hours(10));
    EXPECT_EQ(segments[0].duration(), hours(2));
    EXPECT_EQ(idsOf(segments[0].tracks()), (Ids{"b", "c"}));
    vm.toggle(track("b"));
    vm.toggle(track("c"));
    // With every track off there are no segments at all.
    EXPECT_TRUE(vm.activeSegments().empty());
}

TEST(MusicVmDayName, TurkishWeekdayOfTheServerDay)
{
    ScopedTimeZone zone("Europe/Istanbul");
    // One date for each weekday from the 9th to the 15th, each at 10:00 local time.
    const std::vector<std::pair<int, const char*>> cases = {
        {9, "Pazartesi"}, {10, "Salı"}, {11, "Çarşamba"}, {12, "Perşembe"},
        {13, "Cuma"}, {14, "Cumartesi"}, {15, "Pazar"},
    };
    for (const auto& [day, name] : cases) {
        // Each date gets its own clock, source and view-model, because the name follows the day a
        // watch finds.
        FakeClock clock(DateTime::local(2026, 3, day, 10, 0, 0));
        FakeAudioSource source(clock);
        MusicVm vm(source, clock);
        runTask(vm.watch(branch()));
        EXPECT_EQ(vm.dayName(), name) << day;
    }
}

TEST_F(MusicVmTest, TheDayCheckFollowsTheServerDateAtItsMidnight)
{
    watch();
    sendDay("a b c");
    // b off and the order c a b, so the new day's reconciliation below has choices to keep and to
    // drop.
    vm.toggle(track("b"));
    vm.reorderManual(2, 0); // c a b
    const int before = notifications;

    // 23:59 on the server: the checks find the same day and do nothing.
    clock.advance(minutes(59));
    EXPECT_EQ(source.playbackWatches().size(), 1u);
    // Only the one server-time request made by watch has happened, so the checks within the hour
    // do not ask the server again.
    EXPECT_EQ(source.serverTimeRequests, 1);
    EXPECT_EQ(notifications, before);

    // The check at server midnight subscribes to the new day at once; the old lists stay
    // until the new day's first update.
    clock.advance(minutes(1));
    // At server midnight a second watch opens for 12 March and the first is cancelled. Loading is
    // shown with one notification, while the old manual list stays.
    ASSERT_EQ(source.playbackWatches().size(), 2u);
    EXPECT_EQ(source.playbackWatches()[1]->day, DateTime::local(2026, 3, 12));
    EXPECT_TRUE(source.playbackWatches()[0]->cancelled);
    EXPECT_TRUE(vm.isLoading());
    EXPECT_EQ(notifications, before + 1);
    EXPECT_EQ(vm.dayName(), "Perşembe");
    EXPECT_EQ(manual(), (Ids{"c", "a", "b"}));

    // An update of the old subscription is no longer heard.
    source.playbackWatches()[0]->sink.add(PlaybackStateUpdate::success(dayOf("x"), "plan-1", true));
    FakeClock::deliverPostedEvents();
    EXPECT_EQ(notifications, before + 1);

    // c is gone from the new day and is dropped, b stays off, and d is new, so it is on and last:
    // a b d, with a and d on.
    sendDay("a b d");
    EXPECT_FALSE(vm.isLoading());
    EXPECT_EQ(manual(), (Ids{"a", "b", "d"}));
    EXPECT_EQ(active(), (Ids{"a", "d"}));

    // Once per day: the checks of the new day do nothing.
    clock.advance(hours(2));
    EXPECT_EQ(source.playbackWatches().size(), 2u);
}

TEST_F(MusicVmTest, OverlappingWatchesLeaveOneSubscriptionOfTheNewest)
{
    watch();
    sendDay("a b");
    // Delays the server-time answer that watch waits for, so two watches can overlap.
    source.serverTimeDelay = seconds(1);
    auto first = startTask(vm.watch(branch()));
    clock.advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(vm.isLoading());
    // While the new watches wait, the old subscription is still heard.
    sendDay("a b c");
    EXPECT_FALSE(vm.isLoading());
    EXPECT_EQ(idsOf(vm.dayTracks()), (Ids{"a", "b", "c"}));
    // The second watch carries a branch without the permission, so the result shows which watch
    // took effect.
    auto second = startTask(vm.watch(branch(false)));
    clock.advance(seconds(5));
    ASSERT_TRUE(first->succeeded());
    ASSERT_TRUE(second->succeeded());

    // Two subscriptions in all: the original, now cancelled, and one for the two overlapping
    // watches together.
    ASSERT_EQ(source.playbackWatches().size(), 2u);
    EXPECT_TRUE(source.playbackWatches()[0]->cancelled);
    EXPECT_EQ(source.activePlaybackWatches(), 1u);
    EXPECT_TRUE(vm.isLoading());
    EXPECT_FALSE(vm.canChangePlaylistSongs()); // the newest watch's branch
    // Only the new subscription is heard now; it reconciles against the old lists.
    sendDay("a b c d");
    EXPECT_FALSE(vm.isLoading());
    EXPECT_EQ(active(), (Ids{"a", "b", "c", "d"}));
}

TEST_F(MusicVmTest, ABroadcastThatCannotOpenShowsTheFailureAndKeepsTheDayCheck)
{
    // Opening the subscription fails, so watch records no playback watch.
    source.watchPlaybackError = std::make_exception_ptr(std::invalid_argument("an id the database refuses"));
    watch();
    // Two notifications: one for loading and one for the failure.
    EXPECT_EQ(notifications, 2);
    EXPECT_FALSE(vm.isLoading());
    EXPECT_EQ(vm.error(), std::string(MusicVm::kLoadFailedText));
    EXPECT_TRUE(source.playbackWatches().empty());

    source.watchPlaybackError = nullptr;
    // The day check survives the failure: one hour later it is 00:00 on the server, and the check
    // opens a subscription with the error cleared.
    clock.advance(hours(1)); // server midnight
    ASSERT_EQ(source.playbackWatches().size(), 1u);
    EXPECT_TRUE(vm.isLoading());
    EXPECT_FALSE(vm.error());
}

TEST_F(MusicVmTest, DisposeEndsTheSubscriptionAndTheDayCheck)
{
    watch();
    sendDay("a b");
    // After dispose, posted events are delivered so the cancellation has taken effect before the
    // checks.
    vm.dispose();
    FakeClock::deliverPostedEvents();
    EXPECT_TRUE(source.playbackWatches()[0]->cancelled);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    const int before = notifications;
    // Neither a late update on the old sink nor the day check two hours on produces a
    // notification.
    source.playbackWatches()[0]->sink.add(PlaybackStateUpdate::success(dayOf("x"), "plan-1", true));
    clock.advance(hours(2));
    EXPECT_EQ(notifications, before);
}

} // namespace
} // namespace velmora::testing
