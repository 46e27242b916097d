// The libmpv player against clips synthesised here, from local files and a local HTTP
// server, on libmpv's null audio output.

#include "plugins/audio_player/mpv_audio_player.h"

#include "common/log_recorder.h"
#include "common/run_task.h"
#include "common/test_http_server.h"
#include "common/test_media.h"

#include "support/clock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

using namespace velmora;
using velmora::testing::runTask;
using velmora::testing::waitUntil;

namespace {

class MpvAudioPlayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new QTemporaryDir();
        shortClip = velmora::testing::synthesiseClip(dir->path(), "short.ogg", 1.0);
        otherClip = velmora::testing::synthesiseClip(dir->path(), "other.ogg", 1.0, 660);
        longClip = velmora::testing::synthesiseClip(dir->path(), "long.ogg", 10.0);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    void SetUp() override
    {
        server.serve("/short.ogg", velmora::testing::readAll(shortClip));
        server.serve("/long.ogg", velmora::testing::readAll(longClip));
        player = std::make_unique<MpvAudioPlayer>(MpvAudioPlayerOptions{.audioOutput = "null"});
        completions = player->onCompleted([this] { ++completed; });
        positions = player->onPosition([this](Duration d) { lastPosition = d; ++positionReports; });
        durations = player->onDuration([this](Duration d) { lastDuration = d; });
    }

    void playToPlaying(const MediaSource& source)
    {
        runTask(player->play(source));
        ASSERT_TRUE(waitUntil([&] { return player->isPlaying(); }));
    }

    static inline QTemporaryDir* dir = nullptr;
    static inline QString shortClip, otherClip, longClip;

    velmora::testing::TestHttpServer server;
    std::unique_ptr<MpvAudioPlayer> player;
    int completed = 0;
    int positionReports = 0;
    Duration lastPosition{-1};
    Duration lastDuration{0};
    ListenerConnection completions, positions, durations;
};

constexpr auto tolerance = 5ms;

// A position reported once a seek has completed: never before the target, and past it by
// no more than the tolerance plus the time that has passed since the seek was asked for
// (playback goes on while the report travels to the event loop, which a loaded machine
// delays).
void expectLandedNear(Duration reported, Duration target, const QElapsedTimer& sinceSeek)
{
    const Duration since(sinceSeek.nsecsElapsed() / 1000);
    EXPECT_GE(reported, target - tolerance) << reported.count();
    EXPECT_LE(reported, target + since + tolerance) << reported.count() << " after " << since.count() << " us";
}

TEST_F(MpvAudioPlayerTest, PlaysLocalFilesAndHttpAddressesToOneCompletion)
{
    for (bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "http" : "local file");
        completed = 0;
        positionReports = 0;
        const MediaSource source = remote ? MediaSource::remote(server.url("/short.ogg")) : MediaSource::localFile(shortClip);
        // The playing state is reported after play() has completed: a coroutine that
        // listens once play() returns sees it.
        std::vector<PlayerState> states;
        ListenerConnection stateSub;
        auto playThenListen = [&]() -> QCoro::Task<void> {
            co_await player->play(source);
            stateSub = player->onStateChanged([&](PlayerState s) { states.push_back(s); });
        };
        runTask(playThenListen());
        ASSERT_TRUE(waitUntil([&] { return completed > 0; }));
        ASSERT_GE(states.size(), 2u);
        EXPECT_EQ(states.front(), PlayerState::playing);
        EXPECT_EQ(states.back(), PlayerState::idle);
        EXPECT_GT(positionReports, 2);
        EXPECT_NEAR(double(lastDuration.count()), 1e6, 2e4);
        // Nothing more follows: a stop afterwards reports no second completion.
        runTask(player->stop());
        EXPECT_EQ(completed, 1);
    }
}

TEST_F(MpvAudioPlayerTest, StoppedOrReplacedSourcesNeverComplete)
{
    enum class Interrupt { stop, replace, replaceAtItsEnd };
    for (auto interrupt : {Interrupt::stop, Interrupt::replace, Interrupt::replaceAtItsEnd}) {
        SCOPED_TRACE(int(interrupt));
        completed = 0;
        playToPlaying(MediaSource::localFile(longClip));
        if (interrupt == Interrupt::replaceAtItsEnd)
            runTask(player->seek(10s - 20ms));
        if (interrupt == Interrupt::stop) {
            runTask(player->stop());
            EXPECT_FALSE(player->isPlaying());
        }
        // The next source plays to its end: only its own completion is reported.
        playToPlaying(MediaSource::localFile(otherClip));
        ASSERT_TRUE(waitUntil([&] { return completed > 0; }));
        runTask(player->stop());
        EXPECT_EQ(completed, 1);
    }
}

// A source played after a completion (with or without a stop between) follows the
// completed one on the same audio output, as libmpv's gapless playlist does: no second
// output is opened, and each source still reports its own length, playing state and one
// completion. Nothing follows: the output is closed after a linger, and the next source
// opens a new one.
TEST(MpvAudioPlayerChanges, ASourceAfterACompletionFollowsOnTheSameOutput)
{
    QTemporaryDir dir;
    const QString first = velmora::testing::synthesiseClip(dir.path(), "first.ogg", 1.0);
    const QString second = velmora::testing::synthesiseClip(dir.path(), "second.ogg", 2.0, 660);
    velmora::testing::TestHttpServer server;
    server.serve("/second.ogg", velmora::testing::readAll(second));
    for (bool stopBetween : {true, false}) {
        for (bool remote : {false, true}) {
            SCOPED_TRACE(std::string(stopBetween ? "stop between" : "no stop") + (remote ? ", http" : ", local file"));
            FakeClock clock;
            int outputsOpened = 0;
            bool drained = false;
            MpvAudioPlayer player(MpvAudioPlayerOptions{
                .audioOutput = "null", .clock = &clock, .logSink = [&](const QString& line) {
                    outputsOpened += line.startsWith("[ao] Trying audio driver") ? 1 : 0;
                    drained = drained || line.contains("draining left over audio");
                }});
            int completed = 0;
            std::vector<Duration> lengths;
            const auto completions = player.onCompleted([&] { ++completed; });
            const auto durations = player.onDuration([&](Duration d) { lengths.push_back(d); });
            runTask(player.play(MediaSource::localFile(first)));
            ASSERT_TRUE(waitUntil([&] { return completed == 1; }));
            EXPECT_EQ(player.state(), PlayerState::idle);
            if (stopBetween)
                runTask(player.stop());
            runTask(player.play(remote ? MediaSource::remote(server.url("/second.ogg")) : MediaSource::localFile(second)));
            ASSERT_TRUE(waitUntil([&] { return player.isPlaying(); }));
            ASSERT_TRUE(waitUntil([&] { return completed == 2; }, std::chrono::seconds(10)));
            EXPECT_EQ(outputsOpened, 1);
            EXPECT_FALSE(drained) << "the output was drained and closed between the sources";
            ASSERT_GE(lengths.size(), 2u);
            EXPECT_NEAR(double(lengths.front().count()), 1e6, 2e4);
            EXPECT_NEAR(double(lengths.back().count()), 2e6, 2e4);
            // A stop after the completion, then nothing: after the linger the output is
            // closed, and the next source opens a new one.
            runTask(player.stop());
            clock.advance(seconds(5));
            EXPECT_FALSE(waitUntil([&] { return completed > 2; }, std::chrono::milliseconds(200)));
            runTask(player.play(MediaSource::localFile(first)));
            ASSERT_TRUE(waitUntil([&] { return completed == 3; }));
            EXPECT_EQ(outputsOpened, 2);
        }
    }
}

// After a completion the ended source is gone for the caller: seeking fails, and a stop
// that follows reports no completion.
TEST_F(MpvAudioPlayerTest, AfterACompletionNothingIsLoaded)
{
    runTask(player->play(MediaSource::localFile(shortClip)));
    ASSERT_TRUE(waitUntil([&] { return completed == 1; }));
    EXPECT_THROW(runTask(player->seek(500ms)), AudioPlayerError);
    runTask(player->stop());
    EXPECT_FALSE(waitUntil([&] { return completed > 1; }, std::chrono::milliseconds(700)));
    EXPECT_EQ(player->state(), PlayerState::idle);
}

TEST_F(MpvAudioPlayerTest, SeeksLandWhereAsked)
{
    playToPlaying(MediaSource::localFile(longClip));
    struct Case {
        Duration target;
        bool paused;
    };
    for (auto [target, paused] : {Case{5s, false}, Case{2345678us, false}, Case{7500ms, true}, Case{1s, false}}) {
        SCOPED_TRACE(target.count());
        if (paused)
            runTask(player->pause());
        QElapsedTimer sinceSeek;
        sinceSeek.start();
        runTask(player->seek(target));
        // The position reported as the seek completes is where it landed.
        expectLandedNear(lastPosition, target, sinceSeek);
        if (paused) {
            EXPECT_EQ(player->state(), PlayerState::paused);
            runTask(player->resume());
            EXPECT_TRUE(player->isPlaying());
        }
        // libmpv's own position has moved on by at most the time since. After a seek made
        // while paused it reads behind the target (by about 0.2 s) until playback has gone
        // on again, which a loaded machine may not have done yet at the first reading.
        if (paused)
            waitUntil([&] { return player->currentPosition().value_or(Duration::zero()) >= target - tolerance; },
                      std::chrono::seconds(2));
        auto position = player->currentPosition();
        ASSERT_TRUE(position.has_value());
        const Duration since(sinceSeek.nsecsElapsed() / 1000);
        EXPECT_GE(*position, target - tolerance);
        EXPECT_LE(*position, target + since + tolerance) << position->count();
    }
}

TEST_F(MpvAudioPlayerTest, SeekOverHttpLandsWhereAsked)
{
    playToPlaying(MediaSource::remote(server.url("/long.ogg")));
    QElapsedTimer sinceSeek;
    sinceSeek.start();
    runTask(player->seek(6s));
    expectLandedNear(lastPosition, 6s, sinceSeek);
}

TEST_F(MpvAudioPlayerTest, PauseFreezesThePositionAndResumeMovesOn)
{
    playToPlaying(MediaSource::localFile(longClip));
    ASSERT_TRUE(waitUntil([&] { return lastPosition > 200ms; }));
    runTask(player->pause());
    EXPECT_EQ(player->state(), PlayerState::paused);
    const Duration frozen = *player->currentPosition();
    const int reports = positionReports;
    QElapsedTimer elapsed;
    elapsed.start();
    waitUntil([&] { return elapsed.elapsed() > 400; });
    EXPECT_EQ(*player->currentPosition(), frozen);
    EXPECT_LE(positionReports, reports + 1); // at most the report already under way
    runTask(player->resume());
    EXPECT_TRUE(player->isPlaying());
    ASSERT_TRUE(waitUntil([&] { return lastPosition > frozen + 100ms; }));
}

TEST_F(MpvAudioPlayerTest, VolumeIsAppliedAndClamped)
{
    playToPlaying(MediaSource::localFile(longClip));
    for (auto [asked, applied] : {std::pair{0.0, 0.0}, {1.0, 1.0}, {0.25, 0.25}, {1.5, 1.0}, {-0.5, 0.0}}) {
        runTask(player->setVolume(asked));
        ASSERT_TRUE(player->appliedVolume().has_value());
        EXPECT_DOUBLE_EQ(*player->appliedVolume(), applied) << asked;
    }
}

TEST_F(MpvAudioPlayerTest, RefusesEverySourceButHttpAddressesAndAbsoluteFiles)
{
    playToPlaying(MediaSource::localFile(longClip));
    const std::vector<MediaSource> refused = {
        MediaSource::remote("file://" + shortClip),
        MediaSource::remote("ytdl://example"),
        MediaSource::remote("av://lavfi:sine"),
        MediaSource::remote("edl://" + shortClip),
        MediaSource::remote("memory://abc"),
        MediaSource::remote("lavf://" + shortClip),
        MediaSource::remote("ftp://127.0.0.1/x.ogg"),
        MediaSource::remote("http:///no-host"),
        MediaSource::remote(server.url("/short.ogg") + "\n" + shortClip),
        MediaSource::remote(shortClip),
        MediaSource::localFile("short.ogg"),
        MediaSource::localFile("file://" + shortClip),
        MediaSource::localFile(server.url("/short.ogg")),
        MediaSource::localFile(dir->path() + "/missing.ogg"),
        MediaSource::localFile(dir->path()),
        MediaSource::localFile("/dev/zero"),
    };
    for (const auto& source : refused) {
        SCOPED_TRACE(source.location().toStdString());
        EXPECT_THROW(runTask(player->play(source)), AudioPlayerError);
        EXPECT_TRUE(player->isPlaying()) << "a refused source leaves the current one playing";
    }
    EXPECT_EQ(server.requestCount("/short.ogg"), 0);
}

TEST_F(MpvAudioPlayerTest, HttpErrorsFailPlayWithTheLoadError)
{
    server.serve("/forbidden.ogg", velmora::testing::TestHttpServer::Reply::error(403));
    for (const char* path : {"/missing.ogg", "/forbidden.ogg"}) {
        SCOPED_TRACE(path);
        try {
            runTask(player->play(MediaSource::remote(server.url(path))));
            ADD_FAILURE() << "play() succeeded";
        } catch (const AudioPlayerError& error) {
            EXPECT_NE(std::string(error.what()).find("could not be loaded"), std::string::npos) << error.what();
        }
        EXPECT_EQ(player->state(), PlayerState::idle);
        EXPECT_EQ(completed, 0);
    }
}

TEST_F(MpvAudioPlayerTest, APlayOvertakenBeforeItLoadedFails)
{
    velmora::testing::TestHttpServer::Reply slow;
    slow.body = velmora::testing::readAll(shortClip);
    slow.hold = true;
    server.serve("/slow.ogg", slow);
    auto first = player->play(MediaSource::remote(server.url("/slow.ogg")));
    ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
    playToPlaying(MediaSource::localFile(otherClip));
    EXPECT_THROW(runTask(std::move(first)), AudioPlayerError);
    server.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return completed > 0; }));
    runTask(player->stop());
    EXPECT_EQ(completed, 1);
}

// Files whose contents name other sources: libmpv would open what they name (other
// local files, other addresses) if it followed them. Each is tried as a local file and
// over HTTP; play() must fail, and libmpv's own log must show that it never opened
// the source the file names (nor asked the server for it).
TEST(MpvAudioPlayerGate, ListsOfOtherSourcesAreNeverFollowed)
{
    QTemporaryDir dir;
    const QString clip = velmora::testing::synthesiseClip(dir.path(), "named.ogg", 1.0);
    velmora::testing::TestHttpServer server;
    server.serve("/named.ogg", velmora::testing::readAll(clip));
    struct Case {
        const char* name;
        const char* file;
        const char* contents; // %1: the source it names
    };
    const Case cases[] = {
        {"extended m3u", "list.m3u", "#EXTM3U\n#EXTINF:1,named\n%1\n"},
        {"plain m3u", "plain.m3u", "%1\n"},
        {"pls", "list.pls", "[playlist]\nFile1=%1\nNumberOfEntries=1\n"},
        {"EDL", "list.edl", "# mpv EDL v0\n%1,0,1\n"},
        {"CUE sheet", "list.cue", "FILE \"%1\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"},
        {"HLS", "list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n%1\n#EXT-X-ENDLIST\n"},
        {"concat list", "list.ffconcat", "ffconcat version 1.0\nfile '%1'\n"},
        {"cached name, no extension", "0123abcd", "#EXTM3U\n%1\n"},
    };
    for (const auto& c : cases) {
        for (bool remote : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (remote ? " over http" : " as a local file"));
            // What the list names: the clip by path for a local list, by address for a
            // remote one (a local path in a remote list is refused by the protocols too).
            const QString named = remote ? server.url("/named.ogg") : clip;
            const QByteArray contents = QString::fromUtf8(c.contents).arg(named).toUtf8();
            const QString path = dir.filePath(QString::fromLatin1(c.file));
            {
                QFile out(path);
                ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
                out.write(contents);
            }
            server.serve(QStringLiteral("/") + QString::fromLatin1(c.file), contents);

            QStringList log;
            MpvAudioPlayer player(MpvAudioPlayerOptions{.audioOutput = "null",
                                                        .logSink = [&](const QString& line) { log.push_back(line); }});
            const MediaSource source = remote ? MediaSource::remote(server.url(QStringLiteral("/") + c.file))
                                              : MediaSource::localFile(path);
            EXPECT_THROW(runTask(player.play(source)), AudioPlayerError);
            EXPECT_FALSE(player.isPlaying());
            // libmpv logs "[file] Opening <path>" (and "Playing: …", or a timeline's
            // "source 0: …") for whatever it opens; it may mention a name it refuses.
            for (const QString& line : log) {
                const bool opened = line.contains(QStringLiteral("named.ogg"))
                                    && (line.contains(QStringLiteral("Opening")) || line.contains(QStringLiteral("Playing"))
                                        || line.contains(QStringLiteral("source")));
                EXPECT_FALSE(opened) << line.toStdString();
            }
            EXPECT_EQ(server.requestCount("/named.ogg"), 0);
        }
    }
    // The same player still plays a real file.
    MpvAudioPlayer player(MpvAudioPlayerOptions{.audioOutput = "null"});
    runTask(player.play(MediaSource::localFile(clip)));
    runTask(player.stop());
}

// libmpv is handed the address and path the gate checked, in their normal form.
TEST_F(MpvAudioPlayerTest, PlaysTheNormalisedFormOfTheSource)
{
    const QString upperScheme = server.url("/short.ogg").replace(QStringLiteral("http://"), QStringLiteral("HTTP://"));
    const QString dottedPath = dir->path() + "/./sub/..//short.ogg";
    QDir(dir->path()).mkpath("sub");
    for (const MediaSource& source : {MediaSource::remote(upperScheme), MediaSource::localFile(dottedPath)}) {
        SCOPED_TRACE(source.location().toStdString());
        runTask(player->play(source));
        runTask(player->stop());
    }
    EXPECT_EQ(server.requestCount("/short.ogg"), 1);
}

// A source that never loads (a server that takes the request and never answers) fails
// play() once the load time-out has passed, and the player goes on with the next one.
TEST(MpvAudioPlayerGate, APlayThatNeverLoadsFailsAfterTheTimeOut)
{
    QTemporaryDir dir;
    const QString clip = velmora::testing::synthesiseClip(dir.path(), "clip.ogg", 1.0);
    velmora::testing::TestHttpServer server;
    auto silent = velmora::testing::TestHttpServer::Reply::ok(velmora::testing::readAll(clip));
    silent.hold = true;
    server.serve("/silent.ogg", silent);
    FakeClock clock;
    MpvAudioPlayer player(MpvAudioPlayerOptions{.audioOutput = "null", .clock = &clock});
    auto play = player.play(MediaSource::remote(server.url("/silent.ogg")));
    ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
    clock.advance(seconds(29));
    QCoreApplication::processEvents();
    EXPECT_EQ(player.state(), PlayerState::loading);
    clock.advance(seconds(1));
    try {
        runTask(std::move(play));
        ADD_FAILURE() << "play() succeeded";
    } catch (const AudioPlayerError& error) {
        EXPECT_NE(std::string(error.what()).find("did not load within 30 s"), std::string::npos) << error.what();
    }
    EXPECT_EQ(player.state(), PlayerState::idle);
    // The server answers after all: what it sends never plays.
    server.releaseHeld();
    EXPECT_FALSE(waitUntil([&] { return player.state() != PlayerState::idle; }, std::chrono::milliseconds(500)));
    runTask(player.play(MediaSource::localFile(clip)));
    EXPECT_TRUE(waitUntil([&] { return player.isPlaying(); }));
    runTask(player.stop());
}

TEST_F(MpvAudioPlayerTest, ReleasedPlayerRefusesEverything)
{
    playToPlaying(MediaSource::localFile(longClip));
    player->release();
    EXPECT_THROW(runTask(player->play(MediaSource::localFile(shortClip))), AudioPlayerError);
    EXPECT_THROW(runTask(player->setVolume(1.0)), AudioPlayerError);
    EXPECT_FALSE(player->appliedVolume().has_value());
    player->release(); // twice is fine
}

// Requests still on their way when the player is destroyed fail instead of leaving
// their awaiters suspended for good (LeakSanitizer would report the frames).
TEST_F(MpvAudioPlayerTest, RequestsPendingWhenThePlayerGoesFail)
{
    playToPlaying(MediaSource::localFile(longClip));
    auto volume = velmora::testing::startTask(player->setVolume(0.5));
    auto seek = velmora::testing::startTask(player->seek(seconds(1)));
    player.reset();
    ASSERT_TRUE(waitUntil([&] { return volume->done && seek->done; }));
    EXPECT_TRUE(volume->failed());
    EXPECT_TRUE(seek->failed());
}

TEST_F(MpvAudioPlayerTest, TheListenerMayDestroyThePlayerOnCompletion)
{
    auto sub = player->onCompleted([this] { player.reset(); });
    runTask(player->play(MediaSource::localFile(shortClip)));
    EXPECT_TRUE(waitUntil([&] { return player == nullptr; }));
}

// Without a forced output: the default device, or the null output where none exists.
TEST(MpvAudioPlayerOutput, PlaysWhereNoAudioDeviceExists)
{
    QTemporaryDir dir;
    const QString clip = velmora::testing::synthesiseClip(dir.path(), "clip.ogg", 0.5);
    unsetenv("VELMORA_AUDIO_OUTPUT");
    MpvAudioPlayer player;
    runTask(player.setVolume(0.0));
    int completed = 0;
    auto sub = player.onCompleted([&] { ++completed; });
    runTask(player.play(MediaSource::localFile(clip)));
    ASSERT_TRUE(waitUntil([&] { return player.isPlaying(); }));
    EXPECT_FALSE(player.audioOutputInUse().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return completed == 1; }));
}

// VELMORA_AUDIO_OUTPUT picks among the outputs that play to a device or to nothing; one
// that writes a file ("pcm" writes audiodump.wav into the working directory), or any
// other value, is ignored with a warning.
TEST(MpvAudioPlayerOutput, TheEnvironmentPicksOnlyOutputsThatWriteNoFile)
{
    struct Case {
        const char* value;
        bool honoured;
    };
    const Case cases[] = {{"null", true}, {"pcm", false}, {"pcm,null", false}, {"wav:file=x", false}};
    QTemporaryDir dir;
    const QString clip = velmora::testing::synthesiseClip(dir.path(), "clip.ogg", 0.5);
    const QString before = QDir::currentPath();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        QTemporaryDir work;
        ASSERT_TRUE(QDir::setCurrent(work.path()));
        setenv("VELMORA_AUDIO_OUTPUT", c.value, 1);
        velmora::testing::LogRecorder log("velmora.audio");
        {
            MpvAudioPlayer player;
            int completed = 0;
            auto sub = player.onCompleted([&] { ++completed; });
            runTask(player.play(MediaSource::localFile(clip)));
            ASSERT_TRUE(waitUntil([&] { return player.isPlaying(); }));
            if (c.honoured)
                EXPECT_EQ(player.audioOutputInUse(), QString::fromLatin1(c.value));
            else
                EXPECT_NE(player.audioOutputInUse(), QStringLiteral("pcm"));
            EXPECT_TRUE(waitUntil([&] { return completed == 1; }));
        }
        EXPECT_EQ(QDir(work.path()).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList());
        EXPECT_EQ(log.warnings().size(), c.honoured ? 0u : 1u);
    }
    unsetenv("VELMORA_AUDIO_OUTPUT");
    QDir::setCurrent(before);
}

// The desktop's locale (for example Turkish, with a decimal comma) must not keep libmpv
// from starting; this binary also runs under LC_ALL=tr_TR.UTF-8.
TEST(MpvAudioPlayerLocale, StartsUnderTheDesktopLocale)
{
    const char* wanted = std::getenv("LC_ALL");
    if (wanted && std::string(wanted) == "tr_TR.UTF-8") {
        const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
        ASSERT_STREQ(numeric, "tr_TR.UTF-8") << "the Turkish locale is not installed for the test";
    }
    QTemporaryDir dir;
    const QString clip = velmora::testing::synthesiseClip(dir.path(), "clip.ogg", 3.0);
    MpvAudioPlayer player(MpvAudioPlayerOptions{.audioOutput = "null"});
    runTask(player.play(MediaSource::localFile(clip)));
    ASSERT_TRUE(waitUntil([&] { return player.isPlaying(); }));
    Duration landed{-1};
    auto positions = player.onPosition([&](Duration d) { landed = d; });
    QElapsedTimer sinceSeek;
    sinceSeek.start();
    runTask(player.seek(1500ms));
    expectLandedNear(landed, 1500ms, sinceSeek);
    runTask(player.setVolume(0.5));
    EXPECT_DOUBLE_EQ(*player.appliedVolume(), 0.5);
}

} // namespace
