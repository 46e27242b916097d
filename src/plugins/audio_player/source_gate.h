#pragma once

// The source gate of the audio player: which addresses and files may reach libmpv, and in
// which form. Pure policy, no libmpv; the player hands libmpv only what this returns.
//
// Accepted: http and https addresses with a host, and absolute paths of existing regular
// files that do not read as a list of other sources (playlists, EDL and CUE sheets,
// concat lists, XML playlists). Refused: every other scheme (file:, ytdl:, av:, edl:,
// memory:, lavf:, ftp: …), relative paths, directories and devices, and any text with a
// control character in it.

#include "platform/audio_player.h"

#include <string>

namespace velmora::audio {

// The form libmpv is given of an accepted source: an address with its scheme and host
// lower-cased and every character percent-encoded where it must be, or a path in its
// lexically normal form. Throws AudioPlayerError, naming the reason, for a refused one.
std::string checkedLocation(const MediaSource& source);

} // namespace velmora::audio
