// Fault drills on the real system: the view-models and the gateway over the real clients
// against the local stack, a fault thrown in through the backend's fault switch or by
// stopping a server, and what a screen would show read from the view-models' state.
//
// Each drill is pinned by conditions, never by durations: it waits for the state that
// proves a step has happened (with generous limits against hangs) before the next step.
// Watchdog ticks and the functions client's time-out run on a FakeClock; the realtime
// client's own waits (its 10-s wait for a connection, its reconnect back-off) and the
// stack's 60-s refusal of realtime sockets run in real time.

#include "app/services/firebase_audio_source.h"
#include "app/services/server_clock.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"
#include "common/local_stack.h"
#include "common/run_task.h"
#include "common/schedule_documents.h"
#include "platform/file_cache.h"
#include "platform/http_functions_client.h"
#include "platform/platform_context.h"
#include "plugins/audio_player/mpv_audio_player.h"
#include "plugins/firestore/firestore_client.h"
#include "support/clock.h"
#include "support/debug_print.h"
#include "support/unhandled_error.h"

#include <QLoggingCategory>
#include <QTemporaryDir>

#include <algorithm>

#include <gtest/gtest.h>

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
using testing::waitUntil;

constexpr const char* kDeviceId = "0000000000000000000000000drill01";

std::int64_t timeOfDayUs(const DateTime& t)
{
    return ((std::int64_t(t.hour()) * 60 + t.minute()) * 60 + t.second()) * 1'000'000 + t.microsecondOfSecond();
}

Json doc(const std::string& path, Json data)
{
    return Json{{"path", path}, {"data", std::move(data)}};
}

// The ids of a view-model's day, in day order.
std::vector<std::string> ids(const std::vector<PlaylistMediaItem>& items)
{
    std::vector<std::string> result;
    for (const auto& i : items)
        result.push_back(i.id());
    return result;
}

// The engine's debug lines ("velmora.player") while it lives.
std::vector<std::string> debugLines;
int advanceFailures()
{
    return int(std::count_if(debugLines.begin(), debugLines.end(),
                             [](const std::string& l) { return l.find("advance failed") != std::string::npos; }));
}
class ScopedDebugLog {
public:
    ScopedDebugLog()
    {
        debugLines.clear();
        QLoggingCategory::setFilterRules(QStringLiteral("velmora.player.debug=true"));
        _previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context, const QString& message) {
            if (context.category && std::string(context.category) == "velmora.player")
                debugLines.push_back(message.toStdString());
        });
    }
    ~ScopedDebugLog()
    {
        qInstallMessageHandler(_previous);
        QLoggingCategory::setFilterRules(QString());
    }

private:
    QtMessageHandler _previous = nullptr;
};

// A playing PlayerVm with its own libmpv player (null audio output) and its own fake
// clock for the watchdog.
struct Playback {
    std::unique_ptr<FakeClock> clock = std::make_unique<FakeClock>();
    MpvAudioPlayer* player = nullptr;
    std::unique_ptr<PlayerVm> vm;
    int positionReports = 0;
    ListenerConnection reports;
};

class PlaybackDrillTest : public testing::LocalStackTest {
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
        context = makeContext();
        gateway = std::make_unique<FirebaseAudioSource>(context);
    }

    void TearDown() override
    {
        for (auto& p : playbacks)
            if (p->vm)
                p->vm->dispose();
        playbacks.clear();
        if (music)
            music->dispose();
        music.reset();
        if (venues)
            venues->dispose();
        venues.reset();
        gateway.reset();
        context.reset();
        setDebugPrintSink(_previousSink);
        setUnhandledErrorHandler(_previousHandler);
    }

    std::shared_ptr<PlatformContext> makeContext()
    {
        PlatformContextOptions options;
        options.appName = "drill-" + std::to_string(++_contexts);
        options.useSecretStore = false;
        options.preferencesFile = (_dir.path() + "/prefs.conf").toStdString();
        options.cacheFolder = (_dir.path() + "/tracks-" + QString::number(_contexts)).toStdString();
        return runTask(createPlatformContextFromFile(stack().deploymentFile().toStdString(), options));
    }

    // Branch B-1 of account u1 on plan p1, whose every day is playlist pl1 from `leadUs`
    // before the server's time of day now for an hour, holding `tracks`. Skips the test
    // when the hour would cross the server's midnight.
    void seedDay(const std::vector<std::pair<std::string, int>>& tracks, std::int64_t leadUs)
    {
        const std::int64_t t = timeOfDayUs(runTask(gateway->getServerTime()));
        if (t < leadUs + 1'000'000 || t > 23LL * 3600 * 1'000'000)
            GTEST_SKIP() << "too close to the server's midnight for an hour's segment around now";
        Json entries = Json::array();
        Json documents = Json::array();
        Json media = Json::array();
        double hz = 220;
        for (const auto& [id, seconds] : tracks) {
            const std::string length = std::to_string(seconds / 60) + ":" + (seconds % 60 < 10 ? "0" : "")
                                       + std::to_string(seconds % 60);
            entries.push_back(item(id, length));
            documents.push_back(doc("songs/" + id, {{"title", "T " + id}, {"duration", seconds}}));
            media.push_back(testing::songClip(id, hz, seconds));
            hz += 110;
        }
        const std::int64_t startMs = (t - leadUs) / 1000;
        documents.push_back(doc("users/u1/branches/B-1", {{"id", "B-1"},
                                                          {"name", "Kadıköy"},
                                                          {"planId", "p1"},
                                                          {"planName", "Plan"},
                                                          {"canChangePlaylistSongs", true}}));
        documents.push_back(doc("users/u1/plans/p1",
                                {{"id", "p1"},
                                 {"name", "Plan"},
                                 {"allDaysPlaylists",
                                  {{{"playlist", {{"playlistId", "pl1"}, {"playlistName", "Gün"}}},
                                    {"startTimeMs", startMs},
                                    {"durationMs", 3'600'000}}}}}));
        documents.push_back(doc("users/u1/playlists/pl1", {{"id", "pl1"}, {"name", "Gün"}, {"entries", entries}}));
        seed(Json{{"documents", documents}, {"media", media}});
    }

    static Venue venueB1() { return Venue("B-1", "u1", "B-1", "Kadıköy", "p1", "Plan", true); }

    // The branch registered and claimed through VenueVm (real time for its reclaims).
    void registerVenue()
    {
        venues = std::make_unique<VenueVm>(
            *gateway, context->preferences, []() -> QCoro::Task<std::string> { co_return kDeviceId; },
            context->clock());
        // A loaded machine's emulator may be slow to take the first connection.
        bool registered = false;
        ASSERT_TRUE(waitUntil(
            [&] {
                registered = runTask(venues->register_("B-1"), 60s);
                return registered;
            },
            120s))
            << venues->error().value_or("");
    }

    // MusicVm following the day, until its first list has arrived.
    void watchDay(std::size_t tracks)
    {
        music = std::make_unique<MusicVm>(*gateway, context->clock());
        musicNotifications = 0;
        musicConnection = music->addListener([this] {
            ++musicNotifications;
            musicStates.push_back(musicState());
        });
        runTask(music->watch(venueB1()), 60s);
        ASSERT_TRUE(waitUntil([&] { return music->dayTracks().size() == tracks; }, 60s))
            << music->error().value_or("no error") << ", " << music->dayTracks().size() << " tracks";
    }

    std::string musicState() const
    {
        std::string s = music->isLoading() ? "loading " : "";
        s += music->error().value_or("") + "|";
        for (const auto& i : music->dayTracks())
            s += i.id() + "(" + i.duration() + ") ";
        return s;
    }

    // A PlayerVm started with the day as the status panel starts it (MusicVm's active
    // segments), or with `segments` when given.
    Playback& startPlayback(std::vector<PlaylistSegment> segments = {}, std::shared_ptr<FileCache> cache = {},
                            FakeClock* sharedClock = nullptr, AudioSource* source = nullptr)
    {
        auto p = std::make_unique<Playback>();
        auto owned = std::make_unique<MpvAudioPlayer>(MpvAudioPlayerOptions{.audioOutput = "null"});
        p->player = owned.get();
        p->reports = owned->onPosition([raw = p.get()](Duration) { ++raw->positionReports; });
        Clock& clock = sharedClock ? static_cast<Clock&>(*sharedClock) : static_cast<Clock&>(*p->clock);
        p->vm = std::make_unique<PlayerVm>(
            source ? *source : *gateway, std::move(owned), cache ? cache : context->fileCache, nullptr,
            []() -> QCoro::Task<std::string> { co_return kDeviceId; }, clock);
        if (segments.empty() && music)
            segments = music->activeSegments();
        runTask(p->vm->start(venueB1(), std::move(segments), "p1"), 90s);
        playbacks.push_back(std::move(p));
        return *playbacks.back();
    }

    // One segment around now with `tracks`, as MusicVm would hand it over.
    std::vector<PlaylistSegment> segmentAroundNow(std::vector<PlaylistMediaItem> tracks, std::int64_t leadUs)
    {
        const std::int64_t t = timeOfDayUs(runTask(gateway->getServerTime()));
        if (t < leadUs + 1'000'000 || t > 23LL * 3600 * 1'000'000)
            return {};
        return {PlaylistSegment(Duration(t - leadUs), std::chrono::hours(1), std::move(tracks))};
    }

    Json presence() const { return stack().readRealtime("/presence/B-1"); }
    bool presenceOwned() const
    {
        const Json p = presence();
        return p.is_object() && p.value("connected", false) && p.value("deviceId", "") == kDeviceId;
    }
    bool logged(const std::string& prefix) const
    {
        for (const auto& line : lines)
            if (line.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    void faults(const Json& body) const { stack().admin("POST", "faults", body); }

    std::shared_ptr<PlatformContext> context;
    std::unique_ptr<FirebaseAudioSource> gateway;
    std::unique_ptr<VenueVm> venues;
    std::unique_ptr<MusicVm> music;
    ListenerConnection musicConnection;
    int musicNotifications = 0;
    std::vector<std::string> musicStates;
    std::vector<std::unique_ptr<Playback>> playbacks;
    std::vector<std::string> lines;
    std::vector<std::string> unhandled;

private:
    QTemporaryDir _dir;
    DebugPrintSink _previousSink;
    UnhandledErrorHandler _previousHandler;
    static inline int _contexts = 0;
};

// Realtime sockets refused for 60 s (the stack's fault switch) while two engines of this
// device play the day; one's watchdog ticks inside the outage, the other's after it.
// Outcome inside: the claim cannot reach the database (the realtime client gives up after
// its 10-s wait for a connection), the gateway answers "unreachable", and the engine stops
// with that text, as it does for every claim that is not ok. Outside: the claim is taken
// again and the track plays on. Meanwhile the realtime client reconnects once the stack
// takes sockets again, VenueVm sees the record the server removed and reclaims it, and the
// day's list (Firestore, untouched by the outage) stays as it was.
TEST_F(PlaybackDrillTest, realtimeOutageWithWatchdogTicksInsideAndAfterIt)
{
    seedDay({{"long", 300}}, 2'000'000);
    if (IsSkipped())
        return;
    registerVenue();
    ASSERT_TRUE(presenceOwned());
    watchDay(1);
    const std::string listBefore = musicState();
    Playback& inside = startPlayback();
    Playback& after = startPlayback();
    for (Playback* p : {&inside, &after}) {
        ASSERT_EQ(p->vm->error(), std::nullopt);
        ASSERT_TRUE(p->vm->currentItem());
        ASSERT_TRUE(p->vm->isWatchdogArmed());
    }
    const std::int64_t afterToken = after.vm->playToken();

    faults({{"refuseRealtimeSeconds", 60}, {"closeRealtimeSockets", true}});
    const auto outageStart = std::chrono::steady_clock::now();
    // The server removed the record when this device's socket closed.
    ASSERT_TRUE(waitUntil([&] { return presence().is_null(); }, 30s));
    const Duration positionAtOutage = after.vm->position();

    // A tick inside the outage.
    inside.clock->advance(PlayerVm::kWatchdogPeriod);
    // The run ends as the stop begins; the refusal's text follows once it is done.
    ASSERT_TRUE(waitUntil([&] { return !inside.vm->isRunning() && inside.vm->error(); }, 60s));
    const auto insideAnswered = std::chrono::steady_clock::now() - outageStart;
    EXPECT_LT(insideAnswered, 60s) << "the tick's claim answered only after the outage";
    EXPECT_EQ(inside.vm->error(), std::string(*ClaimResult::unreachable().message()));
    EXPECT_EQ(inside.vm->currentItem(), std::nullopt);
    EXPECT_FALSE(inside.vm->isWatchdogArmed());

    // The claim restored once the stack takes sockets again: the realtime client
    // reconnects, VenueVm's watch reads the removed record as released and reclaims.
    ASSERT_TRUE(waitUntil([&] { return presenceOwned(); }, 180s)) << presence().dump();
    const auto restoredAfter = std::chrono::steady_clock::now() - outageStart;
    EXPECT_GE(restoredAfter, 60s) << "the stack refused sockets for 60 s";
    EXPECT_FALSE(venues->isBlocked()) << venues->blockedMessage().value_or("");

    // The other engine played on through the outage, on the same track request.
    EXPECT_TRUE(after.vm->isRunning());
    EXPECT_EQ(after.vm->playToken(), afterToken);
    EXPECT_GT(after.vm->position(), positionAtOutage + 50s);
    EXPECT_EQ(after.vm->error(), std::nullopt);

    // A tick after the outage: the claim is taken again (a new "since"), no stall.
    const Json before = presence();
    after.clock->advance(PlayerVm::kWatchdogPeriod - 1s);
    const int reports = after.positionReports;
    ASSERT_TRUE(waitUntil([&] { return after.positionReports > reports; }, 30s));
    after.clock->advance(1s);
    ASSERT_TRUE(waitUntil([&] { return presenceOwned() && presence().value("since", Json()) != before.value("since", Json()); }, 60s));
    EXPECT_TRUE(after.vm->isRunning());
    EXPECT_EQ(after.vm->error(), std::nullopt);
    ASSERT_TRUE(after.vm->currentItem());
    EXPECT_EQ(after.vm->currentItem()->id(), "long");
    EXPECT_EQ(after.vm->playToken(), afterToken) << "no re-synchronisation: progress was reported";
    EXPECT_TRUE(after.vm->isWatchdogArmed());

    // The list as it was, with no error on the way.
    EXPECT_EQ(musicState(), listBefore);
    for (const auto& state : musicStates)
        EXPECT_EQ(state.find("hata"), std::string::npos) << state;
    std::printf("realtime outage: the inside tick's claim answered %.1f s into it; claim restored %.1f s after "
                "it began\n",
                std::chrono::duration<double>(insideAnswered).count(),
                std::chrono::duration<double>(restoredAfter).count());
}

// The Firestore emulator stopped and started on the same port while a track plays, its
// documents exported before the stop and seeded back: the listeners resume (an edit made
// once they are answered again reaches the list), the list stays intact (no error, no
// empty list on the way), and no update that repeats the previous one reaches the screen.
// (An edit made before the listeners are answered again is not waited for: the emulator
// can lose it to a listener added at that moment.)
TEST_F(PlaybackDrillTest, firestoreRestartKeepsTheListAndRepeatsNoUpdate)
{
    seedDay({{"a", 240}, {"b", 30}}, 2'000'000);
    if (IsSkipped())
        return;
    watchDay(2);
    Playback& playing = startPlayback();
    ASSERT_TRUE(playing.vm->currentItem());
    const std::int64_t token = playing.vm->playToken();
    const std::string listBefore = musicState();
    const std::size_t statesBefore = musicStates.size();

    auto documents = std::dynamic_pointer_cast<FirestoreClient>(context->documentDatabase);
    ASSERT_TRUE(documents);
    const auto listened = [&] { return documents->listenStatistics(); };
    ASSERT_GT(listened().targets, 0u);
    ASSERT_EQ(listened().targetsInStep, listened().targets);

    stack().stopFirestore(/*keepData=*/true);
    // The client sees the server gone: none of its targets is in step any more, and the
    // playback goes on for a while without it.
    ASSERT_TRUE(waitUntil([&] { return listened().targetsInStep == 0; }, 30s));
    const int reports = playing.positionReports;
    ASSERT_TRUE(waitUntil([&] { return playing.positionReports > reports + 10; }, 30s));
    stack().startFirestore();
    const auto restarted = std::chrono::steady_clock::now();

    // An edit once every target is answered again: a third track in the playlist.
    ASSERT_TRUE(waitUntil([&] { return listened().targetsInStep == listened().targets; }, 120s))
        << listened().targetsInStep << " of " << listened().targets << " targets in step";
    const auto answeredAfter = std::chrono::steady_clock::now() - restarted;
    seed(Json{{"documents",
               {doc("songs/c", {{"title", "T c"}, {"duration", 20}}),
                doc("users/u1/playlists/pl1",
                    {{"id", "pl1"}, {"name", "Gün"}, {"entries", {item("a", "4:00"), item("b", "0:30"), item("c", "0:20")}}})}}});
    ASSERT_TRUE(waitUntil([&] { return music->dayTracks().size() == 3; }, 120s)) << musicState();
    EXPECT_EQ(ids(music->dayTracks()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(music->error(), std::nullopt);

    // Every notification since the stop: none repeats the state before it, none lost the list.
    std::string previous = listBefore;
    for (std::size_t i = statesBefore; i < musicStates.size(); ++i) {
        EXPECT_NE(musicStates[i], previous) << "a repeated update at notification " << i;
        EXPECT_EQ(musicStates[i].find("hata"), std::string::npos) << musicStates[i];
        EXPECT_NE(musicStates[i].find("a(4:00)"), std::string::npos) << "the list was lost: " << musicStates[i];
        previous = musicStates[i];
    }
    std::printf("firestore restart: targets answered again %.1f s after the start; %zu notifications after the "
                "stop\n",
                std::chrono::duration<double>(answeredAfter).count(), musicStates.size() - statesBefore);
    EXPECT_TRUE(playing.vm->isRunning());
    EXPECT_EQ(playing.vm->playToken(), token);
}

// SNTP unreachable (the stack drops every request): the gateway's bounded wait runs out,
// the local clock stands in, and playback starts at the offset due on that clock.
TEST_F(PlaybackDrillTest, unreachableNetworkTimeFallsBackToTheLocalClock)
{
    // The gateway does take the network time while it answers: 10 min ahead here.
    faults({{"sntpOffsetMs", 600'000}});
    const DateTime shifted = runTask(gateway->getServerTime());
    const DateTime local = FirebaseAudioSource::_asWallClock(Clock::system().now().toUtc() + std::chrono::hours(3));
    ASSERT_GT(shifted - local, 590s) << "the gateway did not use the stack's network time";

    faults({{"sntpDrop", true}});
    const int requests = stack().admin("GET", "stats").value("sntpRequests", 0);
    seed(Json{{"documents", {doc("songs/s1", {{"title", "Uzun"}})}}, {"media", {testing::songClip("s1", 330, 120)}}});
    const auto segments = segmentAroundNow({PlaylistMediaItem("s1", "Uzun", "2:00")}, 40'000'000);
    if (segments.empty())
        GTEST_SKIP() << "too close to the server's midnight";
    // The segment was placed on the local clock (the network time is dropped now).
    Playback& p = startPlayback(segments, {}, nullptr);
    EXPECT_GT(stack().admin("GET", "stats").value("sntpRequests", 0), requests) << "the network time was asked";
    ASSERT_EQ(p.vm->error(), std::nullopt);
    ASSERT_TRUE(p.vm->currentItem());
    // The offset is the local clock's (the UTC+3 shift alone), not 10 min more.
    const Duration localOffset = ServerClock::offsetOf(
        FirebaseAudioSource::_asWallClock(Clock::system().now().toUtc() + std::chrono::hours(3)), p.clock->now());
    EXPECT_LT(std::abs((p.vm->clockOffset() - localOffset).count()), 60'000'000) << "not the local clock";
    // Started part-way through at the due offset (about 40 s plus the start's time): the
    // player was sought there, not left at the beginning and not 10 min on.
    EXPECT_TRUE(logged("[Player] playback started successfully at offset=0:00:4"));
    ASSERT_TRUE(waitUntil([&] { return p.player->currentPosition().value_or(Duration::zero()) > 30s; }, 30s));
    EXPECT_LT(*p.player->currentPosition(), 90s);
}

// A callable function that answers an error or does not answer in time, at start: the
// text shows, playback stays marked as running with no track, and the watchdog is armed
// so that its next tick tries again.
TEST_F(PlaybackDrillTest, functionFailureAtStartShowsTheTextAndArmsTheWatchdog)
{
    seed(Json{{"documents", {doc("songs/s1", {{"title", "Bir"}})}}, {"media", {testing::songClip("s1", 440, 20)}}});
    struct Case {
        const char* name;
        Json fault;
        bool timesOut;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"error with a message",
         {{"functionReply", {{"status", 500}, {"body", {{"error", {{"status", "INTERNAL"}, {"message", "İmza servisi yanıt vermiyor"}}}}}}}},
         false,
         "İmza servisi yanıt vermiyor"},
        {"error without a message",
         {{"functionReply", {{"status", 503}, {"body", {{"error", {{"status", "UNAVAILABLE"}}}}}}}},
         false,
         std::string(AudioSourceException::kStreamUrlFailureText)},
        {"no answer within the client's 60-s time-out",
         {{"functionDelayMs", 600'000}, {"functionDelayCount", 1}},
         true,
         std::string(AudioSourceException::kStreamUrlFailureText)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stack().admin("POST", "reset");
        faults(c.fault);
        // The functions client times its time-out on the engine's fake clock.
        auto clock = std::make_unique<FakeClock>(Clock::system().now());
        auto functions = std::make_shared<HttpFunctionsClient>(context->app, context->auth,
                                                               FunctionsClient::kDefaultRegion, clock.get());
        FirebaseAudioSource source(context->documentDatabase, functions, context->auth, context->realtimeDatabase,
                                   context->ntp, context->clock());
        const auto segments = segmentAroundNow({PlaylistMediaItem("s1", "Bir", "0:20")}, 0);
        if (segments.empty())
            GTEST_SKIP() << "too close to the server's midnight";
        const int calls = stack().admin("GET", "stats").value("functionCalls", 0);
        auto owned = std::make_unique<MpvAudioPlayer>(MpvAudioPlayerOptions{.audioOutput = "null"});
        PlayerVm vm(source, std::move(owned), context->fileCache, nullptr,
                    []() -> QCoro::Task<std::string> { co_return kDeviceId; }, *clock);
        auto started = testing::startTask(vm.start(venueB1(), segments, "p1"));
        if (c.timesOut) {
            // The call is at the server (which holds it); then the client's time-out passes.
            ASSERT_TRUE(waitUntil([&] { return stack().admin("GET", "stats").value("functionCalls", 0) > calls; }, 60s));
            clock->advance(CallableOptions{}.timeout);
        }
        ASSERT_TRUE(waitUntil([&] { return started->done; }, 60s));
        EXPECT_EQ(vm.error(), c.text);
        EXPECT_TRUE(vm.isRunning());
        EXPECT_FALSE(vm.isBusy());
        EXPECT_EQ(vm.currentItem(), std::nullopt);
        EXPECT_TRUE(vm.isWatchdogArmed());
        vm.dispose();
    }
}

// The same failures at a track's advance: the text shows and no track is named; the
// watchdog's stall check finds no progress at its next tick and re-synchronises, which
// plays the track due then (which one depends on how long the steps took in real time).
TEST_F(PlaybackDrillTest, functionFailureAtAdvanceIsCaughtUpByTheStallCheck)
{
    seed(Json{{"documents", {doc("songs/t1", {{"title", "Kısa"}}), doc("songs/t2", {{"title", "Sonraki"}})}},
              {"media", {testing::songClip("t1", 500, 6), testing::songClip("t2", 600, 60)}}});
    struct Case {
        const char* name;
        Json fault;
        bool timesOut;
    };
    const std::vector<Case> cases = {
        {"error reply", {{"functionReply", {{"status", 500}, {"body", {{"error", {{"status", "INTERNAL"}, {"message", "x"}}}}}}}}, false},
        {"no answer in time", {{"functionDelayMs", 600'000}, {"functionDelayCount", 1}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stack().admin("POST", "reset");
        lines.clear();
        unhandled.clear();
        const ScopedDebugLog log;
        auto clock = std::make_unique<FakeClock>(Clock::system().now());
        auto functions = std::make_shared<HttpFunctionsClient>(context->app, context->auth,
                                                               FunctionsClient::kDefaultRegion, clock.get());
        FirebaseAudioSource source(context->documentDatabase, functions, context->auth, context->realtimeDatabase,
                                   context->ntp, context->clock());
        // No cache: every start asks the function (the prefetch's download would hide it).
        const auto segments = segmentAroundNow({PlaylistMediaItem("t1", "Kısa", "0:06"), PlaylistMediaItem("t2", "Sonraki", "1:00")}, 0);
        if (segments.empty())
            GTEST_SKIP() << "too close to the server's midnight";
        auto owned = std::make_unique<MpvAudioPlayer>(MpvAudioPlayerOptions{.audioOutput = "null"});
        MpvAudioPlayer* player = owned.get();
        PlayerVm vm(source, std::move(owned), nullptr, nullptr,
                    []() -> QCoro::Task<std::string> { co_return kDeviceId; }, *clock);
        runTask(vm.start(venueB1(), segments, "p1"), 60s);
        ASSERT_EQ(vm.error(), std::nullopt);
        ASSERT_TRUE(vm.currentItem());
        ASSERT_EQ(vm.currentItem()->id(), "t1");
        const std::int64_t token = vm.playToken();
        // The fault from now on: t1's completion asks for t2's address.
        const int calls = stack().admin("GET", "stats").value("functionCalls", 0);
        faults(c.fault);
        const auto began = std::chrono::steady_clock::now();
        const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
        ASSERT_TRUE(waitUntil([&] { return stack().admin("GET", "stats").value("functionCalls", 0) > calls; }, 60s));
        std::printf("%s: t2's address asked %.1f s after the fault was set\n", c.name, since());
        if (c.timesOut)
            clock->advance(CallableOptions{}.timeout);
        // The engine notes the failed advance in its debug log and carries on.
        ASSERT_TRUE(waitUntil([&] { return advanceFailures() > 0; }, 60s)) << "the advance's failure";
        EXPECT_TRUE(unhandled.empty());
        std::printf("%s: the advance failed %.1f s after the fault was set\n", c.name, since());
        EXPECT_EQ(vm.playToken(), token + 1);
        EXPECT_TRUE(vm.error()) << "the advance's failure is shown";
        EXPECT_EQ(vm.currentItem(), std::nullopt);
        EXPECT_TRUE(vm.isRunning());
        EXPECT_TRUE(vm.isWatchdogArmed());

        // The next tick: no progress for more than 30 s, re-synchronised to the track due.
        stack().admin("POST", "reset");
        clock->advance(PlayerVm::kWatchdogPeriod - CallableOptions{}.timeout * (c.timesOut ? 1 : 0));
        const auto starts = [&] {
            return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                return l.rfind("[Player] playback started successfully at offset=", 0) == 0;
            });
        };
        ASSERT_TRUE(waitUntil([&] { return vm.playToken() > token + 1 && starts() >= 2 && vm.error() == std::nullopt
                                           && player->appliedVolume() == 1.0 && player->isPlaying(); },
                              60s))
            << "token " << vm.playToken() << " (was " << token << "), " << (vm.currentItem() ? vm.currentItem()->id() : "no item")
            << ", " << vm.error().value_or("no error") << ", lines: " << ::testing::PrintToString(lines)
            << ", debug: " << ::testing::PrintToString(debugLines);
        EXPECT_TRUE(logged("[Player] ilerleme durdu, yeniden konumlanılıyor"));
        std::printf("%s: re-synchronised %.1f s after the fault was set\n", c.name, since());
        vm.dispose();
    }
}

// A playback address whose signature the media server refuses (the function's scripted
// reply): the player cannot open it and "Çalma hatası: …" shows.
TEST_F(PlaybackDrillTest, badlySignedAddressShowsThePlayError)
{
    seed(Json{{"documents", {doc("songs/s1", {{"title", "Bir"}})}}, {"media", {testing::songClip("s1", 440, 20)}}});
    const std::string url = stack().httpUrl().toStdString() + "/media/song/s1?exp="
                            + std::to_string(QDateTime::currentSecsSinceEpoch() + 3600) + "&sig=" + std::string(64, '0');
    faults({{"functionReply", {{"status", 200}, {"body", {{"result", {{"url", url}}}}}}}});
    const auto segments = segmentAroundNow({PlaylistMediaItem("s1", "Bir", "0:20")}, 0);
    if (segments.empty())
        GTEST_SKIP() << "too close to the server's midnight";
    Playback& p = startPlayback(segments);
    ASSERT_TRUE(p.vm->error());
    EXPECT_EQ(p.vm->error()->rfind(PlayerVm::kPlayFailedPrefix, 0), 0u) << *p.vm->error();
    EXPECT_GT(p.vm->error()->size(), PlayerVm::kPlayFailedPrefix.size());
    EXPECT_TRUE(logged("[Player] play() THREW: "));
    EXPECT_TRUE(p.vm->isRunning());
    EXPECT_FALSE(p.vm->hasCompletionListener());
    std::printf("bad signature: \"%s\"\n", p.vm->error()->c_str());
}

} // namespace
} // namespace velmora
