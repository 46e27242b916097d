#pragma once

#include "app/model/playlist_model.h"
#include "support/change_notifier.h"
#include "support/date_time.h"
#include "support/duration.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora {

// A place in the day's schedule: a segment of the list it was computed from, one of
// that segment's tracks, and how far into that track playback is due. The indexes refer
// to that list alone.
class PlaybackPosition {
public:
    PlaybackPosition(std::int64_t segmentIndex, std::int64_t trackIndex, Duration offset)
        : _segmentIndex(segmentIndex)
        , _trackIndex(trackIndex)
        , _offset(offset)
    {
    }

    std::int64_t segmentIndex() const { return _segmentIndex; }
    std::int64_t trackIndex() const { return _trackIndex; }
    Duration offset() const { return _offset; }

private:
    std::int64_t _segmentIndex;
    std::int64_t _trackIndex;
    Duration _offset;
};

// Playback in step with the server clock.
class PlayerVm : public ChangeNotifier {
public:
    // The position due at server time `now`: the first segment in list order whose
    // half-open window [startTime, endTime) holds now's time of day and that has tracks;
    // within it the tracks play back to back from the segment's start and start over
    // after the last one. None when nothing is due. The time of day is now's wall clock
    // (hours, minutes, seconds and microseconds of its calendar fields), so a change of
    // the machine's zone to or from daylight-saving time does not shift it. Pure; never
    // throws, whatever the lengths and times (all sums are exact, no overflow).
    static std::optional<PlaybackPosition> resolvePlaybackPosition(const DateTime& now,
                                                                   const std::vector<PlaylistSegment>& segments);
};

} // namespace velmora
