#pragma once

// Fakes of the playback platform on a clock: the audio player (with its factory), the
// file cache and the wake lock. Each records the calls made to it, answers after the
// delays a test scripts, and fails what a test tells it to fail.

#include "common/fakes/fake_delays.h"
#include "platform/audio_player.h"
#include "platform/file_cache.h"
#include "platform/wake_lock.h"
#include "support/clock.h"

#include <QString>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

// An audio player that keeps the contract of AudioPlayer on a clock: play() loads after
// its delay, an overtaken play() fails, `playing` is reported after play() has returned,
// the position moves on with the clock while playing. Calls are recorded as short texts:
// "play remote https://…", "play file /…", "stop", "pause", "resume", "seek 154000ms",
// "volume 0", "volume 1".
class FakeAudioPlayer final : public AudioPlayer {
public:
    enum class Op { play, stop, pause, resume, seek, setVolume };

    // How the next play() goes; the defaults come from the members below.
    struct PlayScript {
        std::optional<Duration> loadDelay;
        // Fails the load with this text (an AudioPlayerError) once the delay has passed.
        std::optional<std::string> loadFailure;
        // From the completed load until `playing` is reported; none: never reported.
        std::optional<std::optional<Duration>> playingDelay;
    };

    explicit FakeAudioPlayer(Clock& clock);
    ~FakeAudioPlayer() override;

    QCoro::Task<void> play(MediaSource source) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> pause() override;
    QCoro::Task<void> resume() override;
    QCoro::Task<void> seek(Duration position) override;
    QCoro::Task<void> setVolume(double volume) override;
    void release() override;

    // --- script ---------------------------------------------------------------------
    // The time each operation takes (zero: it completes at once).
    std::map<Op, Duration> delays;
    // From a completed load until `playing` is reported; none: never reported (the
    // state stays `loading`). Zero reports it from the event loop right after play()
    // has returned, as the real player does; below zero reports it before play()
    // returns (a report nobody listening from then on sees).
    std::optional<Duration> playingDelay = Duration::zero();
    // The length reported for a source when its load completes, by location; else
    // defaultLength.
    std::map<QString, Duration> lengths;
    Duration defaultLength = std::chrono::seconds(180);
    // When set, the source completes by itself once its position reaches its length.
    bool completeAtEnd = false;
    // When above zero, the position is reported at this interval while playing.
    Duration positionInterval = Duration::zero();
    // Scripts for the next play() calls, in order; the members above apply when empty.
    std::deque<PlayScript> playScripts;
    // When set, chooses the delay of every call: "stop", "volume 0", "seek 154000ms",
    // "pause", "resume", "load <location>" (play()'s load), "playing" (from the load to
    // the playing report, when that is scripted to come at all).
    DelayChooser chooseDelay;
    // Makes the next call of `op` fail with an AudioPlayerError of `message`, after the
    // operation's delay (for play(): before anything changes, as a refused source).
    void failNext(Op op, std::string message) { _failures[op].push_back(std::move(message)); }

    // --- controls -------------------------------------------------------------------
    // Reports `position` (the playing position moves on from there).
    void emitPosition(Duration position);
    // Reports the current position.
    void emitPosition() { emitPosition(currentPosition()); }
    void emitDuration(Duration length) { reportDuration(length); }
    // Reports `playing` now (for a load whose playing state was scripted as never).
    void emitPlaying();
    // The current source plays to its end: completion reported, state idle.
    void complete();

    // --- what happened --------------------------------------------------------------
    struct Call {
        Op op;
        std::string text;
    };
    std::vector<Call> calls;
    std::vector<std::string> callTexts() const;
    std::size_t count(Op op) const;
    void clearCalls() { calls.clear(); }

    double volume() const { return _volume; }
    const std::optional<MediaSource>& current() const { return _current; }
    Duration currentPosition() const;
    bool isReleased() const { return _released; }
    std::size_t playsOvertaken() const { return _overtaken; }
    // Calls still under way (a load included).
    std::size_t pendingCalls() const { return _waits.pendingCount() + _loads.pendingCount(); }

private:
    QCoro::Task<void> operation(Op op, std::string text);
    std::optional<std::string> takeFailure(Op op);
    void startPlaying();
    void stopClock();
    void armEnd();
    void overtakeLoad(const std::string& why);

    Clock& _clock;
    FakeDelays _waits;
    FakeDelays _loads; // the pending load of play(): failed when overtaken
    std::map<Op, std::deque<std::string>> _failures;
    std::optional<MediaSource> _current;
    bool _loaded = false;
    std::uint64_t _generation = 0;
    std::shared_ptr<bool> _life = std::make_shared<bool>(true);
    double _volume = 1.0;
    std::uint64_t _volumeCalls = 0;
    bool _released = false;
    std::size_t _overtaken = 0;
    // Position bookkeeping while playing.
    Duration _basePosition = Duration::zero();
    std::optional<DateTime> _playingSince;
    TimerHandle _playingTimer;
    TimerHandle _positionTimer;
    TimerHandle _endTimer;
    Duration _length = Duration::zero();
};

// Makes FakeAudioPlayers on one clock and keeps a pointer to each (valid while the
// player lives).
class FakeAudioPlayerFactory final : public AudioPlayerFactory {
public:
    explicit FakeAudioPlayerFactory(Clock& clock) : _clock(clock) {}
    std::unique_ptr<AudioPlayer> create() override;
    std::vector<FakeAudioPlayer*> players;
    FakeAudioPlayer* last() const { return players.empty() ? nullptr : players.back(); }

private:
    Clock& _clock;
};

class FakeFileCache final : public FileCache {
public:
    explicit FakeFileCache(Clock& clock) : _waits(clock) {}

    // key -> path of the stored file.
    std::map<QString, QString> files;
    // Makes lookups throw a FileCacheError.
    bool failLookups = false;
    // The time a lookup and a download take, and download failures by key.
    Duration lookupDelay = Duration::zero();
    Duration downloadDelay = Duration::zero();
    // When set, chooses the delay of every call: "lookup <key>", "download <key>".
    DelayChooser chooseDelay;
    std::map<QString, std::string> downloadFailures;

    struct Download {
        QString address;
        QString key;
    };
    std::vector<QString> lookups;
    std::vector<Download> downloads;
    std::size_t completedDownloads = 0;

    // Where a download of `key` is stored: "/cache/<key>".
    static QString pathFor(const QString& key) { return "/cache/" + key; }

    QCoro::Task<std::optional<QString>> lookup(QString key) override;
    QCoro::Task<QString> download(QString address, QString key) override;

    // Fails the downloads under way with FakeGone (a test's end).
    void failPending() { _waits.failAll(std::make_exception_ptr(FakeGone())); }
    std::size_t pendingCalls() const { return _waits.pendingCount(); }

private:
    FakeDelays _waits;
};

class FakeWakeLock final : public WakeLock {
public:
    explicit FakeWakeLock(Clock& clock) : _waits(clock) {}

    Duration delay = Duration::zero();
    // When set, chooses the delay of every call: "enable", "disable".
    DelayChooser chooseDelay;
    // Makes every call fail with a WakeLockError.
    bool failCalls = false;
    // "enable" and "disable", in call order.
    std::vector<std::string> calls;

    QCoro::Task<void> enable() override;
    QCoro::Task<void> disable() override;
    bool isEnabled() const override { return _enabled; }

    // Fails the calls under way with FakeGone (a test's end).
    void failPending() { _waits.failAll(std::make_exception_ptr(FakeGone())); }
    std::size_t pendingCalls() const { return _waits.pendingCount(); }

private:
    FakeDelays _waits;
    bool _enabled = false;
};

} // namespace velmora::testing
