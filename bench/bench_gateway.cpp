// The broadcast watch against the local stack (Cloud Firestore emulator + velmora-backend):
// the time from listening to the first update for a day of 200 distinct songs (7 catalogue
// queries) and 20 announcements, and the time from a playlist edit to the next update (a
// title edited, and a song swapped for another, which changes the day's ids).
//
// The first update is timed three ways: right after the previous listeners went, a while
// after they went (5.5 s, and 10 s as after a day change or the end of a blocked period),
// and from nothing in a fresh process, sign-in included (this program started again with
// --fresh-watch, the anchor's script with VELMORA_WATCH_AT_ONCE): from the start of the
// process to the update, and from before the sign-in to the update, inside the process.
//
// Beside each, in the same run on the same emulator and data, its anchor: the same chain
// of listeners built with the Firebase JavaScript SDK (bench/gateway_chain.mjs, npm
// `firebase` from tools/node), timed the same way by this program. A summary of medians
// and ratios (ours / theirs, goal at most 1.2) follows the benchmark table.

#include "common/run_task.h"
#include "app/services/firebase_audio_source.h"
#include "app/utils/playlist/playlist_time_utils.h"
#include "platform/auth_client.h"
#include "platform/platform_context.h"
#include "stack/local_stack.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace velmora;
using Steady = std::chrono::steady_clock;
using testing::runTask;

// A call the benchmark awaits gives up after this long (the stack may be slow to answer
// under load).
constexpr auto kTaskLimit = std::chrono::minutes(1);

constexpr int kPlaylists = 10;
constexpr int kSongsPerPlaylist = 20;
constexpr int kAnnouncements = 20;
// Every edit of the run writes a value never written before, whichever client it times.
int gEdit = 0;
// Milliseconds of each timed iteration, by benchmark, for the summary.
std::map<std::string, std::vector<double>> gSamples;

void record(benchmark::State& state, const std::string& name, double seconds)
{
    state.SetIterationTime(seconds);
    gSamples[name].push_back(seconds * 1000);
}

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

// Two catalogued songs the day does not name: a swapping edit names one of them in turn.
const char* const kSpareSongs[] = {"song-spare-0", "song-spare-1"};

// With `edit`, a last entry titled after the edit: song-0 again, or with `swap` a spare song
// (each swapping edit names the other one: the day's ids change).
Json entriesOf(int playlist, int edit = 0, bool swap = false)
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
        entries.push_back({{"item", {{"id", swap ? kSpareSongs[edit % 2] : "song-0"},
                                     {"title", "edit " + std::to_string(edit)},
                                     {"duration", "3:00"},
                                     {"type", "song"}}}});
    return entries;
}

Json playlistDocument(int playlist, int edit = 0, bool swap = false)
{
    const std::string id = "pl-" + std::to_string(playlist);
    return {{"path", "users/u1/playlists/" + id},
            {"data", {{"id", id}, {"name", id}, {"entries", entriesOf(playlist, edit, swap)}}}};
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
    for (const char* spare : kSpareSongs)
        documents.push_back({{"path", std::string("songs/") + spare}, {"data", {{"duration", 200}}}});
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
        context = runTask(createPlatformContextFromFile(stack.deploymentFile().toStdString(), options), kTaskLimit);
        gateway = std::make_unique<FirebaseAudioSource>(context);
    }

    // The stack, signed in and warmed up (see warmUp).
    static Bench& get();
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

void waitFor(std::chrono::milliseconds wait)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!elapsed.hasExpired(wait.count()))
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
}

// Untimed, once before the first case: the device signs in (the anchor's chain signs in
// before its first watch too) and the day is watched to its first update a few times, each
// after the previous targets stopped lingering, so that the emulator has run every query of
// the chain before any is timed. Without it the first case alone paid for the sign-in, the
// streams opened again with its credentials and the emulator's own warm-up (its first
// catalogue queries take several times as long), whichever client it timed.
void warmUp(Bench& bench)
{
    runTask(bench.context->auth->signInAnonymously(), kTaskLimit);
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        if (round > 0)
            waitFor(std::chrono::milliseconds(5500));
        std::optional<PlaybackStateUpdate> first;
        Subscription subscription = bench.gateway->watchPlaybackState(kVenue, kDay).listen([&](PlaybackStateUpdate u) {
            if (!first)
                first = std::move(u);
        });
        runUntil([&] { return first.has_value(); });
        checkDay(*first);
        runTask(subscription.cancel(), kTaskLimit);
    }
}

Bench& Bench::get()
{
    static Bench bench;
    static const bool warm = (warmUp(bench), true);
    (void)warm;
    return bench;
}

// From listening to the first update (every chunk query and the announcement listener
// have reported). The device is signed in from the first run on. Cold: each iteration
// starts after the previous one's targets have stopped lingering (untimed), so every
// listener waits for the server; re-listen: right after the previous one.
void watchFirstUpdate(benchmark::State& state, const std::string& name, std::chrono::milliseconds idle)
{
    Bench& bench = Bench::get();
    for (auto _ : state) {
        if (idle.count() > 0)
            waitFor(idle);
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
        record(state, name, std::chrono::duration<double>(arrived - start).count());
        checkDay(*first);
        runTask(subscription.cancel(), kTaskLimit);
    }
}
void BM_WatchFirstUpdate(benchmark::State& state)
{
    watchFirstUpdate(state, "first update (cold)", std::chrono::milliseconds(5500));
}
BENCHMARK(BM_WatchFirstUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
void BM_WatchFirstUpdateAfter10s(benchmark::State& state)
{
    watchFirstUpdate(state, "first update (10 s after)", std::chrono::seconds(10));
}
BENCHMARK(BM_WatchFirstUpdateAfter10s)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
void BM_WatchFirstUpdateRelisten(benchmark::State& state)
{
    watchFirstUpdate(state, "first update (re-listen)", std::chrono::milliseconds(0));
}
BENCHMARK(BM_WatchFirstUpdateRelisten)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The anchor's chain in a Node process: its updates as they arrive.
class JsChain {
public:
    JsChain()
    {
        Bench& bench = Bench::get();
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("VELMORA_DEPLOYMENT", bench.stack.deploymentFile());
        env.insert("VELMORA_NODE_PACKAGES", QStringLiteral(VELMORA_SOURCE_DIR "/tools/node"));
        env.insert("VELMORA_USER_ID", "u1");
        env.insert("VELMORA_BRANCH_ID", "B-1");
        _node.setProcessEnvironment(env);
        _node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&_node, &QProcess::readyReadStandardOutput, &_node, [this] {
            while (_node.canReadLine()) {
                const auto line = _node.readLine().trimmed();
                if (line == "ready")
                    _ready = true;
                else if (line.startsWith("update ")) {
                    arrivals.push_back(Steady::now());
                    updates.push_back(Json::parse(line.mid(7).toStdString(), nullptr, false));
                }
            }
        });
        _node.start("node", {QStringLiteral(VELMORA_SOURCE_DIR "/bench/gateway_chain.mjs")});
        runUntil([&] { return _ready || _node.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
        if (!_ready)
            throw std::runtime_error("bench_gateway: the Firebase JavaScript SDK's chain did not start "
                                     "(./dev deps installs tools/node)");
    }
    ~JsChain()
    {
        _node.closeWriteChannel();
        if (!_node.waitForFinished(5000))
            _node.kill();
        _node.waitForFinished();
    }
    void watch() { _node.write("watch\n"); }
    void close() { _node.write("close\n"); }

    std::vector<Json> updates;
    std::vector<Steady::time_point> arrivals;

private:
    QProcess _node;
    bool _ready = false;
};

bool wholeDay(const Json& update)
{
    return update.is_object() && update.value("tracks", 0) >= kPlaylists * kSongsPerPlaylist;
}

// Builds the chain and closes it once it has reported, as ours cancels its subscription:
// the next iteration starts the same untimed wait after the previous listeners went.
void jsWatchFirstUpdate(benchmark::State& state, const std::string& name, std::chrono::milliseconds idle)
{
    JsChain chain;
    for (auto _ : state) {
        if (idle.count() > 0)
            waitFor(idle);
        std::size_t seen = chain.updates.size();
        const Steady::time_point start = Steady::now();
        chain.watch();
        std::optional<Steady::time_point> arrived;
        runUntil([&] {
            for (; seen < chain.updates.size(); ++seen)
                if (wholeDay(chain.updates[seen])) {
                    arrived = chain.arrivals[seen];
                    return true;
                }
            return false;
        });
        record(state, name, std::chrono::duration<double>(*arrived - start).count());
        chain.close();
    }
}
void BM_WatchFirstUpdate_FirebaseJs(benchmark::State& state)
{
    jsWatchFirstUpdate(state, "first update (cold, Firebase JS)", std::chrono::milliseconds(5500));
}
BENCHMARK(BM_WatchFirstUpdate_FirebaseJs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
void BM_WatchFirstUpdateAfter10s_FirebaseJs(benchmark::State& state)
{
    jsWatchFirstUpdate(state, "first update (10 s after, Firebase JS)", std::chrono::seconds(10));
}
BENCHMARK(BM_WatchFirstUpdateAfter10s_FirebaseJs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
void BM_WatchFirstUpdateRelisten_FirebaseJs(benchmark::State& state)
{
    jsWatchFirstUpdate(state, "first update (re-listen, Firebase JS)", std::chrono::milliseconds(0));
}
BENCHMARK(BM_WatchFirstUpdateRelisten_FirebaseJs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// From nothing in a fresh process, sign-in included. `program` prints `first <ms>` (from
// before its sign-in to the first whole update) and exits; the iteration's time is from
// the start of the process to that line, and the in-process figure is kept beside it.
void freshProcessFirstUpdate(benchmark::State& state, const std::string& name, const QString& program,
                             const QStringList& arguments, const QProcessEnvironment& env)
{
    for (auto _ : state) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        std::optional<Steady::time_point> arrived;
        std::optional<double> insideMs;
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [&] {
            while (process.canReadLine()) {
                const auto line = process.readLine().trimmed();
                if (line.startsWith("first ") && !arrived) {
                    arrived = Steady::now();
                    insideMs = line.mid(6).toDouble();
                }
            }
        });
        const Steady::time_point start = Steady::now();
        process.start(program, arguments);
        runUntil([&] { return arrived.has_value() || process.state() == QProcess::NotRunning; });
        if (!arrived)
            throw std::runtime_error("bench_gateway: " + name + ": the fresh process gave no first update");
        record(state, name, std::chrono::duration<double>(*arrived - start).count());
        gSamples[name + " (inside)"].push_back(*insideMs);
        process.waitForFinished(10000);
    }
}
void BM_FreshProcessFirstUpdate(benchmark::State& state)
{
    Bench& bench = Bench::get();
    freshProcessFirstUpdate(state, "first update (fresh process)", QCoreApplication::applicationFilePath(),
                            {"--fresh-watch", bench.stack.deploymentFile(), bench.dir.path()},
                            QProcessEnvironment::systemEnvironment());
}
BENCHMARK(BM_FreshProcessFirstUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
void BM_FreshProcessFirstUpdate_FirebaseJs(benchmark::State& state)
{
    Bench& bench = Bench::get();
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("VELMORA_DEPLOYMENT", bench.stack.deploymentFile());
    env.insert("VELMORA_NODE_PACKAGES", QStringLiteral(VELMORA_SOURCE_DIR "/tools/node"));
    env.insert("VELMORA_USER_ID", "u1");
    env.insert("VELMORA_BRANCH_ID", "B-1");
    env.insert("VELMORA_WATCH_AT_ONCE", QString::number(kPlaylists * kSongsPerPlaylist));
    freshProcessFirstUpdate(state, "first update (fresh process, Firebase JS)", "node",
                            {QStringLiteral(VELMORA_SOURCE_DIR "/bench/gateway_chain.mjs")}, env);
}
BENCHMARK(BM_FreshProcessFirstUpdate_FirebaseJs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Untimed, before every edit of both clients: the emulator sends a commit's changes to a
// Listen stream from the committing thread, beside the stream's own thread, without a lock
// between them; a write that comes while a stream still answers the targets added for the
// previous update breaks the stream's framing ("Failed to frame message" in the emulator's
// log, "Received message larger than max" at the client). The Firebase JS SDK keeps all its
// targets on one stream and re-adds the catalogue queries on every playlist update, so its
// stream broke within the first edits. The pause lets the stream go quiet first, so every
// edit is timed on an idle emulator, for ours and theirs alike.
constexpr std::chrono::milliseconds kSettle(300);

// As timeEditsToUpdates, for the anchor's chain.
void timeEditsToJsUpdates(benchmark::State& state, const std::string& name, const std::function<void(int)>& write,
                          const std::function<bool(const Json&, int)>& carries)
{
    JsChain chain;
    chain.watch();
    runUntil([&] { return !chain.updates.empty() && wholeDay(chain.updates.back()); });
    for (auto _ : state) {
        waitFor(kSettle);
        const int edit = ++gEdit;
        std::size_t seen = chain.updates.size();
        const Steady::time_point start = Steady::now();
        write(edit);
        std::optional<Steady::time_point> arrived;
        runUntil([&] {
            for (; seen < chain.updates.size(); ++seen)
                if (carries(chain.updates[seen], edit)) {
                    arrived = chain.arrivals[seen];
                    return true;
                }
            return false;
        });
        record(state, name, std::chrono::duration<double>(*arrived - start).count());
    }
}

// Times each iteration from the start of `write(edit)` to the first update for which
// `carries(update, edit)` holds, on one subscription of the day's broadcast. Returns the
// mean time of the writes themselves, in milliseconds.
double timeEditsToUpdates(benchmark::State& state, const std::string& name, const std::function<void(int)>& write,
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
    int edits = 0;
    double writeSeconds = 0;
    for (auto _ : state) {
        waitFor(kSettle);
        const int edit = ++gEdit;
        ++edits;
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
        record(state, name, std::chrono::duration<double>(*arrived - start).count());
    }
    runTask(subscription.cancel(), kTaskLimit);
    return edits > 0 ? writeSeconds * 1000 / double(edits) : 0;
}

// From the start of a playlist write to the update that carries it (the write's own
// round trip to the emulator included).
void BM_PlaylistEditToUpdate(benchmark::State& state)
{
    Bench& bench = Bench::get();
    const double writeMs = timeEditsToUpdates(
        state, "playlist edit", [&](int edit) { bench.stack.seed(Json{{"documents", {playlistDocument(3, edit)}}}); },
        // The update whose playlist holds this edit.
        [](const PlaybackStateUpdate& u, int edit) {
            const auto& tracks = u.segments().at(3).tracks();
            return !tracks.empty() && tracks.back().title() == "edit " + std::to_string(edit);
        });
    state.counters["write_ms"] = benchmark::Counter(writeMs);
}
BENCHMARK(BM_PlaylistEditToUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PlaylistEditToUpdate_FirebaseJs(benchmark::State& state)
{
    Bench& bench = Bench::get();
    timeEditsToJsUpdates(
        state, "playlist edit (Firebase JS)",
        [&](int edit) { bench.stack.seed(Json{{"documents", {playlistDocument(3, edit)}}}); },
        [](const Json& u, int edit) { return u.value("lastTitle", Json()) == "edit " + std::to_string(edit); });
}
BENCHMARK(BM_PlaylistEditToUpdate_FirebaseJs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// As the playlist edit, with a song swapped for another: the day's ids change.
void BM_PlaylistSongSwapToUpdate(benchmark::State& state)
{
    Bench& bench = Bench::get();
    const double writeMs = timeEditsToUpdates(
        state, "song swap",
        [&](int edit) { bench.stack.seed(Json{{"documents", {playlistDocument(3, edit, true)}}}); },
        [](const PlaybackStateUpdate& u, int edit) {
            const auto& tracks = u.segments().at(3).tracks();
            return !tracks.empty() && tracks.back().title() == "edit " + std::to_string(edit);
        });
    state.counters["write_ms"] = benchmark::Counter(writeMs);
}
BENCHMARK(BM_PlaylistSongSwapToUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PlaylistSongSwapToUpdate_FirebaseJs(benchmark::State& state)
{
    Bench& bench = Bench::get();
    timeEditsToJsUpdates(
        state, "song swap (Firebase JS)",
        [&](int edit) { bench.stack.seed(Json{{"documents", {playlistDocument(3, edit, true)}}}); },
        [](const Json& u, int edit) { return u.value("lastTitle", Json()) == "edit " + std::to_string(edit); });
}
BENCHMARK(BM_PlaylistSongSwapToUpdate_FirebaseJs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// For comparison: from the start of a catalogue write (one song's length) to the update
// that carries it; this only merges the tables again, no listener is rebuilt.
void BM_SongEditToUpdate(benchmark::State& state)
{
    Bench& bench = Bench::get();
    const double writeMs = timeEditsToUpdates(
        state, "song edit",
        [&](int edit) {
            bench.stack.seed(Json{{"documents", {{{"path", "songs/song-5"}, {"data", {{"duration", 600 + edit}}}}}}});
        },
        [](const PlaybackStateUpdate& u, int edit) {
            return u.segments().at(0).tracks().at(5).duration()
                   == PlaylistTimeUtils::formatLength(seconds(600 + edit));
        });
    state.counters["write_ms"] = benchmark::Counter(writeMs);
}
BENCHMARK(BM_SongEditToUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SongEditToUpdate_FirebaseJs(benchmark::State& state)
{
    Bench& bench = Bench::get();
    timeEditsToJsUpdates(
        state, "song edit (Firebase JS)",
        [&](int edit) {
            bench.stack.seed(Json{{"documents", {{{"path", "songs/song-5"}, {"data", {{"duration", 600 + edit}}}}}}});
        },
        [](const Json& u, int edit) { return u.value("song5", Json()) == 600 + edit; });
}
BENCHMARK(BM_SongEditToUpdate_FirebaseJs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

double median(std::vector<double> ms)
{
    if (ms.empty())
        return 0;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

void printSummary()
{
    const struct {
        const char* label;
        const char* ours;
        const char* theirs;
    } rows[] = {
        {"playlist edit -> update", "playlist edit", "playlist edit (Firebase JS)"},
        {"song swap -> update", "song swap", "song swap (Firebase JS)"},
        {"song edit -> update (*)", "song edit", "song edit (Firebase JS)"},
        {"first update, 5.5 s after (+)", "first update (cold)", "first update (cold, Firebase JS)"},
        {"first update, 10 s after (+)", "first update (10 s after)", "first update (10 s after, Firebase JS)"},
        {"first update, re-listen", "first update (re-listen)", "first update (re-listen, Firebase JS)"},
        {"fresh process, from its start", "first update (fresh process)", "first update (fresh process, Firebase JS)"},
        {"fresh process, from sign-in", "first update (fresh process) (inside)",
         "first update (fresh process, Firebase JS) (inside)"},
    };
    std::printf("\nBroadcast watch, medians (ms)        ours  Firebase JS   ratio\n");
    for (const auto& row : rows) {
        const double ours = median(gSamples[row.ours]);
        const double theirs = median(gSamples[row.theirs]);
        if (ours <= 0 || theirs <= 0)
            continue;
        std::printf("  %-30s %8.2f %10.2f %7.2f%s\n", row.label, ours, theirs, ours / theirs,
                    ours > 1.2 * theirs ? "  (above the 1.2 goal)" : "");
    }
    std::printf("(*) the emulator holds a song write's own answer back about 45 ms for each query\n"
                "    listening to it, for every client alike\n"
                "(+) both clients keep the last result of the targets they released (ours for the\n"
                "    stream's idle time, 60 s): the first update comes from there, marked as from the\n"
                "    cache, before the server has answered (whatever the server holds by then)\n");
}

} // namespace

// --fresh-watch DEPLOYMENT FOLDER: a fresh client signs in anonymously and watches the
// day; prints `first <ms>` (from before the sign-in to the first whole update) and exits.
int freshWatch(const QString& deployment, const QString& folder)
{
    try {
        PlatformContextOptions options;
        options.appName = "bench-fresh";
        options.useSecretStore = false;
        options.audioPlayer = false;
        options.preferencesFile = (folder + "/fresh-" + QString::number(QCoreApplication::applicationPid()) + ".conf").toStdString();
        auto context = runTask(createPlatformContextFromFile(deployment.toStdString(), options), kTaskLimit);
        const Steady::time_point start = Steady::now();
        runTask(context->auth->signInAnonymously(), kTaskLimit);
        FirebaseAudioSource gateway(context);
        std::optional<Steady::time_point> arrived;
        std::optional<PlaybackStateUpdate> first;
        Subscription subscription = gateway.watchPlaybackState(kVenue, kDay).listen([&](PlaybackStateUpdate u) {
            if (!arrived) {
                arrived = Steady::now();
                first = std::move(u);
            }
        });
        runUntil([&] { return arrived.has_value(); });
        checkDay(*first);
        std::printf("first %.3f\n", std::chrono::duration<double, std::milli>(*arrived - start).count());
        std::fflush(stdout);
        runTask(subscription.cancel(), kTaskLimit);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_gateway --fresh-watch: %s\n", e.what());
        return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && std::string(argv[1]) == "--fresh-watch")
        return freshWatch(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    printSummary();
    benchmark::Shutdown();
    return 0;
}
