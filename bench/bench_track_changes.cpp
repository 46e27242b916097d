// Track changes heard on a real sound server: a user-mode PulseAudio of this benchmark's
// own (its own runtime directory, stopped at the end) with a 48 kHz stereo null sink,
// whose monitor parec records while holding the sink at 10 ms latency (a store PC's
// sound card behaves so). Every clip is a square wave of a level of its own with hard
// edges, so each recorded sample tells which clip it belongs to, or silence.
// 1. Two 2-second clips back to back: our libmpv player as the engine drives it (the
//    first one's completion, the next track's address from the local stack, stop, play
//    of the second clip from the cache), beside the mpv program playing the same two
//    files as a playlist (its gapless transition), alternately in the same run. Figures:
//    the silence between the two clips and the samples of each clip that were heard, of
//    96,000 (goals: the gap at most mpv's + 2 ms; no sample lost).
// 2. The engine (PlayerVm with the real gateway, file cache and player) playing a segment
//    of 13 clips of 2 s whose catalogue length says 0:02, started part-way through the
//    first: for each change between fully heard tracks, the schedule loss, i.e. how much
//    later than the previous track's start plus its length the next track is heard
//    (goals: at most 2 ms a change, at most 20 ms over 10 changes).
// Never part of a test run; needs pulseaudio, parec and mpv (./dev bench installs them).

#include "common/run_task.h"
#include "app/services/firebase_audio_source.h"
#include "app/vm/player_vm.h"
#include "platform/file_cache.h"
#include "platform/platform_context.h"
#include "plugins/audio_player/mpv_audio_player.h"
#include "stack/local_stack.h"
#include "support/clock.h"
#include "support/debug_print.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace velmora;
using testing::runTask;

constexpr auto kTaskLimit = std::chrono::minutes(1);
constexpr int kRate = 48000;
constexpr int kClipSeconds = 2;
constexpr std::int64_t kClipFrames = std::int64_t(kRate) * kClipSeconds;
constexpr int kPairs = 5;
constexpr int kEngineTracks = 13;
// Levels of the clips' square waves: far enough apart to tell each sample's clip.
constexpr int kLevelStep = 2400;
constexpr int kLevelTolerance = 700;
constexpr int kSilence = 300;

int levelOf(int clip) { return 2000 + kLevelStep * clip; }

template <typename Condition>
void spinUntil(Condition condition, int limitMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.hasExpired(limitMs))
            throw std::runtime_error("timed out");
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
}

void spinFor(int ms)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!elapsed.hasExpired(ms))
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

// A 16-bit stereo WAV file of a square wave (period 48 samples) at `level`, hard edges.
QString writeClip(const QString& folder, int clip)
{
    const QString path = folder + "/clip" + QString::number(clip) + ".wav";
    QByteArray data;
    data.reserve(int(kClipFrames * 4));
    for (std::int64_t i = 0; i < kClipFrames; ++i) {
        const std::int16_t v = std::int16_t((i / 24) % 2 == 0 ? levelOf(clip) : -levelOf(clip));
        for (int channel = 0; channel < 2; ++channel) {
            data.append(char(v & 0xff));
            data.append(char((v >> 8) & 0xff));
        }
    }
    QByteArray header;
    const auto u32 = [&](std::uint32_t x) { for (int i = 0; i < 4; ++i) header.append(char((x >> (8 * i)) & 0xff)); };
    const auto u16 = [&](std::uint16_t x) { header.append(char(x & 0xff)); header.append(char(x >> 8)); };
    header.append("RIFF");
    u32(36 + std::uint32_t(data.size()));
    header.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(2);
    u32(kRate);
    u32(kRate * 4);
    u16(4);
    u16(16);
    header.append("data");
    u32(std::uint32_t(data.size()));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(header + data) != header.size() + data.size())
        throw std::runtime_error("cannot write " + path.toStdString());
    return path;
}

// A user-mode PulseAudio with a null sink, on a socket of its own.
class SoundServer {
public:
    SoundServer()
    {
        if (!_dir.isValid())
            throw std::runtime_error("no temporary folder");
        for (const char* sub : {"run", "state", "home"})
            QDir(_dir.path()).mkpath(sub);
        _socket = _dir.path() + "/run/native";
        QFile config(_dir.path() + "/server.pa");
        if (!config.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write the sound server's configuration");
        config.write(QString("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n"
                             "load-module module-null-sink sink_name=bench rate=%2 channels=2 format=s16le\n"
                             "set-default-sink bench\n")
                         .arg(_socket)
                         .arg(kRate)
                         .toUtf8());
        config.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", _dir.path() + "/home");
        env.insert("XDG_RUNTIME_DIR", _dir.path() + "/run");
        env.insert("PULSE_RUNTIME_PATH", _dir.path() + "/run");
        env.insert("PULSE_STATE_PATH", _dir.path() + "/state");
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.setStandardOutputFile(QProcess::nullDevice());
        _process.start("pulseaudio", {"-n", "-F", config.fileName(), "--daemonize=no", "--exit-idle-time=-1",
                                      "--use-pid-file=no", "--log-level=error"});
        if (!_process.waitForStarted())
            throw std::runtime_error("pulseaudio is not installed");
        spinUntil([&] { return QFile::exists(_socket) || _process.state() != QProcess::Running; }, 20000);
        if (_process.state() != QProcess::Running)
            throw std::runtime_error("pulseaudio did not start");
        // Every client of this process (libmpv, parec, mpv) talks to this server.
        qputenv("PULSE_SERVER", ("unix:" + _socket).toUtf8());
    }
    ~SoundServer()
    {
        _process.terminate();
        if (!_process.waitForFinished(5000))
            _process.kill();
        _process.waitForFinished(2000);
    }

private:
    QTemporaryDir _dir;
    QString _socket;
    QProcess _process;
};

// The sink's monitor recorded while it lives; samples of the left channel.
class Recording {
public:
    Recording()
    {
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this] { _bytes += _process.readAllStandardOutput(); });
        _process.start("parec", {"-d", "bench.monitor", "--latency-msec=10", "--format=s16le",
                                 "--rate=" + QString::number(kRate), "--channels=2", "--raw"});
        if (!_process.waitForStarted())
            throw std::runtime_error("parec is not installed");
        // Recording for real before anything plays.
        spinUntil([&] { return _bytes.size() > kRate * 4 / 5; }, 10000);
    }
    std::vector<std::int16_t> finish()
    {
        _process.terminate();
        _process.waitForFinished(3000);
        _bytes += _process.readAllStandardOutput();
        std::vector<std::int16_t> left(std::size_t(_bytes.size() / 4));
        for (std::size_t i = 0; i < left.size(); ++i) {
            const auto lo = std::uint8_t(_bytes[int(i * 4)]);
            const auto hi = std::uint8_t(_bytes[int(i * 4 + 1)]);
            left[i] = std::int16_t(std::uint16_t(lo | (hi << 8)));
        }
        return left;
    }

private:
    QProcess _process;
    QByteArray _bytes;
};

// Where each clip was heard in a recording.
struct Heard {
    std::int64_t first = -1; // first sample of the clip's level
    std::int64_t last = -1;
    std::int64_t count = 0; // samples of its level
};

std::vector<Heard> analyse(const std::vector<std::int16_t>& samples, int clips)
{
    std::vector<Heard> heard(static_cast<std::size_t>(clips));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const int a = std::abs(int(samples[i]));
        if (a < kSilence)
            continue;
        const int clip = int(std::lround(double(a - levelOf(0)) / kLevelStep));
        if (clip < 0 || clip >= clips || std::abs(a - levelOf(clip)) > kLevelTolerance)
            continue;
        Heard& h = heard[std::size_t(clip)];
        if (h.first < 0)
            h.first = std::int64_t(i);
        h.last = std::int64_t(i);
        ++h.count;
    }
    return heard;
}

double ms(std::int64_t frames) { return double(frames) * 1000.0 / kRate; }

// The silence between the end of clip a and the start of clip b, in ms.
double gapMs(const Heard& a, const Heard& b) { return ms(b.first - a.last - 1); }

struct Pair {
    double gapMs;
    std::int64_t firstHeard;
    std::int64_t secondHeard;
};

Pair pairFigures(const std::vector<std::int16_t>& samples)
{
    const auto heard = analyse(samples, 2);
    if (heard[0].count == 0 || heard[1].count == 0)
        throw std::runtime_error("a clip was not heard at all");
    return {gapMs(heard[0], heard[1]), heard[0].count, heard[1].count};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return 0;
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::int64_t timeOfDayUs(const DateTime& t)
{
    return ((std::int64_t(t.hour()) * 60 + t.minute()) * 60 + t.second()) * 1'000'000 + t.microsecondOfSecond();
}

class Bench {
public:
    Bench()
    {
        if (!_dir.isValid())
            throw std::runtime_error("no temporary folder");
        Json documents = Json::array();
        Json media = Json::array();
        for (int k = 0; k < kEngineTracks; ++k) {
            const std::string id = "c" + std::to_string(k);
            _clips.push_back(writeClip(_dir.path(), k));
            documents.push_back({{"path", "songs/" + id}, {"data", {{"title", "Klip " + std::to_string(k)}}}});
            media.push_back({{"kind", "song"}, {"id", id}, {"file", _clips.back().toStdString()}, {"contentType", "audio/wav"}});
            _items.emplace_back(id, "Klip " + std::to_string(k), "0:02");
        }
        _stack.start();
        _stack.seed(Json{{"documents", documents}, {"media", media}});
        PlatformContextOptions options;
        options.appName = "bench-track-changes";
        options.useSecretStore = false;
        options.preferencesFile = (_dir.path() + "/bench.conf").toStdString();
        options.cacheFolder = (_dir.path() + "/tracks").toStdString();
        _context = runTask(createPlatformContextFromFile(_stack.deploymentFile().toStdString(), options), kTaskLimit);
        _gateway = std::make_unique<FirebaseAudioSource>(_context);
        // Signs the device in.
        runTask(_gateway->getStreamUrl(_venue, _items[0]), kTaskLimit);
    }

    // Two clips back to back through our player, as the engine changes tracks.
    Pair ours()
    {
        MpvAudioPlayer player(MpvAudioPlayerOptions{.audioOutput = "pulse"});
        bool secondDone = false;
        bool changed = false;
        std::optional<std::string> failure;
        auto change = [&]() -> QCoro::Task<void> {
            try {
                // The engine's steps after a completion: the next track's address, the stop
                // of the finished one, the next one from the cache.
                co_await _gateway->getStreamUrl(_venue, _items[1]);
                co_await player.stop();
                co_await player.play(MediaSource::localFile(_clips[1]));
            } catch (const std::exception& e) {
                failure = e.what();
            }
            changed = true;
        };
        std::optional<QCoro::Task<void>> changing;
        const auto completions = player.onCompleted([&] {
            if (!changing)
                changing.emplace(change());
            else
                secondDone = true;
        });
        Recording recording;
        runTask(player.play(MediaSource::localFile(_clips[0])), kTaskLimit);
        spinUntil([&] { return (changed && secondDone) || failure; }, 20000);
        if (failure)
            throw std::runtime_error("our player: " + *failure);
        spinFor(1000); // what the output still held
        return pairFigures(recording.finish());
    }

    // The same two files as a playlist of the mpv program.
    Pair mpv()
    {
        Recording recording;
        QProcess mpv;
        mpv.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mpv.setStandardOutputFile(QProcess::nullDevice());
        mpv.start("mpv", {"--no-config", "--ao=pulse", "--vid=no", "--no-terminal", "--ytdl=no", "--load-scripts=no",
                          "--idle=no", _clips[0], _clips[1]});
        if (!mpv.waitForStarted())
            throw std::runtime_error("mpv is not installed");
        spinUntil([&] { return mpv.state() == QProcess::NotRunning; }, 30000);
        spinFor(500);
        return pairFigures(recording.finish());
    }

    struct EngineRun {
        std::vector<double> lossMs; // change k: track k+1 against track k, both fully heard
        std::vector<double> gapMs; // silence before track k+1
        std::vector<std::int64_t> heard; // samples heard of each track
    };

    EngineRun engine()
    {
        auto owned = std::make_unique<MpvAudioPlayer>(MpvAudioPlayerOptions{.audioOutput = "pulse"});
        PlayerVm vm(
            *_gateway, std::move(owned), _context->fileCache, nullptr,
            []() -> QCoro::Task<std::string> { co_return "bench-device"; }, Clock::system());
        Recording recording;
        const std::int64_t t = timeOfDayUs(runTask(_gateway->getServerTime(), kTaskLimit));
        if (t < 2'000'000 || t > 24LL * 3600 * 1'000'000 - 300'000'000)
            throw std::runtime_error("too close to the server's midnight; run again in a few minutes");
        // Due half a second into the first track at the start.
        const std::vector<PlaylistSegment> segments
            = {PlaylistSegment(Duration(t - 500'000), std::chrono::minutes(10), _items)};
        runTask(vm.start(_venue, segments, "p1"), kTaskLimit);
        if (vm.error())
            throw std::runtime_error("the start failed: " + *vm.error());
        spinUntil([&] { return vm.currentItem() && vm.currentItem()->id() == _items.back().id(); }, 60000);
        spinFor(kClipSeconds * 1000 + 1000);
        runTask(vm.stop(), kTaskLimit);
        const auto heard = analyse(recording.finish(), kEngineTracks);
        EngineRun run;
        for (int k = 0; k + 1 < kEngineTracks; ++k) {
            const Heard& a = heard[std::size_t(k)];
            const Heard& b = heard[std::size_t(k + 1)];
            if (a.count == 0 || b.count == 0)
                throw std::runtime_error("track " + std::to_string(a.count == 0 ? k : k + 1) + " was not heard");
            run.gapMs.push_back(gapMs(a, b));
            if (k > 0)
                run.lossMs.push_back(ms(b.first - a.first - kClipFrames));
        }
        for (const Heard& h : heard)
            run.heard.push_back(h.count);
        return run;
    }

private:
    QTemporaryDir _dir;
    stack::LocalStack _stack;
    std::shared_ptr<PlatformContext> _context;
    std::unique_ptr<FirebaseAudioSource> _gateway;
    std::vector<QString> _clips;
    std::vector<PlaylistMediaItem> _items;
    const Venue _venue{"DEMO01", "u1", "B-1", "Şube", "p1", "Plan", true};
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    for (const char* program : {"pulseaudio", "parec", "mpv"}) {
        if (QStandardPaths::findExecutable(program).isEmpty()) {
            std::fprintf(stderr, "bench_track_changes: the %s program is needed (./dev bench installs it)\n", program);
            return 0;
        }
    }
    setDebugPrintSink([](const std::string& line) {
        if (std::getenv("BENCH_TRACK_CHANGES_TRACE"))
            std::fprintf(stderr, "%s\n", line.c_str());
    });
    try {
        SoundServer server;
        Bench bench;
        std::printf("   sound server: user-mode PulseAudio, null sink %d Hz, monitor recorded at 10 ms latency\n", kRate);
        std::printf("   two %d-s clips back to back (gap in ms; samples heard of %lld each):\n", kClipSeconds,
                    static_cast<long long>(kClipFrames));
        std::printf("   %-6s %10s %10s %10s   %10s %10s %10s\n", "pair", "ours gap", "1st heard", "2nd heard", "mpv gap",
                    "1st heard", "2nd heard");
        std::vector<double> ourGaps, mpvGaps;
        std::int64_t ourLost = 0, mpvLost = 0;
        for (int i = 0; i < kPairs; ++i) {
            const Pair o = bench.ours();
            const Pair m = bench.mpv();
            ourGaps.push_back(o.gapMs);
            mpvGaps.push_back(m.gapMs);
            ourLost += 2 * kClipFrames - o.firstHeard - o.secondHeard;
            mpvLost += 2 * kClipFrames - m.firstHeard - m.secondHeard;
            std::printf("   %-6d %10.2f %10lld %10lld   %10.2f %10lld %10lld\n", i + 1, o.gapMs,
                        static_cast<long long>(o.firstHeard), static_cast<long long>(o.secondHeard), m.gapMs,
                        static_cast<long long>(m.firstHeard), static_cast<long long>(m.secondHeard));
        }
        std::printf("   gap median: ours %.2f ms, mpv's playlist %.2f ms (goal: ours <= mpv + 2 ms); max: ours %.2f, mpv %.2f\n",
                    median(ourGaps), median(mpvGaps), *std::max_element(ourGaps.begin(), ourGaps.end()),
                    *std::max_element(mpvGaps.begin(), mpvGaps.end()));
        std::printf("   samples lost over %d pairs: ours %lld, mpv's playlist %lld (goal: none)\n", kPairs,
                    static_cast<long long>(ourLost), static_cast<long long>(mpvLost));

        const Bench::EngineRun run = bench.engine();
        std::printf("   the engine, %d tracks of %d s (catalogue 0:02), started 0.5 s into the first:\n", kEngineTracks,
                    kClipSeconds);
        std::printf("   %-8s %10s %10s %12s  (the last track is cut by the benchmark's stop)\n", "change", "gap ms",
                    "loss ms", "heard");
        double total = 0;
        double worst = 0;
        for (std::size_t k = 0; k < run.gapMs.size(); ++k) {
            if (k == 0) {
                // The first track starts muted part-way through: its samples tell nothing.
                std::printf("   %2zu -> %-2zu %10s %10s %12lld\n", k, k + 1, "(start)", "(start)",
                            static_cast<long long>(run.heard[k + 1]));
                continue;
            }
            const double loss = run.lossMs[k - 1];
            total += loss;
            worst = std::max(worst, loss);
            std::printf("   %2zu -> %-2zu %10.2f %10.2f %12lld\n", k, k + 1, run.gapMs[k], loss,
                        static_cast<long long>(run.heard[k + 1]));
        }
        std::printf("   schedule loss over the %zu changes between fully heard tracks: %.2f ms in all, worst %.2f ms "
                    "(goals: <= 2 ms a change, <= 20 ms over 10)\n",
                    run.lossMs.size(), total, worst);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_track_changes: %s\n", e.what());
        return 1;
    }
    return 0;
}
