// The day-long run with the player screen on screen (offscreen platform): the screen wires
// MusicVm to PlayerVm itself (its hand-over of the programme on every notification, its
// 1-second clock rebuilding the whole screen), and playback is started with its start
// button. The backend events and the bounds are those of day_soak_test.cpp.

#include "../view/player_page_host.h"
#include "common/scoped_time_zone.h"
#include "day_soak.h"
#include "support/debug_print.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <cstdio>

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(DaySoakTest, aDayWithThePlayerScreenKeepsEverythingBounded)
{
    testing::ScopedTimeZone zone{"UTC0"};
    std::vector<std::string> lines;
    const auto previousSink = setDebugPrintSink([&](const std::string& line) { lines.push_back(line); });
    {
        testing::PlayerPageFixture f;
        f.source.serverOffset = 3h; // 12:00 local is 15:00 on the server; its midnight is local 21:00
        f.open();
        soak::armPlayer(*f.player);
        f.sendDay(soak::day(0));
        f.press("start_button");
        ASSERT_TRUE(f.playerVm().isRunning());
        int unhandled = 0;
        QElapsedTimer wall;
        wall.start();
        soak::driveDay(f.clock, f.source, *f.player, f.playerVm(), f.music(), *f.venueVm, lines, unhandled,
                       [] { testing::AppFixture::deliver(); });
        std::printf("a day with the screen took %.1f s of real time\n", double(wall.elapsed()) / 1000);
        EXPECT_TRUE(f.unhandled.empty());
    }
    setDebugPrintSink(previousSink);
}

} // namespace
} // namespace velmora
