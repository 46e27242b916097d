// A day (24 virtual hours) of the app's view-models on the fake clock, over the fakes: VenueVm
// holding the branch (with releases and reclaims), MusicVm following the day (a programme
// update every few minutes, the day check rolling over at the server's midnight), and
// PlayerVm playing the schedule (tracks completing, silence between segments, a watchdog
// tick every 5 minutes, a stall now and then), wired as the player screen wires them.
//
// Every virtual hour it reads what is pending: the fake clock's timers, the listeners of
// the view-models and of the audio player, and the backend subscriptions, and checks that
// they stay within bounds; under the sanitize preset it also shows that nothing leaks.

#include "app/vm/music_vm.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"
#include "common/fakes/fake_audio_source.h"
#include "common/fakes/fake_backend_clients.h"
#include "common/fakes/fake_playback.h"
#include "common/run_task.h"
#include "common/scoped_time_zone.h"
#include "app/utils/playlist/playlist_time_utils.h"
#include "support/debug_print.h"
#include "support/unhandled_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudioPlayer;
using testing::FakeAudioSource;

PlaylistMediaItem song(const std::string& id, const std::string& length)
{
    return PlaylistMediaItem(id, "Şarkı " + id, length);
}

PlaylistSegment segment(Duration start, Duration length, std::vector<PlaylistMediaItem> tracks)
{
    return PlaylistSegment(start, length, std::move(tracks));
}

// The day as the backend sends it; `variant` turns one track off and on again, and a new
// plan id now and then, as an owner editing the plan would.
std::vector<PlaylistSegment> day(int variant)
{
    std::vector<PlaylistMediaItem> morning = {song("m1", "3:00"), song("m2", "2:30"), song("m3", "4:10"),
                                              PlaylistMediaItem("a1", "Duyuru", "0:30", PlaylistItemType::announcement)};
    if (variant % 3 == 1)
        morning.erase(morning.begin() + 1);
    return {
        segment(0min, 30min, {song("n1", "5:00"), song("n2", "3:20")}),
        segment(8h, 4h, morning),
        segment(13h, 4h + 30min, {song("d1", "3:45"), song("d2", "2:05"), song("d3", "6:00")}),
        segment(19h, 4h + 59min, {song("e1", "4:00"), song("e2", "3:00")}),
    };
}

struct Reading {
    int hour;
    std::size_t timers;
    std::size_t playerListeners;
    std::size_t vmListeners;
    std::size_t playbackWatches;
    std::size_t connectionWatches;
    bool playing;
    bool silent;
};

TEST(DaySoakTest, aDayKeepsTimersListenersAndSubscriptionsBounded)
{
    testing::ScopedTimeZone zone{"UTC0"};
    // Local 04:30 is 07:30 on the server's clock (UTC+3): silent until the morning segment;
    // the server's midnight falls at local 21:00.
    FakeClock clock(DateTime::local(2026, 3, 10, 4, 30, 0));
    FakeAudioSource source(clock);
    source.serverOffset = 3h;
    source.streamUrlDelay = 120ms;
    source.serverTimeDelay = 40ms;
    source.claimDelay = 80ms;
    const Venue venue("DEMO01", "user-1", "branch-1", "Kadıköy", "plan-1", "Plan", true);
    source.venuesByCode.emplace("DEMO01", venue);

    std::vector<std::string> lines;
    const auto previousSink = setDebugPrintSink([&](const std::string& line) { lines.push_back(line); });
    int unhandled = 0;
    const auto previousHandler = setUnhandledErrorHandler([&](std::exception_ptr) { ++unhandled; });

    auto preferences = std::make_shared<testing::FakePreferences>();
    const auto deviceId = []() -> QCoro::Task<std::string> { co_return "device-soak"; };
    auto venues = std::make_unique<VenueVm>(source, preferences, deviceId, clock);
    auto music = std::make_unique<MusicVm>(source, clock);
    auto ownedPlayer = std::make_unique<FakeAudioPlayer>(clock);
    FakeAudioPlayer* player = ownedPlayer.get();
    player->completeAtEnd = true;
    player->positionInterval = 250ms;
    player->delays[FakeAudioPlayer::Op::play] = 300ms;
    player->delays[FakeAudioPlayer::Op::seek] = 50ms;
    for (int v = 0; v < 3; ++v)
        for (const auto& s : day(v))
            for (const auto& t : s.tracks())
                player->lengths[QString::fromStdString(FakeAudioSource::defaultAddress(t))] =
                    PlaylistTimeUtils::parseDuration(t.duration());
    auto playerVm = std::make_unique<PlayerVm>(source, std::move(ownedPlayer), nullptr, nullptr, deviceId, clock);

    // The player screen's wiring: MusicVm's programme handed to PlayerVm while scheduled
    // playback runs; the day watched once registered.
    std::vector<std::shared_ptr<testing::StartedTask<void>>> updates;
    const ListenerConnection screen = music->addListener([&] {
        if (playerVm->isRunning() && playerVm->mode() == PlayerMode::scheduled) {
            updates.push_back(testing::startTask(playerVm->updateSegments(music->activeSegments(), music->planId())));
            std::erase_if(updates, [](const auto& t) { return t->done; });
        }
    });
    const ListenerConnection rebuilds = playerVm->addListener([] {});

    ASSERT_TRUE(testing::runOnClock(clock, venues->register_("DEMO01")));
    auto watched = testing::startTask(music->watch(venue));
    clock.advance(1s);
    ASSERT_TRUE(watched->done);
    int variant = 0;
    int planNumber = 1;
    auto emitDay = [&] {
        source.emitPlayback(PlaybackStateUpdate::success(day(variant), "plan-" + std::to_string(planNumber), true));
    };
    emitDay();
    clock.advance(1s);
    ASSERT_EQ(music->dayTracks().size(), 11u);
    auto started = testing::startTask(playerVm->start(venue, music->activeSegments(), music->planId()));
    clock.advance(5s);
    ASSERT_TRUE(started->done);
    ASSERT_TRUE(playerVm->isSilent()) << "07:30 on the server: the morning segment is due at 08:00";

    std::vector<Reading> readings;
    std::size_t watchesSeen = source.playbackWatches().size();
    int rollovers = 0;
    int completions = 0;
    std::string lastItem;
    const ListenerConnection counting = playerVm->addListener([&] {
        const std::string now = playerVm->currentItem() ? playerVm->currentItem()->id() : "";
        if (!now.empty() && now != lastItem)
            ++completions;
        lastItem = now;
    });

    constexpr int kHours = 24;
    for (int minute = 1; minute <= kHours * 60; ++minute) {
        clock.advance(1min);
        // A new day's watch (the day check at the server's midnight) is answered as the
        // backend answers a new listener.
        if (source.playbackWatches().size() != watchesSeen) {
            watchesSeen = source.playbackWatches().size();
            ++rollovers;
            emitDay();
        }
        // A programme update every 7 minutes: the same day again, a track switched off or
        // back on; every 3 hours a new plan id.
        if (minute % 7 == 0) {
            ++variant;
            if (minute % 180 == 0)
                ++planNumber;
            emitDay();
        }
        // The presence record released now and then: one reclaim refused, the next taken.
        if (minute % 150 == 75) {
            if (minute % 300 == 75)
                source.queueClaim(ClaimResult::unreachable());
            source.emitConnection(ConnectionStatus::released);
        }
        if (minute % 150 == 76)
            source.emitConnection(ConnectionStatus::owned);
        // Once a while the player stops reporting (a stalled stream): the watchdog's stall
        // check re-synchronises at its next tick.
        if (minute % 420 == 200 && player->current())
            player->positionInterval = Duration::zero();
        if (minute % 420 == 215)
            player->positionInterval = 250ms;

        if (minute % 60 == 0) {
            const Reading r{minute / 60,
                            clock.pendingTimers(),
                            player->listenerCount(),
                            venues->listenerCount() + music->listenerCount() + playerVm->listenerCount(),
                            source.activePlaybackWatches(),
                            source.activeConnectionWatches(),
                            playerVm->currentItem().has_value(),
                            playerVm->isSilent()};
            readings.push_back(r);
            const DateTime server = clock.now() + source.serverOffset;
            std::printf("hour %2d (server %02d:%02d): %zu timers, %zu player listeners, %zu view-model listeners, "
                        "%zu broadcast / %zu presence subscriptions, %s, %zu updates under way\n",
                        r.hour, server.hour(), server.minute(), r.timers, r.playerListeners, r.vmListeners,
                        r.playbackWatches, r.connectionWatches,
                        r.silent ? "silent" : (r.playing ? ("playing " + lastItem).c_str() : "no track"),
                        updates.size());
        }
    }

    // Bounded: what one playing engine, one day check, one reclaim and the player's own
    // clocks may have pending at once.
    for (const auto& r : readings) {
        SCOPED_TRACE("hour " + std::to_string(r.hour));
        EXPECT_LE(r.timers, 8u);
        EXPECT_LE(r.playerListeners, readings.front().playerListeners + 1);
        EXPECT_EQ(r.vmListeners, readings.front().vmListeners);
        EXPECT_EQ(r.playbackWatches, 1u);
        EXPECT_EQ(r.connectionWatches, 1u);
        EXPECT_TRUE(r.playing || r.silent) << "scheduled playback always plays or waits";
    }
    // It did what a day does: played through the segments, went silent between them,
    // rolled over at the server midnight, reclaimed, and recovered from stalls.
    EXPECT_GE(rollovers, 1);
    EXPECT_GT(completions, 200);
    EXPECT_TRUE(std::any_of(readings.begin(), readings.end(), [](const Reading& r) { return r.silent; }));
    EXPECT_TRUE(std::any_of(readings.begin(), readings.end(), [](const Reading& r) { return r.playing; }));
    EXPECT_GE(std::count(lines.begin(), lines.end(), std::string("[Player] ilerleme durdu, yeniden konumlanılıyor")), 2);
    EXPECT_FALSE(venues->isBlocked());
    EXPECT_TRUE(playerVm->isRunning());
    EXPECT_EQ(playerVm->error(), std::nullopt);
    EXPECT_EQ(unhandled, 0);
    std::printf("%d tracks started, %d day rollovers, %zu claims, %zu address requests, %zu stall lines\n",
                completions, rollovers, source.claims.size(), source.urlRequests.size(),
                std::size_t(std::count(lines.begin(), lines.end(),
                                       std::string("[Player] ilerleme durdu, yeniden konumlanılıyor"))));

    // Torn down as the router leaves the player route, then the rest.
    playerVm->dispose();
    music->dispose();
    venues->dispose();
    source.failPending();
    FakeClock::deliverPostedEvents();
    playerVm.reset();
    music.reset();
    venues.reset();
    FakeClock::deliverPostedEvents();
    EXPECT_EQ(clock.pendingTimers(), 0u);
    setDebugPrintSink(previousSink);
    setUnhandledErrorHandler(previousHandler);
}

} // namespace
} // namespace velmora
