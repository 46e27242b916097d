/*
 * Implements the name text of item kinds, the JSON reading and writing of media items, playlist
 * entries and playlist documents, and a segment's end time. Reading goes from the top down:
 * Playlist::fromJson reads each element of "entries" through PlaylistEntry::fromJson, which reads
 * its "item" map through PlaylistMediaItem::fromJson, and toJson walks the same path back. Copies
 * of an item share one title string and copies of a segment share one track vector, so copying
 * them does not copy that text or those tracks.
 */
#include "app/model/playlist_model.h"

#include "support/wide_int.h"

namespace velmora {

std::string_view name(PlaylistItemType type)
{
    // Both enumerators are covered. The return after the switch yields "song" for any value
    // outside them, for example a PlaylistItemType cast from 7.
    switch (type) {
    case PlaylistItemType::song: return "song";
    case PlaylistItemType::announcement: return "announcement";
    }
    return "song";
}

std::string toString(PlaylistItemType type)
{
    return "PlaylistItemType." + std::string(name(type));
}

// ---- PlaylistMediaItem ------------------------------------------------------------

PlaylistMediaItem::PlaylistMediaItem(std::string id, std::string title, std::string duration, PlaylistItemType type)
    : _id(std::move(id))
    , _title(std::make_shared<const std::string>(std::move(title)))
    , _duration(std::move(duration))
    , _type(type)
{
}

PlaylistMediaItem PlaylistMediaItem::withDuration(std::string duration) const
{
    // Copying *this copies the shared_ptr and not the title text, so the new item points at the
    // same title string; only the duration text is replaced.
    PlaylistMediaItem item = *this;
    item._duration = std::move(duration);
    return item;
}

PlaylistMediaItem PlaylistMediaItem::fromJson(const Json& map)
{
    json::expectMap(map, "item");
    std::string id = json::requireText(map, "id");
    std::string title = json::readText(map, "title");
    std::string duration = json::readText(map, "duration", "0:00");
    PlaylistItemType type = PlaylistItemType::song;
    // An absent or non-string "type" keeps the song default. A string is compared with the name of
    // each value in kPlaylistItemTypes, so a value added to that array becomes readable without
    // changing this loop.
    if (const auto it = map.find("type"); it != map.end() && it->is_string()) {
        for (const PlaylistItemType candidate : kPlaylistItemTypes) {
            if (it->get_ref<const std::string&>() == name(candidate)) {
                type = candidate;
                break;
            }
        }
    }
    return PlaylistMediaItem(std::move(id), std::move(title), std::move(duration), type);
}

Json PlaylistMediaItem::toJson() const
{
    Json map = Json::object();
    map["id"] = _id;
    map["title"] = *_title;
    map["duration"] = _duration;
    // The type is written by name, the same text fromJson compares against, so a written item
    // reads back with the same type.
    map["type"] = std::string(name(_type));
    return map;
}

// ---- PlaylistEntry ----------------------------------------------------------------

PlaylistEntry::PlaylistEntry(PlaylistMediaItem item, Duration startTime)
    : _item(std::move(item))
    , _startTime(startTime)
{
}

PlaylistEntry PlaylistEntry::fromJson(const Json& map)
{
    json::expectMap(map, "entry");
    // Any error raised while reading the nested item leaves this function, so no entry is built
    // from a partial item.
    PlaylistMediaItem item = PlaylistMediaItem::fromJson(json::requireMap(map, "item"));
    const Duration startTime = json::readMilliseconds(map, "startTimeMs");
    return PlaylistEntry(std::move(item), startTime);
}

Json PlaylistEntry::toJson() const
{
    Json map = Json::object();
    map["item"] = _item.toJson();
    // The start is written in whole milliseconds: a start of 1.5 ms is written as 1 and reads back
    // as 1 ms.
    map["startTimeMs"] = wholeMilliseconds(_startTime);
    return map;
}

// ---- Playlist ---------------------------------------------------------------------

Playlist::Playlist(std::string id, std::string name, std::vector<PlaylistEntry> entries)
    : _id(std::move(id))
    , _name(std::move(name))
    , _entries(std::move(entries))
{
}

Playlist Playlist::fromJson(const Json& map)
{
    json::expectMap(map, "playlist");
    std::string id = json::requireText(map, "id");
    std::string playlistName = json::readText(map, "name");
    std::vector<PlaylistEntry> entries;
    // A null result leaves entries empty. reserve sizes the vector once, so the push_back calls
    // below do not reallocate.
    if (const Json* list = json::readList(map, "entries")) {
        entries.reserve(list->size());
        // Each element is checked under the label "entries[]" and then again as "entry" inside
        // PlaylistEntry::fromJson. An error from any one element leaves this function, so no
        // partial playlist is returned.
        for (const Json& element : *list)
            entries.push_back(PlaylistEntry::fromJson(json::expectMap(element, "entries[]")));
    }
    return Playlist(std::move(id), std::move(playlistName), std::move(entries));
}

Json Playlist::toJson() const
{
    // Entries are written in stored order, which is the order they were read in.
    Json entries = Json::array();
    for (const PlaylistEntry& entry : _entries)
        entries.push_back(entry.toJson());
    Json map = Json::object();
    map["id"] = _id;
    map["name"] = _name;
    map["entries"] = std::move(entries);
    return map;
}

// ---- PlaylistSegment --------------------------------------------------------------

PlaylistSegment::PlaylistSegment(Duration startTime, Duration duration, std::vector<PlaylistMediaItem> tracks)
    : _startTime(startTime)
    , _duration(duration)
    , _tracks(std::make_shared<const std::vector<PlaylistMediaItem>>(std::move(tracks)))
{
}

Duration PlaylistSegment::endTime() const
{
    // The sum is taken in 128 bits so it cannot overflow, and saturate then clamps it to the
    // 64-bit range. For example, a start 10 ticks below the maximum plus a duration of 100 ticks
    // gives the maximum instead of wrapping to a negative time.
    return Duration(saturate(static_cast<Int128>(_startTime.count()) + _duration.count()));
}

} // namespace velmora
