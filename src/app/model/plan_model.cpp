/*
 * Reads and writes a venue's playback plans as JSON and picks the playlists that apply on a given
 * day. A Plan keeps all its fields in one immutable block shared through a shared pointer. `share`
 * hands out pointers to a list inside that block which keep the whole block alive, so a returned
 * list stays valid after the Plan itself is gone. `optionForDate` tries the specific date, then
 * the weekday, then the all-days list, and wraps the first non-empty one in a PlanDayOption.
 */
#include "app/model/plan_model.h"

#include "support/text.h"

namespace velmora {

std::string_view name(PlanType type)
{
    switch (type) {
    case PlanType::allDays: return "allDays";
    case PlanType::weekDays: return "weekDays";
    case PlanType::specificDate: return "specificDate";
    }
    // Reached only for a value outside the enumerators; it falls back to the allDays name.
    return "allDays";
}

std::string toString(PlanType type)
{
    // For example, PlanType::weekDays gives "PlanType.weekDays".
    return "PlanType." + std::string(name(type));
}

// ---- PlanPlaylistRef --------------------------------------------------------------

PlanPlaylistRef::PlanPlaylistRef(std::string playlistId, std::string playlistName)
    : _playlistId(std::move(playlistId))
    , _playlistName(std::move(playlistName))
{
}

PlanPlaylistRef PlanPlaylistRef::fromJson(const Json& map)
{
    json::expectMap(map, "playlist");
    std::string id = json::readText(map, "playlistId");
    std::string playlistName = json::readText(map, "playlistName");
    return PlanPlaylistRef(std::move(id), std::move(playlistName));
}

Json PlanPlaylistRef::toJson() const
{
    Json map = Json::object();
    map["playlistId"] = _playlistId;
    map["playlistName"] = _playlistName;
    return map;
}

// ---- ScheduledPlaylist ------------------------------------------------------------

ScheduledPlaylist::ScheduledPlaylist(PlanPlaylistRef playlist, Duration startTime, Duration duration)
    : _playlist(std::move(playlist))
    , _startTime(startTime)
    , _duration(duration)
{
}

ScheduledPlaylist ScheduledPlaylist::fromJson(const Json& map)
{
    json::expectMap(map, "scheduled playlist");
    const Json* ref = json::readMap(map, "playlist");
    // A missing "playlist" map gives a default reference instead of an error.
    PlanPlaylistRef playlist = ref ? PlanPlaylistRef::fromJson(*ref) : PlanPlaylistRef();
    const Duration startTime = json::readMilliseconds(map, "startTimeMs");
    const Duration duration = json::readMilliseconds(map, "durationMs");
    return ScheduledPlaylist(std::move(playlist), startTime, duration);
}

Json ScheduledPlaylist::toJson() const
{
    Json map = Json::object();
    map["playlist"] = _playlist.toJson();
    // Times are written as whole milliseconds, matching the "Ms" keys read back by fromJson.
    map["startTimeMs"] = wholeMilliseconds(_startTime);
    map["durationMs"] = wholeMilliseconds(_duration);
    return map;
}

// ---- PlanDayOption ----------------------------------------------------------------

PlanDayOption::PlanDayOption(SharedScheduledPlaylists playlists)
    : _playlists(std::move(playlists))
{
    // A null list is replaced by an empty one, so a PlanDayOption never holds a null pointer.
    if (!_playlists)
        _playlists = std::make_shared<const ScheduledPlaylistList>();
}

// ---- Plan -------------------------------------------------------------------------

namespace {

// An absent value is an empty list; otherwise a list of maps, each a scheduled playlist.
ScheduledPlaylistList parseList(const Json* value, std::string_view key)
{
    ScheduledPlaylistList list;
    if (!value)
        return list;
    json::expectList(*value, key);
    list.reserve(value->size());
    for (const Json& element : *value)
        list.push_back(ScheduledPlaylist::fromJson(json::expectMap(element, key)));
    return list;
}

Json writeList(const ScheduledPlaylistList& list)
{
    Json out = Json::array();
    for (const ScheduledPlaylist& item : list)
        out.push_back(item.toJson());
    return out;
}

// Stores `list` under `weekday`: empty lists are not stored, an existing number keeps
// its place and takes the new list.
void storeWeekDay(Plan::WeekDayLists& lists, std::int64_t weekday, ScheduledPlaylistList list)
{
    if (list.empty())
        return;
    // A linear search; a repeated weekday keeps its first position and the last list given, so
    // (1,A),(3,B),(1,C) becomes (1,C),(3,B).
    for (auto& [number, stored] : lists) {
        if (number == weekday) {
            stored = std::move(list);
            return;
        }
    }
    lists.emplace_back(weekday, std::move(list));
}

} // namespace

Plan::Plan(std::string id, std::string name, ScheduledPlaylistList allDaysPlaylists, WeekDayLists weekDaysPlaylists,
           std::optional<DateTime> specificDate, ScheduledPlaylistList specificDatePlaylists)
{
    WeekDayLists weekDays;
    weekDays.reserve(weekDaysPlaylists.size());
    // Going through storeWeekDay here means directly built plans also drop empty lists and merge
    // repeated weekdays.
    for (auto& [number, list] : weekDaysPlaylists)
        storeWeekDay(weekDays, number, std::move(list));
    _data = std::make_shared<const Data>(Data{std::move(id), std::move(name), std::move(allDaysPlaylists),
                                              std::move(weekDays), specificDate, std::move(specificDatePlaylists)});
}

Plan Plan::fromJson(const Json& map)
{
    json::expectMap(map, "plan");

    WeekDayLists weekDays;
    if (const Json* days = json::readMap(map, "weekDaysPlaylists")) {
        for (const auto& [key, value] : days->items()) {
            // Keys that are not integers are skipped without an error.
            const auto number = text::parseInteger(key);
            if (!number)
                continue;
            // A null list is read as absent, which gives an empty list that storeWeekDay then
            // drops.
            const Json* list = value.is_null() ? nullptr : &value;
            storeWeekDay(weekDays, *number, parseList(list, "weekDaysPlaylists." + key));
        }
    }

    std::optional<DateTime> specificDate;
    if (const auto ms = json::readOptionalInt(map, "specificDate"))
        specificDate = DateTime::fromMillisecondsSinceEpoch(*ms);

    std::string id = json::readText(map, "id");
    std::string planName = json::readText(map, "name");
    ScheduledPlaylistList allDays = parseList(json::readList(map, "allDaysPlaylists"), "allDaysPlaylists");
    ScheduledPlaylistList special = parseList(json::readList(map, "specificDatePlaylists"), "specificDatePlaylists");

    return Plan(std::move(id), std::move(planName), std::move(allDays), std::move(weekDays), specificDate,
                std::move(special));
}

Json Plan::toJson() const
{
    Json weekDays = Json::object();
    // Weekday numbers are written as decimal text keys, the form fromJson parses back with
    // parseInteger.
    for (const auto& [number, list] : _data->weekDays)
        weekDays[std::to_string(number)] = writeList(list);
    Json map = Json::object();
    map["id"] = _data->id;
    map["name"] = _data->name;
    map["allDaysPlaylists"] = writeList(_data->allDays);
    map["weekDaysPlaylists"] = std::move(weekDays);
    // With no date, the key is still written, holding null.
    map["specificDate"] = _data->specificDate ? Json(_data->specificDate->millisecondsSinceEpoch()) : Json(nullptr);
    map["specificDatePlaylists"] = writeList(_data->specificDatePlaylists);
    return map;
}

SharedScheduledPlaylists Plan::share(const ScheduledPlaylistList& list) const
{
    // Builds a pointer to `list` that shares ownership of the whole data block rather than owning
    // the list alone.
    return SharedScheduledPlaylists(_data, &list);
}

bool Plan::matchesSpecificDate(const DateTime& day) const
{
    if (!_data->specificDate)
        return false;
    // Calendar fields in the local zone as it is now, not as it was when the plan was read.
    const DateTime date = DateTime::fromMicrosecondsSinceEpoch(_data->specificDate->microsecondsSinceEpoch());
    return date.year() == day.year() && date.month() == day.month() && date.day() == day.day();
}

SharedScheduledPlaylists Plan::playlistsForType(PlanType type, const DateTime& day) const
{
    switch (type) {
    case PlanType::specificDate:
        if (matchesSpecificDate(day) && !_data->specificDatePlaylists.empty())
            return share(_data->specificDatePlaylists);
        return nullptr;
    case PlanType::weekDays:
        for (const auto& [number, list] : _data->weekDays) {
            // The stored number is compared directly with DateTime::weekday(), so stored numbers
            // must use the same numbering.
            if (number == day.weekday())
                return list.empty() ? nullptr : share(list);
        }
        return nullptr;
    case PlanType::allDays:
        if (!_data->allDays.empty())
            return share(_data->allDays);
        return nullptr;
    }
    return nullptr;
}

std::optional<PlanDayOption> Plan::optionForDate(const DateTime& day) const
{
    // The order sets precedence: a matching specific date wins over a weekday list, and a weekday
    // list wins over the all-days list.
    for (const PlanType type : {PlanType::specificDate, PlanType::weekDays, PlanType::allDays}) {
        if (auto list = playlistsForType(type, day))
            return PlanDayOption(std::move(list));
    }
    // No option when every list is empty or none matches the day.
    return std::nullopt;
}

} // namespace velmora
