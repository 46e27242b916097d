/*
 * Exercises the HTTP client for callable functions against a scripted in-process server, with a
 * fake auth supplying or withholding the bearer token. The fixture builds one app from settings
 * that point both emulators at that server and hands it, with the auth, to a client. Each test
 * scripts replies in order, runs calls to completion and then inspects the requests the server
 * recorded. Together they cover the request's shape, how replies and transport failures map to
 * error codes, deadlines driven by a fake clock, cancellation when the client dies, and when the
 * kept-alive connection is reused or replaced.
 */
#include "common/run_task.h"
#include "fake_auth.h"
#include "platform/firebase_app.h"
#include "platform/http_functions_client.h"
#include "support/clock.h"
#include "common/test_http_server.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using testing::runTask;
using ScriptedReply = testing::TestHttpServer::Reply;

class FunctionsClientTest : public ::testing::Test {
protected:
    // Declared first: members initialize in declaration order, and `app` below reads this server's
    // address.
    testing::TestHttpServer server;
    std::shared_ptr<testing::FakeAuth> auth = std::make_shared<testing::FakeAuth>();
    // The project id "demo-velmora" in these settings becomes the first segment of every request
    // path.
    std::shared_ptr<FirebaseApp> app =
        FirebaseApp::create("functions-test", DeploymentSettings::parse(testing::settingsFor(server.address()), "t"));
    // Built after `app` and `auth`, which it takes; the fixture's token starts empty, so calls go
    // signed out unless a test sets it.
    HttpFunctionsClient client{app, auth};

    // The FunctionsError of one call answered with `reply`.
    FunctionsError failure(ScriptedReply reply)
    {
        // Replies are consumed in the order scripted, one per request the server receives.
        server.script(std::move(reply));
        try {
            runTask(client.call("getSignedSongUrl", {{"songId", "s1"}}));
        } catch (const FunctionsError& e) {
            return e;
        }
        // A call that succeeds marks the test failed but still returns a placeholder error, so the
        // caller's checks run instead of crashing.
        ADD_FAILURE() << "the call succeeded";
        return FunctionsError("none", std::nullopt);
    }
};

TEST_F(FunctionsClientTest, PostsTheDataWithTheTokenAndReturnsTheResult)
{
    auth->token = "tok-1";
    server.script({200, R"({"result": {"url": "http://x/y"}})"});
    const Json result = runTask(client.call("getSignedSongUrl", {{"songId", "s1"}}));
    EXPECT_EQ(result, (Json{{"url", "http://x/y"}}));
    ASSERT_EQ(server.requests().size(), 1);
    const auto& request = server.requests().front();
    EXPECT_EQ(request.method, "POST");
    // The path is the project id, then the default region, then the function name.
    EXPECT_EQ(request.target, "/demo-velmora/us-central1/getSignedSongUrl");
    EXPECT_EQ(request.headers.at("authorization"), "Bearer tok-1");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    // The arguments go wrapped under a "data" key in the request body.
    EXPECT_EQ(Json::parse(request.body.toStdString()), (Json{{"data", {{"songId", "s1"}}}}));
}

// With no token set the fake reports signed out, and the reply carries "data" instead of "result",
// which the client still returns.
TEST_F(FunctionsClientTest, SignedOutCallsCarryNoCredentialsAndLegacyDataIsAccepted)
{
    server.script({200, R"({"data": 5})"});
    EXPECT_EQ(runTask(client.call("f", Json::object())), Json(5));
    EXPECT_EQ(server.requests().front().headers.count("authorization"), 0u);
}

TEST_F(FunctionsClientTest, ErrorsCarryTheirCodeAndMessage)
{
    struct Case {
        int status;
        std::string body;
        const char* code;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {404, R"({"error": {"status": "NOT_FOUND", "message": "no such song"}})", "not-found", "no such song"},
        {404, R"({"error": {"status": "NOT_FOUND"}})", "not-found", std::nullopt},
        // The status name wins over the HTTP status.
        {500, R"({"error": {"status": "UNAUTHENTICATED", "message": "m"}})", "unauthenticated", "m"},
        {200, R"({"error": {"status": "PERMISSION_DENIED", "message": "no"}})", "permission-denied", "no"},
        {400, R"({"error": {"status": "SOMETHING_ODD", "message": "x"}})", "internal", "x"},
        // Without an error object the HTTP status decides.
        {404, "", "not-found", std::nullopt},
        {503, "<html>busy</html>", "unavailable", std::nullopt},
        {401, R"({"error": "text"})", "unauthenticated", std::nullopt},
        {418, "{}", "unknown", std::nullopt},
        // An empty message is no message.
        {404, R"({"error": {"status": "NOT_FOUND", "message": ""}})", "not-found", std::nullopt},
        // Success without a result, or not JSON: the client's own failure, with no message
        // for a user to read.
        {200, "{}", "internal", std::nullopt},
        {200, "not json", "internal", std::nullopt},
        {200, "[1]", "internal", std::nullopt},
        // Nested past any message of ours: refused unread (copying the result out would
        // recurse once per level and end the process).
        {200, "{\"result\": " + std::string(200'000, '[') + std::string(200'000, ']') + "}", "internal", std::nullopt},
    };
    // Each case goes through failure(), so a case whose reply is taken as success fails the test
    // there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        // For example, status 503 with an HTML body has no error object, so the HTTP status alone
        // yields "unavailable".
        const FunctionsError e = failure({c.status, QByteArray::fromStdString(c.body)});
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.message(), c.message);
    }
}

TEST_F(FunctionsClientTest, DetailsArePassedOn)
{
    // The "details" object is handed on as it stands, next to the mapped code and message.
    const auto e = failure({400, R"({"error": {"status": "INVALID_ARGUMENT", "message": "m", "details": {"k": 1}}})"});
    EXPECT_EQ(e.details(), (Json{{"k", 1}}));
}

TEST_F(FunctionsClientTest, NoServerIsUnavailable)
{
    // Port 1 on the loopback address gives the call nothing to connect to.
    auto deadApp = FirebaseApp::create("dead", DeploymentSettings::parse(testing::settingsFor("127.0.0.1:1"), "t"));
    // A null auth is passed: the call proceeds without credentials and fails only on the
    // transport.
    HttpFunctionsClient dead(deadApp, nullptr);
    try {
        runTask(dead.call("f", Json::object()));
        FAIL();
    } catch (const FunctionsError& e) {
        EXPECT_EQ(e.code(), "unavailable");
        EXPECT_EQ(e.message(), std::nullopt);
    }
}

// The deadline is 60 seconds by the client's clock: at 59 the call is still waiting, one more
// second ends it.
TEST_F(FunctionsClientTest, ASilentServerIsDeadlineExceededAfterTheTimeOut)
{
    FakeClock clock;
    // The fake clock is passed in so the deadline moves only when the test advances it.
    HttpFunctionsClient timed(app, nullptr, FunctionsClient::kDefaultRegion, &clock);
    server.script(ScriptedReply::silence());
    bool failed = false;
    std::string code;
    // Seeded with a value so the later check proves the error really carried no message.
    std::optional<std::string> message = "unset";
    // The lambda is kept in `body` while the task runs, since a coroutine lambda's reference
    // captures live in the lambda object, not the frame.
    auto body = [&]() -> QCoro::Task<void> {
        try {
            co_await timed.call("slow", Json::object());
        } catch (const FunctionsError& e) {
            code = e.code();
            message = e.message();
        }
        failed = true;
    };
    auto task = body();
    // Waiting until the server has the request makes sure the call's timer is running before the
    // clock is moved.
    ASSERT_TRUE(testing::waitUntil([&] { return server.requests().size() == 1; }));
    clock.advance(seconds(59));
    EXPECT_FALSE(failed);
    clock.advance(seconds(1));
    ASSERT_TRUE(testing::waitUntil([&] { return failed; }));
    EXPECT_EQ(code, "deadline-exceeded");
    EXPECT_EQ(message, std::nullopt);
}

TEST_F(FunctionsClientTest, ACallOutlivingTheClientIsCancelled)
{
    // Held by unique_ptr so the test can destroy the client while its call is still in flight.
    auto owned = std::make_unique<HttpFunctionsClient>(app, auth);
    server.script(ScriptedReply::silence());
    // startTask keeps the outcome or the exception so they can be read after the client is gone.
    auto call = testing::startTask(owned->call("slow", Json::object()));
    ASSERT_TRUE(testing::waitUntil([&] { return server.requests().size() == 1; }));
    // Destroying the client while the server stays silent must end the pending call with
    // "cancelled".
    owned.reset();
    ASSERT_TRUE(testing::waitUntil([&] { return call->done; }));
    ASSERT_TRUE(call->failed());
    try {
        std::rethrow_exception(call->error);
    } catch (const FunctionsError& e) {
        EXPECT_EQ(e.code(), "cancelled");
        EXPECT_EQ(e.message(), std::nullopt);
    }
}

// ---- The connection kept between calls

ScriptedReply keptAlive(int status, QByteArray body)
{
    ScriptedReply reply = ScriptedReply::json(status, std::move(body));
    // keepAlive leaves the connection open after the reply, so the client may send the next
    // request on it.
    reply.keepAlive = true;
    return reply;
}

TEST_F(FunctionsClientTest, CallsInARowShareOneConnection)
{
    auth->token = "tok-1";
    for (int i = 0; i < 3; ++i)
        server.script(keptAlive(200, R"({"result": {"url": "http://x/)" + QByteArray::number(i) + R"("}})"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(runTask(client.call("getSignedSongUrl", {{"songId", "s1"}})),
                  (Json{{"url", "http://x/" + std::to_string(i)}}));
    ASSERT_EQ(server.requests().size(), 3);
    // One connection for three calls shows the client reused it rather than reconnecting.
    EXPECT_EQ(server.connectionCount(), 1);
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.connection, server.requests().front().connection);
        // Each call still carries its own credentials and body.
        EXPECT_EQ(request.headers.at("authorization"), "Bearer tok-1");
        EXPECT_EQ(Json::parse(request.body.toStdString()), (Json{{"data", {{"songId", "s1"}}}}));
    }
}

TEST_F(FunctionsClientTest, AKeptConnectionTheServerLetGoIsReplacedOrTheCallReported)
{
    // The server closes the idle connection between two calls: the next call goes on a
    // new connection (whether or not the close was seen before the call was made).
    server.script(keptAlive(200, R"({"result": 1})"));
    server.script(keptAlive(200, R"({"result": 2})"));
    EXPECT_EQ(runTask(client.call("f", Json::object())), Json(1));
    // Closes the connection the first call left idle, before the second call is made.
    server.closeIdleConnections();
    EXPECT_EQ(runTask(client.call("f", Json::object())), Json(2));
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_NE(server.requests()[1].connection, server.requests()[0].connection);

    // The kept connection goes as the request arrives, before any byte of an answer: the
    // request is sent again on a new connection, once.
    ScriptedReply dropped;
    // A dropped reply makes the server close the connection on receiving the request, without
    // answering.
    dropped.drop = true;
    server.script(dropped);
    server.script(keptAlive(200, R"({"result": 3})"));
    EXPECT_EQ(runTask(client.call("f", Json::object())), Json(3));
    // The dropped request and its resend both count, so the two earlier requests plus these two
    // make four.
    EXPECT_EQ(server.requests().size(), 4);
    EXPECT_NE(server.requests()[3].connection, server.requests()[2].connection);

    // A server that drops every try: the call fails as unreachable, never hangs.
    for (int i = 0; i < 6; ++i)
        server.script(dropped);
    try {
        runTask(client.call("f", Json::object()));
        ADD_FAILURE() << "the call succeeded";
    } catch (const FunctionsError& e) {
        EXPECT_EQ(e.code(), "unavailable");
        EXPECT_EQ(e.message(), std::nullopt);
    }
}

TEST_F(FunctionsClientTest, ACallTimedOutOnAKeptConnectionLeavesTheNextCallANewOne)
{
    FakeClock clock;
    HttpFunctionsClient timed(app, nullptr, FunctionsClient::kDefaultRegion, &clock);
    server.script(keptAlive(200, R"({"result": 1})"));
    ScriptedReply silent = ScriptedReply::silence();
    // The second call gets silence on the kept connection, so its answer never arrives.
    server.script(silent);
    server.script(keptAlive(200, R"({"result": 2})"));

    EXPECT_EQ(runTask(timed.call("f", Json::object())), Json(1));
    std::string code;
    bool failed = false;
    auto body = [&]() -> QCoro::Task<void> {
        try {
            co_await timed.call("f", Json::object());
        } catch (const FunctionsError& e) {
            code = e.code();
        }
        failed = true;
    };
    auto task = body();
    ASSERT_TRUE(testing::waitUntil([&] { return server.requests().size() == 2; }));
    // The silent call went on the connection the first call kept.
    EXPECT_EQ(server.requests()[1].connection, server.requests()[0].connection);
    // Sixty seconds is the full deadline, so the silent call fails.
    clock.advance(seconds(60));
    ASSERT_TRUE(testing::waitUntil([&] { return failed; }));
    EXPECT_EQ(code, "deadline-exceeded");

    // The answer that never came is not taken for the next call's.
    EXPECT_EQ(runTask(timed.call("f", Json::object())), Json(2));
    // After a timeout the old connection is not reused, so a late answer on it cannot be read as
    // the third call's.
    EXPECT_NE(server.requests()[2].connection, server.requests()[1].connection);
}

TEST_F(FunctionsClientTest, AConnectionIsKeptTenMinutesBetweenCalls)
{
    FakeClock clock;
    HttpFunctionsClient timed(app, nullptr, FunctionsClient::kDefaultRegion, &clock);
    for (int i = 0; i < 3; ++i)
        server.script(keptAlive(200, R"({"result": 1})"));
    runTask(timed.call("f", Json::object()));
    // An idle gap of 599 seconds keeps the connection; the next gap of exactly 600 seconds does
    // not, so the limit is reached at 600.
    clock.advance(seconds(599));
    runTask(timed.call("f", Json::object()));
    clock.advance(seconds(600));
    runTask(timed.call("f", Json::object()));
    ASSERT_EQ(server.requests().size(), 3);
    EXPECT_EQ(server.requests()[1].connection, server.requests()[0].connection);
    EXPECT_NE(server.requests()[2].connection, server.requests()[1].connection);
}

TEST_F(FunctionsClientTest, ATokenThatWouldStartAHeaderOfItsOwnIsNeverSent)
{
    // The token comes from the identity service: a line break in it would let that server
    // write headers into every call.
    auth->token = "tok\r\nX-Injected: 1";
    // The scripted reply is never consumed: the call fails before any request is sent.
    const FunctionsError e = failure({200, R"({"result": 1})"});
    EXPECT_EQ(e.code(), "internal");
    EXPECT_EQ(e.message(), std::nullopt);
    // No request reached the server, so the refusal happened before anything was sent.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST(FunctionsCodes, StatusNames)
{
    EXPECT_EQ(functionsCodeForStatus("DEADLINE_EXCEEDED"), "deadline-exceeded");
    EXPECT_EQ(functionsCodeForStatus("RESOURCE_EXHAUSTED"), "resource-exhausted");
    // Only the exact upper-case names map; a lower-case spelling is unknown and becomes
    // "internal".
    EXPECT_EQ(functionsCodeForStatus("not_found"), "internal");
}

} // namespace
} // namespace velmora
