/*
 * Checks the seeding side of the local stack. It covers how plain JSON values, tagged binaries
 * included, become Firestore REST values, and how a fixture object is split into documents,
 * realtime values and media entries. It also covers how the media cache names and builds audio
 * files. toFirestoreValue takes the database name so that reference values can be made absolute.
 * MediaCache::pathFor only names a file from a recipe, while ensure also creates the files and
 * returns one path per recipe.
 */
#include "stack/fixture.h"
#include "stack/media_cache.h"
#include "stack/stack_error.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace velmora::stack {
namespace {

// Database name handed to toFirestoreValue; as the songs/x case expects, a reference comes out as
// this name, then "/documents/", then the stored path.
const std::string database = "projects/demo-velmora/databases/(default)";

// Tags a byte vector with a DocumentKind as its binary subtype, so toFirestoreValue can tell
// timestamps, references and raw bytes apart.
Json binary(DocumentKind kind, std::vector<std::uint8_t> bytes)
{
    return Json::binary(std::move(bytes), static_cast<std::uint8_t>(kind));
}

TEST(FirestoreValue, EachJsonKindHasItsFirestoreForm)
{
    // Integers come out as decimal strings and doubles as JSON numbers, so 185 and 185.0 land in
    // different Firestore fields; an empty array still carries an empty values list.
    const struct {
        Json value;
        const char* expected;
    } cases[] = {
        {nullptr, R"({"nullValue": null})"},
        {true, R"({"booleanValue": true})"},
        {185, R"({"integerValue": "185"})"},
        {-7, R"({"integerValue": "-7"})"},
        // A whole number written with a fraction stays a double, as the readers need.
        {185.0, R"({"doubleValue": 185.0})"},
        {150.4, R"({"doubleValue": 150.4})"},
        {"3:05", R"({"stringValue": "3:05"})"},
        {Json::parse(R"([1, "a"])"), R"({"arrayValue": {"values": [{"integerValue": "1"}, {"stringValue": "a"}]}})"},
        {Json::array(), R"({"arrayValue": {"values": []}})"},
        {Json::parse(R"({"a": {"b": false}})"),
         R"({"mapValue": {"fields": {"a": {"mapValue": {"fields": {"b": {"booleanValue": false}}}}}}})"},
        {binary(DocumentKind::timestamp, {0, 0, 0, 0, 0x65, 0x92, 0x00, 0x80, 0, 0, 0x01, 0xF4}),
         R"({"timestampValue": "2024-01-01T00:00:00.000000500Z"})"},
        {binary(DocumentKind::reference, {'s', 'o', 'n', 'g', 's', '/', 'x'}),
         R"({"referenceValue": "projects/demo-velmora/databases/(default)/documents/songs/x"})"},
        {binary(DocumentKind::bytes, {0xff, 0x00}), R"({"bytesValue": "/wA="})"},
    };
    // Each case is converted on its own, and the dumped input names the case that failed.
    for (const auto& c : cases)
        EXPECT_EQ(toFirestoreValue(c.value, database), Json::parse(c.expected)) << c.value.dump();
}

TEST(FirestoreValue, RefusesWhatFirestoreCannotHold)
{
    // 2^63 as an unsigned value is one past the largest signed 64-bit integer, so it has no
    // integerValue form.
    EXPECT_THROW(toFirestoreValue(Json(std::uint64_t{1} << 63), database), StackError);
    // A timestamp binary of three bytes, unlike the twelve-byte case accepted above, is refused.
    EXPECT_THROW(toFirestoreValue(binary(DocumentKind::timestamp, {1, 2, 3}), database), StackError);
}

TEST(Fixture, ReadsDocumentsRealtimeValuesAndMedia)
{
    // The second argument is the directory that relative media file names are resolved against, as
    // the announcement's file shows.
    const Fixture fixture = Fixture::fromJson(
        {{"documents", {{{"path", "users/u1/branches/B1"}, {"data", {{"id", "B1"}}}}}},
         {"realtime", {{"presence/B1", {{"connected", true}}}}},
         {"media",
          {{{"kind", "song"}, {"id", "s1"}, {"tone", 220}, {"seconds", 4}},
           {{"kind", "announcement"}, {"userId", "u1"}, {"id", "a1"}, {"file", "clips/a1.mp3"}}}}},
        "/data/seed");
    ASSERT_EQ(fixture.documents.size(), 1u);
    EXPECT_EQ(fixture.documents[0].path, "users/u1/branches/B1");
    ASSERT_EQ(fixture.realtime.size(), 1u);
    EXPECT_EQ(fixture.realtime[0].path, "presence/B1");
    ASSERT_EQ(fixture.media.size(), 2u);
    // A song's recipe is the entry without its kind and id keys.
    EXPECT_EQ(fixture.media[0].recipe, (Json{{"tone", 220}, {"seconds", 4}}));
    EXPECT_EQ(fixture.media[1].file, "/data/seed/clips/a1.mp3");
    // The content type follows the .mp3 extension.
    EXPECT_EQ(fixture.media[1].contentType, "audio/mpeg");
    EXPECT_EQ(fixture.media[1].userId, "u1");

    // A bare list is a list of documents.
    EXPECT_EQ(Fixture::fromJson(Json::array({{{"path", "songs/s1"}, {"data", Json::object()}}})).documents.size(), 1u);
}

TEST(Fixture, RefusesMalformedEntries)
{
    // Refused in order: a non-object top level, a path with an odd number of segments, an empty
    // segment, an id wrapped in double underscores, non-object data, a missing path, realtime
    // given as a list, an unknown media kind, an announcement without userId, and an unknown
    // top-level key.
    const Json cases[] = {
        "text",
        {{"documents", {{{"path", "users/u1/branches"}, {"data", Json::object()}}}}}, // a collection
        {{"documents", {{{"path", "users//b"}, {"data", Json::object()}}}}},
        {{"documents", {{{"path", "songs/__x__"}, {"data", Json::object()}}}}},
        {{"documents", {{{"path", "songs/s1"}, {"data", Json::array()}}}}},
        {{"documents", {{{"data", Json::object()}}}}},
        {{"realtime", Json::array()}},
        {{"media", {{{"kind", "video"}, {"id", "x"}, {"file", "x.ogg"}}}}},
        {{"media", {{{"kind", "announcement"}, {"id", "x"}, {"file", "x.ogg"}}}}}, // no userId
        {{"extra", 1}},
    };
    for (const Json& c : cases)
        EXPECT_THROW(Fixture::fromJson(c), StackError) << c.dump();
}

TEST(MediaCache, NamesFilesByRecipeAndRefusesBadRecipes)
{
    // This test only compares names, so /cache is never created by it.
    const MediaCache cache("/cache");
    const QString a = cache.pathFor({{"tone", 220}, {"seconds", 5}});
    EXPECT_TRUE(a.startsWith("/cache/"));
    // Key order does not change the name, while a changed value or a different sound source does.
    EXPECT_EQ(a, cache.pathFor({{"seconds", 5}, {"tone", 220}}));
    EXPECT_NE(a, cache.pathFor({{"tone", 220}, {"seconds", 6}}));
    EXPECT_NE(a, cache.pathFor({{"speak", "Merhaba"}, {"seconds", 5}}));

    // Refused recipes: no seconds, zero seconds, a tone that is not a number, tone and speak
    // together, empty speech text, and a non-object.
    const Json bad[] = {
        {{"tone", 220}},
        {{"tone", 220}, {"seconds", 0}},
        {{"tone", "A4"}, {"seconds", 5}},
        {{"tone", 220}, {"speak", "x"}, {"seconds", 5}},
        {{"speak", ""}, {"seconds", 5}},
        Json::array(),
    };
    for (const Json& recipe : bad)
        EXPECT_THROW(cache.pathFor(recipe), StackError) << recipe.dump();
}

TEST(MediaCache, GeneratesEachFileOnceAtItsLength)
{
    QTemporaryDir dir;
    const MediaCache cache(dir.path());
    const std::vector<Json> recipes = {{{"tone", 330}, {"seconds", 3}}, {{"speak", "Merhaba dünya"}, {"seconds", 3}}};
    // One recipe is a tone and the other is speech, both 3 seconds long.
    const auto paths = cache.ensure(recipes);
    ASSERT_EQ(paths.size(), 2u);
    for (const QString& path : paths) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        // Each file starts with the Ogg page signature and, by soxi -D, lasts exactly the
        // requested 3 seconds.
        EXPECT_EQ(file.read(4), "OggS");
        QProcess soxi;
        soxi.start("soxi", {"-D", path});
        ASSERT_TRUE(soxi.waitForFinished());
        EXPECT_DOUBLE_EQ(soxi.readAll().trimmed().toDouble(), 3.0) << path.toStdString();
    }
    // No temporary files are left behind, and a second call reuses the files.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);
    // An unchanged modification time shows the second ensure reused the file instead of writing it
    // again.
    const auto modified = QFileInfo(paths[0]).lastModified();
    EXPECT_EQ(cache.ensure(recipes), paths);
    EXPECT_EQ(QFileInfo(paths[0]).lastModified(), modified);
}

} // namespace
} // namespace velmora::stack
