/*
 * Checks the json readers that pull typed fields out of a map. A missing or null field yields the
 * caller's default, an empty text or a null pointer; a field of the wrong kind raises TypeError;
 * an integer that fits no target raises RangeError. kindName supplies the wording of those errors.
 * Binary values tagged with a DocumentKind subtype stand for the document's special kinds, which
 * every plain reader must refuse.
 */
#include "support/json.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Builds a binary value whose subtype byte carries the given kind. These tests depend on that
// subtype, not on the three payload bytes.
Json binary(DocumentKind kind)
{
    return Json::binary({1, 2, 3}, static_cast<std::uint8_t>(kind));
}

TEST(JsonReaders, MissingAndNullTakeTheDefault)
{
    // A null field counts as absent: has() is false for it, and every reader treats it like a
    // missing key.
    const Json map = {{"n", nullptr}};
    EXPECT_EQ(json::readText(map, "n", "d"), "d");
    EXPECT_EQ(json::readText(map, "missing"), "");
    // The check passes only because readBool fell back to the default of true given here.
    EXPECT_TRUE(json::readBool(map, "n", true));
    EXPECT_EQ(json::readInt(map, "missing", 7), 7);
    // readMap and readList report absence as a null pointer rather than as an empty container.
    EXPECT_EQ(json::readMap(map, "n"), nullptr);
    EXPECT_EQ(json::readList(map, "missing"), nullptr);
    EXPECT_FALSE(json::has(map, "n"));
    // The require variants turn absence into a TypeError instead of taking a default.
    EXPECT_THROW(json::requireText(map, "n"), TypeError);
    EXPECT_THROW(json::requireMap(map, "missing"), TypeError);
}

TEST(JsonReaders, PresentValuesOfTheRightType)
{
    // "i" and "u" hold a signed and an unsigned integer; readInt accepts both as long as the value
    // fits.
    const Json map = {{"t", "x"}, {"b", false}, {"i", -5}, {"u", 5u}, {"m", {{"k", 1}}}, {"l", {1, 2}}};
    EXPECT_EQ(json::readText(map, "t"), "x");
    EXPECT_FALSE(json::readBool(map, "b", true));
    EXPECT_EQ(json::readInt(map, "i", 0), -5);
    EXPECT_EQ(json::readInt(map, "u", 0), 5);
    EXPECT_EQ(json::readMap(map, "m")->at("k"), 1);
    EXPECT_EQ(json::readList(map, "l")->size(), 2u);
}

TEST(JsonReaders, WrongTypesFail)
{
    // Every reader refuses every other kind, the document kinds included.
    const Json samples = {
        {"text", "1"}, {"flag", true}, {"integer", 1}, {"float", 1.0}, {"map", Json::object()},
        {"list", Json::array()},
    };
    // The samples are copied into a mutable map so the three binary kinds can be added as further
    // keys.
    Json map = samples;
    map["timestamp"] = binary(DocumentKind::timestamp);
    map["reference"] = binary(DocumentKind::reference);
    map["bytes"] = binary(DocumentKind::bytes);

    // Pairs each reader with the one key whose value it must accept; every other key in the map
    // must make it throw.
    struct Reader {
        const char* accepts;
        std::function<void(const Json&, const std::string&)> read;
    };
    const Reader readers[] = {
        {"text", [](const Json& m, const std::string& k) { json::readText(m, k); }},
        {"flag", [](const Json& m, const std::string& k) { json::readBool(m, k, false); }},
        {"integer", [](const Json& m, const std::string& k) { json::readInt(m, k, 0); }},
        {"map", [](const Json& m, const std::string& k) { json::readMap(m, k); }},
        {"list", [](const Json& m, const std::string& k) { json::readList(m, k); }},
    };
    // Runs each reader against each key. "float" and the three binary kinds have no accepting
    // reader, so all five readers must throw on them.
    for (const auto& reader : readers) {
        for (const auto& [key, value] : map.items()) {
            if (key == reader.accepts)
                EXPECT_NO_THROW(reader.read(map, key)) << reader.accepts << " of " << key;
            else
                EXPECT_THROW(reader.read(map, key), TypeError) << reader.accepts << " of " << key;
        }
    }
    EXPECT_THROW(json::readText(Json::array(), "k"), TypeError); // not a map at all
}

TEST(JsonReaders, UnsignedBeyondInt64IsARangeFailure)
{
    // 2^63 is one past the largest int64, so it is stored unsigned and readInt cannot narrow it.
    const Json map = {{"big", std::uint64_t{1} << 63}};
    EXPECT_THROW(json::readInt(map, "big", 0), RangeError);
}

TEST(JsonReaders, MillisecondsBecomeTimeSpans)
{
    const Json map = {{"ms", 90'000}, {"negative", -1}, {"huge", std::int64_t{9'223'372'036'854'776}},
                      {"float", 1.0}, {"null", nullptr}};
    // 90,000 milliseconds compare equal to 90 seconds, since the comparison works across chrono
    // units.
    EXPECT_EQ(json::readMilliseconds(map, "ms"), std::chrono::seconds(90));
    // Negative spans are kept as given, not clamped to zero.
    EXPECT_EQ(json::readMilliseconds(map, "negative"), std::chrono::milliseconds(-1));
    EXPECT_EQ(json::readMilliseconds(map, "null", std::chrono::seconds(3)), std::chrono::seconds(3));
    EXPECT_EQ(json::readMilliseconds(map, "missing"), Duration::zero());
    EXPECT_THROW(json::readMilliseconds(map, "float"), TypeError);
    // No time span holds it: refused rather than wrapped.
    EXPECT_THROW(json::readMilliseconds(map, "huge"), RangeError);
}

TEST(JsonReaders, KindNamesForMessages)
{
    EXPECT_EQ(json::kindName(binary(DocumentKind::geoPoint)), "geo point");
    EXPECT_EQ(json::kindName(Json(1.5)), "floating-point number");
    // The message quotes the key, then names the kind expected and the kindName of what was found.
    try {
        json::readText(Json{{"title", 3}}, "title");
        // Reached only if readText did not throw.
        FAIL();
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "\"title\": expected a text, found integer");
    }
}

} // namespace
} // namespace velmora
