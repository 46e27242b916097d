// Firestore values to Json and back.

#include "plugins/firestore/value_codec.h"

#include "platform/document_database.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora::firestore {
namespace {

namespace v1 = google::firestore::v1;

// Every kind is passed through toValue and then toJson, and compared with document_value::same
// rather than ==. That check tells integer from double and bytes from reference even when their
// contents match.
TEST(ValueCodecTest, KindsStayDistinctAndRoundTrip)
{
    // -9007199254740993 lies just past 2^53 and has no exact double, so it only survives if
    // integers stay integers. The timestamp pairs negative seconds with nanos just under one
    // second.
    const Json values[] = {
        nullptr,
        true,
        Json(std::int64_t{-9007199254740993LL}),
        2.0,
        "Günaydın",
        Json::array({1, 1.0, "1"}),
        Json{{"a", Json::object()}, {"b", 1}}, // sorted, as maps come back
        document_value::bytes(std::string("\x00\xff", 2)),
        document_value::timestamp(-1, 999999000),
        document_value::reference("projects/p/databases/(default)/documents/songs/s1"),
        document_value::geoPoint(-33.5, 151.25),
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value.dump());
        const auto back = toJson(toValue(value));
        EXPECT_TRUE(document_value::same(back, value)) << back.dump();
    }
    // Whole-valued doubles such as 2.0 come back as floats, not integers.
    EXPECT_TRUE(toJson(toValue(Json(2.0))).is_number_float());
    EXPECT_TRUE(toJson(toValue(Json(2))).is_number_integer());
    // Values of different kinds are never the same, even if their number or text is equal.
    EXPECT_FALSE(document_value::same(Json(1), Json(1.0)));
    EXPECT_FALSE(document_value::same(document_value::bytes("x"), document_value::reference("x")));
}

TEST(ValueCodecTest, WireKindsMapToBinarySubtypes)
{
    v1::Value timestamp;
    timestamp.mutable_timestamp_value()->set_seconds(1767225600);
    timestamp.mutable_timestamp_value()->set_nanos(5000);
    const auto json = toJson(timestamp);
    ASSERT_TRUE(json.is_binary());
    EXPECT_EQ(json.get_binary().subtype(), static_cast<std::uint8_t>(DocumentKind::timestamp));
    const std::vector<std::uint8_t> expected = {0, 0, 0, 0, 0x69, 0x55, 0xb9, 0x00, 0, 0, 0x13, 0x88};
    EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>(json.get_binary()), expected);

    // A value without a kind (a malformed message) reads as null.
    EXPECT_TRUE(toJson(v1::Value()).is_null());

    // Fields are set "z" first and "a" second, yet the Json object starts at "a", so map keys come
    // out sorted whatever order the message holds them in.
    v1::Value map;
    (*map.mutable_map_value()->mutable_fields())["z"].set_integer_value(1);
    (*map.mutable_map_value()->mutable_fields())["a"].set_string_value("x");
    EXPECT_EQ(toJson(map).begin().key(), "a");
}

TEST(ValueCodecTest, BinaryWithoutAKindIsRefused)
{
    // Binary with no subtype is refused. So is a timestamp subtype over three bytes rather than
    // the twelve the codec writes.
    EXPECT_THROW(toValue(Json::binary({1, 2, 3})), DocumentDatabaseError);
    EXPECT_THROW(toValue(Json::binary({1, 2, 3}, static_cast<std::uint8_t>(DocumentKind::timestamp))),
                 DocumentDatabaseError);
}

// name prefixes a relative path with this project's and database's documents root. relativePath
// strips that prefix and yields nothing for another project, for the root itself, for a segment
// that only starts with "documents", and for an empty string.
TEST(ResourceNamesTest, RelativePathsOfThisDatabaseOnly)
{
    const ResourceNames names("demo-velmora", "(default)");
    EXPECT_EQ(names.name("songs/s1"), "projects/demo-velmora/databases/(default)/documents/songs/s1");
    EXPECT_EQ(names.relativePath("projects/demo-velmora/databases/(default)/documents/songs/s1"), "songs/s1");
    EXPECT_FALSE(names.relativePath("projects/other/databases/(default)/documents/songs/s1"));
    EXPECT_FALSE(names.relativePath("projects/demo-velmora/databases/(default)/documents"));
    EXPECT_FALSE(names.relativePath("projects/demo-velmora/databases/(default)/documentsX/a"));
    EXPECT_FALSE(names.relativePath(""));
}

} // namespace
} // namespace velmora::firestore
