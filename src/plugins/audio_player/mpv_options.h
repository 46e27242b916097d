#pragma once

// What libmpv is started with: the options that keep it to playing the one source it is
// given and nothing else, and the choice of its audio output. No libmpv types here; the
// player sets these before it initialises libmpv.

#include <QString>

#include <utility>

namespace velmora::audio {

// Options that keep libmpv to playing audio and nothing else: no external programs, no
// scripts, no user configuration, no key bindings, no video.
inline constexpr std::pair<const char*, const char*> hardenedOptions[] = {
    {"ytdl", "no"},
    {"load-scripts", "no"},
    {"load-stats-overlay", "no"},
    {"load-osd-console", "no"},
    {"load-auto-profiles", "no"},
    {"input-default-bindings", "no"},
    {"input-terminal", "no"},
    {"terminal", "no"},
    {"config", "no"},
    {"resume-playback", "no"},
    {"vid", "no"},
    {"audio-display", "no"},
    {"audio-fallback-to-null", "yes"},
    {"hr-seek", "yes"},
    // Some demuxers (Ogg) seek to a page after the target; starting an exact seek half a
    // second early lets the decoder land on the target itself.
    {"hr-seek-demuxer-offset", "0.5"},
    {"idle", "yes"},
    // A source that has played to its end stays loaded (without pausing) while the output
    // plays what it still holds of it; the next source is appended to it, so its first
    // sample follows the last one of the previous source on the same output (libmpv's own
    // gapless playlist). Without that, libmpv would drain the output at the end (a stop
    // or the next load waits for the drain), close it, and open a new one for the next
    // source: tens of milliseconds of silence at every change of source.
    {"keep-open", "yes"},
    {"keep-open-pause", "no"},
    {"gapless-audio", "weak"},
    {"audio-client-name", "velmora"},
    // Open what was given and nothing it names: no playlist, EDL, CUE or chapter
    // references and no nested opens by libavformat (HLS segments, concat lists, movie
    // references), no playlist demuxers at all (every source goes to libavformat),
    // and no files found beside the source.
    {"access-references", "no"},
    {"ordered-chapters", "no"},
    {"load-unsafe-playlists", "no"},
    {"demuxer", "lavf"},
    {"autoload-files", "no"},
    {"sub-auto", "no"},
    {"audio-file-auto", "no"},
    {"cover-art-auto", "no"},
    // The protocols libavformat may speak for a remote source (redirects included):
    // http and https and what they run on; never file, data, pipes or the others.
    {"stream-lavf-o", "protocol_whitelist=[http,https,tcp,tls]"},
    // A server that stops sending is given up on by libmpv itself too (seconds).
    {"network-timeout", "20"},
};

// The audio output libmpv is told to use: `requested` when given, otherwise the one
// VELMORA_AUDIO_OUTPUT names when it plays to a device or to nothing (any other value is
// ignored with a warning); empty: libmpv's default device.
QString chosenAudioOutput(const QString& requested);

} // namespace velmora::audio
