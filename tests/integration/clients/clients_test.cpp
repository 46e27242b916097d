// The Firebase clients against the local stack: velmora-backend's realtime database,
// auth and functions, and its SNTP responder.

#include "common/run_task.h"
#include "common/stream_recorder.h"
#include "platform/auth_client.h"
#include "platform/deployment.h"
#include "platform/firebase_app.h"
#include "platform/functions_client.h"
#include "platform/platform_context.h"
#include "platform/sntp_client.h"
#include "plugins/auth/rest_auth_client.h"
#include "plugins/auth/secret_store.h"
#include "plugins/database/websocket_database.h"
#include "stack/local_stack.h"
#include "support/clock.h"
#include "support/stream.h"

#include <QDateTime>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace velmora {
namespace {

using testing::runTask;
using testing::StreamRecorder;
using testing::waitUntil;

stack::LocalStack& theStack()
{
    // Returns one LocalStack shared by every test in this process; it is started on the first call
    // and reused by every later test.
    static stack::LocalStack* instance = [] {
        // The lambda runs once because it initializes a function-local static. The object lives on
        // the heap and is never deleted, so no static destructor stops the stack at exit.
        auto* s = new stack::LocalStack();
        s->start();
        return s;
    }();
    return *instance;
}

// Each call blocks until a new, independent set of clients exists. Tests call it twice when they
// need a second connection, as in rt-ops-2 and race-a/race-b. The secret store is turned off.
std::shared_ptr<PlatformContext> makeContext(const std::string& name)
{
    PlatformContextOptions options;
    options.appName = name;
    options.useSecretStore = false;
    return runTask(createPlatformContextFromFile(theStack().deploymentFile().toStdString(), options));
}

database::WebSocketDatabase& wsOf(PlatformContext& context)
{
    // Throws std::bad_cast if the realtime database is not the WebSocket implementation. The tests
    // need its connectionCount and isConnected.
    return dynamic_cast<database::WebSocketDatabase&>(*context.realtimeDatabase);
}

// Posts a fault configuration to the stack's admin endpoint. Tests turn a flag back off by posting
// it again with false.
void faults(const Json& body)
{
    theStack().admin("POST", "faults", body);
}

Json readRealtime(const std::string& path)
{
    return theStack().readRealtime(QString::fromStdString(path));
}

// Searches every value the recorder has received, not only the latest, so an intermediate event
// counts even after later events arrive.
bool saw(const StreamRecorder<Json>& recorder, const Json& value)
{
    const auto& values = recorder.values();
    return std::find(values.begin(), values.end(), value) != values.end();
}

// The code of a realtime database error event.
std::string codeOf(std::exception_ptr error)
{
    // An exception_ptr can only be inspected by rethrowing it. Any other exception type maps to
    // "other", which no test expects, so a wrong error type fails the comparison.
    try {
        std::rethrow_exception(error);
    } catch (const RealtimeDatabaseError& e) {
        return e.code();
    } catch (...) {
        return "other";
    }
}

Json claimMap(const std::string& device)
{
    // The record a device writes to claim a branch. "since" holds the server-timestamp
    // placeholder; the set test checks that it is stored as a number near the current time.
    return {{"connected", true}, {"deviceId", device}, {"deviceName", ""}, {"since", RealtimeDatabase::serverTimestamp()}};
}

TransactionHandler claimRule(const std::string& device, int* runs = nullptr, std::vector<Json>* seen = nullptr)
{
    // The handler claims the record for `device`. It writes a claim when the node is null, not
    // connected, or held by this same device. It aborts with nullopt when another device holds it
    // while connected, and it throws on a non-object. If `runs` and `seen` are given, they count
    // the calls and keep each current value so the race test can check retries.
    return [device, runs, seen](const Json& current) -> std::optional<Json> {
        if (runs)
            ++*runs;
        if (seen)
            seen->push_back(current);
        if (current.is_null())
            return claimMap(device);
        // For example, the string "text" throws here. The transactions test expects that exception
        // to come out of runTransaction and the stored value to stay unchanged.
        if (!current.is_object())
            throw std::runtime_error("not a map");
        // The handler aborts only when connected is exactly true and deviceId differs.
        // {"connected": false, "deviceId": "x"}, or a record of this device, is claimed again with
        // a new "since".
        if (current.value("connected", Json(false)) == Json(true) && current.value("deviceId", Json()) != Json(device))
            return std::nullopt;
        return claimMap(device);
    };
}

class ClientsTest : public ::testing::Test {
protected:
    // Wipes the stack's data before each test so paths like presence/b1 start empty; the stack
    // process itself stays up.
    void SetUp() override { theStack().wipe(); }
};

TEST_F(ClientsTest, AuthSignsInRefreshesAndIsRefusedCleanly)
{
    auto context = makeContext("auth");
    auto& auth = *context->auth;
    EXPECT_FALSE(auth.currentUser());
    const AuthUser user = runTask(auth.signInAnonymously());
    EXPECT_FALSE(user.uid.empty());
    const std::string first = runTask(auth.idToken());
    // Passing true forces a refresh even while the cached token is still valid.
    const std::string refreshed = runTask(auth.idToken(true));
    EXPECT_FALSE(refreshed.empty());
    EXPECT_EQ(auth.currentUser()->uid, user.uid);
    (void)first;

    // The service refuses the stored user: it is dropped, and a new one is made.
    faults({{"refuseRefresh", true}});
    // With refreshes refused, a forced refresh throws AuthError and the client drops the stored
    // user, so currentUser becomes empty.
    EXPECT_THROW(runTask(auth.idToken(true)), AuthError);
    EXPECT_FALSE(auth.currentUser());
    // One post changes both flags: refreshes are allowed again and sign-ups are refused.
    faults({{"refuseRefresh", false}, {"refuseSignUps", true}});
    try {
        runTask(auth.signInAnonymously());
        FAIL();
    } catch (const AuthError& e) {
        EXPECT_EQ(e.code(), "operation-not-allowed");
    }
    faults({{"refuseSignUps", false}});
    // The earlier user was dropped, so the next anonymous sign-in gets a different uid.
    EXPECT_NE(runTask(auth.signInAnonymously()).uid, user.uid);
}

TEST_F(ClientsTest, RealtimeSetGetListenRemoveAndServerTimestamp)
{
    auto context = makeContext("rt-ops");
    runTask(context->auth->signInAnonymously());
    auto db = context->realtimeDatabase;
    auto ref = db->ref("presence/b1");

    // A node that does not exist reads as null Json.
    EXPECT_EQ(runTask(ref.get()), Json());
    StreamRecorder<Json> recorder(ref.valueChanges());
    // A new listener first delivers the current value, here null, before any change.
    ASSERT_TRUE(waitUntil([&] { return recorder.values().size() == 1; }));
    EXPECT_EQ(recorder.values()[0], Json());

    // The local time before the write. The stored server timestamp must be no earlier than this
    // minus 5 s, which allows for skew between the client and the stack.
    const auto before = QDateTime::currentMSecsSinceEpoch();
    runTask(ref.set(claimMap("d1")));
    const Json stored = readRealtime("/presence/b1");
    EXPECT_EQ(stored["deviceId"], "d1");
    ASSERT_TRUE(stored["since"].is_number());
    EXPECT_GE(stored["since"].get<std::int64_t>(), before - 5000);
    // The listener must deliver exactly the stored value, with the timestamp resolved.
    ASSERT_TRUE(waitUntil([&] { return saw(recorder, stored); }));
    EXPECT_EQ(runTask(ref.get()), stored);

    // The stack writes directly, not through the client, to show that the listener receives
    // changes made elsewhere.
    theStack().writeRealtime("/presence/b1", {{"connected", false}});
    ASSERT_TRUE(waitUntil([&] { return saw(recorder, Json{{"connected", false}}); }));

    runTask(ref.remove());
    EXPECT_EQ(readRealtime("/presence/b1"), Json());
    // After the removal, the latest event is null.
    ASSERT_TRUE(waitUntil([&] { return recorder.values().back().is_null(); }));

    // A value far longer than one frame goes out split and comes back whole.
    const std::string big(100'000, 'x');
    auto bigRef = db->ref("presence/big");
    // The value is 100,000 ASCII bytes followed by multibyte UTF-8 characters. The non-ASCII tail
    // shows that the text is unchanged after the split frames are put back together.
    runTask(bigRef.set({{"text", big + "ğüşıöç 🎵"}}));
    EXPECT_EQ(readRealtime("/presence/big")["text"], big + "ğüşıöç 🎵");
    // A second context reads the value over its own connection, so the large read is checked on a
    // client that never held it.
    auto other = makeContext("rt-ops-2");
    EXPECT_EQ(runTask(other->realtimeDatabase->ref("presence/big").get())["text"], big + "ğüşıöç 🎵");

    // Refused requests are RealtimeDatabaseErrors; listeners get error events.
    try {
        // The stack refuses writes under private/, and the refusal arrives as permission_denied.
        runTask(db->ref("private/x").set(1));
        FAIL();
    } catch (const RealtimeDatabaseError& e) {
        EXPECT_EQ(e.code(), "permission_denied");
    }
    StreamRecorder<Json> refused(db->ref("private/x").valueChanges());
    ASSERT_TRUE(waitUntil([&] { return !refused.errors().empty(); }));
    EXPECT_EQ(codeOf(refused.errors()[0]), "permission_denied");
    // The '.' in the key is rejected when the reference is built, before any request is sent.
    EXPECT_THROW(db->ref("presence/a.b"), RealtimeDatabaseError);
    // Cancels the listener before the context is destroyed at the end of the scope.
    runTask(recorder.cancel());
}

TEST_F(ClientsTest, TransactionsCommitAbortAndSeeTheirProposal)
{
    auto context = makeContext("tx");
    runTask(context->auth->signInAnonymously());
    auto ref = context->realtimeDatabase->ref("presence/b2");
    StreamRecorder<Json> recorder(ref.valueChanges());
    // Waits for the initial null event so the transaction starts after the listener is in place.
    ASSERT_TRUE(waitUntil([&] { return recorder.values().size() == 1; }));

    // The node is empty, so the handler writes a claim and the transaction commits.
    const TransactionResult claimed = runTask(ref.runTransaction(claimRule("me")));
    EXPECT_TRUE(claimed.committed);
    EXPECT_EQ(readRealtime("/presence/b2")["deviceId"], "me");
    // The listener saw the proposed value (server time estimated locally) and then the stored one.
    EXPECT_TRUE(std::any_of(recorder.values().begin(), recorder.values().end(),
                            [](const Json& v) { return v.is_object() && v["deviceId"] == "me"; }));

    // Another device now holds the record as connected.
    theStack().writeRealtime("/presence/b2", {{"connected", true}, {"deviceId", "other"}});
    ASSERT_TRUE(waitUntil([&] { return recorder.values().back().value("deviceId", Json()) == "other"; }));
    // The handler returns nullopt, so the transaction does not commit and "other" stays stored.
    const TransactionResult refused = runTask(ref.runTransaction(claimRule("me")));
    EXPECT_FALSE(refused.committed);
    EXPECT_EQ(readRealtime("/presence/b2")["deviceId"], "other");

    // A non-object value makes the handler throw; the value must stay as written.
    theStack().writeRealtime("/presence/b2", "text");
    ASSERT_TRUE(waitUntil([&] { return recorder.values().back() == Json("text"); }));
    EXPECT_THROW(runTask(ref.runTransaction(claimRule("me"))), std::runtime_error);
    EXPECT_EQ(readRealtime("/presence/b2"), "text");
    runTask(recorder.cancel());
}

// Looks for protocols/rtdb-hash-vectors.json in VELMORA_SHARED_DIR first. It then tries a "shared"
// folder in VELMORA_SOURCE_DIR and in each ancestor of it, and returns the first existing file or
// nullopt.
std::optional<std::filesystem::path> hashVectors()
{
    namespace fs = std::filesystem;
    std::vector<fs::path> candidates;
    if (const char* env = std::getenv("VELMORA_SHARED_DIR"))
        candidates.emplace_back(env);
    if (const char* source = std::getenv("VELMORA_SOURCE_DIR"))
        for (fs::path dir = fs::path(source); !dir.empty() && dir != dir.parent_path(); dir = dir.parent_path())
            candidates.push_back(dir / "shared");
    for (const auto& dir : candidates)
        if (fs::is_regular_file(dir / "protocols/rtdb-hash-vectors.json"))
            return dir / "protocols/rtdb-hash-vectors.json";
    return std::nullopt;
}

TEST_F(ClientsTest, TransactionHashesAgreeWithTheServerOnEveryVector)
{
    const auto file = hashVectors();
    if (!file)
        GTEST_SKIP() << "protocols/rtdb-hash-vectors.json not found (set VELMORA_SHARED_DIR)";
    std::ifstream in(*file);
    const Json vectors = Json::parse(in);
    auto context = makeContext("hash");
    auto db = context->realtimeDatabase;
    int index = 0;
    // Each vector gets its own numbered path, so no vector sees another's cached value.
    for (const auto& vector : vectors) {
        const Json& value = vector.at("value");
        SCOPED_TRACE(value.dump());
        const std::string path = "presence/hash/" + std::to_string(index++);
        // Written through the stack, so the client holds no cached copy before its transaction.
        theStack().writeRealtime(QString::fromStdString("/" + path), value);
        int runs = 0;
        // The first run sees nothing cached (unless the value is empty); the server then
        // pushes its value and says the hash is stale; the second run's hash must match.
        const auto result = runTask(db->ref(path).runTransaction([&](const Json&) -> std::optional<Json> {
            ++runs;
            return Json{{"seen", runs}};
        }));
        EXPECT_TRUE(result.committed);
        EXPECT_LE(runs, 2);
    }
}

TEST_F(ClientsTest, TwoClientsRaceForOneFreeRecord)
{
    auto a = makeContext("race-a");
    auto b = makeContext("race-b");
    runTask(a->auth->signInAnonymously());
    runTask(b->auth->signInAnonymously());
    int runsA = 0;
    int runsB = 0;
    std::vector<Json> seenA;
    std::vector<Json> seenB;
    std::optional<TransactionResult> resultA;
    std::optional<TransactionResult> resultB;
    // Both coroutines start back to back without being awaited, so the two transactions are in
    // flight together. Their results land in optionals that are polled.
    auto claimA = [&]() -> QCoro::Task<void> {
        resultA = co_await a->realtimeDatabase->ref("presence/free").runTransaction(claimRule("A", &runsA, &seenA));
    };
    auto claimB = [&]() -> QCoro::Task<void> {
        resultB = co_await b->realtimeDatabase->ref("presence/free").runTransaction(claimRule("B", &runsB, &seenB));
    };
    auto taskA = claimA();
    auto taskB = claimB();
    ASSERT_TRUE(waitUntil([&] { return resultA && resultB; }));
    // Exactly one of the two transactions commits.
    ASSERT_NE(resultA->committed, resultB->committed);
    const bool aWon = resultA->committed;
    const std::string winner = aWon ? "A" : "B";
    EXPECT_EQ(readRealtime("/presence/free")["deviceId"], winner);
    // The loser's handler ran again on the winner's record and aborted.
    const auto& loserSeen = aWon ? seenB : seenA;
    // The loser ran at least twice: first on null, then on the winner's record, where it aborted.
    EXPECT_GE(aWon ? runsB : runsA, 2);
    EXPECT_EQ(loserSeen.back()["deviceId"], winner);
}

TEST_F(ClientsTest, OnDisconnectRemovalArmedAndCancelled)
{
    auto context = makeContext("od");
    // Held in a unique_ptr so the reference can be released before the context in the second half.
    auto ref = std::make_unique<DatabaseReference>(context->realtimeDatabase->ref("presence/od"));
    runTask(ref->set(claimMap("d")));
    runTask(ref->onDisconnect().remove());
    // The removal is armed and then cancelled, so none should run when the socket drops.
    runTask(ref->onDisconnect().cancel());
    faults({{"closeRealtimeSockets", true}});
    // connectionCount of 2 or more with a live connection means the old socket is gone and a new
    // one is up, so an armed removal would already have run.
    ASSERT_TRUE(waitUntil([&] { return wsOf(*context).connectionCount() >= 2 && wsOf(*context).isConnected(); }));
    EXPECT_EQ(readRealtime("/presence/od")["deviceId"], "d"); // cancelled: stays

    runTask(ref->onDisconnect().remove());
    // The reference is released first, then the context. That destroys the client and closes its
    // socket, and the server then runs the removal armed just before.
    ref.reset();
    context.reset(); // the client goes away: its socket closes
    ASSERT_TRUE(waitUntil([&] { return readRealtime("/presence/od").is_null(); }));
}

TEST_F(ClientsTest, DroppedSocketsRestoreListenersOnDisconnectAndUnansweredWrites)
{
    auto context = makeContext("drop");
    runTask(context->auth->signInAnonymously());
    auto db = context->realtimeDatabase;
    auto& ws = wsOf(*context);
    StreamRecorder<Json> recorder(db->ref("presence/watched").valueChanges());
    auto held = db->ref("presence/held");
    runTask(held.set(claimMap("d")));
    // This removal is armed on the first connection.
    runTask(held.onDisconnect().remove());
    ASSERT_TRUE(waitUntil([&] { return recorder.values().size() == 1; }));

    faults({{"closeRealtimeSockets", true}});
    // Written while the client may not yet know its socket is gone.
    auto write = db->ref("presence/written").set(42);
    runTask(std::move(write));
    EXPECT_EQ(readRealtime("/presence/written"), 42);
    ASSERT_TRUE(waitUntil([&] { return ws.connectionCount() >= 2 && ws.isConnected(); }));
    // The server removed the held record when the socket dropped.
    EXPECT_TRUE(readRealtime("/presence/held").is_null());

    // Changed from outside after the reconnect; the listener must have been registered again on
    // the new socket.
    theStack().writeRealtime("/presence/watched", "after");
    ASSERT_TRUE(waitUntil([&] { return saw(recorder, "after"); }));

    // The removal was armed again on the new connection.
    runTask(held.set(claimMap("d")));
    // This drop clears the record only if the removal was armed again on the restored socket.
    faults({{"closeRealtimeSockets", true}});
    ASSERT_TRUE(waitUntil([&] { return readRealtime("/presence/held").is_null(); }));
    // Reconnects must not reach the listener as error events.
    EXPECT_TRUE(recorder.errors().empty());
    runTask(recorder.cancel());
}

TEST_F(ClientsTest, WithoutAConnectionWritesAndTransactionsFailInsteadOfHanging)
{
    // The database is built by hand with a connectionWait of one second. That bounds how long a
    // call waits for a socket before failing.
    auto settings = DeploymentSettings::loadFile(theStack().deploymentFile().toStdString());
    auto app = FirebaseApp::create("offline", settings);
    database::WebSocketDatabaseOptions options;
    options.connectionWait = seconds(1);
    auto db = std::make_shared<database::WebSocketDatabase>(app, nullptr, options);
    // This first write shows the connection works before any fault is set.
    runTask(db->set("presence/x", 1));

    // New realtime connections are refused for 60 s and open ones are closed, so the client stays
    // disconnected through the loop.
    faults({{"refuseRealtimeSeconds", 60}, {"closeRealtimeSockets", true}});
    ASSERT_TRUE(waitUntil([&] { return !db->isConnected(); }));
    // With i = 0 the loop tries a transaction and with i = 1 a plain set. Each must fail with
    // "disconnected" rather than wait without end.
    for (int i = 0; i < 2; ++i) {
        try {
            if (i == 0)
                runTask(db->runTransaction("presence/x", claimRule("me")));
            else
                runTask(db->set("presence/y", 1));
            FAIL();
        } catch (const RealtimeDatabaseError& e) {
            EXPECT_EQ(e.code(), "disconnected");
        }
    }
    // The refused set was not stored.
    EXPECT_TRUE(readRealtime("/presence/y").is_null());
}

TEST_F(ClientsTest, TokenRefreshKeepsTheRealtimeConnectionAuthenticated)
{
    // The stack issues tokens that last 4 s from now on.
    theStack().admin("POST", "token-lifetime", {{"seconds", 4}});
    auto context = makeContext("refresh");
    std::vector<std::optional<std::string>> tokens;
    auto handle = context->auth->addTokenListener([&](const std::optional<std::string>& t) { tokens.push_back(t); });
    runTask(context->auth->signInAnonymously());
    auto& ws = wsOf(*context);
    runTask(context->realtimeDatabase->set("presence/r", 1));
    // Refreshed at half the lifetime: twice within about four seconds.
    ASSERT_TRUE(waitUntil([&] { return tokens.size() >= 3; }, std::chrono::seconds(15)));
    runTask(context->realtimeDatabase->set("presence/r", 2));
    EXPECT_EQ(readRealtime("/presence/r"), 2);
    // The count stays at one, so the socket was never reopened: each refreshed token reached the
    // existing connection.
    EXPECT_EQ(ws.connectionCount(), 1); // no credential was refused
    for (const auto& t : tokens)
        EXPECT_TRUE(t.has_value());
}

TEST_F(ClientsTest, FunctionsReturnResultsAndMapFailures)
{
    auto context = makeContext("functions");
    auto& functions = *context->functions;
    try {
        // Before sign-in, the callable is refused with unauthenticated.
        runTask(functions.call("getSignedSongUrl", {{"songId", "s1"}}));
        FAIL();
    } catch (const FunctionsError& e) {
        EXPECT_EQ(e.code(), "unauthenticated");
    }
    runTask(context->auth->signInAnonymously());
    try {
        runTask(functions.call("getSignedSongUrl", {{"songId", "no-such-song"}}));
        FAIL();
    } catch (const FunctionsError& e) {
        EXPECT_EQ(e.code(), "not-found");
    }
    try {
        runTask(functions.call("noSuchFunction", Json::object()));
        FAIL();
    } catch (const FunctionsError& e) {
        EXPECT_EQ(e.code(), "not-found");
    }
    // The stack swaps in this canned 200 reply for one call. The client returns the body's
    // "result" member.
    faults({{"functionReply", {{"status", 200}, {"body", {{"result", {{"url", "http://127.0.0.1/x"}}}}}}},
            {"functionReplyCount", 1}});
    EXPECT_EQ(runTask(functions.call("getSignedSongUrl", {{"songId", "s1"}})), (Json{{"url", "http://127.0.0.1/x"}}));

    // The next call is delayed 3 s while the client allows 300 ms, so the client's deadline fires
    // first.
    faults({{"functionDelayMs", 3000}, {"functionDelayCount", 1}});
    try {
        runTask(functions.call("getSignedSongUrl", {{"songId", "s1"}}, CallableOptions{milliseconds(300)}));
        FAIL();
    } catch (const FunctionsError& e) {
        EXPECT_EQ(e.code(), "deadline-exceeded");
    }
}

TEST_F(ClientsTest, NetworkTimeFromTheStacksResponder)
{
    auto context = makeContext("ntp");
    // The stack's SNTP responder answers 120 s ahead. The bounds of 110 to 130 s allow for round
    // trip and rounding.
    faults({{"sntpOffsetMs", 120000}});
    const DateTime now = runTask(context->ntp->now());
    const Duration offset = now - Clock::system().now();
    EXPECT_GT(offset, seconds(110));
    EXPECT_LT(offset, seconds(130));

    faults({{"sntpDrop", true}});
    // A separate client with a 300 ms timeout against the same server, so the dropped reply fails
    // quickly with NtpError.
    SntpClient quick(context->app->settings().ntpServer, nullptr, milliseconds(300));
    EXPECT_THROW(runTask(quick.now()), NtpError);
}

// Run as a child process by the next test: claims a record and waits to be killed.
TEST(ClientsChild, ClaimAndWait)
{
    const char* file = std::getenv("VELMORA_CLIENTS_CHILD_DEPLOYMENT");
    // The variable is set only by the parent test, so a normal run skips this test.
    if (!file)
        GTEST_SKIP() << "only run as a child process";
    PlatformContextOptions options;
    options.appName = "child";
    options.useSecretStore = false;
    auto context = runTask(createPlatformContextFromFile(file, options));
    runTask(context->auth->signInAnonymously());
    auto ref = context->realtimeDatabase->ref("presence/killed");
    // Claims presence/killed and arms its removal. READY then tells the parent that both are in
    // place.
    ASSERT_TRUE(runTask(ref.runTransaction(claimRule("child"))).committed);
    runTask(ref.onDisconnect().remove());
    std::printf("READY\n");
    // Flushes so the parent sees READY through the pipe at once.
    std::fflush(stdout);
    // Waits on a condition that never holds, for up to five minutes, keeping the process and its
    // socket open until it is killed.
    waitUntil([] { return false; }, std::chrono::minutes(5));
}

TEST_F(ClientsTest, AKilledClientsPresenceIsRemovedByTheServer)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELMORA_CLIENTS_CHILD_DEPLOYMENT", theStack().deploymentFile());
    child.setProcessEnvironment(env);
    // Runs this same test binary, filtered to the child test.
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=ClientsChild.ClaimAndWait"});
    QByteArray output;
    // Reads output until READY appears or the child exits. An exit without READY fails the next
    // assertion, which prints the output.
    ASSERT_TRUE(waitUntil([&] {
        output += child.readAllStandardOutput();
        return output.contains("READY") || child.state() == QProcess::NotRunning;
    }, std::chrono::seconds(30)));
    ASSERT_TRUE(output.contains("READY")) << output.toStdString();
    EXPECT_EQ(readRealtime("/presence/killed")["deviceId"], "child");
    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    // SIGKILL gives the child no chance to close its socket in order, so the server itself must
    // notice the dead connection and run the armed removal.
    child.waitForFinished(5000);
    ASSERT_TRUE(waitUntil([&] { return readRealtime("/presence/killed").is_null(); }));
}

} // namespace
} // namespace velmora
