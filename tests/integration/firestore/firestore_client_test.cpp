// The Firestore client against the real Cloud Firestore emulator.

#include "common/local_stack.h"
#include "common/run_task.h"
#include "common/stream_recorder.h"
#include "platform/deployment.h"
#include "plugins/firestore/firestore_client.h"
#include "support/clock.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>

#include <memory>
#include <optional>
#include <vector>

namespace velmora {
namespace {

using stack::LocalStack;
using testing::runTask;
using testing::StreamRecorder;
using testing::waitUntil;

DocumentDatabaseError errorOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const DocumentDatabaseError& e) {
        return e;
    } catch (const std::exception& e) {
        return DocumentDatabaseError(-1, std::string("not a DocumentDatabaseError: ") + e.what());
    }
}

std::string unsignedJwt(const std::string& uid)
{
    const Json header = {{"alg", "none"}, {"typ", "JWT"}};
    const Json claims = {{"sub", uid},
                         {"user_id", uid},
                         {"aud", LocalStack::projectId},
                         {"iss", std::string("https://securetoken.google.com/") + LocalStack::projectId},
                         {"iat", 1700000000},
                         {"exp", 4100000000},
                         {"auth_time", 1700000000},
                         {"firebase", {{"sign_in_provider", "anonymous"}}}};
    const auto encode = [](const Json& json) {
        return QByteArray::fromStdString(json.dump())
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
            .toStdString();
    };
    return encode(header) + "." + encode(claims) + ".";
}

// Every case starts with an empty emulator whose rules let anyone read and write.
class FirestoreClientTest : public testing::LocalStackTest {
protected:
    void SetUp() override
    {
        startFirestore(); // in case a case left it stopped
        LocalStackTest::SetUp();
        stack().setFirestoreRules(LocalStack::openFirestoreRules);
    }

    std::unique_ptr<FirestoreClient> makeClient(IdTokenProvider tokens = {}, Clock& clock = Clock::system())
    {
        FirestoreSettings settings;
        settings.projectId = LocalStack::projectId;
        settings.emulatorHost = host();
        settings.initialBackoff = std::chrono::milliseconds(200);
        settings.maxBackoff = std::chrono::seconds(2);
        settings.targetLinger = linger;
        settings.streamIdle = idle;
        return std::make_unique<FirestoreClient>(settings, std::move(tokens), clock);
    }

    static constexpr auto linger = std::chrono::seconds(5);
    static constexpr auto idle = std::chrono::seconds(60);

    static std::string host() { return stack().endpoints().firestore.toStdString(); }
    // Replaces the whole document, as the owner (the rules do not apply).
    static void setDocument(const std::string& path, const Json& data)
    {
        seed({{"documents", {{{"path", path}, {"data", data}}}}});
    }
    static void deleteDocument(const std::string& path) { stack().deleteDocument(path); }
    static void setRules(const std::string& rules) { stack().setFirestoreRules(QString::fromStdString(rules)); }
    static void stopFirestore() { stack().stopFirestore(); }
    // A restarted emulator has the stack's rules again: they are opened up as for a new case.
    static void startFirestore()
    {
        if (stack().firestoreRunning())
            return;
        stack().startFirestore();
        stack().setFirestoreRules(LocalStack::openFirestoreRules);
    }
};

TEST_F(FirestoreClientTest, DocumentListenerReportsTheStateThenEachChangeOfContent)
{
    auto client = makeClient();
    StreamRecorder<DocumentSnapshot> recording(client->doc("globalConfig/appSettings").snapshots());

    ASSERT_TRUE(recording.waitForValues(1));
    EXPECT_FALSE(recording.values()[0].exists());
    EXPECT_TRUE(recording.values()[0].data().is_null());
    EXPECT_EQ(recording.values()[0].id(), "appSettings");

    setDocument("globalConfig/appSettings", {{"isUnderMaintain", true}});
    ASSERT_TRUE(recording.waitForValues(2));
    EXPECT_TRUE(recording.values()[1].exists());
    EXPECT_EQ(recording.values()[1].data(), (Json{{"isUnderMaintain", true}}));

    setDocument("globalConfig/appSettings", {{"isUnderMaintain", false}, {"note", "bakım"}});
    ASSERT_TRUE(recording.waitForValues(3));
    EXPECT_EQ(recording.values()[2].data(), (Json{{"isUnderMaintain", false}, {"note", "bakım"}}));

    deleteDocument("globalConfig/appSettings");
    ASSERT_TRUE(recording.waitForValues(4));
    EXPECT_FALSE(recording.values()[3].exists());
    EXPECT_TRUE(recording.errors().empty());
}

TEST_F(FirestoreClientTest, DeploymentSettingsNameTheEmulator)
{
    const Json file = {
        {"backend",
         {{"apiKey", "test-key"},
          {"appId", "1:1:web:1"},
          {"projectId", LocalStack::projectId},
          {"databaseURL", "https://demo-velmora.firebaseio.com"}}},
        // Emulated Firestore takes emulated sign-in: a production token must not go to it.
        {"emulators", {{"firestore", host()}, {"auth", stack().endpoints().http.toStdString()}}},
    };
    setDocument("globalConfig/appSettings", {{"isUnderMaintain", true}});
    auto client = FirestoreClient::fromDeployment(DeploymentSettings::parse(file.dump(), "test"), nullptr);
    StreamRecorder<DocumentSnapshot> recording(client->doc("globalConfig/appSettings").snapshots());
    ASSERT_TRUE(recording.waitForValues(1));
    EXPECT_EQ(recording.values()[0].data(), (Json{{"isUnderMaintain", true}}));
}

TEST_F(FirestoreClientTest, ValuesKeepTheirKinds)
{
    const auto reference = std::string("projects/demo-velmora/databases/(default)/documents/users/u1/playlists/p1");
    const Json data = {
        {"array", Json::array({1, "two", 3.5})},
        {"bytes", document_value::bytes(std::string("\x00\x01\xff", 3))},
        {"double", 2.0},
        {"flag", true},
        {"geo", document_value::geoPoint(41.0082, 28.9784)},
        {"integer", 9007199254740993LL},
        {"map", {{"inner", {{"deep", nullptr}}}}},
        {"none", nullptr},
        {"playlist", document_value::reference(reference)},
        {"text", "Günaydın İstanbul"},
        {"when", document_value::timestamp(1767225600, 123456000)},
    };
    setDocument("kinds/one", data);

    auto client = makeClient();
    StreamRecorder<DocumentSnapshot> recording(client->doc("kinds/one").snapshots());
    ASSERT_TRUE(recording.waitForValues(1));
    const auto& got = recording.values()[0].data();
    EXPECT_TRUE(document_value::same(got, data)) << got.dump();
    EXPECT_TRUE(got["integer"].is_number_integer());
    EXPECT_TRUE(got["double"].is_number_float());
    EXPECT_EQ(got["when"].get_binary().subtype(), static_cast<std::uint8_t>(DocumentKind::timestamp));
    EXPECT_EQ(got["playlist"].get_binary().subtype(), static_cast<std::uint8_t>(DocumentKind::reference));
}

TEST_F(FirestoreClientTest, CollectionListenerListsTheDocumentsWithIdAndData)
{
    setDocument("users/u1/announcements/a1", {{"isActive", true}});
    setDocument("users/u1/announcements/a2", {{"duration", "0:30"}});
    setDocument("users/u2/announcements/other", {{"isActive", true}});

    auto client = makeClient();
    StreamRecorder<QuerySnapshot> recording(client->collection("users/u1/announcements").snapshots());
    ASSERT_TRUE(recording.waitForValues(1));
    ASSERT_EQ(recording.values()[0].size(), 2u);
    EXPECT_EQ(recording.values()[0].documents[0].id(), "a1");
    EXPECT_EQ(recording.values()[0].documents[0].reference().path(), "users/u1/announcements/a1");
    EXPECT_EQ(recording.values()[0].documents[1].data(), (Json{{"duration", "0:30"}}));

    setDocument("users/u1/announcements/a3", {{"isActive", false}});
    ASSERT_TRUE(recording.waitForValues(2));
    EXPECT_EQ(recording.values()[1].size(), 3u);

    deleteDocument("users/u1/announcements/a1");
    ASSERT_TRUE(recording.waitForValues(3));
    ASSERT_EQ(recording.values()[2].size(), 2u);
    EXPECT_EQ(recording.values()[2].documents[0].id(), "a2");
}

TEST_F(FirestoreClientTest, ByIdListenerTakesThirtyIdsAndListsThoseThatExist)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 30; ++i)
        ids.push_back("song" + std::to_string(i));
    setDocument("songs/song3", {{"duration", 185}});
    setDocument("songs/song29", {{"duration", "200"}});
    setDocument("songs/elsewhere", {{"duration", 1}});

    auto client = makeClient();
    StreamRecorder<QuerySnapshot> recording(client->collection("songs").whereIdIn(ids));
    ASSERT_TRUE(recording.waitForValues(1));
    ASSERT_EQ(recording.values()[0].size(), 2u);
    EXPECT_EQ(recording.values()[0].documents[0].id(), "song29");
    EXPECT_EQ(recording.values()[0].documents[1].id(), "song3");

    setDocument("songs/song3", {{"duration", 186}});
    ASSERT_TRUE(recording.waitForValues(2));
    EXPECT_EQ(recording.values()[1].documents[1].data(), (Json{{"duration", 186}}));
    EXPECT_TRUE(recording.errors().empty());

    ids.push_back("song30");
    EXPECT_THROW(client->collection("songs").whereIdIn(ids), DocumentDatabaseError);
}

TEST_F(FirestoreClientTest, CollectionGroupQueryGivesDataAndTheOwningDocument)
{
    setDocument("users/u1/branches/B-1", {{"id", "B-1"}, {"name", "Kadıköy"}});
    setDocument("users/u2/branches/B-2", {{"id", "B-2"}, {"name", "Beşiktaş"}});
    setDocument("branches/R", {{"id", "R"}});

    auto client = makeClient();
    auto found = runTask(client->queryCollectionGroup({"branches", "id", "B-2", 1}));
    ASSERT_EQ(found.size(), 1u);
    const auto& branch = found.documents[0];
    EXPECT_EQ(branch.data()["name"], "Beşiktaş");
    EXPECT_EQ(branch.reference().parent().id(), "branches");
    ASSERT_TRUE(branch.reference().parent().parent());
    EXPECT_EQ(branch.reference().parent().parent()->id(), "u2");

    auto root = runTask(client->queryCollectionGroup({"branches", "id", "R", 1}));
    ASSERT_EQ(root.size(), 1u);
    EXPECT_FALSE(root.documents[0].reference().parent().parent());

    EXPECT_TRUE(runTask(client->queryCollectionGroup({"branches", "id", "nope", 1})).empty());
}

TEST_F(FirestoreClientTest, BurstOfWritesEndsWithTheLastValue)
{
    setDocument("burst/doc", {{"n", 0}});
    auto client = makeClient();
    StreamRecorder<DocumentSnapshot> recording(client->doc("burst/doc").snapshots());
    ASSERT_TRUE(recording.waitForValues(1));

    for (int n = 1; n <= 100; ++n)
        setDocument("burst/doc", {{"n", n}});
    ASSERT_TRUE(waitUntil([&] { return recording.values().back().data()["n"] == 100; }));
    std::int64_t last = -1;
    for (const auto& snapshot : recording.values()) {
        const auto n = snapshot.data()["n"].get<std::int64_t>();
        EXPECT_GT(n, last) << "a snapshot of older or repeated data";
        last = n;
    }
    EXPECT_TRUE(recording.errors().empty());
}

TEST_F(FirestoreClientTest, RefusedPermissionEndsTheListenerWithTheServersMessage)
{
    setRules("rules_version = '2';\n"
                       "service cloud.firestore {\n"
                       "  match /databases/{database}/documents {\n"
                       "    match /open/{id} { allow read: if true; }\n"
                       "    match /members/{id} { allow read: if request.auth != null; }\n"
                       "  }\n"
                       "}\n");
    setDocument("members/m1", {{"v", 1}});
    auto client = makeClient();

    StreamRecorder<DocumentSnapshot> refused(client->doc("secret/s1").snapshots());
    ASSERT_TRUE(refused.waitForErrors());
    const auto error = errorOf(refused.errors()[0]);
    EXPECT_EQ(error.code(), DocumentDatabaseError::permissionDenied) << error.message();
    EXPECT_FALSE(error.message().empty());
    EXPECT_NE(error.message(), "The server removed the listen target.");
    EXPECT_TRUE(waitUntil([&] { return refused.done(); }));
    EXPECT_TRUE(refused.values().empty());

    try {
        runTask(client->queryCollectionGroup({"secret", "id", "x", 1}));
        ADD_FAILURE() << "the query was not refused";
    } catch (const DocumentDatabaseError& e) {
        EXPECT_EQ(e.code(), DocumentDatabaseError::permissionDenied) << e.message();
    }

    // With a signed-in user's token the same client reads what members may read.
    auto signedIn = makeClient([]() -> QCoro::Task<std::optional<std::string>> { co_return unsignedJwt("user-1"); });
    StreamRecorder<DocumentSnapshot> member(signedIn->doc("members/m1").snapshots());
    ASSERT_TRUE(member.waitForValues(1));
    EXPECT_EQ(member.values()[0].data(), (Json{{"v", 1}}));
    StreamRecorder<DocumentSnapshot> anonymous(client->doc("members/m1").snapshots());
    ASSERT_TRUE(anonymous.waitForErrors());
}

TEST_F(FirestoreClientTest, ListenersSurviveARestartOfTheServer)
{
    setDocument("state/one", {{"v", 1}});
    setDocument("songs/a", {{"d", 1}});
    setDocument("songs/b", {{"d", 2}});

    // New streams wait at this gate for their token, so the test decides when the
    // listeners may come back.
    bool gateOpen = true;
    int tokenRequests = 0;
    auto client = makeClient([&]() -> QCoro::Task<std::optional<std::string>> {
        ++tokenRequests;
        while (!gateOpen)
            co_await Clock::system().sleep(std::chrono::milliseconds(10));
        co_return std::nullopt;
    });
    StreamRecorder<DocumentSnapshot> document(client->doc("state/one").snapshots());
    StreamRecorder<QuerySnapshot> songs(client->collection("songs").snapshots());
    ASSERT_TRUE(document.waitForValues(1));
    ASSERT_TRUE(songs.waitForValues(1));
    const int streams = tokenRequests; // one stream each (a busy server may have made it more)

    gateOpen = false;
    stopFirestore();
    // Both streams noticed the break and are re-opening.
    ASSERT_TRUE(waitUntil([&] { return tokenRequests >= streams + 2; }, std::chrono::seconds(20)));
    startFirestore();
    // The restarted server lost its data: it is seeded again, the document unchanged and
    // one song added.
    setDocument("state/one", {{"v", 1}});
    setDocument("songs/a", {{"d", 1}});
    setDocument("songs/b", {{"d", 2}});
    setDocument("songs/c", {{"d", 3}});
    gateOpen = true;

    ASSERT_TRUE(songs.waitForValues(2));
    EXPECT_EQ(songs.values()[1].size(), 3u);
    setDocument("state/one", {{"v", 2}});
    ASSERT_TRUE(document.waitForValues(2));
    EXPECT_EQ(document.values()[1].data(), (Json{{"v", 2}}));
    // One more round trip on the song listener, so anything still to come has come.
    setDocument("songs/d", {{"d", 4}});
    ASSERT_TRUE(songs.waitForValues(3));

    EXPECT_EQ(document.values().size(), 2u) << "a duplicate or empty snapshot after the restart";
    EXPECT_EQ(songs.values().size(), 3u) << "a duplicate or empty snapshot after the restart";
    EXPECT_TRUE(document.errors().empty());
    EXPECT_TRUE(songs.errors().empty());
}

TEST_F(FirestoreClientTest, CancellingCompletesWhileTheServerIsAway)
{
    auto client = makeClient();
    StreamRecorder<DocumentSnapshot> recording(client->doc("state/two").snapshots());
    ASSERT_TRUE(recording.waitForValues(1));
    stopFirestore();
    runTask(recording.cancel());
    EXPECT_FALSE(recording.isActive());
    startFirestore();
}

// ---- Shared targets, the linger and the memory cache

// Waits for `condition` with a client on `clock`, moving the clock on so that the
// client's re-connection back-off passes; only while its listeners are alive (no linger
// is running then).
template <typename Condition>
bool waitAdvancing(FakeClock& clock, Condition condition)
{
    return waitUntil(
        [&] {
            if (condition())
                return true;
            clock.advance(std::chrono::milliseconds(100));
            return false;
        },
        std::chrono::seconds(30));
}

// The emulator can take seconds to answer on a busy machine.
const auto patient = testing::Wait::realTime(std::chrono::seconds(30));

std::string stackRules()
{
    QFile file(stack::defaultRulesFile());
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("no rules file");
    return file.readAll().toStdString();
}

TEST_F(FirestoreClientTest, ASecondListenerOfAHeldQueryAnswersBeforeAnyServerRoundTrip)
{
    setDocument("songs/a", {{"d", 1}});
    setDocument("songs/b", {{"d", 2}});
    auto client = makeClient();
    StreamRecorder<QuerySnapshot> first(client->collection("songs").whereIdIn({"a", "b", "c"}));
    ASSERT_TRUE(first.waitForValues(1, patient));
    EXPECT_FALSE(first.values()[0].fromCache);
    const auto before = client->listenStatistics();

    StreamRecorder<QuerySnapshot> second(client->collection("songs").whereIdIn({"c", "b", "a"}));
    StreamRecorder<DocumentSnapshot> held(client->doc("songs/a").snapshots());
    StreamRecorder<DocumentSnapshot> absent(client->doc("songs/c").snapshots());
    FakeClock::deliverPostedEvents(); // no waiting: what is answered now came from memory
    ASSERT_EQ(second.values().size(), 1u);
    EXPECT_EQ(second.values()[0], first.values()[0]);
    EXPECT_FALSE(second.values()[0].fromCache) << "the shared target itself is in step";
    ASSERT_EQ(held.values().size(), 1u);
    EXPECT_TRUE(held.values()[0].fromCache());
    EXPECT_EQ(held.values()[0].data(), (Json{{"d", 1}}));
    ASSERT_EQ(absent.values().size(), 1u);
    EXPECT_FALSE(absent.values()[0].exists());
    EXPECT_EQ(client->listenStatistics().targetsAdded, before.targetsAdded + 2) << "the same ids share one target";

    // The shared target goes on with the server's answers, for both of its listeners.
    setDocument("songs/a", {{"d", 10}});
    ASSERT_TRUE(first.waitForValues(2, patient));
    ASSERT_TRUE(second.waitForValues(2, patient));
    EXPECT_EQ(second.values()[1], first.values()[1]);
}

TEST_F(FirestoreClientTest, AReListenWithinTheLingerAnswersAtOnceWithWhatChangedMeanwhile)
{
    setDocument("songs/a", {{"d", 1}});
    setDocument("songs/b", {{"d", 2}});
    FakeClock clock; // the linger does not run out in this case
    auto client = makeClient({}, clock);
    {
        StreamRecorder<QuerySnapshot> query(client->collection("songs").whereIdIn({"a", "b"}));
        StreamRecorder<DocumentSnapshot> gone(client->doc("songs/b").snapshots());
        ASSERT_TRUE(waitAdvancing(clock, [&] { return !query.values().empty() && !gone.values().empty(); }));
    } // both cancelled: their targets linger
    const auto targets = client->listenStatistics().targetsAdded;
    setDocument("songs/a", {{"d", 3}});
    deleteDocument("songs/b");

    // The lingering targets go on hearing the server: re-listen until one shows both
    // changes. (A re-listen that meets a change on its way waits for that change's
    // consistent point instead of answering at once.)
    const auto showsTheChanges = [](const QuerySnapshot& query) {
        return query.size() == 1 && query.documents[0].data() == Json{{"d", 3}};
    };
    bool seen = false;
    for (int round = 0; !seen && round < 300; ++round) {
        StreamRecorder<QuerySnapshot> query(client->collection("songs").whereIdIn({"b", "a"}));
        StreamRecorder<DocumentSnapshot> gone(client->doc("songs/b").snapshots());
        ASSERT_TRUE(query.waitForValues(1, patient));
        ASSERT_TRUE(gone.waitForValues(1, patient));
        // One stream, one consistent point: the two never disagree.
        EXPECT_EQ(showsTheChanges(query.values()[0]), !gone.values()[0].exists()) << "round " << round;
        seen = showsTheChanges(query.values()[0]);
        if (!seen)
            waitUntil([] { return false; }, std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(seen);

    // Nothing changes any more: a re-listen answers at once, with both changes.
    StreamRecorder<QuerySnapshot> query(client->collection("songs").whereIdIn({"a", "b"}));
    StreamRecorder<DocumentSnapshot> gone(client->doc("songs/b").snapshots());
    FakeClock::deliverPostedEvents();
    ASSERT_EQ(query.values().size(), 1u);
    ASSERT_EQ(gone.values().size(), 1u);
    EXPECT_TRUE(showsTheChanges(query.values()[0]));
    EXPECT_FALSE(query.values()[0].fromCache) << "answered by its own lingering target";
    EXPECT_FALSE(gone.values()[0].exists());
    EXPECT_EQ(client->listenStatistics().targetsAdded, targets) << "no target was added again";
}

TEST_F(FirestoreClientTest, AReListenAfterTheLingerSeesTheKeptResultThenTheServersAndLaterNothingStale)
{
    setDocument("songs/a", {{"d", 1}});
    FakeClock clock;
    auto client = makeClient({}, clock);
    {
        StreamRecorder<DocumentSnapshot> document(client->doc("songs/a").snapshots());
        ASSERT_TRUE(waitAdvancing(clock, [&] { return !document.values().empty(); }));
    }
    clock.advance(linger);
    const auto before = client->listenStatistics();
    setDocument("songs/a", {{"d", 2}});

    // The target went, its result is kept: from the cache once the server took the target
    // on again, then the server's.
    {
        StreamRecorder<DocumentSnapshot> again(client->doc("songs/a").snapshots());
        ASSERT_TRUE(again.waitForValues(1, patient));
        EXPECT_TRUE(again.values()[0].fromCache());
        EXPECT_EQ(again.values()[0].data(), (Json{{"d", 1}}));
        ASSERT_TRUE(waitAdvancing(clock, [&] { return again.values().size() > 1; }));
        EXPECT_FALSE(again.values()[1].fromCache());
        EXPECT_EQ(again.values()[1].data(), (Json{{"d", 2}}));
        EXPECT_EQ(client->listenStatistics().targetsAdded, before.targetsAdded + 1);
    }

    // Once the keep time is over, a listener waits for the server and sees nothing stale.
    clock.advance(linger);
    clock.advance(idle);
    setDocument("songs/a", {{"d", 3}});
    StreamRecorder<DocumentSnapshot> later(client->doc("songs/a").snapshots());
    FakeClock::deliverPostedEvents();
    EXPECT_TRUE(later.values().empty()) << "nothing is kept to answer from";
    ASSERT_TRUE(waitAdvancing(clock, [&] { return !later.values().empty(); }));
    EXPECT_FALSE(later.values()[0].fromCache());
    EXPECT_EQ(later.values()[0].data(), (Json{{"d", 3}}));
}

// ---- The Listen stream kept open without targets

TEST_F(FirestoreClientTest, AStreamWithoutTargetsStaysOpenForTheIdleTimeThenEnds)
{
    setDocument("songs/a", {{"d", 1}});
    FakeClock clock;
    auto client = makeClient({}, clock);
    {
        StreamRecorder<DocumentSnapshot> document(client->doc("songs/a").snapshots());
        ASSERT_TRUE(waitAdvancing(clock, [&] { return !document.values().empty(); }));
    }
    clock.advance(linger); // the target goes; its stream stays open
    const auto before = client->listenStatistics();
    setDocument("songs/a", {{"d", 2}});

    // Within the idle time (a day change, the end of a blocked period): the new target
    // rides the open stream; the kept result answers once the server took the target on,
    // marked as from the cache, and the server's current answer follows.
    {
        StreamRecorder<DocumentSnapshot> again(client->doc("songs/a").snapshots());
        ASSERT_TRUE(again.waitForValues(1, patient));
        EXPECT_TRUE(again.values()[0].fromCache());
        EXPECT_EQ(again.values()[0].data(), (Json{{"d", 1}}));
        ASSERT_TRUE(waitAdvancing(clock, [&] { return again.values().size() > 1; }));
        EXPECT_FALSE(again.values()[1].fromCache());
        EXPECT_EQ(again.values()[1].data(), (Json{{"d", 2}}));
    }
    EXPECT_EQ(client->listenStatistics().streamsOpened, before.streamsOpened) << "a new stream was opened";
    EXPECT_EQ(client->listenStatistics().targetsAdded, before.targetsAdded + 1);

    // The idle time restarts with every last target that goes, and ends the stream when
    // it runs out: the next listener opens a stream again and is answered on it.
    clock.advance(linger);
    clock.advance(idle - std::chrono::seconds(1));
    {
        StreamRecorder<DocumentSnapshot> within(client->doc("songs/a").snapshots());
        ASSERT_TRUE(waitAdvancing(clock, [&] { return !within.values().empty(); }));
    }
    EXPECT_EQ(client->listenStatistics().streamsOpened, before.streamsOpened);
    clock.advance(linger);
    clock.advance(idle);
    setDocument("songs/a", {{"d", 3}});
    StreamRecorder<DocumentSnapshot> later(client->doc("songs/a").snapshots());
    ASSERT_TRUE(waitAdvancing(clock, [&] { return !later.values().empty(); }));
    EXPECT_FALSE(later.values()[0].fromCache()) << "nothing is kept beyond the idle time";
    EXPECT_EQ(later.values()[0].data(), (Json{{"d", 3}}));
    EXPECT_EQ(client->listenStatistics().streamsOpened, before.streamsOpened + 1);
}

TEST_F(FirestoreClientTest, AnIdleStreamThatBrokeDoesNotHoldUpTheNextListener)
{
    setDocument("songs/a", {{"d", 1}});
    FakeClock clock;
    auto client = makeClient({}, clock);
    {
        StreamRecorder<DocumentSnapshot> document(client->doc("songs/a").snapshots());
        ASSERT_TRUE(waitAdvancing(clock, [&] { return !document.values().empty(); }));
    }
    clock.advance(linger); // no target left on the open stream
    stopFirestore();
    startFirestore();
    setDocument("songs/a", {{"d", 2}});

    // Whether the break was noticed before this listener came or only on its target's
    // write, it is answered by the restarted server (after the kept result, from the
    // cache; the token it resumes with is one the restarted server never gave).
    StreamRecorder<DocumentSnapshot> again(client->doc("songs/a").snapshots());
    ASSERT_TRUE(waitAdvancing(clock, [&] { return !again.values().empty() && !again.values().back().fromCache(); }));
    EXPECT_EQ(again.values().back().data(), (Json{{"d", 2}}));
    for (std::size_t i = 0; i + 1 < again.values().size(); ++i)
        EXPECT_TRUE(again.values()[i].fromCache()) << "snapshot " << i;
    EXPECT_TRUE(again.errors().empty());
}

TEST_F(FirestoreClientTest, AListenerJoiningWhileTheServerStartsOverNeverSeesAnEmptyResult)
{
    setDocument("songs/a", {{"d", 1}});
    setDocument("songs/b", {{"d", 2}});
    bool gateOpen = true;
    int tokenRequests = 0;
    auto client = makeClient([&]() -> QCoro::Task<std::optional<std::string>> {
        ++tokenRequests;
        while (!gateOpen)
            co_await Clock::system().sleep(std::chrono::milliseconds(10));
        co_return std::nullopt;
    });
    StreamRecorder<QuerySnapshot> first(client->collection("songs").snapshots());
    ASSERT_TRUE(first.waitForValues(1, patient));
    const int streams = tokenRequests;

    gateOpen = false;
    stopFirestore();
    ASSERT_TRUE(waitUntil([&] { return tokenRequests > streams; }, std::chrono::seconds(20)));
    // The stream is away: nothing is answered from memory, not even the last result.
    StreamRecorder<QuerySnapshot> joining(client->collection("songs").snapshots());
    StreamRecorder<DocumentSnapshot> document(client->doc("songs/a").snapshots());
    FakeClock::deliverPostedEvents();
    EXPECT_TRUE(joining.values().empty());
    EXPECT_TRUE(document.values().empty());

    // The restarted server knows nothing of the old stream; its data is seeded again with
    // one song more. The resumed targets start over from there.
    startFirestore();
    setDocument("songs/a", {{"d", 1}});
    setDocument("songs/b", {{"d", 2}});
    setDocument("songs/c", {{"d", 3}});
    gateOpen = true;
    ASSERT_TRUE(joining.waitForValues(1, patient));
    EXPECT_EQ(joining.values()[0].size(), 3u);
    ASSERT_TRUE(first.waitForValues(2, patient));
    EXPECT_EQ(first.values()[1].size(), 3u);
    ASSERT_TRUE(document.waitForValues(1, patient));
    EXPECT_EQ(document.values()[0].data(), (Json{{"d", 1}}));
    for (const auto* recording : {&first, &joining})
        for (const auto& snapshot : recording->values())
            EXPECT_FALSE(snapshot.empty());
}

TEST_F(FirestoreClientTest, UnderTheStacksRulesARefusedListenerGetsTheServersMessageAndNothingFromTheCache)
{
    setRules(stackRules()); // the song catalogue: signed-in users only
    setDocument("songs/s1", {{"duration", 185}});
    std::optional<std::string> token = unsignedJwt("device-1");
    auto client = makeClient([&]() -> QCoro::Task<std::optional<std::string>> { co_return token; });
    StreamRecorder<QuerySnapshot> catalogue(client->collection("songs").whereIdIn({"s1"}));
    ASSERT_TRUE(catalogue.waitForValues(1, patient));
    ASSERT_EQ(catalogue.values()[0].size(), 1u);

    // Signed out: what the signed-in user's target held is not answered, and every target
    // is listened to again as nobody.
    token.reset();
    client->credentialsChanged(std::nullopt);
    StreamRecorder<DocumentSnapshot> song(client->doc("songs/s1").snapshots());
    ASSERT_TRUE(catalogue.waitForErrors(1, patient));
    ASSERT_TRUE(song.waitForErrors(1, patient));
    StreamRecorder<QuerySnapshot> again(client->collection("songs").whereIdIn({"s1"}));
    ASSERT_TRUE(again.waitForErrors(1, patient));
    for (const auto& error : {catalogue.errors()[0], song.errors()[0], again.errors()[0]}) {
        const auto refused = errorOf(error);
        EXPECT_EQ(refused.code(), DocumentDatabaseError::permissionDenied) << refused.message();
        EXPECT_FALSE(refused.message().empty());
        EXPECT_NE(refused.message(), "The server removed the listen target.");
    }
    EXPECT_EQ(catalogue.values().size(), 1u);
    EXPECT_TRUE(song.values().empty());
    EXPECT_TRUE(again.values().empty());
    EXPECT_TRUE(waitUntil([&] { return song.done() && again.done(); }));
}

TEST_F(FirestoreClientTest, AKeptResultAnswersNeitherTheNextUserNorARefusedListener)
{
    setRules("rules_version = '2';\n"
             "service cloud.firestore {\n"
             "  match /databases/{database}/documents {\n"
             "    match /users/{uid}/{document=**} { allow read: if request.auth != null && request.auth.uid == uid; }\n"
             "    match /songs/{id} { allow read: if true; }\n"
             "  }\n"
             "}\n");
    setDocument("users/alice/notes/n1", {{"v", 1}});
    setDocument("songs/a", {{"d", 1}});
    FakeClock clock;
    std::optional<std::string> token = unsignedJwt("alice");
    auto client = makeClient(
        [&]() -> QCoro::Task<std::optional<std::string>> {
            std::optional<std::string> current = token;
            co_return current;
        },
        clock);
    {
        StreamRecorder<DocumentSnapshot> alice(client->doc("users/alice/notes/n1").snapshots());
        StreamRecorder<DocumentSnapshot> song(client->doc("songs/a").snapshots());
        ASSERT_TRUE(alice.waitForValues(1, patient));
        ASSERT_TRUE(song.waitForValues(1, patient));
    }
    clock.advance(linger); // both targets go, their results are kept

    // Alice comes back to her document and, in the same turn, the user changes to bob, who
    // listens to it too: he hears the server's refusal and nothing of alice's.
    StreamRecorder<DocumentSnapshot> aliceAgain(client->doc("users/alice/notes/n1").snapshots());
    token = unsignedJwt("bob");
    client->credentialsChanged(token);
    StreamRecorder<DocumentSnapshot> bob(client->doc("users/alice/notes/n1").snapshots());
    ASSERT_TRUE(bob.waitForErrors(1, patient));
    EXPECT_EQ(errorOf(bob.errors()[0]).code(), DocumentDatabaseError::permissionDenied);
    EXPECT_TRUE(bob.values().empty()) << "alice's document reached bob";
    ASSERT_TRUE(aliceAgain.waitForErrors(1, patient));
    EXPECT_TRUE(aliceAgain.values().empty());

    // The rules change while a result is kept: the next listener hears the refusal alone.
    {
        StreamRecorder<DocumentSnapshot> song(client->doc("songs/a").snapshots());
        ASSERT_TRUE(song.waitForValues(1, patient));
        EXPECT_FALSE(song.values()[0].fromCache());
    }
    clock.advance(linger);
    setRules("rules_version = '2';\n"
             "service cloud.firestore {\n"
             "  match /databases/{database}/documents {\n"
             "    match /{document=**} { allow read: if false; }\n"
             "  }\n"
             "}\n");
    StreamRecorder<DocumentSnapshot> refused(client->doc("songs/a").snapshots());
    ASSERT_TRUE(refused.waitForErrors(1, patient));
    EXPECT_EQ(errorOf(refused.errors()[0]).code(), DocumentDatabaseError::permissionDenied);
    EXPECT_TRUE(refused.values().empty()) << "the kept result answered a refused listener";
    // (The next case's wipe fails with "call already cancelled" in the emulator while
    // nothing may be read.)
    setRules(LocalStack::openFirestoreRules);
}

// ---- A client that goes before its listeners and queries

TEST_F(FirestoreClientTest, StreamsAndQueriesThatOutliveTheirClientEndWithAnErrorAndTouchNothingOfIt)
{
    setDocument("songs/a", {{"d", 1}});
    setDocument("users/u1/branches/B-1", {{"id", "B-1"}});
    auto client = makeClient();
    StreamRecorder<DocumentSnapshot> document(client->doc("songs/a").snapshots());
    StreamRecorder<QuerySnapshot> query(client->collection("songs").snapshots());
    ASSERT_TRUE(document.waitForValues(1, patient));
    ASSERT_TRUE(query.waitForValues(1, patient));
    auto notListenedYet = client->doc("songs/a").snapshots();
    const auto reference = document.values()[0].reference();
    auto pending = client->queryCollectionGroup({"branches", "id", "B-1", 1});

    client.reset();

    const auto expectClosed = [](std::exception_ptr error) {
        const auto closed = errorOf(error);
        EXPECT_EQ(closed.code(), DocumentDatabaseError::cancelled);
        EXPECT_EQ(closed.message(), "The Firestore client was closed.");
    };
    ASSERT_EQ(document.errors().size(), 1u);
    ASSERT_EQ(query.errors().size(), 1u);
    expectClosed(document.errors()[0]);
    expectClosed(query.errors()[0]);
    EXPECT_TRUE(waitUntil([&] { return document.done() && query.done(); }));
    EXPECT_EQ(reference.database(), nullptr);
    EXPECT_EQ(query.values()[0].documents[0].reference().database(), nullptr);

    StreamRecorder<DocumentSnapshot> late(std::move(notListenedYet));
    StreamRecorder<DocumentSnapshot> throughTheReference(reference.snapshots());
    ASSERT_TRUE(late.waitForErrors(1, patient));
    ASSERT_TRUE(throughTheReference.waitForErrors(1, patient));
    expectClosed(late.errors()[0]);
    EXPECT_EQ(errorOf(throughTheReference.errors()[0]).code(), DocumentDatabaseError::cancelled);
    EXPECT_TRUE(late.values().empty());

    try {
        runTask(std::move(pending));
        ADD_FAILURE() << "the query outlived its client and succeeded";
    } catch (const DocumentDatabaseError& error) {
        EXPECT_EQ(error.code(), DocumentDatabaseError::cancelled) << error.message();
    }
}

} // namespace
} // namespace velmora
