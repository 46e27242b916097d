/*
 * Tests the JSON form of Venue, a record of six strings and one flag. Missing or null keys read as
 * empty text and false, and unknown keys are ignored. Writing always emits all seven keys in a
 * fixed order, and a wrong type, or input that is not an object, throws TypeError.
 */
#include "app/model/venue_model.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// The written form of a default venue: every key present, in the order toJson uses.
constexpr const char* kAllKeys =
    R"({"code":"","userId":"","branchId":"","branchName":"","planId":"","planName":"","canChangePlaylistSongs":false})";

TEST(Venue, EmptyMapReadsAsDefaultsAndWritesAllKeys)
{
    const Venue venue = Venue::fromJson(Json::object());
    EXPECT_EQ(venue.code(), "");
    EXPECT_EQ(venue.planName(), "");
    EXPECT_FALSE(venue.canChangePlaylistSongs());
    EXPECT_EQ(venue.toJson().dump(), kAllKeys);
    EXPECT_EQ(Venue::fromJson(Json::parse(R"({"canChangePlaylistSongs": null, "code": null})")).toJson().dump(),
              kAllKeys);
}

TEST(Venue, RoundTripIgnoresUnknownKeys)
{
    // The stored keys come in a different order from the written ones, and "other" is unknown.
    const Json stored = Json::parse(R"({"planName":"Hafta içi","canChangePlaylistSongs":true,"code":"IST-01",
        "userId":"u1","branchId":"b1","branchName":"Kadıköy","planId":"p1","other":"x"})");
    const Venue venue = Venue::fromJson(stored);
    EXPECT_EQ(venue.code(), "IST-01");
    EXPECT_EQ(venue.userId(), "u1");
    EXPECT_EQ(venue.branchId(), "b1");
    EXPECT_EQ(venue.branchName(), "Kadıköy");
    EXPECT_EQ(venue.planId(), "p1");
    EXPECT_EQ(venue.planName(), "Hafta içi");
    EXPECT_TRUE(venue.canChangePlaylistSongs());
    const Json written = venue.toJson();
    EXPECT_EQ(written.dump(), R"({"code":"IST-01","userId":"u1","branchId":"b1","branchName":"Kadıköy",)"
                              R"("planId":"p1","planName":"Hafta içi","canChangePlaylistSongs":true})");
    EXPECT_EQ(Venue::fromJson(written).toJson(), written);
}

TEST(Venue, WrongTypesFail)
{
    // The flag must be a real boolean, so the string "true" and the number 1 both fail.
    for (const char* text : {R"({"canChangePlaylistSongs": "true"})", R"({"canChangePlaylistSongs": 1})",
                             R"({"code": 5})", R"({"branchId": ["b"]})", R"({"planName": false})", R"([])"})
        EXPECT_THROW(Venue::fromJson(Json::parse(text)), TypeError) << text;
}

} // namespace
} // namespace velmora
