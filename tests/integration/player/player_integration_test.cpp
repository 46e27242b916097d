// The scheduled playback engine with the real libmpv player (null audio output) and the
// real gateway against the local stack: the track's address, the server time and the
// media all come from the stack.

#include "app/services/firebase_audio_source.h"
#include "app/services/server_clock.h"
#include "app/vm/player_vm.h"
#include "common/local_stack.h"
#include "common/run_task.h"
#include "platform/platform_context.h"
#include "plugins/audio_player/mpv_audio_player.h"
#include "support/clock.h"
#include "support/debug_print.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

using testing::runTask;
using testing::waitUntil;

Json doc(const std::string& path, Json data)
{
    return Json{{"path", path}, {"data", std::move(data)}};
}

std::int64_t timeOfDayUs(const DateTime& t)
{
    return ((std::int64_t(t.hour()) * 60 + t.minute()) * 60 + t.second()) * 1'000'000 + t.microsecondOfSecond();
}

class PlayerIntegrationTest : public testing::LocalStackTest {
protected:
    void SetUp() override
    {
        LocalStackTest::SetUp();
        _previousSink = setDebugPrintSink([this](const std::string& line) { lines.push_back(line); });
        PlatformContextOptions options;
        options.appName = "player-" + std::to_string(++_devices);
        options.useSecretStore = false;
        options.preferencesFile = (_dir.path() + "/prefs.conf").toStdString();
        options.cacheFolder = (_dir.path() + "/tracks").toStdString();
        context = runTask(createPlatformContextFromFile(stack().deploymentFile().toStdString(), options));
        gateway = std::make_unique<FirebaseAudioSource>(context->documentDatabase, context->functions, context->auth,
                                                        context->realtimeDatabase, context->ntp, context->clock());
    }

    void TearDown() override
    {
        if (vm)
            runTask(vm->stop());
        vm.reset();
        gateway.reset();
        context.reset();
        setDebugPrintSink(_previousSink);
    }

    std::shared_ptr<PlatformContext> context;
    std::unique_ptr<FirebaseAudioSource> gateway;
    std::unique_ptr<PlayerVm> vm;
    std::vector<std::string> lines;

private:
    QTemporaryDir _dir;
    DebugPrintSink _previousSink;
    static inline int _devices = 0;
};

// A 185-second clip whose catalogue length says 3:05, due 2 min 30 s in when the start is
// pressed: the first position after the seek is where the schedule stands, and so is
// every position for the next 10 seconds.
TEST_F(PlayerIntegrationTest, aStartPartWayThroughFollowsTheServerClock)
{
    seed(Json{{"documents", {doc("songs/s1", {{"title", "Uzun parça"}})}},
              {"media", {testing::songClip("s1", 220, 185)}}});

    const DateTime server = runTask(gateway->getServerTime());
    const std::int64_t t = timeOfDayUs(server);
    const std::int64_t due = 150'000'000;
    if (t < due + 1'000'000 || t > 24LL * 3600 * 1'000'000 - 300'000'000)
        GTEST_SKIP() << "too close to the server's midnight for a segment around now";
    const std::vector<PlaylistSegment> segments = {
        PlaylistSegment(Duration(t - due), std::chrono::minutes(10), {PlaylistMediaItem("s1", "Uzun parça", "3:05")})};

    auto owned = std::make_unique<MpvAudioPlayer>(MpvAudioPlayerOptions{.audioOutput = "null"});
    MpvAudioPlayer* player = owned.get();
    struct Report {
        Duration position;
        Duration dueOffset;
    };
    std::vector<Report> reports;
    vm = std::make_unique<PlayerVm>(
        *gateway, std::move(owned), context->fileCache, nullptr,
        []() -> QCoro::Task<std::string> { co_return "device-player-it"; }, Clock::system());
    // The engine's clock offset is known once the start has read the server time; the
    // due offset is taken on the server clock at each report's arrival.
    const auto connection = player->onPosition([&](Duration position) {
        const auto now = ServerClock::at(Clock::system().now(), vm->clockOffset());
        const auto dueNow = PlayerVm::resolvePlaybackPosition(now, segments);
        reports.push_back({position, dueNow ? dueNow->offset() : Duration::zero()});
    });

    const Venue venue("DEMO01", "u1", "B-1", "Şube", "p1", "Plan", true);
    runTask(vm->start(venue, segments, "p1"), std::chrono::seconds(30));
    ASSERT_EQ(vm->error(), std::nullopt);
    ASSERT_TRUE(vm->currentItem());
    EXPECT_EQ(player->appliedVolume(), 1.0);

    // The first report after the seek (those before it are near the clip's beginning).
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& r : reports)
            if (r.position > std::chrono::seconds(100))
                return true;
        return false;
    }));
    std::size_t first = 0;
    while (reports[first].position <= std::chrono::seconds(100))
        ++first;
    const auto firstError = reports[first].position - reports[first].dueOffset;
    EXPECT_LE(std::abs(firstError.count()), 50'000) << "first report after the seek, off by " << firstError.count()
                                                    << " µs";

    const std::size_t before = reports.size();
    const auto until = Clock::system().now() + std::chrono::seconds(10);
    waitUntil([&] { return Clock::system().now() >= until; }, std::chrono::seconds(15));
    ASSERT_GT(reports.size(), before + 20) << "position reports every 50-200 ms";
    Duration worst = Duration::zero();
    for (std::size_t i = first; i < reports.size(); ++i) {
        const auto error = reports[i].position - reports[i].dueOffset;
        worst = std::max(worst, Duration(std::abs(error.count())));
    }
    EXPECT_LE(worst.count(), 100'000) << "worst report in 10 s, off by " << worst.count() << " µs";
    std::printf("sync: first report after the seek off by %.2f ms, worst of %zu reports in 10 s %.2f ms\n",
                double(firstError.count()) / 1e3, reports.size() - first, double(worst.count()) / 1e3);
    EXPECT_EQ(vm->currentItem()->id(), "s1");

    bool started = false;
    for (const auto& line : lines)
        started = started || line.rfind("[Player] playback started successfully at offset=0:02:3", 0) == 0;
    EXPECT_TRUE(started);
}

// A segment of two 3-second clips whose catalogue lengths say 0:03, due 1.5 s into the
// first at the start: when the first completes, the second starts from its beginning on
// the same audio output (no new output, nothing drained between), and while it plays the
// schedule says it is the track due, at the offset it plays.
TEST_F(PlayerIntegrationTest, aCompletionStartsTheNextTrackWhereTheScheduleExpects)
{
    seed(Json{{"documents", {doc("songs/s1", {{"title", "Birinci"}}), doc("songs/s2", {{"title", "İkinci"}})}},
              {"media", {testing::songClip("s1", 220, 3), testing::songClip("s2", 330, 3)}}});

    const DateTime server = runTask(gateway->getServerTime());
    const std::int64_t t = timeOfDayUs(server);
    if (t < 2'000'000 || t > 24LL * 3600 * 1'000'000 - 300'000'000)
        GTEST_SKIP() << "too close to the server's midnight for a segment around now";
    const std::vector<PlaylistSegment> segments
        = {PlaylistSegment(Duration(t - 1'500'000), std::chrono::minutes(10),
                           {PlaylistMediaItem("s1", "Birinci", "0:03"), PlaylistMediaItem("s2", "İkinci", "0:03")})};

    // Shared with the player's log sink: the player outlives this function (the fixture
    // stops it in TearDown, and libmpv logs as it stops).
    struct OutputLog {
        int opened = 0;
        bool drained = false;
    };
    const auto outputs = std::make_shared<OutputLog>();
    auto owned = std::make_unique<MpvAudioPlayer>(MpvAudioPlayerOptions{
        .audioOutput = "null", .logSink = [outputs](const QString& line) {
            outputs->opened += line.startsWith("[ao] Trying audio driver") ? 1 : 0;
            outputs->drained = outputs->drained || line.contains("draining left over audio");
        }});
    MpvAudioPlayer* player = owned.get();
    vm = std::make_unique<PlayerVm>(
        *gateway, std::move(owned), context->fileCache, nullptr,
        []() -> QCoro::Task<std::string> { co_return "device-player-it"; }, Clock::system());
    struct Report {
        Duration position;
        std::optional<PlaybackPosition> due;
    };
    std::vector<Report> secondTrack;
    const auto connection = player->onPosition([&](Duration position) {
        if (!vm->currentItem() || vm->currentItem()->id() != "s2")
            return;
        const auto now = ServerClock::at(Clock::system().now(), vm->clockOffset());
        secondTrack.push_back({position, PlayerVm::resolvePlaybackPosition(now, segments)});
    });

    const Venue venue("DEMO01", "u1", "B-1", "Şube", "p1", "Plan", true);
    runTask(vm->start(venue, segments, "p1"), std::chrono::seconds(30));
    ASSERT_EQ(vm->error(), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return vm->currentItem() && vm->currentItem()->id() == "s2"; }, std::chrono::seconds(15)));
    ASSERT_TRUE(vm->playbackPosition());
    EXPECT_EQ(vm->playbackPosition()->trackIndex(), 1);
    EXPECT_EQ(vm->playbackPosition()->offset(), Duration::zero());
    // Reports from the middle of the second track, away from both of its ends.
    ASSERT_TRUE(waitUntil([&] { return !secondTrack.empty() && secondTrack.back().position > std::chrono::milliseconds(1500); },
                          std::chrono::seconds(10)));
    const Report& middle = secondTrack.back();
    ASSERT_TRUE(middle.due);
    EXPECT_EQ(middle.due->trackIndex(), 1);
    std::printf("change: the second track at %.2f ms where the schedule is at %.2f ms\n",
                double(middle.position.count()) / 1e3, double(middle.due->offset().count()) / 1e3);

    EXPECT_EQ(outputs->opened, 1) << "an output was opened for the second track";
    EXPECT_FALSE(outputs->drained) << "the first track's output was drained and closed";
    std::vector<std::string> starts;
    for (const auto& line : lines)
        if (line.rfind("[Player] playback started successfully at offset=", 0) == 0)
            starts.push_back(line.substr(line.find('=') + 1));
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NE(starts[0], "0:00:00.000000"); // part-way into the first
    EXPECT_EQ(starts[1], "0:00:00.000000");
}

} // namespace
} // namespace velmora
