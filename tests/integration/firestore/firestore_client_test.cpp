// The Firestore client against the real Cloud Firestore emulator.

#include "common/local_stack.h"
#include "common/run_task.h"
#include "common/stream_recorder.h"
#include "platform/deployment.h"
#include "plugins/firestore/firestore_client.h"

#include <gtest/gtest.h>

#include <QByteArray>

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

    std::unique_ptr<FirestoreClient> makeClient(IdTokenProvider tokens = {})
    {
        FirestoreSettings settings;
        settings.projectId = LocalStack::projectId;
        settings.emulatorHost = host();
        settings.initialBackoff = std::chrono::milliseconds(200);
        settings.maxBackoff = std::chrono::seconds(2);
        return std::make_unique<FirestoreClient>(settings, std::move(tokens));
    }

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
        {"emulators", {{"firestore", host()}}},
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
    ASSERT_EQ(tokenRequests, 2);

    gateOpen = false;
    stopFirestore();
    // Both listeners noticed the break and are re-opening.
    ASSERT_TRUE(waitUntil([&] { return tokenRequests >= 4; }, std::chrono::seconds(20)));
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

} // namespace
} // namespace velmora
