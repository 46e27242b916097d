#pragma once

// The audio player the playback view-model drives. The real one is the libmpv plug-in
// (src/plugins/audio_player/); tests hand in fakes that derive from AudioPlayer and call
// its report functions.

#include "support/listener_list.h"
#include "support/duration.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace velmora {

// A player operation failed: a source it refuses, a source that did not load (the text
// is the player's own load error), or a command the player rejected.
class AudioPlayerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What to play: a remote http(s) address or the absolute path of a local file.
class MediaSource {
public:
    enum class Kind { remoteAddress, localFile };

    static MediaSource remote(QString address) { return MediaSource(Kind::remoteAddress, std::move(address)); }
    static MediaSource localFile(QString path) { return MediaSource(Kind::localFile, std::move(path)); }

    Kind kind() const { return _kind; }
    const QString& location() const { return _location; }
    bool operator==(const MediaSource&) const = default;

private:
    MediaSource(Kind kind, QString location) : _kind(kind), _location(std::move(location)) {}
    Kind _kind;
    QString _location;
};

// What the player is doing. Callers that only need to know whether sound is coming ask
// isPlaying().
enum class PlayerState {
    idle,    // nothing loaded: before the first play, after stop, after the end or a failure
    loading, // play() is under way
    playing, // the source is loaded and its sound is being produced
    paused,  // the source is loaded and paused
};

// One audio output. Every operation but release() is a task that completes once the
// player has carried it out, and fails with AudioPlayerError otherwise.
//
// Reports (all on the event loop of the thread that made the player):
// - position: while a source is loaded, its position, every 50-200 ms while playing and
//   after each seek;
// - duration: the length of the current source, once it is known (and again if it
//   changes);
// - state: every change of state(); after play() has completed, `playing` is reported
//   when the sound starts, so a listener connected once play() returns sees it;
// - completed: once for each source that has played to its end; never for a source that
//   was stopped or replaced by another play(). It may come while the output still plays
//   the last few hundred milliseconds of the source.
// A listener stays connected as long as its ListenerConnection lives.
class AudioPlayer {
public:
    virtual ~AudioPlayer() = default;
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    // Loads `source` in place of the current one and starts it from its beginning;
    // completes when the source has loaded (not when sound is heard). A refused source
    // fails before anything changes; a source that does not load fails with the
    // player's load error. A play() that is overtaken by another play() or by stop()
    // before its source loaded fails. After a completion (and a stop() after it), the
    // source's first sound follows the last sound of the completed one without a gap
    // where the player can (the real player keeps one output across its sources).
    virtual QCoro::Task<void> play(MediaSource source) = 0;
    // Ends the current source (no completion is reported for it). After a completion it
    // does not cut what is still to be heard of the completed source.
    virtual QCoro::Task<void> stop() = 0;
    virtual QCoro::Task<void> pause() = 0;
    virtual QCoro::Task<void> resume() = 0;
    // Moves to `position` of the current source, exactly; completes once playback has
    // restarted there.
    virtual QCoro::Task<void> seek(Duration position) = 0;
    // 0.0 (silent) to 1.0 (full); values outside are clamped.
    virtual QCoro::Task<void> setVolume(double volume) = 0;
    // Ends playback and frees the output at once; afterwards every operation fails and
    // nothing is reported. Destroying the player releases it too.
    virtual void release() = 0;

    PlayerState state() const { return _state; }
    bool isPlaying() const { return _state == PlayerState::playing; }

    ListenerConnection onPosition(std::function<void(Duration)> listener) { return _position.connect(std::move(listener)); }
    ListenerConnection onDuration(std::function<void(Duration)> listener) { return _duration.connect(std::move(listener)); }
    ListenerConnection onStateChanged(std::function<void(PlayerState)> listener) { return _stateChanged.connect(std::move(listener)); }
    ListenerConnection onCompleted(std::function<void()> listener) { return _completed.connect(std::move(listener)); }
    // The listeners connected to all four reports (diagnostics: a long run keeps it bounded).
    std::size_t listenerCount() const
    {
        return _position.size() + _duration.size() + _stateChanged.size() + _completed.size();
    }

protected:
    AudioPlayer() = default;

    void reportPosition(Duration position) { _position.notify(position); }
    void reportDuration(Duration duration) { _duration.notify(duration); }
    void reportState(PlayerState state)
    {
        if (state == _state)
            return;
        _state = state;
        _stateChanged.notify(state);
    }
    void reportCompleted() { _completed.notify(); }

private:
    PlayerState _state = PlayerState::idle;
    ListenerList<Duration> _position;
    ListenerList<Duration> _duration;
    ListenerList<PlayerState> _stateChanged;
    ListenerList<> _completed;
};

// Makes players; the playback view-model makes its own player with it.
class AudioPlayerFactory {
public:
    virtual ~AudioPlayerFactory() = default;
    virtual std::unique_ptr<AudioPlayer> create() = 0;
};

} // namespace velmora
