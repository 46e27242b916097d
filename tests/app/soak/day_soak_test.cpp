// A day (24 virtual hours) of the app's view-models on the fake clock, over the fakes: VenueVm
// holding the branch (with releases and reclaims), MusicVm following the day (a programme
// update every few minutes, the day check rolling over at the server's midnight), and
// PlayerVm playing the schedule (tracks completing, silence between segments, a watchdog
// tick every 5 minutes, a stall now and then), wired as the player screen wires them.
//
// Every virtual hour it reads what is pending: the fake clock's timers, the listeners of
// the view-models and of the audio player, and the backend subscriptions, and checks that
// they stay within bounds; under the sanitize preset it also shows that nothing leaks.

#include "day_soak.h"

#include "common/fakes/fake_backend_clients.h"
#include "common/run_task.h"
#include "common/scoped_time_zone.h"
#include "support/debug_print.h"
#include "support/unhandled_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudioPlayer;
using testing::FakeAudioSource;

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
    soak::armPlayer(*player);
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
    source.emitPlayback(PlaybackStateUpdate::success(soak::day(0), "plan-1", true));
    clock.advance(1s);
    ASSERT_EQ(music->dayTracks().size(), 11u);
    auto started = testing::startTask(playerVm->start(venue, music->activeSegments(), music->planId()));
    clock.advance(5s);
    ASSERT_TRUE(started->done);
    ASSERT_TRUE(playerVm->isSilent()) << "07:30 on the server: the morning segment is due at 08:00";

    soak::driveDay(clock, source, *player, *playerVm, *music, *venues, lines, unhandled);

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
