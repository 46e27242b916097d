// Branch lookup, presence claim, playback addresses and server time over fake clients.

#include "gateway_fixture.h"

#include "common/scoped_time_zone.h"
#include "support/errors.h"

#include <cstdio>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

using LookupTest = GatewayTest;

// The code is trimmed of blanks and tabs before the lookup. The account id comes from the branch
// document's parent path, users/u1, and the venue's code is the trimmed text.
TEST_F(LookupTest, TrimmedCodeFindsTheBranchAndItsAccount)
{
    firestore->set("users/u1/branches/B-1", {{"id", "B-1"}, {"name", "Kadıköy"}, {"planId", "p1"},
                                             {"planName", "Hafta"}, {"canChangePlaylistSongs", true}});
    const auto venue = runTask(gateway.validateVenueCode("  B-1\t"));
    ASSERT_TRUE(venue);
    EXPECT_EQ(venue->toJson(), (Json{{"code", "B-1"}, {"userId", "u1"}, {"branchId", "B-1"},
                                     {"branchName", "Kadıköy"}, {"planId", "p1"}, {"planName", "Hafta"},
                                     {"canChangePlaylistSongs", true}}));
}

TEST_F(LookupTest, MissingKeysTakeTheirDefaults)
{
    // A branch with only its id gives empty strings for the name and plan fields, and false for
    // the playlist flag.
    firestore->set("users/u7/branches/c9", {{"id", "c9"}});
    const auto venue = runTask(gateway.validateVenueCode("c9"));
    ASSERT_TRUE(venue);
    EXPECT_EQ(venue->toJson(), (Json{{"code", "c9"}, {"userId", "u7"}, {"branchId", "c9"}, {"branchName", ""},
                                     {"planId", ""}, {"planName", ""}, {"canChangePlaylistSongs", false}}));
}

TEST_F(LookupTest, NoBranchGivesNone)
{
    // A match outside users/<id>/branches has no owning account, so it counts as no branch.
    firestore->set("branches/x1", {{"id", "x1"}}); // a root collection: no account
    firestore->set("users/u1/branches/b1", {{"id", "b1"}});
    EXPECT_EQ(runTask(gateway.validateVenueCode("x1")), std::nullopt);
    EXPECT_EQ(runTask(gateway.validateVenueCode("nope")), std::nullopt);
    // One collection-group query for each of the two lookups above.
    EXPECT_EQ(firestore->groupQueries(), 2);
    // Blanks only: no query at all.
    EXPECT_EQ(runTask(gateway.validateVenueCode(" \t ")), std::nullopt);
    EXPECT_EQ(firestore->groupQueries(), 2);
}

TEST_F(LookupTest, BackendFailuresBecomeTheGatewaysException)
{
    // A non-empty backend message is shown as it is. An empty one is replaced by the gateway's
    // fixed fallback text. Neither case counts as not-found.
    const std::pair<std::string, std::string> cases[] = {
        {"Missing or insufficient permissions.", "Missing or insufficient permissions."},
        {"", "Firebase hatası oluştu."},
    };
    for (const auto& [message, shown] : cases) {
        firestore->failGroupQueries(
            std::make_exception_ptr(DocumentDatabaseError(DocumentDatabaseError::permissionDenied, message)));
        try {
            runTask(gateway.validateVenueCode("b1"));
            ADD_FAILURE() << "no failure for " << message;
        } catch (const AudioSourceException& e) {
            EXPECT_EQ(e.message(), shown);
            EXPECT_FALSE(e.isNotFound());
        }
    }
}

TEST_F(LookupTest, AValueOfTheWrongTypePassesUnchanged)
{
    firestore->set("users/u1/branches/b1", {{"id", "b1"}, {"canChangePlaylistSongs", "yes"}});
    // A field of the wrong type is not wrapped in AudioSourceException; the TypeError from reading
    // it reaches the caller.
    EXPECT_THROW(runTask(gateway.validateVenueCode("b1")), TypeError);
}

using PresenceTest = GatewayTest;

// A record held by a connected device other than "me", used by both the claim and the release
// tests.
const Json kOtherConnected = {{"connected", true}, {"deviceId", "other"}, {"deviceName", ""}, {"since", 1}};

TEST_F(PresenceTest, ClaimRule)
{
    // Each case has a stored record, the expected claim result, and whether the claim writes its
    // own record.
    struct Case {
        const char* what;
        Json record;
        ClaimResult expected;
        bool takesRecord;
    };
    // The rule as the cases show it. A map record is claimed unless "connected" is exactly boolean
    // true and "deviceId" is anything but "me" (also missing or not text), in which case it is
    // held by another device; so 1 or "true" do not count as connected. A record that is not a map
    // gives unreachable.
    const Case cases[] = {
        {"missing", nullptr, ClaimResult::claimed(), true},
        {"this device's", {{"connected", true}, {"deviceId", "me"}}, ClaimResult::claimed(), true},
        {"another's, not connected", {{"connected", false}, {"deviceId", "other"}}, ClaimResult::claimed(), true},
        {"a map without connected", {{"deviceId", "other"}}, ClaimResult::claimed(), true},
        {"another's, connected", kOtherConnected, ClaimResult::heldByAnotherDevice(), false},
        {"connected without a device", {{"connected", true}}, ClaimResult::heldByAnotherDevice(), false},
        {"another's, connected 1", {{"connected", 1}, {"deviceId", "other"}}, ClaimResult::claimed(), true},
        {"another's, connected \"true\"", {{"connected", "true"}, {"deviceId", "other"}}, ClaimResult::claimed(), true},
        {"connected with a device id that is no text", {{"connected", true}, {"deviceId", 42}},
         ClaimResult::heldByAnotherDevice(), false},
        {"a text", "busy", ClaimResult::unreachable(), false},
        {"a number", 7, ClaimResult::unreachable(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared between cases so that an arming left by one case cannot satisfy the next case's
        // check.
        database->values.clear();
        database->armed.clear();
        database->put("presence/b1", c.record);
        const ClaimResult result = runTask(gateway.claimBranch("b1", "me"));
        EXPECT_EQ(result, c.expected);
        if (c.takesRecord) {
            EXPECT_EQ(database->value("presence/b1"),
                      (Json{{"connected", true}, {"deviceId", "me"}, {"deviceName", ""}, {"since", {{".sv", "timestamp"}}}}));
            EXPECT_EQ(database->armed.count("presence/b1"), 1u);
        } else {
            EXPECT_EQ(database->value("presence/b1"), c.record);
            EXPECT_TRUE(database->armed.empty());
        }
    }
}

TEST_F(PresenceTest, FailuresGiveTheUnreachableResult)
{
    // Here the record is written but arming its removal fails, and the claim still reports
    // unreachable.
    database->failArmingCode = "permission_denied";
    EXPECT_EQ(runTask(gateway.claimBranch("b1", "me")), ClaimResult::unreachable());
    // The record written by the claim stays; the next claim takes it again.
    EXPECT_EQ(database->value("presence/b1")["deviceId"], "me");
    database->failArmingCode.reset();
    // failAllCode makes every database operation fail, including the first read.
    database->failAllCode = "disconnected";
    EXPECT_EQ(runTask(gateway.claimBranch("b1", "me")), ClaimResult::unreachable());
}

TEST_F(PresenceTest, BranchIdsThatNameAnotherNodeAreRefused)
{
    // An empty id or one containing '/' would address a node other than presence/<id>. Both claim
    // and release refuse it before any transaction or write.
    for (const char* id : {"", "b1/deeper"}) {
        EXPECT_EQ(runTask(gateway.claimBranch(id, "me")), ClaimResult::unreachable());
        runTask(gateway.releaseBranch(id, "me"));
    }
    EXPECT_EQ(database->transactions, 0);
    EXPECT_TRUE(database->values.empty());
}

// Release deletes the record whenever its deviceId is this device, whatever "connected" says, and
// cancels the armed removal.
TEST_F(PresenceTest, ReleaseRemovesOnlyThisDevicesRecord)
{
    runTask(gateway.claimBranch("b1", "me"));
    runTask(gateway.releaseBranch("b1", "me"));
    EXPECT_EQ(database->value("presence/b1"), Json());
    EXPECT_TRUE(database->armed.empty());

    database->put("presence/b1", {{"connected", false}, {"deviceId", "me"}});
    runTask(gateway.releaseBranch("b1", "me"));
    EXPECT_EQ(database->value("presence/b1"), Json());

    database->put("presence/b2", kOtherConnected);
    database->armed.insert("presence/b2");
    // Another device's record and its armed removal are left untouched.
    runTask(gateway.releaseBranch("b2", "me"));
    EXPECT_EQ(database->value("presence/b2"), kOtherConnected);
    EXPECT_EQ(database->armed.count("presence/b2"), 1u);

    // When the first read fails, the removal on disconnect stays armed.
    runTask(gateway.claimBranch("b3", "me"));
    const Json claimed = database->value("presence/b3");
    database->failAllCode = "disconnected";
    // The release's failure is not passed on. The removal stays armed, so the server still clears
    // the record when this device disconnects.
    runTask(gateway.releaseBranch("b3", "me")); // swallowed
    EXPECT_EQ(database->armed.count("presence/b3"), 1u);
    EXPECT_EQ(database->value("presence/b3"), claimed);
}

TEST_F(PresenceTest, WatchReadsEveryValueOfTheRecord)
{
    StreamRecorder<ConnectionStatus> recorder;
    // The first status is read before any record exists.
    recorder.listen(gateway.watchConnection("b1", "me"));
    settle();
    runTask(gateway.claimBranch("b1", "me"));
    settle();
    database->put("presence/b1", kOtherConnected);
    settle();
    database->put("presence/b1", {{"connected", false}, {"deviceId", "other"}});
    settle();
    database->put("presence/b1", "text");
    settle();
    database->put("presence/b1", {{"connected", 1}, {"deviceId", "other"}});
    settle();
    database->put("presence/b1", {{"connected", "true"}, {"deviceId", "me"}});
    settle();
    database->put("presence/b1", {{"connected", true}, {"deviceId", 42}});
    settle();
    using enum ConnectionStatus;
    // The eight values map to: no record, own claim, other connected, other not connected, a text,
    // connected 1, connected "true" for "me", and connected true with deviceId 42. Only an exact
    // true for a device other than "me" is takenOver.
    EXPECT_EQ(recorder.values(),
              (std::vector<ConnectionStatus>{released, owned, takenOver, released, released, released, released, takenOver}));
    runTask(recorder.cancel());
}

TEST_F(PresenceTest, WatchPassesListenerFailuresOn)
{
    // A failing listener is passed to the stream as RealtimeDatabaseError, not turned into a
    // status or an AudioSourceException.
    database->failAllCode = "permission_denied";
    StreamRecorder<ConnectionStatus> recorder;
    recorder.listen(gateway.watchConnection("b1", "me"));
    settle();
    ASSERT_EQ(recorder.errors().size(), 1u);
    EXPECT_THROW(std::rethrow_exception(recorder.errors()[0]), RealtimeDatabaseError);
}

using StreamUrlTest = GatewayTest;

// Arguments in the order of Venue::toJson above: code, userId, branchId, branch name, planId,
// planName, and the playlist flag. The userId "u1" is what the announcement call sends.
const Venue kVenue("B-1", "u1", "b1", "Şube", "p1", "Plan", true);

TEST_F(StreamUrlTest, EachKindAsksItsFunction)
{
    // A user is already present, so the gateway must not sign in again before calling.
    auth->user = AuthUser{"already", true};
    EXPECT_EQ(runTask(gateway.getStreamUrl(kVenue, PlaylistMediaItem("s1", "Şarkı", "3:00"))),
              "https://media/getSignedSongUrl");
    EXPECT_EQ(runTask(gateway.getStreamUrl(kVenue, PlaylistMediaItem("a1", "Duyuru", "0:10",
                                                                     PlaylistItemType::announcement))),
              "https://media/getSignedAnnouncementUrl");
    ASSERT_EQ(functions->calls.size(), 2u);
    EXPECT_EQ(functions->calls[0].name, "getSignedSongUrl");
    EXPECT_EQ(functions->calls[0].data, (Json{{"songId", "s1"}}));
    EXPECT_EQ(functions->calls[1].name, "getSignedAnnouncementUrl");
    // A song call sends only its songId; an announcement call also sends the venue's userId.
    EXPECT_EQ(functions->calls[1].data, (Json{{"userId", "u1"}, {"announcementId", "a1"}}));
    EXPECT_EQ(auth->signIns, 0); // a signed-in user is not signed in again
}

TEST_F(StreamUrlTest, SignsInFirst)
{
    runTask(gateway.getStreamUrl(kVenue, PlaylistMediaItem("s1", "", "3:00")));
    EXPECT_EQ(auth->signIns, 1);
    // One entry per function call, true when a user was signed in at that moment, so the sign-in
    // finished before the call.
    EXPECT_EQ(functions->signedInAtCall, std::vector<bool>{true});
}

TEST_F(StreamUrlTest, FailedSignInGivesTheFixedExceptionAndNoCall)
{
    // The sign-in fails, so the function is never called and the gateway's fixed authentication
    // message is shown instead.
    auth->signInErrorCode = "network-request-failed";
    try {
        runTask(gateway.getStreamUrl(kVenue, PlaylistMediaItem("s1", "", "3:00")));
        ADD_FAILURE();
    } catch (const AudioSourceException& e) {
        EXPECT_EQ(e.message(), "Kimlik doğrulanamadı. İnternet bağlantınızı kontrol edip tekrar deneyin.");
        EXPECT_FALSE(e.isNotFound());
    }
    EXPECT_TRUE(functions->calls.empty());
}

TEST_F(StreamUrlTest, FunctionFailuresAndUnusableResults)
{
    struct Case {
        const char* what;
        std::function<Json(const std::string&, const Json&)> answer;
        std::string message;
        bool isNotFound;
    };
    // not-found is the only code with isNotFound true. A server message replaces the fixed
    // fallback text. A missing, null or empty url gives a second fixed message.
    const Case cases[] = {
        {"not-found without a message", [](auto&, auto&) -> Json { throw FunctionsError("not-found", std::nullopt); },
         "Oynatma linki alınamadı.", true},
        {"not-found with a message",
         [](auto&, auto&) -> Json { throw FunctionsError("not-found", "No such item."); }, "No such item.", true},
        {"time-out", [](auto&, auto&) -> Json { throw FunctionsError("deadline-exceeded", std::nullopt); },
         "Oynatma linki alınamadı.", false},
        {"internal with a message", [](auto&, auto&) -> Json { throw FunctionsError("internal", "Boom"); }, "Boom",
         false},
        {"no url", [](auto&, auto&) { return Json::object(); }, "Çalınabilir medya bulunamadı.", false},
        {"null url", [](auto&, auto&) { return Json{{"url", nullptr}}; }, "Çalınabilir medya bulunamadı.", false},
        {"empty url", [](auto&, auto&) { return Json{{"url", ""}}; }, "Çalınabilir medya bulunamadı.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        functions->answer = c.answer;
        try {
            runTask(gateway.getStreamUrl(kVenue, PlaylistMediaItem("s1", "", "3:00")));
            ADD_FAILURE();
        } catch (const AudioSourceException& e) {
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(e.isNotFound(), c.isNotFound);
        }
    }
}

TEST_F(StreamUrlTest, ResultsOfTheWrongShapePassUnchanged)
{
    // Neither a result that is not a map nor a url that is not text is wrapped; the TypeError
    // reaches the caller.
    for (const Json& result : {Json("https://x"), Json{{"url", 5}}}) {
        functions->answer = [result](auto&, auto&) { return result; };
        EXPECT_THROW(runTask(gateway.getStreamUrl(kVenue, PlaylistMediaItem("s1", "", "3:00"))), TypeError);
    }
}

using ServerTimeTest = GatewayTest;

// The calendar fields of a server time, "YYYY-MM-DD hh:mm:ss.uuuuuu" (the view it is held
// in plays no part).
std::string fieldsOf(const DateTime& t)
{
    // The longest text, 26 characters plus the terminator, fits in 40.
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06d", t.year(), t.month(), t.day(), t.hour(),
                  t.minute(), t.second(), t.microsecondOfSecond());
    return text;
}

TEST_F(ServerTimeTest, NetworkTimeOnTheUtcPlus3WallClock)
{
    // The machine runs on UTC+1, so the result must not depend on the machine zone.
    ScopedTimeZone zone("UTC-1"); // POSIX sign: one hour east of UTC
    ntp->time = DateTime::utc(2026, 3, 10, 21, 30, 0, 250);
    const DateTime server = runTask(gateway.getServerTime());
    // The UTC instant 21:30:00.000250 on 10 March, plus three hours, gives 00:30:00.000250 on 11
    // March.
    EXPECT_EQ(fieldsOf(server), "2026-03-11 00:30:00.000250");
    // The start of the server's day, not of the machine's (22:30 on the 10th, local time).
    EXPECT_EQ(fieldsOf(server.startOfDay()), "2026-03-11 00:00:00.000000");
}

TEST_F(ServerTimeTest, LocalClockStandsInWhenNoNetworkTime)
{
    ScopedTimeZone zone("UTC-1");
    // 10:00 on UTC+1 is 09:00 UTC, which the UTC+3 wall clock shows as 12:00.
    FakeClock local(DateTime::local(2026, 3, 10, 10, 0, 0));
    FirebaseAudioSource source(firestore, functions, auth, database, ntp, local);
    const DateTime server = runTask(source.getServerTime());
    // The network was asked once; this default fake has no time, so it fails.
    EXPECT_EQ(ntp->queries, 1);
    EXPECT_EQ(fieldsOf(server), "2026-03-10 12:00:00.000000");
}

// Around the machine zone's own changes the UTC+3 wall clock keeps every reading, also
// one that the zone skips (spring) or repeats (autumn), from the network time and from the
// local clock alike.
TEST_F(ServerTimeTest, EveryWallClockReadingKeepsItsFieldsAcrossTheZonesChanges)
{
    struct Case {
        const char* zone;
        DateTime instant;
        const char* fields;
    };
    // Each instant plus three hours gives the expected fields; for example 23:30 UTC on 27 March
    // becomes 02:30 on 28 March, an hour Berlin skips.
    const std::vector<Case> cases = {
        // 02:30 on 28 March does not exist in Berlin; 02:30 on 31 October exists twice.
        {"Europe/Berlin", DateTime::utc(2027, 3, 27, 23, 30, 0, 7), "2027-03-28 02:30:00.000007"},
        {"Europe/Berlin", DateTime::utc(2027, 10, 30, 23, 30), "2027-10-31 02:30:00.000000"},
        // 02:30 on 14 March does not exist in New York; 01:30 on 7 November exists twice.
        {"America/New_York", DateTime::utc(2027, 3, 13, 23, 30), "2027-03-14 02:30:00.000000"},
        {"America/New_York", DateTime::utc(2027, 11, 6, 22, 30), "2027-11-07 01:30:00.000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.fields);
        ScopedTimeZone zone(c.zone);
        ntp->time = c.instant;
        EXPECT_EQ(fieldsOf(runTask(gateway.getServerTime())), c.fields);
        // std::string(c.fields, 10) keeps only the "YYYY-MM-DD" date part, so the start of day
        // keeps the date across the zone change.
        EXPECT_EQ(fieldsOf(runTask(gateway.getServerTime()).startOfDay()), std::string(c.fields, 10) + " 00:00:00.000000");

        // The local clock holds the same instant, so the offline path must give the same fields as
        // the network path.
        FakeClock local(DateTime::fromMicrosecondsSinceEpoch(c.instant.microsecondsSinceEpoch()));
        auto offline = std::make_shared<FakeNtpClient>(); // no network time: it fails
        FirebaseAudioSource source(firestore, functions, auth, database, offline, local);
        EXPECT_EQ(fieldsOf(runTask(source.getServerTime())), c.fields);
    }
}

} // namespace
} // namespace velmora::testing
