#pragma once

// The audio player on libmpv. libmpv's own types stay in mpv_audio_player.cpp.

#include "platform/audio_player.h"
#include "support/duration.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace velmora {

class Clock;

struct MpvAudioPlayerOptions {
    // libmpv's audio output driver ("null", "pulse", …). Empty: the environment variable
    // VELMORA_AUDIO_OUTPUT when it names an output that plays to a device or to nothing
    // ("null", "pulse", "pipewire", "alsa", "jack", "sdl", "openal", "oss", "sndio"; any
    // other value is ignored with a warning), otherwise the default device, falling back
    // to the null output (which plays in real time) where there is no audio device.
    QString audioOutput = {};
    // How long play() may take to load a source before it fails (and the source is
    // stopped); timed on `clock` (Clock::system() when none).
    Duration loadTimeout = seconds(30);
    Clock* clock = nullptr;
    // Every line libmpv logs at its verbose level, as "[module] text" (diagnostics and
    // tests: which files and addresses it opens). None: only warnings are collected,
    // for the text of a failed load.
    std::function<void(const QString&)> logSink = {};
};

// Plays remote http/https addresses and absolute paths of existing regular files; every
// other form of source (file:, ytdl:, av:, edl:, memory:, relative paths, …) is refused
// before libmpv sees it, and libmpv is handed the checked, normalised form. libmpv then
// opens that file or address and nothing else: no playlist, EDL, CUE or chapter
// reference is followed, no file beside it is loaded, and only http, https (with
// their redirects between them) and local files are spoken. A local file that reads
// as a playlist is refused before libmpv sees it. Lives on the thread that made it;
// libmpv's events are delivered on that thread's event loop.
class MpvAudioPlayer final : public AudioPlayer {
public:
    // Throws AudioPlayerError when libmpv cannot be started.
    explicit MpvAudioPlayer(MpvAudioPlayerOptions options = {});
    ~MpvAudioPlayer() override;

    QCoro::Task<void> play(MediaSource source) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> pause() override;
    QCoro::Task<void> resume() override;
    QCoro::Task<void> seek(Duration position) override;
    QCoro::Task<void> setVolume(double volume) override;
    void release() override;

    // Read back from libmpv (for diagnostics, tests and benchmarks): the volume it
    // applies, 0.0 to 1.0, and the position of the current source. None once released
    // or when nothing is loaded.
    std::optional<double> appliedVolume() const;
    std::optional<Duration> currentPosition() const;
    // The audio output driver in use ("null" on a machine without audio device).
    QString audioOutputInUse() const;

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

class MpvAudioPlayerFactory final : public AudioPlayerFactory {
public:
    explicit MpvAudioPlayerFactory(MpvAudioPlayerOptions options = {}) : _options(std::move(options)) {}
    std::unique_ptr<AudioPlayer> create() override;

private:
    MpvAudioPlayerOptions _options;
};

} // namespace velmora
