// The realtime database of velmora-backend, spoken to over a raw WebSocket as the
// Firebase SDK speaks it.

#include "backend_fixture.h"

#include "common/run_task.h"
#include "wire/rtdb_hash.h"

#include <QDateTime>

namespace velmora::testing {
namespace {

using RealtimeTest = BackendTest;

// Builds the reply the server sends for a successful request: status "ok" with `data` as its
// payload. The default payload is what the writes, the stats send and the cancel below are
// compared against, while listens are answered with an empty object.
Json ok(Json data = "") { return {{"s", "ok"}, {"d", std::move(data)}}; }

auto pushAt(const std::string& action, const std::string& path)
{
    // Captures by value because callers pass string literals, and the temporary strings would be
    // gone before the returned predicate runs. Pushes name paths without the leading slash, so a
    // listen on "/presence/b1" is matched as "presence/b1".
    return [=](const Json& m) { return m["a"] == action && m["b"]["p"] == path; };
}

TEST_F(RealtimeTest, HandshakeComesFirstAndNamesTheServer)
{
    RtdbClient client;
    ASSERT_TRUE(client.open());
    const Json& h = client.handshake();
    EXPECT_EQ(h["d"]["t"], "h");
    EXPECT_EQ(h["d"]["d"]["v"], "5");
    EXPECT_EQ(h["d"]["d"]["h"], backend().database().toStdString());
    EXPECT_TRUE(h["d"]["d"]["ts"].is_number_integer());
    EXPECT_FALSE(h["d"]["d"]["s"].get<std::string>().empty());
    // "s" carries the client's stats map, and the server only acknowledges it.
    EXPECT_EQ(client.ask("s", {{"c", {{"sdk.node.12-19-0", 1}}}}), ok());
}

TEST_F(RealtimeTest, ListenPushesTheValueBeforeTheOkUnlessTheHashMatches)
{
    backend().admin("PUT", "/admin/rtdb?path=/presence/b1", {{"connected", true}, {"deviceId", "d1"}});
    RtdbClient client;
    ASSERT_TRUE(client.open());

    // send() returns the request number without waiting, so the push and the reply can both be
    // collected and their order compared.
    const int r = client.send("q", {{"p", "/presence/b1"}, {"h", ""}});
    EXPECT_EQ(client.waitReply(r), ok(Json::object()));
    const int pushed = client.waitPush(pushAt("d", "presence/b1"));
    ASSERT_GE(pushed, 0);
    // A lower message index shows the value was pushed before the ok arrived.
    EXPECT_LT(pushed, client.replyIndex(r));
    EXPECT_EQ(client.messages()[std::size_t(pushed)]["d"]["b"]["d"], Json({{"connected", true}, {"deviceId", "d1"}}));

    // A second socket that already holds the current value gets the ok alone.
    RtdbClient cached;
    ASSERT_TRUE(cached.open());
    // The hash of exactly the stored value; any other value would make the server push again.
    const std::string hash = wire::nodeHash({{"connected", true}, {"deviceId", "d1"}});
    const int r2 = cached.send("q", {{"p", "/presence/b1"}, {"h", hash}});
    EXPECT_EQ(cached.waitReply(r2), ok(Json::object()));
    // Index 0 means the ok is this socket's first message, so no data push came before it.
    EXPECT_EQ(cached.replyIndex(r2), 0);
    // Both listens count, including the one answered without data.
    EXPECT_EQ(backend().stats()["listens"], 2);
}

TEST_F(RealtimeTest, WritesReachListenersAboveAndBelowTheChangedPath)
{
    RtdbClient writer, above, below, elsewhere;
    for (RtdbClient* c : {&writer, &above, &below, &elsewhere})
        ASSERT_TRUE(c->open());
    EXPECT_EQ(above.ask("q", {{"p", "/presence"}, {"h", ""}}), ok(Json::object()));
    EXPECT_EQ(below.ask("q", {{"p", "/presence/b1/deviceId"}, {"h", ""}}), ok(Json::object()));
    EXPECT_EQ(elsewhere.ask("q", {{"p", "/presence/b2"}, {"h", ""}}), ok(Json::object()));
    // Recorded after the listens so that later waits skip the initial pushes those listens
    // produced.
    const std::size_t aboveFrom = above.count(), belowFrom = below.count(), elsewhereFrom = elsewhere.count();

    EXPECT_EQ(writer.ask("p", {{"p", "/presence/b1"}, {"d", {{"connected", true}, {"deviceId", "d1"}}}}), ok());
    // The listener above gets a push at the written path, not at its own path.
    int i = above.waitPush(pushAt("d", "presence/b1"), aboveFrom);
    ASSERT_GE(i, 0);
    EXPECT_EQ(above.messages()[std::size_t(i)]["d"]["b"]["d"], Json({{"connected", true}, {"deviceId", "d1"}}));
    // The listener below gets a push at its own path, carrying only its sub-value "d1".
    i = below.waitPush(pushAt("d", "presence/b1/deviceId"), belowFrom);
    ASSERT_GE(i, 0);
    EXPECT_EQ(below.messages()[std::size_t(i)]["d"]["b"]["d"], "d1");

    // A merge: "m" at the merged path above, the new sub-value below; null deletes.
    EXPECT_EQ(writer.ask("m", {{"p", "/presence/b1"}, {"d", {{"deviceId", "d2"}, {"connected", nullptr}}}}), ok());
    i = above.waitPush(pushAt("m", "presence/b1"), aboveFrom);
    ASSERT_GE(i, 0);
    // (Members in any order: the server reads messages into a key-indexed form.)
    EXPECT_EQ(nlohmann::json(above.messages()[std::size_t(i)]["d"]["b"]["d"]),
              nlohmann::json({{"deviceId", "d2"}, {"connected", nullptr}}));
    // Matched by value alone because the push kind sent below for a merge is not pinned here.
    i = below.waitPush([](const Json& m) { return m["b"]["d"] == "d2"; }, belowFrom);
    EXPECT_GE(i, 0);
    // The null member removed "connected" from the stored record.
    EXPECT_EQ(backend().admin("GET", "/admin/rtdb?path=/presence/b1").json(), Json({{"deviceId", "d2"}}));

    // Nothing went to the listener of an unrelated path (checked after a round trip).
    EXPECT_EQ(elsewhere.ask("s", Json::object()), ok());
    EXPECT_EQ(elsewhere.count(), elsewhereFrom + 1);
}

TEST_F(RealtimeTest, TransactionByHashCommitsOrGetsTheCurrentValueAndDatastale)
{
    RtdbClient client;
    ASSERT_TRUE(client.open());
    EXPECT_EQ(client.ask("q", {{"p", "/presence/b1"}, {"h", ""}}), ok(Json::object()));
    // First claim: the client saw nothing, hash "".
    const Json claim = {{"connected", true}, {"deviceId", "d1"}};
    // The empty hash stands for "saw nothing", which matches because nothing is stored yet.
    EXPECT_EQ(client.ask("p", {{"p", "/presence/b1"}, {"d", claim}, {"h", ""}}), ok());

    // Another writer changes the record; the client's hash is now stale.
    backend().admin("PUT", "/admin/rtdb?path=/presence/b1", {{"connected", true}, {"deviceId", "other"}});
    const std::size_t from = client.count();
    // The client hashes the value it last wrote, but the server now holds "other", so the hashes
    // differ.
    const int r = client.send("p", {{"p", "/presence/b1"}, {"d", claim}, {"h", wire::nodeHash(claim)}});
    EXPECT_EQ(client.waitReply(r), Json({{"s", "datastale"}, {"d", "Transaction hash does not match"}}));
    // Before answering datastale, the server pushes the current value. That gives the client the
    // data it needs to compute a matching hash for its retry.
    const int pushed = client.waitPush(
        [](const Json& m) { return m["b"]["p"] == "presence/b1" && m["b"]["d"]["deviceId"] == "other"; }, from);
    ASSERT_GE(pushed, 0);
    EXPECT_LT(pushed, client.replyIndex(r));
    EXPECT_EQ(backend().admin("GET", "/admin/rtdb?path=/presence/b1/deviceId").json(), "other");

    // Retried with the hash of the value pushed, it commits.
    const Json seen = {{"connected", true}, {"deviceId", "other"}};
    // Hashing the pushed value makes the check pass, and the claim is written.
    EXPECT_EQ(client.ask("p", {{"p", "/presence/b1"}, {"d", claim}, {"h", wire::nodeHash(seen)}}), ok());
    EXPECT_EQ(backend().admin("GET", "/admin/rtdb?path=/presence/b1/deviceId").json(), "d1");
}

TEST_F(RealtimeTest, OnDisconnectWritesRunWhenTheSocketCloses)
{
    RtdbClient watcher;
    ASSERT_TRUE(watcher.open());
    EXPECT_EQ(watcher.ask("q", {{"p", "/presence"}, {"h", ""}}), ok(Json::object()));
    {
        RtdbClient device;
        ASSERT_TRUE(device.open());
        EXPECT_EQ(device.ask("p", {{"p", "/presence/b1"}, {"d", {{"connected", true}}}}), ok());
        EXPECT_EQ(device.ask("p", {{"p", "/presence/b2"}, {"d", {{"connected", true}}}}), ok());
        EXPECT_EQ(device.ask("p", {{"p", "/presence/b3"}, {"d", {{"connected", true}}}}), ok());
        // "o" registers a set to null, which deletes the node at close. "om" registers a merge,
        // and "oc" on b3 cancels the set registered just before it.
        EXPECT_EQ(device.ask("o", {{"p", "/presence/b1"}, {"d", nullptr}}), ok());
        EXPECT_EQ(device.ask("om", {{"p", "/presence/b2"}, {"d", {{"connected", false}, {"at", {{".sv", "timestamp"}}}}}}),
                  ok());
        EXPECT_EQ(device.ask("o", {{"p", "/presence/b3"}, {"d", nullptr}}), ok());
        EXPECT_EQ(device.ask("oc", {{"p", "/presence/b3"}}), ok());
        // Registering an on-disconnect write changes nothing until the socket closes.
        EXPECT_EQ(backend().admin("GET", "/admin/rtdb?path=/presence/b1/connected").json(), true);
        const std::size_t from = watcher.count();
        // Closing runs the registered writes, and the watcher hears each of them as a normal push:
        // a delete at b1 and a merge at b2.
        device.close();
        EXPECT_GE(watcher.waitPush([](const Json& m) { return m["a"] == "d" && m["b"]["p"] == "presence/b1"
                                                              && m["b"]["d"].is_null(); },
                                   from),
                  0);
        EXPECT_GE(watcher.waitPush(pushAt("m", "presence/b2"), from), 0);
    }
    // The device has gone out of scope, so this is the state after every queued write ran.
    const Json after = backend().admin("GET", "/admin/rtdb?path=/presence").json();
    EXPECT_FALSE(after.contains("b1"));
    EXPECT_EQ(after["b2"]["connected"], false);
    EXPECT_TRUE(after["b2"]["at"].is_number_integer());
    EXPECT_EQ(after["b3"], Json({{"connected", true}})); // cancelled
}

TEST_F(RealtimeTest, ServerTimestampIsReplacedByTheServersMilliseconds)
{
    RtdbClient client;
    ASSERT_TRUE(client.open());
    // The stored timestamp must fall between the two readings taken around the write.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    EXPECT_EQ(client.ask("p", {{"p", "/presence/b1"}, {"d", {{"since", {{".sv", "timestamp"}}}}}}), ok());
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    // "g" is a one-shot get, and its value comes back in the reply's "d".
    const Json since = client.ask("g", {{"p", "/presence/b1/since"}, {"q", Json::object()}})["d"];
    ASSERT_TRUE(since.is_number_integer()) << since.dump();
    EXPECT_GE(since.get<qint64>(), before);
    EXPECT_LE(since.get<qint64>(), after);
}

TEST_F(RealtimeTest, LongMessagesTravelSplitBothWays)
{
    RtdbClient client;
    ASSERT_TRUE(client.open());
    // Non-ASCII text, so that pieces are counted in UTF-16 units, not bytes.
    std::string big;
    // "şarkı-" is 6 UTF-16 units but 8 UTF-8 bytes (ş and ı take two each). The 6000 copies give
    // 36,000 units and 48,000 bytes, big enough to need splitting.
    for (int i = 0; i < 6000; ++i)
        big += "şarkı-";
    EXPECT_EQ(client.ask("p", {{"p", "/presence/big"}, {"d", big}}), ok());
    const int framesBefore = client.framesReceived();
    EXPECT_EQ(client.ask("g", {{"p", "/presence/big"}, {"q", Json::object()}}), ok(big));
    // A split reply arrives as a frame with the piece count followed by the pieces, so it takes
    // more than two frames.
    EXPECT_GT(client.framesReceived() - framesBefore, 2); // count, then pieces
    // A keep-alive between messages is accepted silently.
    client.sendText("0");
    EXPECT_EQ(client.ask("s", Json::object()), ok());
}

TEST_F(RealtimeTest, EverythingOutsidePresenceIsDenied)
{
    RtdbClient client;
    ASSERT_TRUE(client.open());
    // Signing in does not lift the restriction: every case below is sent as an authenticated user.
    const Json token = backend().signUp()["idToken"];
    EXPECT_EQ(client.ask("auth", {{"cred", token}})["s"], "ok");
    struct Case {
        std::string action;
        Json body;
    };
    // "/presenceX" shows the check compares whole path segments, not a prefix. The root merge
    // shows that a key naming presence/x does not let a write through.
    const std::vector<Case> cases = {
        {"g", {{"p", "/users/u1"}, {"q", Json::object()}}},
        {"g", {{"p", "/"}, {"q", Json::object()}}},
        {"q", {{"p", "/songs"}, {"h", ""}}},
        {"p", {{"p", "/other/x"}, {"d", 1}}},
        {"p", {{"p", "/presenceX/x"}, {"d", 1}}},
        {"m", {{"p", "/"}, {"d", {{"presence/x", 1}}}}},
        {"o", {{"p", "/other"}, {"d", nullptr}}},
        {"om", {{"p", "/other"}, {"d", {{"a", 1}}}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(client.ask(c.action, c.body)["s"], "permission_denied") << c.action << " " << c.body.dump();
    EXPECT_EQ(backend().admin("GET", "/admin/rtdb?path=/").json(), nullptr);
    // Denied listens are not counted.
    EXPECT_EQ(backend().stats()["listens"], 0);
}

TEST_F(RealtimeTest, AuthAcceptsOnlyUnexpiredTokensOfThisServer)
{
    RtdbClient client;
    ASSERT_TRUE(client.open());
    const int authsBefore = backend().stats()["realtimeAuths"];
    const std::string good = backend().signUp()["idToken"];
    EXPECT_EQ(client.ask("auth", {{"cred", good}})["s"], "ok");
    EXPECT_EQ(client.ask("unauth", Json::object()), ok());

    std::string tampered = good;
    // Changing the last character breaks the token's signature. It picks 'B' when the character is
    // already 'A', so the token always changes.
    tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
    // A non-string credential such as 42 is also answered as invalid_token rather than as bad
    // arguments.
    for (const Json& bad : {Json("garbage"), Json(""), Json(tampered), Json(42)})
        EXPECT_EQ(client.ask("auth", {{"cred", bad}})["s"], "invalid_token") << bad.dump();

    ASSERT_EQ(backend().admin("POST", "/admin/token-lifetime", {{"seconds", 1}}).status, 200);
    const Json shortLived = backend().signUp();
    EXPECT_EQ(shortLived["expiresIn"], "1");
    const qint64 issued = QDateTime::currentSecsSinceEpoch();
    // The clock reads whole seconds. Waiting until issue+2 therefore guarantees more than one full
    // second has passed, wherever within its second the token was issued.
    ASSERT_TRUE(waitUntil([&] { return QDateTime::currentSecsSinceEpoch() >= issued + 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(client.ask("auth", {{"cred", shortLived["idToken"]}})["s"], "expired_token");
    // Only the accepted request counts.
    EXPECT_EQ(backend().stats()["realtimeAuths"], authsBefore + 1);
}

TEST_F(RealtimeTest, AdminWritesArePushedAndResetClearsEverything)
{
    RtdbClient client;
    ASSERT_TRUE(client.open());
    EXPECT_EQ(client.ask("q", {{"p", "/presence/b1"}, {"h", ""}}), ok(Json::object()));
    const std::size_t from = client.count();
    ASSERT_EQ(backend().admin("PUT", "/admin/rtdb?path=/presence/b1", {{"deviceId", "x"}}).status, 200);
    EXPECT_GE(client.waitPush([](const Json& m) { return m["b"]["d"] == Json({{"deviceId", "x"}}); }, from), 0);
    // A node outside presence, so the reset has more than the listened path to clear.
    ASSERT_EQ(backend().admin("PUT", "/admin/rtdb?path=/users/u1", {{"a", 1}}).status, 200);
    backend().reset();
    // The reset is pushed to listeners as a null value at their path.
    EXPECT_GE(client.waitPush([](const Json& m) { return m["b"]["d"].is_null(); }, from), 0);
    EXPECT_EQ(backend().admin("GET", "/admin/rtdb?path=/").json(), nullptr);
}

} // namespace
} // namespace velmora::testing
