#pragma once

#include "support/date_time.h"
#include "support/duration.h"
#include "support/json.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// The kinds of plan list, in index order.
enum class PlanType : int {
    allDays = 0,
    weekDays = 1,
    specificDate = 2,
};

inline constexpr std::array<PlanType, 3> kPlanTypes{PlanType::allDays, PlanType::weekDays, PlanType::specificDate};

// "allDays", "weekDays" or "specificDate".
std::string_view name(PlanType type);
// "PlanType." followed by the name.
std::string toString(PlanType type);

// The plan's reference to a playlist.
class PlanPlaylistRef {
public:
    PlanPlaylistRef() = default;
    PlanPlaylistRef(std::string playlistId, std::string playlistName);

    // "playlistId" and "playlistName", each "" when absent.
    static PlanPlaylistRef fromJson(const Json& map);
    // {"playlistId", "playlistName"}.
    Json toJson() const;

    const std::string& playlistId() const { return _playlistId; }
    const std::string& playlistName() const { return _playlistName; }

private:
    std::string _playlistId;
    std::string _playlistName;
};

// One playlist placed in the day, from `startTime` (counted from midnight of the planned
// day) for `duration`.
class ScheduledPlaylist {
public:
    ScheduledPlaylist(PlanPlaylistRef playlist, Duration startTime, Duration duration);

    // "playlist" (a map, empty when absent), "startTimeMs" and "durationMs" (integer
    // milliseconds, zero when absent).
    static ScheduledPlaylist fromJson(const Json& map);
    // {"playlist", "startTimeMs", "durationMs"}; whole milliseconds, the fraction dropped.
    Json toJson() const;

    const PlanPlaylistRef& playlist() const { return _playlist; }
    Duration startTime() const { return _startTime; }
    Duration duration() const { return _duration; }

private:
    PlanPlaylistRef _playlist;
    Duration _startTime;
    Duration _duration;
};

using ScheduledPlaylistList = std::vector<ScheduledPlaylist>;
// A plan's own list, shared: it keeps the plan's lists alive for as long as it is held.
using SharedScheduledPlaylists = std::shared_ptr<const ScheduledPlaylistList>;

// The scheduled playlists chosen for one day: the plan's own list, never empty.
class PlanDayOption {
public:
    explicit PlanDayOption(SharedScheduledPlaylists playlists);

    const ScheduledPlaylistList& playlists() const { return *_playlists; }
    // The same list as a shared handle (the very object the plan holds).
    const SharedScheduledPlaylists& sharedPlaylists() const { return _playlists; }

private:
    SharedScheduledPlaylists _playlists;
};

// One plan document: a list for every day, lists per weekday (1 = Monday … 7 = Sunday)
// and a list for one special date. Copies share the same lists.
class Plan {
public:
    // Weekday number and its list, in the order the keys were read.
    using WeekDayLists = std::vector<std::pair<std::int64_t, ScheduledPlaylistList>>;

    // Empty weekday lists are dropped; a later list under a number already present
    // replaces the earlier one in its place.
    Plan(std::string id, std::string name, ScheduledPlaylistList allDaysPlaylists, WeekDayLists weekDaysPlaylists,
         std::optional<DateTime> specificDate, ScheduledPlaylistList specificDatePlaylists);

    // Missing keys take their defaults; a present value of the wrong type is a TypeError,
    // a "specificDate" beyond the range of DateTime a RangeError. Weekday keys are read as
    // whole numbers; keys that do not read are skipped, empty lists dropped.
    static Plan fromJson(const Json& map);
    // {"id", "name", "allDaysPlaylists", "weekDaysPlaylists", "specificDate",
    // "specificDatePlaylists"}; weekday numbers in decimal, "specificDate" null when none.
    Json toJson() const;

    const std::string& id() const { return _data->id; }
    const std::string& name() const { return _data->name; }
    const ScheduledPlaylistList& allDaysPlaylists() const { return _data->allDays; }
    const WeekDayLists& weekDaysPlaylists() const { return _data->weekDays; }
    // The special date as read (local time); only its calendar day is used.
    const std::optional<DateTime>& specificDate() const { return _data->specificDate; }
    const ScheduledPlaylistList& specificDatePlaylists() const { return _data->specificDatePlaylists; }

    // The day rule: the special-date list, else the weekday list, else the all-days list,
    // whichever first applies on `day` and is not empty; none when none does.
    std::optional<PlanDayOption> optionForDate(const DateTime& day) const;
    // The plan's own list of `type` that applies on `day`, or null when there is none or
    // it is empty.
    SharedScheduledPlaylists playlistsForType(PlanType type, const DateTime& day) const;

private:
    struct Data {
        std::string id;
        std::string name;
        ScheduledPlaylistList allDays;
        WeekDayLists weekDays;
        std::optional<DateTime> specificDate;
        ScheduledPlaylistList specificDatePlaylists;
    };

    // Whether the special date falls on the calendar day (year, month, day) of `day`.
    bool matchesSpecificDate(const DateTime& day) const;
    // A handle to one of the plan's lists that keeps the plan's data alive.
    SharedScheduledPlaylists share(const ScheduledPlaylistList& list) const;

    std::shared_ptr<const Data> _data;
};

} // namespace velmora
