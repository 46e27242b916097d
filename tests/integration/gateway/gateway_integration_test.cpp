// The backend gateway against the local stack: the real Cloud Firestore emulator and the
// real velmora-backend (realtime database, anonymous sign-in, callable functions, SNTP).

#include "common/schedule_documents.h"
#include "app/services/firebase_audio_source.h"
#include "app/services/global_config_service.h"
#include "common/local_stack.h"
#include "common/run_task.h"
#include "common/scoped_time_zone.h"
#include "common/stream_recorder.h"
#include "platform/auth_client.h"
#include "platform/platform_context.h"
#include "support/clock.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora {

// Lets gtest print a ClaimResult in failure messages: "claimed" when ok(), otherwise the result's
// message.
void PrintTo(const ClaimResult& result, std::ostream* out)
{
    *out << (result.ok() ? "claimed" : *result.message());
}

namespace {

using testing::runTask;
using testing::StreamRecorder;
using testing::Wait;
using testing::waitUntil;
using testing::item;
using testing::scheduled;

// Forwards to the real client and notes every by-id listener the gateway starts.
class RecordingDocumentDatabase final : public DocumentDatabase {
public:
    // Each call rebuilds its reference from the path on the inner client, so the inner client gets
    // references bound to itself rather than to this wrapper.
    explicit RecordingDocumentDatabase(std::shared_ptr<DocumentDatabase> inner) : _inner(std::move(inner)) {}

    // The id list of every by-id listen, in call order; tests read it to check the chunk sizes and
    // whether the catalogue stage ran again.
    std::vector<std::vector<std::string>> idQueries;
    // Counts watchCollection calls only; document listens and collection-group queries are not
    // counted.
    int collectionListens = 0;

    Stream<DocumentSnapshot> watchDocument(const DocumentReference& document) override
    {
        // Passed through without being recorded.
        return _inner->watchDocument(DocumentReference::fromPath(document.path(), _inner.get()));
    }
    Stream<QuerySnapshot> watchCollection(const CollectionReference& collection) override
    {
        // Counted before forwarding, so a listen that later fails still counts.
        ++collectionListens;
        return _inner->watchCollection(CollectionReference::fromPath(collection.path(), _inner.get()));
    }
    Stream<QuerySnapshot> watchDocumentsById(const CollectionReference& collection,
                                             const std::vector<std::string>& ids) override
    {
        // Recorded as given, so the test sees the gateway's own chunking and id order.
        idQueries.push_back(ids);
        return _inner->watchDocumentsById(CollectionReference::fromPath(collection.path(), _inner.get()), ids);
    }
    // The query carries no reference to rebind, so it goes to the inner client unchanged.
    QCoro::Task<QuerySnapshot> queryCollectionGroup(CollectionGroupQuery query) override
    {
        return _inner->queryCollectionGroup(std::move(query));
    }

private:
    std::shared_ptr<DocumentDatabase> _inner;
};

// The stack answers within this (a bound against hangs, not a measurement).
const Wait kStackWait = Wait::realTime(std::chrono::seconds(20));

// Each segment as "start minute: id length, …".
std::vector<std::string> describe(const PlaybackStateUpdate& update)
{
    // One string per segment, in the order the update holds its segments.
    std::vector<std::string> result;
    for (const auto& segment : update.segments()) {
        // startTime counts microseconds, so this gives whole minutes: a segment at 10:00 has
        // 36'000'000'000 µs and prints as 600.
        std::string text = std::to_string(segment.startTime().count() / 60'000'000) + ":";
        // Each track adds its id and its length text, e.g. " s1 3:05".
        for (const auto& track : segment.tracks())
            text += " " + track.id() + " " + track.duration();
        result.push_back(text);
    }
    return result;
}

// The shape the stack's seed takes for one Firestore document: its path and its field map.
Json doc(const std::string& path, Json data)
{
    return Json{{"path", path}, {"data", std::move(data)}};
}

// Code B-1 of user u1 and branch B-1, with empty names and plan, matching the branch that day1
// seeds.
const Venue kVenue("B-1", "u1", "B-1", "", "", "", false);

class GatewayIntegrationTest : public testing::LocalStackTest {
public:
    // One simulated device: its own backend app, signed-in user and connection.
    struct Device {
        // Owns the device's clients (auth, databases, functions, SNTP, clock) and must outlive the
        // gateway built on them.
        std::shared_ptr<PlatformContext> context;
        // Wraps the context's document database so the test can see which listens the gateway
        // starts.
        std::shared_ptr<RecordingDocumentDatabase> firestore;
        // Built on the recording wrapper for Firestore and directly on the context's other
        // clients.
        std::unique_ptr<FirebaseAudioSource> gateway;
    };

    Device device(const std::string& name, Clock* fallbackClock = nullptr)
    {
        PlatformContextOptions options;
        // devices is shared by all tests in the process, so every device gets a distinct app name
        // and its own backend app, even two devices in one test.
        options.appName = name + "-" + std::to_string(++devices);
        options.useSecretStore = false;
        // One preferences file per app name in this fixture's temporary directory, so devices
        // share no stored state and nothing carries over between tests.
        options.preferencesFile = (preferencesDir.path() + "/" + QString::fromStdString(options.appName) + ".conf")
                                      .toStdString();
        // runTask blocks until the context is built from the stack's deployment file.
        auto context = runTask(createPlatformContextFromFile(stack().deploymentFile().toStdString(), options));
        Device d;
        d.context = context;
        // Only the document database goes through the recorder; realtime, auth and functions are
        // used as the context gives them.
        d.firestore = std::make_shared<RecordingDocumentDatabase>(context->documentDatabase);
        // A given fallbackClock replaces the context's clock; only the no-SNTP test passes one.
        d.gateway = std::make_unique<FirebaseAudioSource>(d.firestore, context->functions, context->auth,
                                                          context->realtimeDatabase, context->ntp,
                                                          fallbackClock ? *fallbackClock : context->clock());
        return d;
    }

    static void seed(std::vector<Json> documents, Json realtime = Json::object(), Json media = Json::array())
    {
        // Empty realtime data and an empty media list are seeded unless the caller passes others.
        LocalStackTest::seed(Json{{"documents", documents}, {"realtime", realtime}, {"media", media}});
    }

    // A branch B-1 of account u1 on plan p1, whose day is the playlist pl1.
    static void day1(std::vector<Json> entries, std::vector<Json> more = {})
    {
        // Every day of plan p1 plays pl1 from minute 600 (10:00), so each describe line starts
        // with "600:".
        std::vector<Json> documents = {
            doc("users/u1/branches/B-1", {{"id", "B-1"}, {"planId", "p1"}, {"canChangePlaylistSongs", true}}),
            doc("users/u1/plans/p1", {{"id", "p1"}, {"allDaysPlaylists", {scheduled("pl1", 600)}}}),
            doc("users/u1/playlists/pl1", {{"id", "pl1"}, {"entries", entries}}),
        };
        // Extra documents go in the same seed call as the branch, plan and playlist.
        documents.insert(documents.end(), more.begin(), more.end());
        seed(documents);
    }

    // The local date whose schedule each watch asks for.
    const DateTime day = DateTime::local(2026, 3, 11);
    // Process-wide counter behind the distinct app names.
    static inline int devices = 0;
    // A fresh directory per test, so preference files never outlive the test.
    QTemporaryDir preferencesDir;
};

TEST_F(GatewayIntegrationTest, LookupTrimsTheCodeAndNeedsAnAccount)
{
    // C-2 has only an id and ROOT sits in a top-level branches collection, not under a user.
    seed({doc("users/u1/branches/B-1", {{"id", "B-1"}, {"name", "Kadıköy Şubesi"}, {"planId", "p1"},
                                        {"planName", "Ana Plan"}, {"canChangePlaylistSongs", true}}),
          doc("users/u2/branches/C-2", {{"id", "C-2"}}), doc("branches/ROOT", {{"id", "ROOT"}})});
    Device d = device("lookup");
    // Leading and trailing spaces and tabs are trimmed, so this finds B-1 and takes userId u1 from
    // its parent path.
    const auto venue = runTask(d.gateway->validateVenueCode("  B-1 \t"));
    ASSERT_TRUE(venue);
    EXPECT_EQ(venue->toJson(), (Json{{"code", "B-1"}, {"userId", "u1"}, {"branchId", "B-1"},
                                     {"branchName", "Kadıköy Şubesi"}, {"planId", "p1"}, {"planName", "Ana Plan"},
                                     {"canChangePlaylistSongs", true}}));
    const auto bare = runTask(d.gateway->validateVenueCode("C-2"));
    ASSERT_TRUE(bare);
    // Missing branch fields come back as empty texts and false.
    EXPECT_EQ(bare->toJson(), (Json{{"code", "C-2"}, {"userId", "u2"}, {"branchId", "C-2"}, {"branchName", ""},
                                    {"planId", ""}, {"planName", ""}, {"canChangePlaylistSongs", false}}));
    // ROOT is not under users/…, so it is not found.
    EXPECT_EQ(runTask(d.gateway->validateVenueCode("ROOT")), std::nullopt);
    EXPECT_EQ(runTask(d.gateway->validateVenueCode("nope")), std::nullopt);
    // A code that is blank after trimming finds nothing.
    EXPECT_EQ(runTask(d.gateway->validateVenueCode("   ")), std::nullopt);
    EXPECT_FALSE(d.context->auth->currentUser()); // the lookup does not sign in
}

TEST_F(GatewayIntegrationTest, ClaimRuleOnThePresenceRecord)
{
    // The record this device would write itself, except for since.
    const Json mine = {{"connected", true}, {"deviceId", "dev-a"}, {"deviceName", ""}, {"since", 1}};
    const Json othersOff = {{"connected", false}, {"deviceId", "dev-b"}, {"deviceName", ""}, {"since", 1}};
    const Json othersOn = {{"connected", true}, {"deviceId", "dev-b"}, {"deviceName", ""}, {"since", 1}};
    struct Case {
        const char* what;
        Json record;
        ClaimResult expected;
    };
    // A null record writes nothing, so the branch has no presence record at all.
    const Case cases[] = {
        {"free", nullptr, ClaimResult::claimed()},
        {"this device's", mine, ClaimResult::claimed()},
        {"another's, disconnected", othersOff, ClaimResult::claimed()},
        {"another's, connected", othersOn, ClaimResult::heldByAnotherDevice()},
        {"connected without a device", {{"connected", true}}, ClaimResult::heldByAnotherDevice()},
        {"a text", "busy", ClaimResult::unreachable()},
        {"a number", 42, ClaimResult::unreachable()},
    };
    Device d = device("claim");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new branch per case, so each case starts from only its own record.
        const std::string branch = "br" + std::to_string(++n);
        if (!c.record.is_null())
            stack().writeRealtime(QString::fromStdString("/presence/" + branch), c.record);
        // Records that are not objects give unreachable; a connected record whose deviceId is
        // missing counts as another device's.
        EXPECT_EQ(runTask(d.gateway->claimBranch(branch, "dev-a")), c.expected);
        const Json after = stack().readRealtime(QString::fromStdString("/presence/" + branch));
        // A claim overwrites the record with this device's id and an empty name.
        if (c.expected == ClaimResult::claimed()) {
            EXPECT_EQ(after["connected"], true);
            EXPECT_EQ(after["deviceId"], "dev-a");
            EXPECT_EQ(after["deviceName"], "");
            EXPECT_TRUE(after["since"].is_number_integer()); // the server's own time
            EXPECT_GT(after["since"].get<std::int64_t>(), 1);
        } else {
            // A refused or unreachable claim leaves the record exactly as written.
            EXPECT_EQ(after, c.record);
        }
    }
}

TEST_F(GatewayIntegrationTest, TwoDevicesShareOneBranch)
{
    Device a = device("device-a");
    Device b = device("device-b");
    // Each device listens to the same branch's presence under its own device id.
    StreamRecorder<ConnectionStatus> watchA(a.gateway->watchConnection("B-1", "dev-a"));
    StreamRecorder<ConnectionStatus> watchB(b.gateway->watchConnection("B-1", "dev-b"));
    // The first value from each listener must arrive before any claim, so later values can only
    // come from the claim.
    ASSERT_TRUE(watchA.waitForValues(1, kStackWait));
    ASSERT_TRUE(watchB.waitForValues(1, kStackWait));
    // No record yet, so A sees released.
    EXPECT_EQ(watchA.values().back(), ConnectionStatus::released);

    // A's claim is seen as owned by A and as takenOver by B.
    EXPECT_EQ(runTask(a.gateway->claimBranch("B-1", "dev-a")), ClaimResult::claimed());
    EXPECT_TRUE(waitUntil([&] { return watchA.values().back() == ConnectionStatus::owned; }));
    EXPECT_TRUE(waitUntil([&] { return watchB.values().back() == ConnectionStatus::takenOver; }));
    // A's record is connected and names dev-a, so B is refused.
    EXPECT_EQ(runTask(b.gateway->claimBranch("B-1", "dev-b")), ClaimResult::heldByAnotherDevice());

    // A release by the device that does not hold the record changes nothing.
    runTask(b.gateway->releaseBranch("B-1", "dev-b"));
    // Still A's record after B's release.
    EXPECT_EQ(stack().readRealtime("/presence/B-1")["deviceId"], "dev-a");

    // The holder's release removes the record, so it reads back as null Json.
    runTask(a.gateway->releaseBranch("B-1", "dev-a"));
    EXPECT_TRUE(waitUntil([&] { return watchB.values().back() == ConnectionStatus::released; }));
    EXPECT_EQ(stack().readRealtime("/presence/B-1"), Json());

    // B takes it; when B's connection ends, the database removes B's record and A may claim.
    EXPECT_EQ(runTask(b.gateway->claimBranch("B-1", "dev-b")), ClaimResult::claimed());
    EXPECT_TRUE(waitUntil([&] { return watchA.values().back() == ConnectionStatus::takenOver; }));
    // This fault drops every realtime connection of the stack, B's included.
    stack().admin("POST", "faults", {{"closeRealtimeSockets", true}});
    // The record goes without any release call from B.
    EXPECT_TRUE(waitUntil([&] { return stack().readRealtime("/presence/B-1").is_null(); }));
    // A claims once its reconnected listener has seen the record go (a claim decides on the
    // value the client holds).
    EXPECT_TRUE(waitUntil([&] { return watchA.values().back() == ConnectionStatus::released; }));
    // Claiming before A's listener has seen released could be refused on the old value.
    EXPECT_EQ(runTask(a.gateway->claimBranch("B-1", "dev-a")), ClaimResult::claimed());
}

// Each case stops at its first failing stage: branch found, branch active, plan id present, plan
// document found.
TEST_F(GatewayIntegrationTest, RefusalsInTheOrderOfTheStages)
{
    struct Case {
        const char* what;
        std::optional<Json> branch;
        const PlaybackStateUpdate& expected;
    };
    // "inactive, no plan" gives branchInactive, so the active check comes before the plan-id
    // check.
    const Case cases[] = {
        {"missing branch", std::nullopt, PlaybackStateUpdate::branchNotFound()},
        {"inactive, no plan", Json{{"isActive", false}, {"planId", ""}}, PlaybackStateUpdate::branchInactive()},
        {"no plan id", Json{{"isActive", true}}, PlaybackStateUpdate::noPlanAssigned()},
        {"missing plan", Json{{"planId", "p404"}}, PlaybackStateUpdate::planNotFound()},
    };
    Device d = device("refusals");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new branch per case, so one case's seeded document cannot answer another.
        const std::string branch = "R" + std::to_string(++n);
        // The missing-branch case seeds nothing.
        if (c.branch)
            seed({doc("users/u1/branches/" + branch, *c.branch)});
        StreamRecorder<PlaybackStateUpdate> recorder(
            d.gateway->watchPlaybackState(Venue(branch, "u1", branch, "", "stored", "", true), day));
        ASSERT_TRUE(recorder.waitForValues(1, kStackWait));
        EXPECT_FALSE(recorder.values()[0].ok());
        // Only the message is compared, since each refusal is identified by its message.
        EXPECT_EQ(recorder.values()[0].message(), c.expected.message());
        // Refusals arrive as values on the stream, never as stream errors.
        EXPECT_TRUE(recorder.errors().empty());
    }
    // No refusal stage signs in.
    EXPECT_FALSE(d.context->auth->currentUser());
}

TEST_F(GatewayIntegrationTest, ABranchCreatedLaterContinuesTheSameSubscription)
{
    Device d = device("later");
    // The watch starts before any document exists.
    StreamRecorder<PlaybackStateUpdate> recorder(d.gateway->watchPlaybackState(kVenue, day));
    ASSERT_TRUE(recorder.waitForValues(1, kStackWait));
    EXPECT_EQ(recorder.values()[0].message(), PlaybackStateUpdate::branchNotFound().message());
    // Seeding later pushes a second value on the same stream, so the gateway keeps listening to
    // the branch after not-found.
    day1({item("s1")}, {doc("songs/s1", {{"duration", 185}})});
    ASSERT_TRUE(recorder.waitForValues(2, kStackWait));
    EXPECT_TRUE(recorder.values().back().ok());
    EXPECT_EQ(recorder.values().back().planId(), "p1");
    EXPECT_TRUE(recorder.values().back().canChangePlaylistSongs());
    // The catalogue's 185 s gives 3:05.
    EXPECT_EQ(describe(recorder.values().back()), std::vector<std::string>{"600: s1 3:05"});
}

TEST_F(GatewayIntegrationTest, SixtyOneSongsAreQueriedInChunksOfThirtyThirtyAndOne)
{
    // Two-digit ids, e.g. id(5) is "s05".
    auto id = [](int n) { return std::string("s") + (n < 10 ? "0" : "") + std::to_string(n); };
    std::vector<Json> early;
    std::vector<Json> late;
    std::vector<Json> documents;
    // early holds s39 down to s00 (40 items); late holds s20 to s60 (41 items), so s20–s39 are in
    // both.
    for (int n = 39; n >= 0; --n)
        early.push_back(item(id(n)));
    for (int n = 20; n <= 60; ++n)
        late.push_back(item(id(n)));
    for (int n = 0; n <= 60; ++n)
        documents.push_back(doc("songs/" + id(n), {{"duration", 60 + n}}));
    documents.push_back(doc("users/u1/branches/B-1", {{"id", "B-1"}, {"planId", "p1"}}));
    // late is listed first but starts at minute 600, early at minute 60, so segments come in start
    // order, early first.
    documents.push_back(
        doc("users/u1/plans/p1", {{"id", "p1"}, {"allDaysPlaylists", {scheduled("late", 600), scheduled("early", 60)}}}));
    documents.push_back(doc("users/u1/playlists/late", {{"id", "late"}, {"entries", late}}));
    documents.push_back(doc("users/u1/playlists/early", {{"id", "early"}, {"entries", early}}));
    seed(documents);

    Device d = device("chunks");
    StreamRecorder<PlaybackStateUpdate> recorder(d.gateway->watchPlaybackState(kVenue, day));
    ASSERT_TRUE(recorder.waitForValues(1, kStackWait));
    std::vector<std::string> order;
    // Expected ids: early's 40 in playlist order, then late's ids not already seen (s40–s60); 61
    // distinct ids give chunks of 30, 30 and 1.
    for (int n = 39; n >= 0; --n)
        order.push_back(id(n));
    for (int n = 40; n <= 60; ++n)
        order.push_back(id(n));
    // Exactly three by-id listens, so the shared ids s20–s39 are queried once.
    ASSERT_EQ(d.firestore->idQueries.size(), 3u);
    EXPECT_EQ(d.firestore->idQueries[0], std::vector<std::string>(order.begin(), order.begin() + 30));
    EXPECT_EQ(d.firestore->idQueries[1], std::vector<std::string>(order.begin() + 30, order.begin() + 60));
    EXPECT_EQ(d.firestore->idQueries[2], std::vector<std::string>{"s60"});
    const auto& update = recorder.values()[0];
    ASSERT_EQ(update.segments().size(), 2u);
    EXPECT_EQ(update.segments()[0].startTime(), std::chrono::minutes(60));
    ASSERT_EQ(update.segments()[0].tracks().size(), 40u);
    EXPECT_EQ(update.segments()[0].tracks()[0].duration(), "1:39"); // s39: 99 s
    ASSERT_EQ(update.segments()[1].tracks().size(), 41u);
    EXPECT_EQ(update.segments()[1].tracks()[40].duration(), "2:00"); // s60: 120 s
    // The catalogue stage signs in anonymously.
    EXPECT_TRUE(d.context->auth->currentUser());
}

TEST_F(GatewayIntegrationTest, CatalogueFlagsAndLengths)
{
    // Active flags: "isactive" wins when present.
    const std::pair<Json, bool> flags[] = {
        {{{"isactive", false}, {"isActive", true}}, false},
        {{{"isactive", true}, {"isActive", false}}, true},
        {{{"isActive", false}}, false},
        {Json::object(), true},
    };
    // Lengths: numbers cut toward zero, texts of whole seconds; anything else keeps "9:59".
    const std::pair<Json, const char*> lengths[] = {
        {185, "3:05"}, {185.9, "3:05"}, {"185", "3:05"}, {0, "9:59"}, {0.5, "9:59"}, {"3:05", "9:59"},
    };
    std::vector<Json> entries;
    std::vector<Json> documents;
    std::string expected = "600:";
    int n = 0;
    // Flag songs have no duration, so each keeps the playlist's 9:59; only those counted active
    // are expected.
    for (const auto& [data, plays] : flags) {
        // n carries on into the length loop, so the ids are f1–f4 and then l5–l10.
        const std::string id = "f" + std::to_string(++n);
        entries.push_back(item(id, "9:59"));
        documents.push_back(doc("songs/" + id, data));
        if (plays)
            expected += " " + id + " 9:59";
    }
    // 185.9 cuts to 185, and 0.5 cuts to 0, which keeps 9:59; "3:05" is not whole seconds, so it
    // keeps 9:59 too.
    for (const auto& [duration, text] : lengths) {
        const std::string id = "l" + std::to_string(++n);
        entries.push_back(item(id, "9:59"));
        documents.push_back(doc("songs/" + id, {{"duration", duration}}));
        expected += " " + id + " " + text;
    }
    // A catalogue song with no duration stays, with its playlist length.
    entries.push_back(item("l-missing", "9:59"));
    documents.push_back(doc("songs/l-missing", Json::object()));
    expected += " l-missing 9:59";
    // Absent from the catalogue, so it is dropped from the expected line.
    entries.push_back(item("not-in-catalogue", "9:59"));
    day1(entries, documents);

    Device d = device("catalogue");
    StreamRecorder<PlaybackStateUpdate> recorder(d.gateway->watchPlaybackState(kVenue, day));
    ASSERT_TRUE(recorder.waitForValues(1, kStackWait));
    EXPECT_EQ(describe(recorder.values()[0]), std::vector<std::string>{expected});
}

TEST_F(GatewayIntegrationTest, AnnouncementsAreFilteredAmongTheAccountsOwn)
{
    // Announcement items are checked against users/u1/announcements only, so as-song is dropped
    // even though it exists under u2 and as a song.
    day1({item("a1", "0:09", "announcement"), item("a2", "0:09", "announcement"),
          item("a3", "0:09", "announcement"), item("a4", "0:09", "announcement"),
          item("as-song", "0:09", "announcement"), item("s1", "1:00")},
         {doc("users/u1/announcements/a1", {{"duration", "0:30"}}), doc("users/u1/announcements/a2", Json::object()),
          doc("users/u1/announcements/a3", {{"duration", "0:00"}}),
          doc("users/u1/announcements/a4", {{"isActive", false}}), doc("users/u2/announcements/as-song", Json::object()),
          doc("songs/as-song", Json::object()), doc("songs/s1", Json::object())});
    Device d = device("announcements");
    StreamRecorder<PlaybackStateUpdate> recorder(d.gateway->watchPlaybackState(kVenue, day));
    ASSERT_TRUE(recorder.waitForValues(1, kStackWait));
    // a1's "0:30" replaces 0:09; a2 (no duration) and a3 ("0:00") keep 0:09; a4 is inactive and
    // dropped.
    EXPECT_EQ(describe(recorder.values()[0]), std::vector<std::string>{"600: a1 0:30 a2 0:09 a3 0:09 s1 1:00"});
    // One collection listen serves all five announcement items.
    EXPECT_EQ(d.firestore->collectionListens, 1);
}

TEST_F(GatewayIntegrationTest, AFailedSignInLeavesTheSongsUnfiltered)
{
    day1({item("s1", "1:00"), item("s404", "2:00"), item("a1", "0:09", "announcement"),
          item("a404", "0:09", "announcement")},
         {doc("songs/s1", {{"duration", 185}}), doc("users/u1/announcements/a1", {{"duration", "0:30"}})});
    // With anonymous sign-up refused, the catalogue cannot be read.
    stack().admin("POST", "faults", {{"refuseSignUps", true}});
    Device d = device("no-sign-in");
    StreamRecorder<PlaybackStateUpdate> recorder(d.gateway->watchPlaybackState(kVenue, day));
    ASSERT_TRUE(recorder.waitForValues(1, kStackWait));
    // Songs stay as in the playlist, s404 included and s1 at 1:00 rather than 3:05, while
    // announcements are still filtered: a1 becomes 0:30 and a404 is dropped.
    EXPECT_EQ(describe(recorder.values()[0]), std::vector<std::string>{"600: s1 1:00 s404 2:00 a1 0:30"});
    // No by-id listen was started for the songs.
    EXPECT_TRUE(d.firestore->idQueries.empty());
    EXPECT_FALSE(d.context->auth->currentUser());
}

TEST_F(GatewayIntegrationTest, ABranchRenameGivesAnEqualUpdate)
{
    day1({item("s1"), item("a1", "0:09", "announcement")},
         {doc("songs/s1", {{"duration", 185}}), doc("users/u1/announcements/a1", Json::object())});
    Device d = device("rename");
    StreamRecorder<PlaybackStateUpdate> recorder(d.gateway->watchPlaybackState(kVenue, day));
    ASSERT_TRUE(recorder.waitForValues(1, kStackWait));
    // Seeding replaces the whole branch document; only the name differs from the first version.
    seed({doc("users/u1/branches/B-1",
              {{"id", "B-1"}, {"planId", "p1"}, {"canChangePlaylistSongs", true}, {"name", "Yeni Ad"}})});
    ASSERT_TRUE(recorder.waitForValues(2, kStackWait));
    EXPECT_TRUE(recorder.values()[1].ok());
    // Same segments, plan id and flag as before the rename.
    EXPECT_EQ(describe(recorder.values()[1]), describe(recorder.values()[0]));
    EXPECT_EQ(recorder.values()[1].planId(), recorder.values()[0].planId());
    EXPECT_EQ(recorder.values()[1].canChangePlaylistSongs(), recorder.values()[0].canChangePlaylistSongs());
    EXPECT_EQ(d.firestore->idQueries.size(), 2u); // the catalogue stage was made again
}

TEST_F(GatewayIntegrationTest, PlaybackAddresses)
{
    // One song clip and one announcement clip, each 3 seconds, served by the stack's media.
    seed({doc("songs/s1", Json::object()), doc("users/u1/announcements/a1", Json::object())}, Json::object(),
         Json::array({Json{{"kind", "song"}, {"id", "s1"}, {"tone", 220}, {"seconds", 3}},
                      Json{{"kind", "announcement"}, {"userId", "u1"}, {"id", "a1"}, {"speak", "Merhaba"},
                           {"seconds", 3}}}));
    Device d = device("urls");
    const std::string song = runTask(d.gateway->getStreamUrl(kVenue, PlaylistMediaItem("s1", "", "0:03")));
    const std::string announcement = runTask(
        d.gateway->getStreamUrl(kVenue, PlaylistMediaItem("a1", "", "0:03", PlaylistItemType::announcement)));
    // Asking for a stream address signs in.
    EXPECT_TRUE(d.context->auth->currentUser());
    EXPECT_EQ(song.rfind("http://", 0), 0u) << song;
    EXPECT_NE(song, announcement);

    try {
        // An id with no catalogue song throws a not-found AudioSourceException with a non-empty
        // message.
        runTask(d.gateway->getStreamUrl(kVenue, PlaylistMediaItem("s404", "", "0:03")));
        ADD_FAILURE() << "no failure for a missing song";
    } catch (const AudioSourceException& e) {
        EXPECT_TRUE(e.isNotFound());
        EXPECT_FALSE(e.message().empty());
    }

    // The callable function now answers 200 with an empty url.
    stack().admin("POST", "faults", {{"functionReply", {{"status", 200}, {"body", {{"result", {{"url", ""}}}}}}}});
    try {
        runTask(d.gateway->getStreamUrl(kVenue, PlaylistMediaItem("s1", "", "0:03")));
        ADD_FAILURE() << "no failure for an empty address";
    } catch (const AudioSourceException& e) {
        // An empty address is an error with this fixed message and is not a not-found error.
        EXPECT_EQ(e.message(), "Çalınabilir medya bulunamadı.");
        EXPECT_FALSE(e.isNotFound());
    }
}

TEST_F(GatewayIntegrationTest, ServerTimeFromTheNetworkTime)
{
    const DateTime target = DateTime::utc(2026, 3, 10, 21, 30, 0);
    // The SNTP server answers with its own time shifted by this much, so it reports about the
    // target.
    const std::int64_t offsetMs = target.millisecondsSinceEpoch() - QDateTime::currentMSecsSinceEpoch();
    // Set before the device exists, so its first SNTP query already sees the offset.
    stack().admin("POST", "faults", {{"sntpOffsetMs", offsetMs}});
    Device d = device("ntp");
    const DateTime server = runTask(d.gateway->getServerTime());
    // 21:30 UTC on 10 March reads as 00:30 on 11 March, so the server time is given at UTC+3.
    EXPECT_EQ(server.year(), 2026);
    EXPECT_EQ(server.month(), 3);
    EXPECT_EQ(server.day(), 11);
    EXPECT_EQ(server.hour(), 0);
    EXPECT_EQ(server.minute(), 30);
    EXPECT_LT(server.second(), 30); // the few seconds the test has run since setting the offset
}

TEST_F(GatewayIntegrationTest, ServerTimeFallsBackToTheLocalClock)
{
    testing::ScopedTimeZone zone("UTC-1"); // POSIX sign: UTC+1
    // The stack's SNTP server no longer answers.
    stack().admin("POST", "faults", {{"sntpDrop", true}});
    // 10:00 at UTC+1 is 09:00 UTC, which reads as 12:00 at UTC+3.
    FakeClock local(DateTime::local(2026, 3, 10, 10, 0, 0));
    // The fake clock is the fallback the gateway reads when SNTP fails.
    Device d = device("no-ntp", &local);
    const DateTime server = runTask(d.gateway->getServerTime());
    EXPECT_EQ(server.year(), 2026);
    EXPECT_EQ(server.month(), 3);
    EXPECT_EQ(server.day(), 10);
    EXPECT_EQ(server.hour(), 12);
    EXPECT_EQ(server.minute(), 0);
    EXPECT_EQ(server.second(), 0);
}

TEST_F(GatewayIntegrationTest, MaintenanceFlagFollowsTheSettingsDocument)
{
    Device d = device("maintenance");
    // Built on the device's context.
    GlobalConfigService service(*d.context);
    StreamRecorder<bool> recorder(service.watchMaintenanceMode());
    ASSERT_TRUE(recorder.waitForValues(1, kStackWait));
    // Missing document gives false, not an error.
    EXPECT_FALSE(recorder.values()[0]); // no settings document
    seed({doc("globalConfig/appSettings", {{"isUnderMaintain", true}})});
    ASSERT_TRUE(recorder.waitForValues(2, kStackWait));
    EXPECT_TRUE(recorder.values()[1]);
    // Seeding replaces the whole document, so isUnderMaintain is gone and the flag is false again.
    seed({doc("globalConfig/appSettings", {{"other", 1}})});
    ASSERT_TRUE(recorder.waitForValues(3, kStackWait));
    EXPECT_FALSE(recorder.values()[2]);
    // The flag was never reported as a stream error.
    EXPECT_TRUE(recorder.errors().empty());
}

} // namespace
} // namespace velmora
