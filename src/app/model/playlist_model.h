#pragma once

#include "support/duration.h"
#include "support/json.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The kinds of playable item, in index order.
enum class PlaylistItemType : int {
    song = 0,
    announcement = 1,
};

// Every value, in index order.
inline constexpr std::array<PlaylistItemType, 2> kPlaylistItemTypes{PlaylistItemType::song,
                                                                    PlaylistItemType::announcement};

// "song" or "announcement": what documents and the track cache key carry.
std::string_view name(PlaylistItemType type);
// "PlaylistItemType.song" or "PlaylistItemType.announcement".
std::string toString(PlaylistItemType type);

// One playable item: a song of the catalogue or an announcement of the account.
class PlaylistMediaItem {
public:
    PlaylistMediaItem(std::string id, std::string title, std::string duration,
                      PlaylistItemType type = PlaylistItemType::song);

    // "id" is required; "title" defaults to "", "duration" to "0:00", "type" to song
    // (any value but the exact name "announcement" is a song). TypeError otherwise.
    static PlaylistMediaItem fromJson(const Json& map);
    // {"id", "title", "duration", "type"} in this order.
    Json toJson() const;

    const std::string& id() const { return _id; }
    const std::string& title() const { return *_title; }
    // The length text as stored; read it with PlaylistTimeUtils::parseDuration.
    const std::string& duration() const { return _duration; }
    PlaylistItemType type() const { return _type; }

    // This item with `duration` as its length text; the title stays shared.
    PlaylistMediaItem withDuration(std::string duration) const;

private:
    std::string _id;
    // Shared by every copy of the item: a title may be long (the backend does not bound
    // it), and the day's items are copied on their way to the screen.
    std::shared_ptr<const std::string> _title;
    std::string _duration;
    PlaylistItemType _type;
};

// One entry of a playlist document.
class PlaylistEntry {
public:
    PlaylistEntry(PlaylistMediaItem item, Duration startTime = Duration::zero());

    // "item" (a map) is required; "startTimeMs" defaults to zero.
    static PlaylistEntry fromJson(const Json& map);
    // {"item", "startTimeMs"}; the start in whole milliseconds, the fraction dropped.
    Json toJson() const;

    const PlaylistMediaItem& item() const { return _item; }
    Duration startTime() const { return _startTime; }

private:
    PlaylistMediaItem _item;
    Duration _startTime;
};

// One playlist document.
class Playlist {
public:
    Playlist(std::string id, std::string name, std::vector<PlaylistEntry> entries);

    // "id" is required; "name" defaults to "", "entries" to an empty list.
    static Playlist fromJson(const Json& map);
    // {"id", "name", "entries"}.
    Json toJson() const;

    const std::string& id() const { return _id; }
    const std::string& name() const { return _name; }
    const std::vector<PlaylistEntry>& entries() const { return _entries; }

private:
    std::string _id;
    std::string _name;
    std::vector<PlaylistEntry> _entries;
};

// One scheduled block of a day: its items play back to back from `startTime`, counted
// from midnight of the planned day, for `duration`. Made only in memory.
class PlaylistSegment {
public:
    PlaylistSegment(Duration startTime, Duration duration, std::vector<PlaylistMediaItem> tracks);

    Duration startTime() const { return _startTime; }
    Duration duration() const { return _duration; }
    const std::vector<PlaylistMediaItem>& tracks() const { return *_tracks; }
    // startTime + duration, saturated at the ends of the 64-bit range.
    Duration endTime() const;

private:
    Duration _startTime;
    Duration _duration;
    // Shared by every copy of the segment, never changed: a day's segments are copied
    // with each update on its way to the screen, and a big day holds tens of thousands
    // of items.
    std::shared_ptr<const std::vector<PlaylistMediaItem>> _tracks;
};

} // namespace velmora
