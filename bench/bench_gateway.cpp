// The broadcast watch against the local stack (Cloud Firestore emulator + velmora-backend):
// the time from listening to the first update for a day of 200 distinct songs (7 catalogue
// queries) and 20 announcements, and the time from a playlist edit to the next update.

#include "app/services/firebase_audio_source.h"
#include "app/utils/playlist/playlist_time_utils.h"
#include "platform/platform_context.h"
#include "stack/local_stack.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace velmora;
using Steady = std::chrono::steady_clock;

constexpr int kPlaylists = 10;
constexpr int kSongsPerPlaylist = 20;
constexpr int kAnnouncements = 20;

template <typename Condition>
void runUntil(Condition condition, std::chrono::seconds limit = std::chrono::seconds(60))
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.hasExpired(std::chrono::milliseconds(limit).count()))
            throw std::runtime_error("bench_gateway: no update in time");
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
}

template <typename T>
T run(QCoro::Task<T> task)
{
    std::optional<T> result;
    std::exception_ptr error;
    auto wrapper = [&]() -> QCoro::Task<void> {
        try {
            result = co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
    };
    auto running = wrapper();
    runUntil([&] { return result.has_value() || error; });
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

Json entriesOf(int playlist, int edit = 0)
{
    Json entries = Json::array();
    for (int k = 0; k < kSongsPerPlaylist; ++k) {
        const std::string id = "song-" + std::to_string(playlist * kSongsPerPlaylist + k);
        entries.push_back({{"item", {{"id", id}, {"title", "Şarkı " + id}, {"duration", "3:00"}, {"type", "song"}}}});
        if (k % 10 == 9) {
            const std::string a = "ann-" + std::to_string((playlist * 2 + k / 10) % kAnnouncements);
            entries.push_back(
                {{"item", {{"id", a}, {"title", "Duyuru"}, {"duration", "0:10"}, {"type", "announcement"}}}});
        }
    }
    if (edit > 0)
        entries.push_back({{"item", {{"id", "song-0"}, {"title", "edit " + std::to_string(edit)},
                                     {"duration", "3:00"}, {"type", "song"}}}});
    return entries;
}

Json playlistDocument(int playlist, int edit = 0)
{
    const std::string id = "pl-" + std::to_string(playlist);
    return {{"path", "users/u1/playlists/" + id}, {"data", {{"id", id}, {"name", id}, {"entries", entriesOf(playlist, edit)}}}};
}

Json dayFixture()
{
    Json documents = Json::array();
    documents.push_back({{"path", "users/u1/branches/B-1"}, {"data", {{"id", "B-1"}, {"planId", "p1"}}}});
    Json scheduled = Json::array();
    for (int p = 0; p < kPlaylists; ++p) {
        scheduled.push_back({{"playlist", {{"playlistId", "pl-" + std::to_string(p)}}},
                             {"startTimeMs", std::int64_t(p) * 3'600'000},
                             {"durationMs", 3'600'000}});
        documents.push_back(playlistDocument(p));
    }
    documents.push_back({{"path", "users/u1/plans/p1"}, {"data", {{"id", "p1"}, {"allDaysPlaylists", scheduled}}}});
    for (int s = 0; s < kPlaylists * kSongsPerPlaylist; ++s)
        documents.push_back({{"path", "songs/song-" + std::to_string(s)}, {"data", {{"duration", 120 + s}}}});
    for (int a = 0; a < kAnnouncements; ++a)
        documents.push_back(
            {{"path", "users/u1/announcements/ann-" + std::to_string(a)}, {"data", {{"duration", "0:12"}}}});
    return {{"documents", documents}};
}

struct Bench {
    stack::LocalStack stack;
    QTemporaryDir dir;
    std::shared_ptr<PlatformContext> context;
    std::unique_ptr<FirebaseAudioSource> gateway;

    Bench()
    {
        stack.start();
        stack.seed(dayFixture());
        PlatformContextOptions options;
        options.appName = "bench";
        options.useSecretStore = false;
        options.preferencesFile = (dir.path() + "/bench.conf").toStdString();
        context = run(createPlatformContextFromFile(stack.deploymentFile().toStdString(), options));
        gateway = std::make_unique<FirebaseAudioSource>(context);
    }

    static Bench& get()
    {
        static Bench bench;
        return bench;
    }
};

const Venue kVenue("B-1", "u1", "B-1", "", "", "", false);
const DateTime kDay = DateTime::local(2026, 3, 11);

void checkDay(const PlaybackStateUpdate& update)
{
    std::size_t tracks = 0;
    for (const auto& segment : update.segments())
        tracks += segment.tracks().size();
    if (!update.ok() || update.segments().size() != std::size_t(kPlaylists)
        || tracks < std::size_t(kPlaylists * kSongsPerPlaylist))
        throw std::runtime_error("bench_gateway: the day did not come out whole");
}

// From listening to the first update (every chunk query and the announcement listener
// have reported). The device is signed in from the first run on.
void BM_WatchFirstUpdate(benchmark::State& state)
{
    Bench& bench = Bench::get();
    for (auto _ : state) {
        std::optional<PlaybackStateUpdate> first;
        Steady::time_point arrived;
        const Steady::time_point start = Steady::now();
        Subscription subscription = bench.gateway->watchPlaybackState(kVenue, kDay).listen([&](PlaybackStateUpdate u) {
            if (!first) {
                arrived = Steady::now();
                first = std::move(u);
            }
        });
        runUntil([&] { return first.has_value(); });
        state.SetIterationTime(std::chrono::duration<double>(arrived - start).count());
        checkDay(*first);
        run([&]() -> QCoro::Task<bool> {
            co_await subscription.cancel();
            co_return true;
        }());
    }
}
BENCHMARK(BM_WatchFirstUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Times each iteration from the start of `write(edit)` to the first update for which
// `carries(update, edit)` holds, on one subscription of the day's broadcast. Returns the
// mean time of the writes themselves, in milliseconds.
double timeEditsToUpdates(benchmark::State& state, const std::function<void(int)>& write,
                          const std::function<bool(const PlaybackStateUpdate&, int)>& carries)
{
    Bench& bench = Bench::get();
    std::vector<PlaybackStateUpdate> updates;
    std::vector<Steady::time_point> arrivals;
    Subscription subscription = bench.gateway->watchPlaybackState(kVenue, kDay).listen([&](PlaybackStateUpdate u) {
        arrivals.push_back(Steady::now());
        updates.push_back(std::move(u));
    });
    runUntil([&] { return !updates.empty(); });
    int edit = 0;
    double writeSeconds = 0;
    for (auto _ : state) {
        ++edit;
        std::size_t seen = updates.size();
        const Steady::time_point start = Steady::now();
        write(edit);
        writeSeconds += std::chrono::duration<double>(Steady::now() - start).count();
        std::optional<Steady::time_point> arrived;
        runUntil([&] {
            for (; seen < updates.size(); ++seen)
                if (carries(updates[seen], edit)) {
                    arrived = arrivals[seen];
                    return true;
                }
            return false;
        });
        state.SetIterationTime(std::chrono::duration<double>(*arrived - start).count());
    }
    run([&]() -> QCoro::Task<bool> {
        co_await subscription.cancel();
        co_return true;
    }());
    return edit > 0 ? writeSeconds * 1000 / double(edit) : 0;
}

// From the start of a playlist write to the update that carries it (the write's own
// round trip to the emulator included).
void BM_PlaylistEditToUpdate(benchmark::State& state)
{
    Bench& bench = Bench::get();
    const double writeMs = timeEditsToUpdates(
        state, [&](int edit) { bench.stack.seed(Json{{"documents", {playlistDocument(3, edit)}}}); },
        // The update whose playlist holds this edit.
        [](const PlaybackStateUpdate& u, int edit) {
            const auto& tracks = u.segments().at(3).tracks();
            return !tracks.empty() && tracks.back().title() == "edit " + std::to_string(edit);
        });
    state.counters["write_ms"] = benchmark::Counter(writeMs);
}
BENCHMARK(BM_PlaylistEditToUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// For comparison: from the start of a catalogue write (one song's length) to the update
// that carries it; this only merges the tables again, no listener is rebuilt.
void BM_SongEditToUpdate(benchmark::State& state)
{
    Bench& bench = Bench::get();
    timeEditsToUpdates(
        state,
        [&](int edit) {
            bench.stack.seed(Json{{"documents", {{{"path", "songs/song-5"}, {"data", {{"duration", 600 + edit}}}}}}});
        },
        [](const PlaybackStateUpdate& u, int edit) {
            return u.segments().at(0).tracks().at(5).duration()
                   == PlaylistTimeUtils::formatLength(seconds(600 + edit));
        });
}
BENCHMARK(BM_SongEditToUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
