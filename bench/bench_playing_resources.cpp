// Resident memory and CPU while playing: this process runs what the app runs while a
// track plays (VenueVm holding the branch over the realtime connection, MusicVm following
// the day over Firestore, PlayerVm playing the cached 185-second clip through libmpv, and
// a window on screen) against the local stack; beside it, in the same run, the mpv program
// playing the same file plus an empty Qt Widgets window (bench/empty_qt_window.cpp), each
// its own process. Both windows use the same Qt platform (offscreen unless
// QT_QPA_PLATFORM says otherwise). The window of this process is an empty one of the same
// size: the player screen draws on top of it.
//
// After a 5-second warm-up, each side is sampled over 20 s: resident memory (VmRSS, the
// largest sample) and CPU time (user + system) over wall time. Goals: memory at most 1.5 ×,
// CPU at most 1.3 × the anchor. Never part of a test run; needs mpv.

#include "common/run_task.h"
#include "app/services/firebase_audio_source.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"
#include "mpv_program.h"
#include "platform/file_cache.h"
#include "platform/platform_context.h"
#include "plugins/audio_player/mpv_audio_player.h"
#include "stack/local_stack.h"
#include "support/clock.h"
#include "support/debug_print.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

using namespace velmora;
using bench::spinUntil;
using testing::runTask;

// A call the benchmark awaits gives up after this long (the stack may be slow to answer
// under load).
constexpr auto kTaskLimit = std::chrono::minutes(1);

// Runs the event loop for `ms` milliseconds, sleeping while there is nothing to do (a loop
// of processEvents() would spin, and its CPU would count as the app's).
void pump(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// VmRSS of a process, in KiB.
long rssKiB(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

// User + system CPU time of a process, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = file.readAll();
    // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / ticks;
}

struct Usage {
    double rssMiB = 0;
    double cpuPercent = 0;
};

// Samples the processes together every 250 ms for `seconds`: the largest sum of their
// resident memory, and their CPU time over the wall time.
Usage sample(const std::vector<qint64>& pids, int seconds)
{
    std::vector<double> cpuStart;
    for (qint64 pid : pids)
        cpuStart.push_back(cpuSeconds(pid));
    QElapsedTimer wall;
    wall.start();
    long largest = 0;
    while (wall.elapsed() < seconds * 1000) {
        pump(250);
        long sum = 0;
        for (qint64 pid : pids)
            sum += rssKiB(pid);
        largest = std::max(largest, sum);
    }
    double cpu = 0;
    for (std::size_t i = 0; i < pids.size(); ++i)
        cpu += cpuSeconds(pids[i]) - cpuStart[i];
    return {double(largest) / 1024.0, 100.0 * cpu / (double(wall.elapsed()) / 1000.0)};
}

std::int64_t timeOfDayUs(const DateTime& t)
{
    return ((std::int64_t(t.hour()) * 60 + t.minute()) * 60 + t.second()) * 1'000'000 + t.microsecondOfSecond();
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (QStandardPaths::findExecutable("mpv").isEmpty()) {
        std::fprintf(stderr, "bench_playing_resources: the mpv program is needed (./dev bench installs it)\n");
        return 0;
    }
    setDebugPrintSink([](const std::string&) {});
    constexpr int kWarmUp = 5;
    constexpr int kSeconds = 20;
    try {
        stack::LocalStack stack;
        stack.start();
        QTemporaryDir dir;
        PlatformContextOptions options;
        options.appName = "bench-resources";
        options.useSecretStore = false;
        options.preferencesFile = (dir.path() + "/bench.conf").toStdString();
        options.cacheFolder = (dir.path() + "/tracks").toStdString();
        auto context = runTask(createPlatformContextFromFile(stack.deploymentFile().toStdString(), options), kTaskLimit);
        FirebaseAudioSource gateway(context);

        // The day: one hour of the clip from a minute ago on the server clock.
        const std::int64_t t = timeOfDayUs(runTask(gateway.getServerTime(), kTaskLimit));
        const std::int64_t startMs = std::max<std::int64_t>(0, t / 1000 - 60'000);
        stack.seed(Json{
            {"documents",
             {{{"path", "songs/s1"}, {"data", {{"title", "Uzun parça"}, {"duration", 185}}}},
              {{"path", "users/u1/branches/B-1"},
               {"data", {{"id", "B-1"}, {"name", "Kadıköy"}, {"planId", "p1"}, {"canChangePlaylistSongs", true}}}},
              {{"path", "users/u1/plans/p1"},
               {"data",
                {{"id", "p1"},
                 {"allDaysPlaylists",
                  {{{"playlist", {{"playlistId", "pl1"}}}, {"startTimeMs", startMs}, {"durationMs", 3'600'000}}}}}}},
              {{"path", "users/u1/playlists/pl1"},
               {"data",
                {{"id", "pl1"},
                 {"entries", {{{"item", {{"id", "s1"}, {"title", "Uzun parça"}, {"duration", "3:05"}}}}}}}}}}},
            {"media", {{{"kind", "song"}, {"id", "s1"}, {"tone", 220}, {"seconds", 185}}}}});

        const auto deviceId = []() -> QCoro::Task<std::string> { co_return "0000000000000000000000bench00001"; };
        VenueVm venues(gateway, context->preferences, deviceId, context->clock());
        if (!runTask(venues.register_("B-1"), kTaskLimit))
            throw std::runtime_error("registering: " + venues.error().value_or("?"));
        MusicVm music(gateway, context->clock());
        runTask(music.watch(*venues.venue()), kTaskLimit);
        spinUntil([&] { return !music.dayTracks().empty(); }, 30000);
        const Venue venue = *venues.venue();
        const PlaylistMediaItem item = music.dayTracks().front();
        const QString cached =
            runTask(context->fileCache->download(QString::fromStdString(runTask(gateway.getStreamUrl(venue, item), kTaskLimit)), "song:s1"), kTaskLimit);

        QWidget window;
        window.resize(1280, 720);
        window.show();
        PlayerVm player(gateway, std::make_unique<MpvAudioPlayer>(MpvAudioPlayerOptions{"null"}), context->fileCache,
                        nullptr, deviceId, context->clock());
        runTask(player.start(venue, music.activeSegments(), music.planId()), kTaskLimit);
        if (!player.currentItem())
            throw std::runtime_error("not playing: " + player.error().value_or("?"));
        pump(kWarmUp * 1000);
        const Usage ours = sample({qint64(getpid())}, kSeconds);
        runTask(player.stop(), kTaskLimit);

        // The anchor: the mpv program playing the same file, and an empty Qt window.
        QProcess mpv;
        mpv.start("mpv", {"--no-config", "--ao=null", "--vid=no", "--no-terminal", "--loop-file=inf", cached});
        QProcess empty;
        empty.start(QStringLiteral(VELMORA_EMPTY_QT_WINDOW), {});
        if (!mpv.waitForStarted() || !empty.waitForStarted())
            throw std::runtime_error("the anchor's programs did not start");
        pump(kWarmUp * 1000);
        const Usage mpvAlone = sample({mpv.processId()}, kSeconds);
        const Usage windowAlone = sample({empty.processId()}, kSeconds);
        const Usage anchor{mpvAlone.rssMiB + windowAlone.rssMiB, mpvAlone.cpuPercent + windowAlone.cpuPercent};
        mpv.kill();
        empty.kill();
        mpv.waitForFinished();
        empty.waitForFinished();

        std::printf("while playing            RSS MiB   CPU %%\n");
        std::printf("  ours (app + window)   %8.1f %7.2f\n", ours.rssMiB, ours.cpuPercent);
        std::printf("  mpv                   %8.1f %7.2f\n", mpvAlone.rssMiB, mpvAlone.cpuPercent);
        std::printf("  empty Qt window       %8.1f %7.2f\n", windowAlone.rssMiB, windowAlone.cpuPercent);
        std::printf("  ratio ours / (mpv + window): memory %.2f (goal 1.5), CPU %.2f (goal 1.3)\n",
                    ours.rssMiB / anchor.rssMiB, anchor.cpuPercent > 0 ? ours.cpuPercent / anchor.cpuPercent : 0.0);
        player.dispose();
        music.dispose();
        venues.dispose();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_playing_resources: %s\n", e.what());
        return 1;
    }
    return 0;
}
