/*
 * Tests the JSON form of the playlist model: media items, entries that pair an item with a start
 * time, and playlists that hold entries, together with the item-type names and a segment's end
 * time. Reading needs an item id and a playlist id and fills every other field with a default.
 * Null counts as absent, and a wrong type throws TypeError. Writing emits every known key in a
 * fixed order and drops unknown ones.
 */
#include "app/model/playlist_model.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Builds each input from text, so a test can hand fromJson any JSON shape, including ones that are
// not objects.
Json parse(const char* text)
{
    return Json::parse(text);
}

TEST(PlaylistItemType, NamesAndTextForms)
{
    // kPlaylistItemTypes holds the two types in this order; name gives the bare text used in JSON,
    // and toString gives the qualified form.
    ASSERT_EQ(kPlaylistItemTypes.size(), 2u);
    EXPECT_EQ(kPlaylistItemTypes[0], PlaylistItemType::song);
    EXPECT_EQ(kPlaylistItemTypes[1], PlaylistItemType::announcement);
    EXPECT_EQ(name(PlaylistItemType::song), "song");
    EXPECT_EQ(name(PlaylistItemType::announcement), "announcement");
    EXPECT_EQ(toString(PlaylistItemType::song), "PlaylistItemType.song");
    EXPECT_EQ(toString(PlaylistItemType::announcement), "PlaylistItemType.announcement");
}

TEST(PlaylistMediaItem, OnlyIdTakesDefaultsAndWritesAllKeys)
{
    // Only id is required; title defaults to empty, duration to the text "0:00" and type to song.
    const PlaylistMediaItem item = PlaylistMediaItem::fromJson(parse(R"({"id": "s1"})"));
    EXPECT_EQ(item.id(), "s1");
    EXPECT_EQ(item.title(), "");
    EXPECT_EQ(item.duration(), "0:00");
    EXPECT_EQ(item.type(), PlaylistItemType::song);
    EXPECT_EQ(item.toJson().dump(), R"({"id":"s1","title":"","duration":"0:00","type":"song"})");
}

TEST(PlaylistMediaItem, NullsCountAsAbsent)
{
    const auto item =
        PlaylistMediaItem::fromJson(parse(R"({"id": "s1", "title": null, "duration": null, "type": null})"));
    EXPECT_EQ(item.title(), "");
    EXPECT_EQ(item.duration(), "0:00");
    EXPECT_EQ(item.type(), PlaylistItemType::song);
}

TEST(PlaylistMediaItem, TypeIsAnnouncementOnlyForExactName)
{
    // Only the exact string "announcement" gives an announcement; other casing, extra spaces,
    // other strings and non-string values all read as song without throwing.
    const std::pair<const char*, PlaylistItemType> cases[] = {
        {R"("announcement")", PlaylistItemType::announcement},
        {R"("Announcement")", PlaylistItemType::song},
        {R"("ANNOUNCEMENT")", PlaylistItemType::song},
        {R"(" announcement")", PlaylistItemType::song},
        {R"("song")", PlaylistItemType::song},
        {"1", PlaylistItemType::song},
        {"true", PlaylistItemType::song},
        {"{}", PlaylistItemType::song},
        {"null", PlaylistItemType::song},
    };
    for (const auto& [type, expected] : cases) {
        Json map = parse(R"({"id": "a"})");
        map["type"] = parse(type);
        EXPECT_EQ(PlaylistMediaItem::fromJson(map).type(), expected) << type;
    }
}

TEST(PlaylistModel, WrongTypesAndMissingRequiredKeysFail)
{
    // An item must be an object with a string id, and title and duration must be strings when
    // given, so a duration written as the number 187 fails.
    const char* items[] = {
        R"({})",
        R"({"title": "t"})",
        R"({"id": 5})",
        R"({"id": "s", "title": 1})",
        R"({"id": "s", "duration": 187})",
        R"([])",
    };
    for (const char* text : items)
        EXPECT_THROW(PlaylistMediaItem::fromJson(parse(text)), TypeError) << text;

    // An entry needs an item object that has an id, and startTimeMs must be an integer, not a
    // fraction or a string.
    const char* entries[] = {
        R"({})",
        R"({"item": null})",
        R"({"item": "s1"})",
        R"({"item": {"title": "no id"}})",
        R"({"item": {"id": "s"}, "startTimeMs": 1.0})",
        R"({"item": {"id": "s"}, "startTimeMs": "1000"})",
    };
    for (const char* text : entries)
        EXPECT_THROW(PlaylistEntry::fromJson(parse(text)), TypeError) << text;

    // A playlist needs a string id, entries must be an array of entry objects, and a single bad
    // entry fails the whole playlist.
    const char* playlists[] = {
        R"({"name": "x", "entries": []})",
        R"({"id": "p", "name": 3})",
        R"({"id": "p", "entries": {}})",
        R"({"id": "p", "entries": [1]})",
        R"({"id": "p", "entries": [{"item": {"id": "s"}}, {"item": {}}]})",
    };
    for (const char* text : playlists)
        EXPECT_THROW(Playlist::fromJson(parse(text)), TypeError) << text;
}

TEST(PlaylistEntry, StartTimeInMilliseconds)
{
    EXPECT_EQ(PlaylistEntry::fromJson(parse(R"({"item": {"id": "s"}})")).startTime(), Duration::zero());
    EXPECT_EQ(PlaylistEntry::fromJson(parse(R"({"item": {"id": "s"}, "startTimeMs": 90000})")).startTime(),
              seconds(90));
    // Negative start times are kept as they are.
    EXPECT_EQ(PlaylistEntry::fromJson(parse(R"({"item": {"id": "s"}, "startTimeMs": -5})")).startTime(),
              milliseconds(-5));
    // A count of milliseconds that no time span can hold is refused, not wrapped.
    EXPECT_THROW(PlaylistEntry::fromJson(parse(R"({"item": {"id": "s"}, "startTimeMs": 9223372036854775807})")),
                 RangeError);
    // The fraction of a millisecond is dropped when written.
    EXPECT_EQ(PlaylistEntry(PlaylistMediaItem("s", "", "0:00"), microseconds(1999)).toJson()["startTimeMs"], 1);
}

TEST(Playlist, EntriesAbsentOrNullAreEmpty)
{
    EXPECT_TRUE(Playlist::fromJson(parse(R"({"id": "p"})")).entries().empty());
    EXPECT_TRUE(Playlist::fromJson(parse(R"({"id": "p", "entries": null})")).entries().empty());
    // Null and absent entries both read as empty, and the written playlist still carries an empty
    // entries array.
    EXPECT_EQ(Playlist::fromJson(parse(R"({"id": "p"})")).toJson().dump(), R"({"id":"p","name":"","entries":[]})");
}

TEST(Playlist, RoundTripKeepsFieldsAndKeyOrder)
{
    // The keys come out of order, one entry has no startTimeMs, and "extra" and "ignored" are
    // unknown keys.
    const Json document = parse(R"({
        "entries": [
            {"startTimeMs": 1500, "item": {"type": "announcement", "id": "a1", "title": "Açılış", "duration": "0:30"}},
            {"item": {"id": "s1", "title": "Şarkı", "duration": "3:07", "extra": 1}}
        ],
        "name": "Sabah",
        "id": "p1",
        "ignored": true
    })");
    const Playlist playlist = Playlist::fromJson(document);
    ASSERT_EQ(playlist.entries().size(), 2u);
    EXPECT_EQ(playlist.entries()[0].item().type(), PlaylistItemType::announcement);
    EXPECT_EQ(playlist.entries()[0].startTime(), milliseconds(1500));
    EXPECT_EQ(playlist.entries()[1].item().title(), "Şarkı");

    const Json written = playlist.toJson();
    // Writing puts id, name and entries in that order and item before startTimeMs, fills in
    // startTimeMs 0 and type "song", and leaves out the unknown keys.
    EXPECT_EQ(written.dump(),
              R"({"id":"p1","name":"Sabah","entries":[)"
              R"({"item":{"id":"a1","title":"Açılış","duration":"0:30","type":"announcement"},"startTimeMs":1500},)"
              R"({"item":{"id":"s1","title":"Şarkı","duration":"3:07","type":"song"},"startTimeMs":0}]})");
    EXPECT_EQ(Playlist::fromJson(written).toJson(), written);
}

TEST(PlaylistSegment, EndTimeIsStartPlusDuration)
{
    // endTime is start plus duration: 8 h plus 2 h gives 10 h, and a zero duration ends where it
    // starts.
    EXPECT_EQ(PlaylistSegment(std::chrono::hours(8), std::chrono::hours(2), {}).endTime(), std::chrono::hours(10));
    EXPECT_EQ(PlaylistSegment(std::chrono::hours(8), Duration::zero(), {}).endTime(), std::chrono::hours(8));
    // The end stops at Duration::max when start plus duration would pass it.
    EXPECT_EQ(PlaylistSegment(Duration::max(), seconds(1), {}).endTime(), Duration::max());
}

} // namespace
} // namespace velmora
