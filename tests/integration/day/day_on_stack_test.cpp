// A day of the player on the real system: VenueVm, MusicVm and PlayerVm over the real
// gateway and the real clients (preferences, device identity, auth, realtime and document
// databases, callable functions, SNTP) with libmpv on its null output, against the local
// stack. What the soak on fakes cannot show: the values the clients cache and hand out
// (device id, ID token) over hundreds of uses, the realtime connection's authentication
// and on-disconnect write across renewals and dropped sockets, the listeners' life, and
// the track cache on disk.
//
// Time. The view-models run on a FakeClock; the clients, the stack and libmpv run in real
// time. Before each step the stack's SNTP responder is set to answer the fake time, so
// every server time the view-models read (the clock sync of each watchdog tick, the day's
// watch) is the fake clock's and the virtual day reaches the server's midnight. Real
// playback reports its position in real time: the fake clock moves in steps of 20 s, each
// followed by a real position report, so at each watchdog tick the last report is at most
// one step old and the 30-s stall check stays quiet as long as playback really goes on;
// the watchdog is armed once, at the start, and its ticks fall on the steps' ends. The ID
// token lives a few seconds of real time, so it is renewed many times during the run, and
// every 4 virtual hours the run waits for the next renewal, so that a fast machine's day
// also spans several lifetimes. Every wait is on a condition, with a generous limit.

#include "app/services/device_identity.h"
#include "app/services/firebase_audio_source.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"
#include "common/local_stack.h"
#include "common/run_task.h"
#include "common/schedule_documents.h"
#include "platform/platform_context.h"
#include "platform/preferences.h"
#include "plugins/audio_player/mpv_audio_player.h"
#include "stack/media_cache.h"
#include "support/clock.h"
#include "support/debug_print.h"
#include "support/unhandled_error.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::item;
using testing::runTask;
using testing::startTask;
using testing::waitUntil;

constexpr int kTicks = 288; // a day of watchdog periods
constexpr Duration kStep = 20s;
static_assert(PlayerVm::kWatchdogPeriod % kStep == Duration::zero());
constexpr int kStepsPerTick = int(PlayerVm::kWatchdogPeriod / kStep);
constexpr int kTokenLifetimeSeconds = 30;
// The auth client renews a token with a margin of half a short lifetime.
constexpr double kRenewalSeconds = kTokenLifetimeSeconds / 2.0;
constexpr int kTicksPerRenewalWait = 48;
// The realtime sockets are dropped after these ticks: the first drop shows the removal
// armed by the claims, the second that it is armed again on the restored socket.
constexpr int kDropTicks[] = {144, 146};

struct Track {
    const char* id;
    double hz;
    int seconds;
};
// Short tracks (the stack makes clips of 5 s and more): many starts, and so many token
// reads, in a run of a few minutes.
const std::vector<Track> kDay = {{"t1", 220, 5}, {"t2", 277, 6}, {"t3", 330, 5}, {"t4", 392, 7}};
const Track kEdit = {"t5", 440, 5};

Json doc(const std::string& path, Json data) { return Json{{"path", path}, {"data", std::move(data)}}; }

std::string length(int seconds) { return "0:" + std::string(seconds < 10 ? "0" : "") + std::to_string(seconds); }

// Playlist pl1 holding `tracks`, with their song documents and media.
Json playlistFixture(const std::vector<Track>& tracks)
{
    Json entries = Json::array();
    Json documents = Json::array();
    Json media = Json::array();
    for (const Track& t : tracks) {
        entries.push_back(item(t.id, length(t.seconds)));
        documents.push_back(doc(std::string("songs/") + t.id, {{"title", std::string("T ") + t.id}, {"duration", t.seconds}}));
        media.push_back(testing::songClip(t.id, t.hz, t.seconds));
    }
    documents.push_back(doc("users/u1/playlists/pl1", {{"id", "pl1"}, {"name", "Gün"}, {"entries", entries}}));
    return Json{{"documents", documents}, {"media", media}};
}

// Branch B-1 of account u1 on plan p1, whose every day is playlist pl1 from midnight to
// midnight: playback runs at every tick, and across the server's midnight.
Json dayFixture()
{
    Json fixture = playlistFixture(kDay);
    fixture["documents"].push_back(doc("users/u1/branches/B-1", {{"id", "B-1"},
                                                                  {"name", "Kadıköy"},
                                                                  {"planId", "p1"},
                                                                  {"planName", "Plan"},
                                                                  {"canChangePlaylistSongs", true}}));
    fixture["documents"].push_back(doc("users/u1/plans/p1", {{"id", "p1"},
                                                             {"name", "Plan"},
                                                             {"allDaysPlaylists", {testing::scheduled("pl1", 0, 24 * 60)}}}));
    return fixture;
}

bool isDeviceId(const std::string& id)
{
    return id.size() == 32
           && std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The record's device id and its connected flag; empty and false for anything else.
std::string deviceOf(const Json& presence)
{
    const Json id = presence.is_object() ? presence.value("deviceId", Json()) : Json();
    return id.is_string() && presence.value("connected", Json()) == Json(true) ? id.get<std::string>() : "";
}

std::int64_t sinceOf(const Json& presence)
{
    if (!presence.is_object())
        return -1;
    const Json since = presence.value("since", Json());
    return since.is_number_integer() ? since.get<std::int64_t>() : -1;
}

std::int64_t realMs() { return Clock::system().now().millisecondsSinceEpoch(); }

class DayOnStackTest : public testing::LocalStackTest {
protected:
    void SetUp() override
    {
        LocalStackTest::SetUp();
        _previousSink = setDebugPrintSink([this](const std::string& line) { lines.push_back(line); });
        _previousHandler = setUnhandledErrorHandler([this](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                unhandled.push_back(e.what());
            } catch (...) {
                unhandled.push_back("?");
            }
        });
        DeviceIdentity::resetCacheForTesting();
    }

    void TearDown() override
    {
        musicConnection.disconnect();
        positionConnection.disconnect();
        if (player)
            player->dispose();
        if (music)
            music->dispose();
        if (venues)
            venues->dispose();
        waitUntil([&] { return std::all_of(updates.begin(), updates.end(), [](const auto& u) { return u->done; }); },
                  30s);
        player.reset();
        music.reset();
        venues.reset();
        gateway.reset();
        context.reset();
        DeviceIdentity::resetCacheForTesting();
        setDebugPrintSink(_previousSink);
        setUnhandledErrorHandler(_previousHandler);
    }

    void makeContext()
    {
        PlatformContextOptions options;
        options.appName = "day";
        options.useSecretStore = false;
        options.preferencesFile = (_dir.path() + "/prefs.conf").toStdString();
        options.cacheFolder = cacheFolder().toStdString();
        context = runTask(createPlatformContextFromFile(stack().deploymentFile().toStdString(), options));
    }

    QString cacheFolder() const { return _dir.path() + "/tracks"; }

    // The bytes and the number of files in the track cache's folder.
    std::pair<std::int64_t, int> cacheUse() const
    {
        std::int64_t bytes = 0;
        int files = 0;
        QDirIterator it(cacheFolder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            bytes += it.fileInfo().size();
            ++files;
        }
        return {bytes, files};
    }

    // The stack's media files of `tracks`, as the cache stores them.
    static std::int64_t mediaBytes(const std::vector<Track>& tracks)
    {
        const stack::MediaCache media(stack().options().mediaCacheDirectory);
        std::int64_t bytes = 0;
        for (const Track& t : tracks)
            bytes += QFileInfo(media.pathFor(Json{{"tone", t.hz}, {"seconds", t.seconds}})).size();
        return bytes;
    }

    // The stack's SNTP responder answers `fakeNow`'s instant from now on (and runs on in
    // real time from there).
    static void followServerClock(const DateTime& fakeNow)
    {
        stack().admin("POST", "faults", {{"sntpOffsetMs", fakeNow.millisecondsSinceEpoch() - realMs()}});
    }

    static Json presence() { return stack().readRealtime("/presence/B-1"); }
    static int stat(const char* name) { return stack().admin("GET", "stats").value(name, 0); }

    // The engine's last lines, for a failure's message.
    std::string playerLog() const
    {
        std::string text;
        for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
            text += lines[i] + "\n";
        return text;
    }

    int countLines(const std::string& prefix) const
    {
        return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }

    // 02:00 UTC: 05:00 on the server, whose midnight comes 19 virtual hours in.
    static DateTime start() { return DateTime::utc(2026, 1, 5, 2, 0, 0); }

    // The view-models' clock; it outlives them.
    FakeClock clock{start().toLocal()};
    std::shared_ptr<PlatformContext> context;
    std::unique_ptr<FirebaseAudioSource> gateway;
    std::unique_ptr<VenueVm> venues;
    std::unique_ptr<MusicVm> music;
    std::unique_ptr<PlayerVm> player;
    ListenerConnection musicConnection;
    ListenerConnection positionConnection;
    std::vector<std::shared_ptr<testing::StartedTask<void>>> updates;
    int positionReports = 0;
    std::vector<std::string> lines;
    std::vector<std::string> unhandled;

private:
    QTemporaryDir _dir;
    DebugPrintSink _previousSink;
    UnhandledErrorHandler _previousHandler;
};

// 288 watchdog ticks and the server's midnight, then "Şube Değiştir" and a new
// registration. At every tick: the presence record bears this device's id with a fresh
// "since", playback runs without an error, the ID token has been renewed as its lifetime
// says (not once per use) and the realtime connection authenticated again with each new
// token, and the track cache holds at most one file per track.
TEST_F(DayOnStackTest, aDayOfWatchdogTicksAndAMidnightOnTheRealStack)
{
    const auto runStart = std::chrono::steady_clock::now();
    stack().admin("POST", "token-lifetime", {{"seconds", kTokenLifetimeSeconds}});
    seed(dayFixture());
    const std::int64_t dayMedia = mediaBytes(kDay);
    const std::int64_t largestTrack = mediaBytes({*std::max_element(
        kDay.begin(), kDay.end(), [](const Track& a, const Track& b) { return a.seconds < b.seconds; })});

    followServerClock(clock.now());
    makeContext();
    gateway = std::make_unique<FirebaseAudioSource>(context);
    const VenueVm::DeviceIdProvider deviceId = [ctx = context] {
        return DeviceIdentity::getOrCreate(ctx->preferences, ctx->secureRandom);
    };
    const int refreshes0 = stat("refreshes");
    const int auths0 = stat("realtimeAuths");
    const int calls0 = stat("functionCalls");
    const int sntp0 = stat("sntpRequests");
    const auto tokensFrom = std::chrono::steady_clock::now();
    const auto refreshes = [&] { return stat("refreshes") - refreshes0; };

    // Registration, the day's list, Başlat: as the screens do them.
    venues = std::make_unique<VenueVm>(*gateway, context->preferences, deviceId, clock);
    bool registered = false;
    ASSERT_TRUE(waitUntil(
        [&] {
            registered = runTask(venues->register_("B-1"), 60s);
            return registered;
        },
        120s))
        << venues->error().value_or("");
    const std::string id = deviceOf(presence());
    ASSERT_TRUE(isDeviceId(id)) << presence().dump();
    EXPECT_EQ(context->preferences->getString(DeviceIdentity::kPreferenceKey).value_or(""), id);
    const Venue venue = *venues->venue();

    music = std::make_unique<MusicVm>(*gateway, clock);
    runTask(music->watch(venue), 60s);
    ASSERT_TRUE(waitUntil([&] { return music->dayTracks().size() == kDay.size(); }, 60s))
        << music->error().value_or("no error");
    const DateTime firstDay = music->day();
    EXPECT_EQ(firstDay, DateTime::local(2026, 1, 5));

    auto mpv = std::make_unique<MpvAudioPlayer>(MpvAudioPlayerOptions{.audioOutput = "null"});
    positionConnection = mpv->onPosition([this](Duration) { ++positionReports; });
    player = std::make_unique<PlayerVm>(*gateway, std::move(mpv), context->fileCache, nullptr, deviceId, clock);
    // The player screen hands every new list to the running player.
    musicConnection = music->addListener([this] {
        if (player->isRunning())
            updates.push_back(startTask(player->updateSegments(music->activeSegments(), music->planId())));
    });
    runTask(player->start(venue, music->activeSegments(), music->planId()), 90s);
    ASSERT_EQ(player->error(), std::nullopt);
    ASSERT_TRUE(player->currentItem());
    ASSERT_TRUE(player->isWatchdogArmed());

    std::int64_t lastSince = sinceOf(presence());
    DateTime day = firstDay;
    int rollovers = 0;
    DateTime turnedAt; // the virtual time at which the new day's watch began
    int lastWaitRefreshes = refreshes();
    std::int64_t mostCacheBytes = 0;
    int mostCacheFiles = 0;
    for (int tick = 1; tick <= kTicks; ++tick) {
        SCOPED_TRACE("tick " + std::to_string(tick) + " at " + clock.now().toString());
        const std::int64_t periodFrom = realMs();
        for (int step = 0; step < kStepsPerTick; ++step) {
            followServerClock(clock.now() + kStep);
            // Counted after the admin call, whose wait delivers reports too: the report
            // awaited is one given at the step's new time.
            const int reports = positionReports;
            clock.advance(kStep);
            ASSERT_TRUE(waitUntil([&] { return positionReports > reports; }, 60s))
                << "no position report in real time: playback stalled";
            if (!(music->day() == day)) {
                ++rollovers;
                turnedAt = clock.now();
                day = music->day();
            }
        }
        // A tick in this watchdog period claimed the branch again for this device.
        Json p;
        ASSERT_TRUE(waitUntil(
            [&] {
                p = presence();
                return sinceOf(p) > lastSince && sinceOf(p) >= periodFrom;
            },
            60s))
            << "no claim renewed the record in this period: " << p.dump() << "\n" << playerLog();
        EXPECT_EQ(deviceOf(p), id) << p.dump();
        lastSince = sinceOf(p);

        EXPECT_TRUE(player->isRunning());
        EXPECT_FALSE(player->isSilent());
        EXPECT_TRUE(player->currentItem());
        EXPECT_EQ(player->error(), std::nullopt);
        EXPECT_TRUE(player->isWatchdogArmed());
        EXPECT_FALSE(venues->isBlocked()) << venues->blockedMessage().value_or("");

        // Renewals as the lifetime gives them, whatever the number of token reads; each new
        // token authenticates the realtime connection again.
        const int renewed = refreshes();
        const double tokenSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tokensFrom).count();
        EXPECT_LE(renewed, int(tokenSeconds / kRenewalSeconds) + 2) << "in " << tokenSeconds << " s";
        EXPECT_TRUE(waitUntil([&] { return stat("realtimeAuths") - auths0 >= renewed; }, 30s))
            << renewed << " renewals, " << stat("realtimeAuths") - auths0 << " realtime auths";

        const auto [cacheBytes, cacheFiles] = cacheUse();
        mostCacheBytes = std::max(mostCacheBytes, cacheBytes);
        mostCacheFiles = std::max(mostCacheFiles, cacheFiles);
        // One file per track, a download or two under way at most.
        EXPECT_LE(cacheFiles, int(kDay.size()) + 2);
        EXPECT_LE(cacheBytes, dayMedia + 2 * largestTrack);

        if (rollovers > 0 && music->isLoading()) {
            ASSERT_TRUE(waitUntil([&] { return !music->isLoading(); }, 60s)) << "the new day's list did not come";
        }
        EXPECT_EQ(music->dayTracks().size(), kDay.size()) << music->error().value_or("no error");
        if (tick % kTicksPerRenewalWait == 0) {
            ASSERT_TRUE(waitUntil([&] { return refreshes() > lastWaitRefreshes; }, std::chrono::seconds(4 * kTokenLifetimeSeconds + 60)))
                << "the ID token was not renewed";
            lastWaitRefreshes = refreshes();
        }
        if (std::find(std::begin(kDropTicks), std::end(kDropTicks), tick) != std::end(kDropTicks)) {
            stack().admin("POST", "faults", {{"closeRealtimeSockets", true}});
            // The server ran the removal this device's socket had armed.
            ASSERT_TRUE(waitUntil([&] { return presence().is_null(); }, 30s))
                << "the record outlived the socket: " << presence().dump();
        }
    }
    const double virtualHours = std::chrono::duration<double>(clock.now() - start()).count() / 3600;

    // The day turned once, at the server's midnight (19 virtual hours in), within one period
    // of the day check.
    EXPECT_EQ(rollovers, 1);
    EXPECT_EQ(day, DateTime::local(2026, 1, 6));
    const DateTime midnight = start() + 19h;
    EXPECT_GE(turnedAt, midnight);
    EXPECT_LE(turnedAt, midnight + MusicVm::kDayCheckInterval + kStep);
    EXPECT_GE(refreshes(), 5);
    EXPECT_EQ(countLines("[Player] ilerleme durdu"), 0) << "the stall check fired";
    EXPECT_TRUE(unhandled.empty()) << unhandled.front();

    // The document listeners still deliver: an edit of the playlist reaches the list.
    std::vector<Track> edited = kDay;
    edited.push_back(kEdit);
    seed(playlistFixture(edited));
    ASSERT_TRUE(waitUntil([&] { return music->dayTracks().size() == edited.size(); }, 60s))
        << music->error().value_or("no error") << ", " << music->dayTracks().size() << " tracks";
    EXPECT_EQ(music->dayTracks().back().id(), kEdit.id);
    ASSERT_TRUE(waitUntil([&] { return std::all_of(updates.begin(), updates.end(), [](const auto& u) { return u->done; }); }, 60s));
    EXPECT_TRUE(player->isRunning());
    EXPECT_EQ(player->error(), std::nullopt);

    const int totalRefreshes = refreshes();
    const int totalAuths = stat("realtimeAuths") - auths0;
    const int calls = stat("functionCalls") - calls0;
    const int sntp = stat("sntpRequests") - sntp0;
    const double realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();

    // "Şube Değiştir": playback ends, the branch is let go, and a new registration claims
    // it with the same device id.
    runTask(player->stop(), 60s);
    runTask(venues->unregister(), 60s);
    EXPECT_FALSE(venues->venue());
    ASSERT_TRUE(waitUntil([&] { return presence().is_null(); }, 30s)) << presence().dump();
    ASSERT_TRUE(runTask(venues->register_("B-1"), 60s)) << venues->error().value_or("");
    const Json claimed = presence();
    EXPECT_EQ(deviceOf(claimed), id) << claimed.dump();
    EXPECT_GT(sinceOf(claimed), lastSince);
    EXPECT_EQ(context->preferences->getString(DeviceIdentity::kPreferenceKey).value_or(""), id);

    std::printf("day on the stack: %d ticks over %.1f virtual hours in %.1f s of real time; day %s -> %s, "
                "seen %.0f s after the server's midnight\n",
                kTicks, virtualHours, realSeconds, firstDay.toString().c_str(), day.toString().c_str(),
                std::chrono::duration<double>(turnedAt - midnight).count());
    std::printf("  %d token renewals (lifetime %d s), %d realtime auths, %d function calls, %d SNTP requests, "
                "%d realtime drops\n",
                totalRefreshes, kTokenLifetimeSeconds, totalAuths, calls, sntp, int(std::size(kDropTicks)));
    std::printf("  engine lines: %d play failures, %d playing-state time-outs, %d skips\n",
                countLines("[Player] play() THREW"), countLines("[Player] playing state timeout"),
                countLines("[Player] parça çalınamadı"));
    std::printf("  %d track starts, %d position reports; track cache at most %d files, %lld bytes "
                "(the day's media: %lld bytes)\n",
                countLines("[Player] playback started successfully"), positionReports, mostCacheFiles,
                static_cast<long long>(mostCacheBytes), static_cast<long long>(dayMedia));
}

} // namespace
} // namespace velmora
