// Our libmpv player beside the mpv command-line player on the same file, in the same run:
// time from the play request to the playing state, and seek latency (request to
// playback restarted at the target). mpv is driven through its JSON IPC socket; both use
// the null audio output and the same exact-seek settings.

#include "mpv_program.h"
#include "plugins/audio_player/mpv_audio_player.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace velmora;
using velmora::bench::MpvProgram;
using velmora::bench::spinUntil;

namespace {

// Four manual-time benchmarks compare our player with the mpv program, each iteration timing one
// interval with QElapsedTimer. The interval goes to record, which reports it to the benchmark and
// also stores it in samples under a name. main first uses sox to make a 10-second, 440 Hz stereo
// clip in a temporary directory, and clipPath points at that clip for every benchmark. After the
// runs, main prints for each pair of names the median of ours, the median of mpv and their ratio.
// Our player's coroutine calls are run to completion by spinTask, which pumps events through
// spinUntil.
QString clipPath;
std::map<std::string, std::vector<double>> samples; // seconds, per benchmark

// The task is wrapped in a coroutine that catches any exception and then sets done, and `running`
// keeps the wrapper alive while spinUntil pumps. The error is rethrown here on the caller's stack,
// so a failed play or seek ends the benchmark.
void spinTask(QCoro::Task<void> task)
{
    bool done = false;
    std::exception_ptr error;
    auto wrapper = [&]() -> QCoro::Task<void> {
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto running = wrapper();
    spinUntil([&] { return done; });
    if (error)
        std::rethrow_exception(error);
}

// main reads samples back by these exact names ("load", "mpv load", "seek", "mpv seek"), so a
// renamed key drops that pair from the summary.
void record(benchmark::State& state, const char* name, double seconds)
{
    state.SetIterationTime(seconds);
    samples[name].push_back(seconds);
}

double since(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e9; }

void BM_Ours_LoadToPlaying(benchmark::State& state)
{
    MpvAudioPlayer player(MpvAudioPlayerOptions{.audioOutput = "null"});
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        auto playing = player.onStateChanged([](PlayerState) {});
        spinTask(player.play(MediaSource::localFile(clipPath)));
        // The finished play task alone does not count as playing, so the clock runs on until
        // isPlaying holds.
        spinUntil([&] { return player.isPlaying(); });
        record(state, "load", since(t));
        spinTask(player.stop());
    }
}

void BM_Mpv_LoadToPlaying(benchmark::State& state)
{
    MpvProgram mpv;
    for (auto _ : state) {
        // Old events are cleared first, so waitFor cannot match a playback-restart left from an
        // earlier iteration.
        mpv.clearEvents();
        QElapsedTimer t;
        t.start();
        mpv.send({"loadfile", clipPath, "replace"});
        mpv.waitFor("playback-restart");
        record(state, "mpv load", since(t));
        mpv.clearEvents();
        // Stopping and waiting for idle means the next load starts from an idle player, just as
        // ours does after stop.
        mpv.send({"stop"});
        mpv.waitFor("idle");
    }
}

void BM_Ours_Seek(benchmark::State& state)
{
    MpvAudioPlayer player(MpvAudioPlayerOptions{.audioOutput = "null"});
    spinTask(player.play(MediaSource::localFile(clipPath)));
    spinUntil([&] { return player.isPlaying(); });
    int i = 0;
    for (auto _ : state) {
        // The targets cycle through seven positions: i=0 gives 1000 ms and i=6 gives 7600 ms, then
        // i=7 wraps back to 1000. All of them lie inside the 10-second clip, and consecutive
        // targets always differ.
        const Duration target = milliseconds(1000 + (i++ % 7) * 1100);
        QElapsedTimer t;
        t.start();
        spinTask(player.seek(target));
        record(state, "seek", since(t));
    }
}

void BM_Mpv_Seek(benchmark::State& state)
{
    MpvProgram mpv;
    mpv.send({"loadfile", clipPath, "replace"});
    mpv.waitFor("playback-restart");
    int i = 0;
    for (auto _ : state) {
        // These are the same seven positions as in BM_Ours_Seek, written in seconds (1.0 to 7.6).
        const double target = 1.0 + (i++ % 7) * 1.1;
        mpv.clearEvents();
        QElapsedTimer t;
        t.start();
        mpv.send({"seek", target, "absolute+exact"});
        mpv.waitFor("playback-restart");
        record(state, "mpv seek", since(t));
    }
}

BENCHMARK(BM_Ours_LoadToPlaying)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mpv_LoadToPlaying)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_Seek)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mpv_Seek)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// For an even count this takes the upper middle value, so 30 samples give sorted index 15. An
// empty vector gives 0, which main reads as no result.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (QStandardPaths::findExecutable("mpv").isEmpty() || QStandardPaths::findExecutable("sox").isEmpty()) {
        std::fprintf(stderr, "bench_audio_player: mpv and sox are needed (./dev bench installs them)\n");
        // Exiting with 0 means a missing tool skips the benchmark rather than failing the run.
        return 0;
    }
    QTemporaryDir dir;
    clipPath = dir.filePath("clip.ogg");
    if (QProcess::execute("sox", {"-n", "-r", "44100", "-c", "2", clipPath, "synth", "10", "sine", "440"}) != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [ours, theirs] : {std::pair{"load", "mpv load"}, std::pair{"seek", "mpv seek"}}) {
        const double a = median(samples[ours]), b = median(samples[theirs]);
        // A pair is skipped when either side has no samples, for example when a benchmark filter
        // ran only one side.
        if (a > 0 && b > 0)
            std::printf("%-5s median: ours %.2f ms, mpv %.2f ms, ratio ours/mpv %.2f\n", ours, a * 1e3, b * 1e3, a / b);
    }
    return 0;
}
