#include "app/vm/player_vm.h"

#include "app/utils/playlist/playlist_time_utils.h"
#include "support/wide_int.h"

namespace velmora {
namespace {

constexpr std::int64_t kUsPerSecond = 1'000'000;

// Now's time of day on its own wall clock, in microseconds (0 to just under 24 h).
std::int64_t timeOfDay(const DateTime& now)
{
    return ((static_cast<std::int64_t>(now.hour()) * 60 + now.minute()) * 60 + now.second()) * kUsPerSecond
        + now.microsecondOfSecond();
}

Int128 trackLength(const PlaylistMediaItem& item)
{
    return PlaylistTimeUtils::parseDuration(item.duration()).count();
}

} // namespace

std::optional<PlaybackPosition> PlayerVm::resolvePlaybackPosition(const DateTime& now,
                                                                  const std::vector<PlaylistSegment>& segments)
{
    if (segments.empty())
        return std::nullopt;
    const Int128 t = timeOfDay(now);

    for (std::size_t i = 0; i < segments.size(); ++i) {
        const PlaylistSegment& segment = segments[i];
        const Int128 start = segment.startTime().count();
        // Held when start <= t < start + duration, without forming start + duration.
        if (start > t || t - start >= segment.duration().count())
            continue;
        const auto& tracks = segment.tracks();
        if (tracks.empty())
            continue;

        const auto segmentIndex = static_cast<std::int64_t>(i);
        // Lengths may be negative or near the 64-bit limits: every sum is taken in 128
        // bits, where a realistic number of tracks cannot overflow.
        Int128 total = 0;
        for (const PlaylistMediaItem& item : tracks)
            total += trackLength(item);
        if (total < 1)
            return PlaybackPosition(segmentIndex, 0, Duration::zero());

        // 0 <= elapsed < duration here, so the remainder fits 64 bits as well.
        Int128 offset = (t - start) % total;
        for (std::size_t k = 0; k < tracks.size(); ++k) {
            const Int128 length = trackLength(tracks[k]);
            if (offset < length || k + 1 == tracks.size())
                return PlaybackPosition(segmentIndex, static_cast<std::int64_t>(k), Duration(saturate(offset)));
            offset -= length;
        }
    }
    return std::nullopt;
}

} // namespace velmora
