// The scheduled playback engine with the real libmpv player (null audio output) and the
// real gateway against the local stack, on a 185-second clip due one minute in at every
// start:
// - sync error: the first position the player reports 1 s after the start was called,
//   minus the offset due on the server clock when that report arrives; 20 starts from
//   the track cache and 20 from the remote address; median and maximum of its size
//   (goals: median at most 20 ms, maximum at most 60 ms);
// - press-to-playing: from the start call to the player's first playing report, beside
//   the mpv program's own load-to-playing (loadfile to playback-restart) of the same file
//   or address in the same run, and the ratio (goal: at most 1.3).
// - the signed-address call alone: through our functions client, beside the curl program
//   making the same call (address, headers, body) to the same stack in the same run,
//   interleaved with ours: curl once per process (a new connection per call) and curl with
//   every call in one process (its connection kept between calls), beside ours making its
//   calls in a row the same way; the goal of the start
//   is press-to-playing at most mpv's load-to-playing + curl's round trip + 5 ms.
// Never part of a test run; needs mpv and curl (./dev bench installs mpv).

#include "common/run_task.h"
#include "app/services/firebase_audio_source.h"
#include "app/services/server_clock.h"
#include "app/vm/player_vm.h"
#include "mpv_program.h"
#include "platform/auth_client.h"
#include "platform/file_cache.h"
#include "platform/firebase_app.h"
#include "platform/functions_client.h"
#include "platform/platform_context.h"
#include "plugins/audio_player/mpv_audio_player.h"
#include "stack/local_stack.h"
#include "support/clock.h"
#include "support/debug_print.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace velmora;
using bench::MpvProgram;
using bench::spinUntil;
using testing::runTask;

// A call the benchmark awaits gives up after this long (the stack may be slow to answer
// under load).
constexpr auto kTaskLimit = std::chrono::minutes(1);

constexpr int kStarts = 20;
constexpr std::int64_t kDueUs = 60'000'000;

std::int64_t timeOfDayUs(const DateTime& t)
{
    return ((std::int64_t(t.hour()) * 60 + t.minute()) * 60 + t.second()) * 1'000'000 + t.microsecondOfSecond();
}

struct Sample {
    double syncErrorMs;
    double pressToPlayingMs;
    // The two gateway calls every start makes before the player is asked, timed apart.
    double serverTimeMs;
    double addressMs;
};

struct Figures {
    double median;
    double max;
};

Figures figures(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return {0, 0};
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.back()};
}

class Bench {
public:
    Bench()
    {
        _stack.start();
        _stack.seed(Json{{"documents", {{{"path", "songs/s1"}, {"data", {{"title", "Uzun parça"}}}}}},
                         {"media", {{{"kind", "song"}, {"id", "s1"}, {"tone", 220}, {"seconds", 185}}}}});
        PlatformContextOptions options;
        options.appName = "bench-player";
        options.useSecretStore = false;
        options.preferencesFile = (_dir.path() + "/bench.conf").toStdString();
        options.cacheFolder = (_dir.path() + "/tracks").toStdString();
        _context = runTask(createPlatformContextFromFile(_stack.deploymentFile().toStdString(), options), kTaskLimit);
        _gateway = std::make_unique<FirebaseAudioSource>(_context);
    }

    std::string address() { return runTask(_gateway->getStreamUrl(_venue, _item), kTaskLimit); }
    FileCache& cache() { return *_context->fileCache; }

    // One signed-address call through the context's functions client, in milliseconds.
    double functionsCallMs()
    {
        QElapsedTimer t;
        t.start();
        const Json result = runTask(_context->functions->call("getSignedSongUrl", {{"songId", _item.id()}}), kTaskLimit);
        const double ms = double(t.nsecsElapsed()) / 1e6;
        if (!result.is_object() || !result.contains("url"))
            throw std::runtime_error("the signed-address call gave no address");
        return ms;
    }

    // The curl program's arguments for the same call: address, headers and body as our
    // client sends them.
    QStringList curlArguments()
    {
        const std::string token = runTask(_context->auth->idToken(), kTaskLimit);
        QUrl url = _context->app->functionsBaseUrl(FunctionsClient::kDefaultRegion);
        url.setPath(url.path() + QStringLiteral("/getSignedSongUrl"));
        return {"-s", "-X", "POST", "-H", "Content-Type: application/json", "-H",
                QString::fromStdString("Authorization: Bearer " + token), "--data-binary",
                QString::fromStdString(Json{{"data", {{"songId", _item.id()}}}}.dump()), "-w",
                "\n@@time_total=%{time_total}\n", url.toString()};
    }

    // One start of a fresh engine, stopped again afterwards.
    Sample start(std::shared_ptr<FileCache> cache)
    {
        auto owned = std::make_unique<MpvAudioPlayer>(MpvAudioPlayerOptions{.audioOutput = "null"});
        MpvAudioPlayer* player = owned.get();
        PlayerVm vm(
            *_gateway, std::move(owned), std::move(cache), nullptr,
            []() -> QCoro::Task<std::string> { co_return "bench-device"; }, Clock::system());

        // A segment that began one minute ago on the server clock.
        QElapsedTimer calls;
        calls.start();
        const std::int64_t t = timeOfDayUs(runTask(_gateway->getServerTime(), kTaskLimit));
        const double serverTimeMs = double(calls.nsecsElapsed()) / 1e6;
        calls.restart();
        address();
        const double addressMs = double(calls.nsecsElapsed()) / 1e6;
        if (t < kDueUs + 1'000'000 || t > 24LL * 3600 * 1'000'000 - 300'000'000)
            throw std::runtime_error("too close to the server's midnight; run again in a few minutes");
        const std::vector<PlaylistSegment> segments
            = {PlaylistSegment(Duration(t - kDueUs), std::chrono::minutes(10), {_item})};

        QElapsedTimer sincePress;
        std::optional<double> playingMs;
        std::optional<double> syncErrorMs;
        const auto states = player->onStateChanged([&](PlayerState state) {
            if (state == PlayerState::playing && !playingMs)
                playingMs = double(sincePress.nsecsElapsed()) / 1e6;
        });
        const auto positions = player->onPosition([&](Duration position) {
            if (syncErrorMs || sincePress.elapsed() < 1000)
                return;
            const auto due = PlayerVm::resolvePlaybackPosition(ServerClock::at(Clock::system().now(), vm.clockOffset()), segments);
            if (due)
                syncErrorMs = double((position - due->offset()).count()) / 1e3;
        });
        sincePress.start();
        setDebugPrintSink([&](const std::string& line) {
            if (std::getenv("BENCH_PLAYER_TRACE"))
                std::fprintf(stderr, "%8.2f ms %s\n", double(sincePress.nsecsElapsed()) / 1e6, line.c_str());
        });
        auto starting = vm.start(_venue, segments, "p1");
        spinUntil([&] { return syncErrorMs.has_value(); });
        runTask(std::move(starting), kTaskLimit);
        if (vm.error())
            throw std::runtime_error("the start failed: " + *vm.error());
        runTask(vm.stop(), kTaskLimit);
        if (std::getenv("BENCH_PLAYER_TRACE"))
            std::fprintf(stderr, "playing %.2f ms, sync %.2f ms\n", playingMs.value_or(0), *syncErrorMs);
        return {*syncErrorMs, playingMs.value_or(0), serverTimeMs, addressMs};
    }

private:
    stack::LocalStack _stack;
    QTemporaryDir _dir;
    std::shared_ptr<PlatformContext> _context;
    std::unique_ptr<FirebaseAudioSource> _gateway;
    const Venue _venue{"DEMO01", "u1", "B-1", "Şube", "p1", "Plan", true};
    const PlaylistMediaItem _item{"s1", "Uzun parça", "3:05"};
};

// mpv's load-to-playing of `location`, the median of `times` loads.
double mpvLoadToPlayingMs(MpvProgram& mpv, const std::function<QString()>& location, int times)
{
    std::vector<double> values;
    for (int i = 0; i < times; ++i) {
        const QString where = location();
        mpv.clearEvents();
        QElapsedTimer t;
        t.start();
        mpv.send({"loadfile", where, "replace"});
        mpv.waitFor("playback-restart");
        values.push_back(double(t.nsecsElapsed()) / 1e6);
        mpv.clearEvents();
        mpv.send({"stop"});
        mpv.waitFor("idle");
    }
    return figures(values).median;
}

// curl's own time of each transfer (connect, request, answer) of one run of the program
// with `arguments`, in milliseconds.
std::vector<double> curlTransferMs(const QStringList& arguments)
{
    QProcess curl;
    curl.start("curl", arguments);
    if (!curl.waitForFinished(60000) || curl.exitCode() != 0)
        throw std::runtime_error("curl failed");
    std::vector<double> values;
    static const QRegularExpression timeTotal(QStringLiteral("@@time_total=([0-9.]+)"));
    auto matches = timeTotal.globalMatch(QString::fromUtf8(curl.readAllStandardOutput()));
    while (matches.hasNext())
        values.push_back(matches.next().captured(1).toDouble() * 1000);
    return values;
}

// The signed-address call through our client beside curl's, interleaved, `calls` of each.
struct CurlFigures {
    double perProcess = 0;
    double kept = 0;
};

CurlFigures compareAddressCalls(Bench& bench, int calls)
{
    const QStringList once = bench.curlArguments();
    std::vector<double> ours;
    std::vector<double> curlFresh;
    for (int i = 0; i < calls; ++i) {
        ours.push_back(bench.functionsCallMs());
        const auto fresh = curlTransferMs(once);
        curlFresh.insert(curlFresh.end(), fresh.begin(), fresh.end());
    }
    // One curl process making every call on the connection it keeps.
    QStringList repeated = once;
    const QString url = repeated.takeLast();
    for (int i = 0; i < calls; ++i)
        repeated << url;
    const std::vector<double> curlKept = curlTransferMs(repeated);
    // Ours the same way: every call right after the one before, on the kept connection
    // (the stack answers calls in a row sooner than calls with other work between them).
    std::vector<double> oursInARow;
    for (int i = 0; i < calls; ++i)
        oursInARow.push_back(bench.functionsCallMs());
    const Figures o = figures(ours), f = figures(curlFresh), k = figures(curlKept), r = figures(oursInARow);
    std::printf("\nsigned-address call, %d each        med ms   max ms\n", calls);
    std::printf("  ours (functions client)        %8.2f %8.2f\n", o.median, o.max);
    std::printf("  curl, a process per call       %8.2f %8.2f\n", f.median, f.max);
    std::printf("  curl, one process, kept conn.  %8.2f %8.2f\n", k.median, k.max);
    std::printf("  ours, calls in a row           %8.2f %8.2f\n", r.median, r.max);
    std::printf("  ours / curl (process per call) %8.2f\n", f.median > 0 ? o.median / f.median : 0.0);
    return {f.median, k.median};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (QStandardPaths::findExecutable("mpv").isEmpty()) {
        std::fprintf(stderr, "bench_player: the mpv program is needed (./dev bench installs it)\n");
        return 0;
    }
    // The engine's trace lines would drown the figures.
    setDebugPrintSink([](const std::string&) {});
    try {
        Bench bench;
        MpvProgram mpv;
        // Warm up: signs the device in, fills the cache, loads libmpv's codecs.
        const QString cachedPath = runTask(bench.cache().download(QString::fromStdString(bench.address()), "song:s1"), kTaskLimit);
        bench.start(nullptr);
        CurlFigures curl;
        if (!QStandardPaths::findExecutable("curl").isEmpty())
            curl = compareAddressCalls(bench, 40);
        std::printf("\n");

        std::printf("%-8s %12s %12s %14s %12s %8s %14s %14s\n", "source", "sync med ms", "sync max ms",
                    "press med ms", "mpv med ms", "ratio", "ntp med ms", "address med ms");
        struct Mode {
            const char* name;
            std::shared_ptr<FileCache> cache;
            std::function<QString()> mpvLocation;
        };
        // The context's cache holds the clip; a start without a cache plays the address.
        std::shared_ptr<FileCache> shared(std::shared_ptr<FileCache>{}, &bench.cache());
        const Mode modes[] = {
            {"cache", shared, [&] { return cachedPath; }},
            {"remote", nullptr, [&] { return QString::fromStdString(bench.address()); }},
        };
        struct Goal {
            const char* name;
            double press;
            double mpv;
        };
        std::vector<Goal> goals;
        for (const Mode& mode : modes) {
            std::vector<double> sync;
            std::vector<double> press;
            std::vector<double> ntp;
            std::vector<double> addresses;
            for (int i = 0; i < kStarts; ++i) {
                const Sample s = bench.start(mode.cache);
                sync.push_back(std::abs(s.syncErrorMs));
                press.push_back(s.pressToPlayingMs);
                ntp.push_back(s.serverTimeMs);
                addresses.push_back(s.addressMs);
            }
            const Figures syncFigures = figures(sync);
            const double pressMedian = figures(press).median;
            const double mpvMedian = mpvLoadToPlayingMs(mpv, mode.mpvLocation, kStarts);
            std::printf("%-8s %12.2f %12.2f %14.2f %12.2f %8.2f %14.2f %14.2f\n", mode.name, syncFigures.median,
                        syncFigures.max, pressMedian, mpvMedian, mpvMedian > 0 ? pressMedian / mpvMedian : 0.0,
                        figures(ntp).median, figures(addresses).median);
            goals.push_back({mode.name, pressMedian, mpvMedian});
        }
        if (curl.perProcess > 0) {
            std::printf("\npress-to-playing goal: mpv's load-to-playing + curl's round trip + 5 ms\n");
            for (const auto& g : goals)
                std::printf("  %-8s press %7.2f ms, goal %7.2f ms with curl per process (%.2f), %7.2f ms with curl's kept connection (%.2f)%s\n",
                            g.name, g.press, g.mpv + curl.perProcess + 5, curl.perProcess, g.mpv + curl.kept + 5, curl.kept,
                            g.press <= g.mpv + curl.perProcess + 5 ? "" : "  (above the goal)");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_player: %s\n", e.what());
        return 1;
    }
    return 0;
}
