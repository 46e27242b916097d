#pragma once

// `velmora-stack now`: moves a segment of the demo account's plan to the present minute,
// so a plan edit on the backend is seen by a running player at once.

#include "support/date_time.h"
#include "support/json.h"

#include <string>

namespace velmora::stack {

inline constexpr const char* demoPlanPath = "users/demo/plans/plan-main";

struct MovedSegment {
    Json plan;               // the whole plan document, as written back
    std::string listKey;     // "specificDatePlaylists", "weekDaysPlaylists/6" or "allDaysPlaylists"
    std::string playlistId;  // the playlist that now starts
    std::string playlistName;
    Duration start;          // from midnight
    Duration end;
};

// The clock the schedule runs on, as the player reads its server time: the UTC+3 wall
// clock (no daylight-saving rule) of `instant`, held as a local date-time.
DateTime scheduleClock(const DateTime& instant);

// In the list of `plan` (a plan document's data) that applies on `now`'s day (`now` on
// the schedule's clock, as scheduleClock gives it), the segment
// of `playlistId` (when empty: the segment after the one due now, or the day's first after
// its last) starts at `now`'s minute and runs to the later of its own end and the end of
// the segment it interrupts; segments it covers are cut back or dropped. StackError when
// no list applies today or no segment plays `playlistId`.
MovedSegment moveSegmentToNow(const Json& plan, const DateTime& now, const std::string& playlistId = {});

// "HH:MM" of a time from midnight.
std::string clockText(Duration sinceMidnight);

} // namespace velmora::stack
