// The realtime-database client against a scripted local server that breaks the
// protocol the ways a hostile or broken server can: malformed messages, a handshake that
// never comes, silence while answers are awaited, reset loops, a shutdown, resets to
// foreign hosts. The process must survive each, nothing may wait forever, and a
// well-behaved conversation must work afterwards. Time-outs run on a FakeClock; real
// time only bounds the waits for the local network.

#include "plugins/database/websocket_database.h"

#include "plugins/database/server_messages.h"

#include "scripted_realtime_server.h"

#include "common/run_task.h"
#include "common/stream_recorder.h"
#include "platform/deployment.h"
#include "platform/firebase_app.h"
#include "support/clock.h"
#include "support/stream.h"

#include <QUrl>

#include <gtest/gtest.h>

namespace velmora::database {
namespace {

using testing::ScriptedRealtimeServer;
using testing::runTask;
using testing::startTask;
using testing::waitUntil;
using Peer = ScriptedRealtimeServer::Peer;

std::string errorCode(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RealtimeDatabaseError& e) {
        return e.code();
    } catch (...) {
        return "not a RealtimeDatabaseError";
    }
}

std::string errorText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

class RealtimeClientTest : public ::testing::Test {
protected:
    std::shared_ptr<WebSocketDatabase> makeClient(const ScriptedRealtimeServer& at)
    {
        static int apps = 0;
        DeploymentSettings settings;
        settings.backend.apiKey = "key";
        settings.backend.appId = "1:2:web:3";
        settings.backend.projectId = "demo-velmora";
        settings.backend.databaseURL = "https://demo-velmora.firebaseio.com";
        settings.emulators.database = HostPort{"127.0.0.1", at.port()};
        options.clock = &clock;
        return std::make_shared<WebSocketDatabase>(FirebaseApp::create("realtime-" + std::to_string(++apps), settings),
                                                   nullptr, options);
    }

    void SetUp() override { db = makeClient(server); }

    // The client has given up its connection and waits for its back-off; moves the clock
    // on until it tries again.
    void expectReconnect()
    {
        ASSERT_TRUE(waitUntil([&] { return db->isReconnectScheduled(); })) << "the client kept its connection";
        ASSERT_TRUE(testing::Wait::fakeTime(clock, options.maxBackoff, milliseconds(50)).until([&] {
            return !db->isReconnectScheduled();
        }));
    }

    FakeClock clock;
    WebSocketDatabaseOptions options;
    ScriptedRealtimeServer server;
    std::shared_ptr<WebSocketDatabase> db;
};

// --- malformed messages ---------------------------------------------------------------

enum class Moment {
    greeting,       // first thing on the connection, before the handshake
    afterHandshake, // right after the handshake
    replyToWrite,   // instead of (or, when ignored, before) the answer to the first write
};
enum class Outcome { ignored, reconnects };

struct HostileFrame {
    const char* name;
    Moment moment;
    std::string frame; // "$R" stands for the number of the write's request
    Outcome outcome;
};

std::string nested(int levels)
{
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

std::vector<HostileFrame> hostileFrames()
{
    using enum Moment;
    using enum Outcome;
    // Each of these ended the process, made a write wait forever or reported it refused,
    // or (the out-of-range time) converted a double no integer can hold.
    return {
        {"ControlTypeNotAText", afterHandshake, R"({"t":"c","d":{"t":5}})", reconnects},
        {"HandshakeTimeOutOfRange", greeting, R"({"t":"c","d":{"t":"h","d":{"ts":1e300}}})", reconnects},
        {"ShutdownReasonNotAText", afterHandshake, R"({"t":"c","d":{"t":"s","d":{"why":1}}})", reconnects},
        {"ActionNotAText", afterHandshake, R"({"t":"d","d":{"a":5,"b":{}}})", reconnects},
        {"PushPathNotAText", afterHandshake, R"({"t":"d","d":{"a":"d","b":{"p":5,"d":1}}})", reconnects},
        {"RevokePathNotAText", afterHandshake, R"({"t":"d","d":{"a":"c","b":{"p":[]}}})", reconnects},
        // Nesting is bounded before any tree code recurses over the value.
        {"PushNested100000Levels", afterHandshake, R"({"t":"d","d":{"a":"d","b":{"p":"presence","d":)" + nested(100000) + "}}}",
         reconnects},
        {"ReplyNumberNotAnInteger", replyToWrite, R"({"t":"d","d":{"r":"$R","b":{"s":"ok","d":""}}})", reconnects},
        {"ReplyBodyNotAMap", replyToWrite, R"({"t":"d","d":{"r":$R,"b":"ok"}})", reconnects},
        {"ReplyStatusNotAText", replyToWrite, R"({"t":"d","d":{"r":$R,"b":{"s":5,"d":""}}})", reconnects},
        {"ReplyWithoutStatus", replyToWrite, R"({"t":"d","d":{"r":$R,"b":{"d":""}}})", reconnects},
        // What a newer server may send is passed over, not taken for an attack.
        {"UnknownControl", afterHandshake, R"({"t":"c","d":{"t":"zz","d":1}})", ignored},
        {"ReplyToNoRequest", replyToWrite, R"({"t":"d","d":{"r":99999,"b":{"s":"ok","d":""}}})", ignored},
    };
}

class MalformedMessageTest : public RealtimeClientTest, public ::testing::WithParamInterface<HostileFrame> {};

TEST_P(MalformedMessageTest, IsRefusedWithoutEndingTheProcessAndTheConversationGoesOn)
{
    const HostileFrame& row = GetParam();
    const auto frameFor = [&](std::int64_t request) {
        std::string text = row.frame;
        if (const auto at = text.find("$R"); at != std::string::npos)
            text.replace(at, 2, std::to_string(request));
        return QString::fromStdString(text);
    };
    server.onOpen = [&](Peer& peer) {
        if (peer.index() == 0 && row.moment == Moment::greeting)
            peer.send(frameFor(0));
        peer.handshake(server.address());
        if (peer.index() == 0 && row.moment == Moment::afterHandshake)
            peer.send(frameFor(0));
    };
    server.onRequest = [&](Peer& peer, const Json& request) {
        if (peer.index() != 0 || row.moment != Moment::replyToWrite || request["a"] != "p")
            return false;
        peer.send(frameFor(request["r"].get<std::int64_t>()));
        return row.outcome == Outcome::reconnects; // an ignored frame is followed by the answer
    };

    auto write = startTask(db->set("presence/a", "one"));
    if (row.outcome == Outcome::reconnects) {
        expectReconnect();
        ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 2; }));
    }
    ASSERT_TRUE(waitUntil([&] { return write->done; }));
    EXPECT_TRUE(write->succeeded()) << errorText(write->error);
    EXPECT_EQ(server.connectionCount(), row.outcome == Outcome::reconnects ? 2 : 1);
    EXPECT_EQ(server.data.get({"presence", "a"}), "one");
    EXPECT_EQ(runTask(db->get("presence/a")), "one");
}

INSTANTIATE_TEST_SUITE_P(Frames, MalformedMessageTest, ::testing::ValuesIn(hostileFrames()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- time-outs ------------------------------------------------------------------------

TEST_F(RealtimeClientTest, AHandshakeThatNeverComesTimesOutAndTheClientReconnects)
{
    server.onOpen = [&](Peer& peer) {
        if (peer.index() > 0)
            peer.handshake(server.address());
    };
    testing::StreamRecorder<Json> values(db->valueChanges("presence/a"));
    ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 1; }));
    clock.advance(options.handshakeTimeout - milliseconds(1));
    EXPECT_FALSE(db->isReconnectScheduled());
    clock.advance(milliseconds(1));
    expectReconnect();
    ASSERT_TRUE(values.waitForValues(1));
    EXPECT_EQ(values.values().back(), Json());
    EXPECT_EQ(server.connectionCount(), 2);
    runTask(values.cancel());
}

TEST_F(RealtimeClientTest, SilenceWhileAnswersAreAwaitedReconnectsAndSendsTheWriteAgain)
{
    // The first two connections take writes and never answer them; the third is sound.
    server.onRequest = [&](Peer& peer, const Json& request) { return peer.index() < 2 && request["a"] == "p"; };

    // Silence with nothing awaited is no fault: a listen that has its data waits quietly.
    testing::StreamRecorder<Json> values(db->valueChanges("presence/b"));
    ASSERT_TRUE(values.waitForValues(1));
    clock.advance(options.silenceTimeout * 3);
    EXPECT_TRUE(db->isConnected());
    EXPECT_EQ(server.connectionCount(), 1);

    auto write = startTask(db->set("presence/a", "one"));
    ASSERT_TRUE(waitUntil([&] { return server.requestsOf("p").size() == 1; }));
    clock.advance(options.silenceTimeout - milliseconds(1));
    EXPECT_FALSE(db->isReconnectScheduled());
    clock.advance(milliseconds(1));
    expectReconnect();
    ASSERT_TRUE(waitUntil([&] { return server.requestsOf("p").size() == 2; }));
    // However long it takes: a sent write has no deadline of its own, nor the wait for
    // a connection once it was sent.
    clock.advance(options.silenceTimeout);
    expectReconnect();
    ASSERT_TRUE(waitUntil([&] { return write->done; }));
    EXPECT_TRUE(write->succeeded()) << errorText(write->error);
    EXPECT_EQ(server.connectionCount(), 3);
    EXPECT_EQ(server.data.get({"presence", "a"}), "one");
    // The listen was restored on every connection.
    EXPECT_EQ(server.requestsOf("q").size(), 3u);
    runTask(values.cancel());
}

TEST_F(RealtimeClientTest, AWriteSentBeforeTheConnectionDroppedOutlastsTheWaitForAConnection)
{
    // The write reaches the first connection, which then drops (the server may have
    // applied it); the second never greets, so the client is without a connection for
    // longer than `connectionWait`; the third is sound.
    server.onOpen = [&](Peer& peer) {
        if (peer.index() != 1)
            peer.handshake(server.address());
    };
    server.onRequest = [&](Peer& peer, const Json& request) {
        if (peer.index() != 0 || request["a"] != "p")
            return false;
        peer.close();
        return true;
    };
    auto write = startTask(db->set("presence/a", "one"));
    expectReconnect();
    ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 2; }));
    ASSERT_GT(options.handshakeTimeout, options.connectionWait);
    clock.advance(options.handshakeTimeout);
    expectReconnect();
    ASSERT_TRUE(waitUntil([&] { return write->done; }));
    EXPECT_TRUE(write->succeeded()) << errorText(write->error);
    EXPECT_EQ(server.connectionCount(), 3);
    EXPECT_EQ(server.requestsOf("p").size(), 2u);
}

TEST_F(RealtimeClientTest, AReadGivesUpAfterItsDeadlineAndALateAnswerIsIgnored)
{
    std::vector<std::int64_t> unanswered;
    server.onRequest = [&](Peer&, const Json& request) {
        if (request["a"] != "g" || !unanswered.empty())
            return false;
        unanswered.push_back(request["r"].get<std::int64_t>());
        return true;
    };
    auto read = startTask(db->get("presence/a"));
    ASSERT_TRUE(waitUntil([&] { return unanswered.size() == 1; }));
    clock.advance(options.readTimeout);
    ASSERT_TRUE(waitUntil([&] { return read->done; }));
    ASSERT_TRUE(read->failed());
    EXPECT_EQ(errorCode(read->error), "disconnected");

    server.peer(0).reply(unanswered[0], "ok", "late");
    server.data.set({"presence", "a"}, Json("now"));
    EXPECT_EQ(runTask(db->get("presence/a")), "now");
    EXPECT_EQ(server.connectionCount(), 1);
}

// --- resets, shutdown and hosts -------------------------------------------------------

TEST_F(RealtimeClientTest, AResetLoopReconnectsThroughTheBackoff)
{
    server.onOpen = [&](Peer& peer) {
        peer.handshake(server.address());
        peer.sendJson({{"t", "c"}, {"d", {{"t", "r"}, {"d", server.address().toStdString()}}}});
    };
    testing::StreamRecorder<Json> values(db->valueChanges("presence/a"));
    // A minute of resets: the back-off (1 s growing by 1.3, at least half of each delay)
    // allows no more than 14 attempts in it.
    constexpr int bound = 14;
    for (int second = 0; second < 60; ++second) {
        ASSERT_TRUE(waitUntil([&] { return db->isReconnectScheduled() || server.connectionCount() > bound; }));
        ASSERT_LE(server.connectionCount(), bound);
        clock.advance(seconds(1));
    }
    EXPECT_GE(server.connectionCount(), 5);
    runTask(values.cancel());
}

TEST_F(RealtimeClientTest, AShutdownEndsTheWorkWithItsReasonAndDoesNotReconnect)
{
    server.onRequest = [&](Peer& peer, const Json& request) {
        if (request["a"] != "p")
            return false;
        peer.sendJson({{"t", "c"}, {"d", {{"t", "s"}, {"d", "This database is disabled."}}}});
        return true;
    };
    testing::StreamRecorder<Json> values(db->valueChanges("presence/b"));
    auto write = startTask(db->set("presence/a", "one"));
    ASSERT_TRUE(waitUntil([&] { return write->done; }));
    ASSERT_TRUE(write->failed());
    EXPECT_EQ(errorCode(write->error), "disconnected");
    EXPECT_NE(errorText(write->error).find("This database is disabled."), std::string::npos);
    EXPECT_EQ(db->shutdownReason(), "This database is disabled.");
    ASSERT_TRUE(values.waitForErrors(1));
    EXPECT_NE(errorText(values.errors()[0]).find("This database is disabled."), std::string::npos);

    clock.advance(std::chrono::minutes(10));
    EXPECT_FALSE(db->isReconnectScheduled());
    try {
        runTask(db->get("presence/a"));
        ADD_FAILURE() << "a read after the shutdown succeeded";
    } catch (const RealtimeDatabaseError& e) {
        EXPECT_EQ(e.code(), "disconnected");
        EXPECT_NE(std::string(e.what()).find("This database is disabled."), std::string::npos);
    }
    EXPECT_EQ(server.connectionCount(), 1);
}

struct ForeignHostCase {
    const char* name;
    bool inReset; // else in the handshake of a connection the server then closes
};

class ForeignHostTest : public RealtimeClientTest, public ::testing::WithParamInterface<ForeignHostCase> {};

TEST_P(ForeignHostTest, IsNotFollowedAwayFromTheEmulator)
{
    ScriptedRealtimeServer decoy; // another local server, where a followed host would lead
    server.onOpen = [&](Peer& peer) {
        if (peer.index() > 0) {
            peer.handshake(server.address());
            return;
        }
        if (GetParam().inReset) {
            peer.handshake(server.address());
            peer.sendJson({{"t", "c"}, {"d", {{"t", "r"}, {"d", decoy.address().toStdString()}}}});
        } else {
            peer.handshake(decoy.address());
            peer.close(); // the next connection goes to the host the handshake named, if any
        }
    };
    auto write = startTask(db->set("presence/a", "one"));
    expectReconnect();
    ASSERT_TRUE(waitUntil([&] { return write->done; }));
    EXPECT_TRUE(write->succeeded()) << errorText(write->error);
    EXPECT_EQ(server.connectionCount(), 2);
    EXPECT_EQ(decoy.connectionCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ForeignHostTest,
                         ::testing::Values(ForeignHostCase{"NamedInAReset", true}, ForeignHostCase{"NamedInTheHandshake", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HostCase {
    const char* configured; // the client's first address
    bool emulator;
    const char* named;
    const char* followed; // "" when refused
};

TEST(FollowableHostTest, OnlyHostsOfTheSameDatabaseAreFollowed)
{
    const HostCase cases[] = {
        // Production: servers of Firebase's realtime-database domains, on the same port.
        {"wss://demo-velmora.firebaseio.com/.ws", false, "s-usc1c-nss-2031.firebaseio.com", "s-usc1c-nss-2031.firebaseio.com"},
        {"wss://demo-velmora.firebaseio.com/.ws", false, "S-USC1C-NSS-2031.FirebaseIO.com:443", "s-usc1c-nss-2031.firebaseio.com"},
        {"wss://velmora-default-rtdb.europe-west1.firebasedatabase.app/.ws", false,
         "s-euw1b-nss-201.europe-west1.firebasedatabase.app", "s-euw1b-nss-201.europe-west1.firebasedatabase.app"},
        {"wss://velmora-default-rtdb.asia-southeast1.firebasedatabase.app/.ws", false,
         "velmora-default-rtdb.asia-southeast1.firebasedatabase.app", "velmora-default-rtdb.asia-southeast1.firebasedatabase.app"},
        {"wss://demo-velmora.firebaseio.com/.ws", false, "evil.example.com", ""},
        {"wss://demo-velmora.firebaseio.com/.ws", false, "firebaseio.com", ""},
        {"wss://demo-velmora.firebaseio.com/.ws", false, "firebaseio.com.evil.example.com", ""},
        {"wss://demo-velmora.firebaseio.com/.ws", false, "evil-firebaseio.com", ""},
        {"wss://demo-velmora.firebaseio.com/.ws", false, "s-1.firebaseio.com:8080", ""},
        {"wss://demo-velmora.firebaseio.com/.ws", false, "user@s-1.firebaseio.com", ""},
        {"wss://demo-velmora.firebaseio.com/.ws", false, "s-1..firebaseio.com", ""},
        {"wss://demo-velmora.firebaseio.com/.ws", false, "s-1.firebaseio.com/path", ""},
        {"wss://demo-velmora.firebaseio.com/.ws", false, "127.0.0.1", ""},
        {"wss://demo-velmora.firebaseio.com/.ws", false, "", ""},
        // An emulator: never away from it.
        {"ws://127.0.0.1:9000/.ws", true, "127.0.0.1:9000", "127.0.0.1"},
        {"ws://127.0.0.1:9000/.ws", true, "127.0.0.1:9001", ""},
        {"ws://127.0.0.1:9000/.ws", true, "s-1.firebaseio.com", ""},
        // Any other address: only itself.
        {"wss://db.example.org/.ws", false, "db.example.org", "db.example.org"},
        {"wss://db.example.org/.ws", false, "s-1.firebaseio.com", ""},
    };
    for (const auto& c : cases) {
        const auto followed = followableHost(QUrl(QString::fromUtf8(c.configured)), c.emulator, c.named);
        EXPECT_EQ(followed.value_or(""), c.followed) << c.configured << " named " << c.named;
    }
}

// --- lifetime -------------------------------------------------------------------------

TEST_F(RealtimeClientTest, WorkInFlightWhenTheClientGoesEndsWithAnErrorAndTouchesNothingFreed)
{
    server.onRequest = [&](Peer&, const Json& request) { return request["a"] == "p" || request["a"] == "g"; };
    testing::StreamRecorder<Json> values(db->valueChanges("presence/b"));
    ASSERT_TRUE(values.waitForValues(1));
    auto write = startTask(db->set("presence/a", "one"));
    auto read = startTask(db->get("presence/a"));
    auto later = db->valueChanges("presence/c");
    const auto stop = db->listen("presence/d", {});
    ASSERT_TRUE(waitUntil([&] { return server.requestsOf("g").size() == 1; }));

    db.reset();
    ASSERT_TRUE(waitUntil([&] { return write->done && read->done && values.done(); }));
    EXPECT_EQ(errorCode(write->error), "disconnected");
    EXPECT_EQ(errorCode(read->error), "disconnected");
    ASSERT_EQ(values.errors().size(), 1u);
    EXPECT_EQ(errorCode(values.errors()[0]), "disconnected");
    testing::StreamRecorder<Json> afterwards(later);
    ASSERT_TRUE(afterwards.waitForErrors(1));
    EXPECT_EQ(errorCode(afterwards.errors()[0]), "disconnected");
    stop();
    clock.advance(std::chrono::minutes(5)); // the client's timers are gone with it
    server.peer(0).sendJson({{"t", "d"}, {"d", {{"a", "d"}, {"b", {{"p", "presence/b"}, {"d", 1}}}}}});
    testing::settle();
}

} // namespace
} // namespace velmora::database
