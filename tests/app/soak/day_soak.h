#pragma once

// The day-long run shared by the soak tests: the day's schedule, the fake player's script,
// and 24 virtual hours of backend events with the hourly readings and their bounds.

#include "app/utils/playlist/playlist_time_utils.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"
#include "common/fakes/fake_audio_source.h"
#include "common/fakes/fake_playback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace velmora::soak {

using namespace std::chrono_literals;
using testing::FakeAudioPlayer;
using testing::FakeAudioSource;

inline PlaylistMediaItem song(const std::string& id, const std::string& length)
{
    return PlaylistMediaItem(id, "Şarkı " + id, length);
}

inline PlaylistSegment segment(Duration start, Duration length, std::vector<PlaylistMediaItem> tracks)
{
    return PlaylistSegment(start, length, std::move(tracks));
}

// The day as the backend sends it; `variant` turns one track off and on again, and a new
// plan id now and then, as an owner editing the plan would.
inline std::vector<PlaylistSegment> day(int variant)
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


// Drives 24 virtual hours of backend events and checks the readings: the programme sent
// again, edited and re-planned every few minutes, a new day's watch answered, the presence
// record released and reclaimed, a stalled player now and then.
// A fake player that plays in real time on the clock: tracks report their position every
// 250 ms and complete at their length (the day's catalogue lengths).
inline void armPlayer(FakeAudioPlayer& player)
{
    player.completeAtEnd = true;
    player.positionInterval = 250ms;
    player.delays[FakeAudioPlayer::Op::play] = 300ms;
    player.delays[FakeAudioPlayer::Op::seek] = 50ms;
    for (int v = 0; v < 3; ++v)
        for (const auto& s : day(v))
            for (const auto& t : s.tracks())
                player.lengths[QString::fromStdString(FakeAudioSource::defaultAddress(t))] =
                    PlaylistTimeUtils::parseDuration(t.duration());
}

inline void driveDay(FakeClock& clock, FakeAudioSource& source, FakeAudioPlayer& playerRef, PlayerVm& playerVmRef,
              MusicVm& musicRef, VenueVm& venuesRef, const std::vector<std::string>& lines, const int& unhandled,
              const std::function<void()>& afterEachMinute = {})
{
    FakeAudioPlayer* player = &playerRef;
    PlayerVm* playerVm = &playerVmRef;
    MusicVm* music = &musicRef;
    VenueVm* venues = &venuesRef;
    int variant = 0;
    int planNumber = 1;
    auto emitDay = [&] {
        source.emitPlayback(PlaybackStateUpdate::success(day(variant), "plan-" + std::to_string(planNumber), true));
    };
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
        if (afterEachMinute)
            afterEachMinute();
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
        // The presence record released now and then (the connection dropped): VenueVm
        // reclaims it after its first back-off delay. (A refused reclaim is not scripted:
        // the fake's queued answers go to whichever claim comes first, and a watchdog
        // claim refused stops playback, as it should.)
        if (minute % 150 == 75)
            source.emitConnection(ConnectionStatus::released);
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
                        "%zu broadcast / %zu presence subscriptions, %s\n",
                        r.hour, server.hour(), server.minute(), r.timers, r.playerListeners, r.vmListeners,
                        r.playbackWatches, r.connectionWatches,
                        r.silent ? "silent" : (r.playing ? ("playing " + lastItem).c_str() : "no track"));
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

}

} // namespace velmora::soak
