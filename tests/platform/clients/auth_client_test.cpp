/*
 * Tests drive the anonymous-sign-in REST client against a scripted local HTTP server, with a fake
 * clock that controls token expiry and request timeouts. An in-memory secret store is shared by
 * every client a test makes, so a client created after another is reset restores the first one's
 * user. Each test scripts the replies, runs sign-in or token calls, then checks the current user,
 * what the token listeners heard, the stored record and the requests the server received.
 */
#include "common/run_task.h"
#include "fake_auth.h"
#include "platform/firebase_app.h"
#include "plugins/auth/rest_auth_client.h"
#include "plugins/auth/secret_store.h"
#include "support/clock.h"
#include "support/json.h"
#include "common/test_http_server.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using auth::RestAuthClient;
using testing::runTask;
using ScriptedReply = testing::TestHttpServer::Reply;

// Sign-up reply body with camelCase fields; the refresh token is "r-" plus the uid so a later
// refresh request can be matched to it, and expiresIn is a string of seconds.
QByteArray signUpReply(const std::string& uid, const std::string& token, int lifetime = 3600)
{
    return QByteArray::fromStdString(Json{{"idToken", token}, {"refreshToken", "r-" + uid}, {"localId", uid},
                                          {"expiresIn", std::to_string(lifetime)}}
                                         .dump());
}

// The refresh reply uses snake_case names instead, with the same "r-" plus uid refresh token and a
// string lifetime.
QByteArray refreshReply(const std::string& uid, const std::string& token, int lifetime = 3600)
{
    return QByteArray::fromStdString(Json{{"id_token", token}, {"access_token", token}, {"refresh_token", "r-" + uid},
                                          {"user_id", uid}, {"expires_in", std::to_string(lifetime)}}
                                         .dump());
}

class AuthClientTest : public ::testing::Test {
protected:
    testing::TestHttpServer server;
    FakeClock clock;
    // Fixture member, so a client made later in the same test reads what an earlier client stored
    // under its storage key.
    std::shared_ptr<auth::SecretStore> store = auth::makeMemorySecretStore();
    // The app's settings point at the scripted server, so sign-up and refresh requests reach it,
    // as the request targets checked below show.
    std::shared_ptr<FirebaseApp> app =
        FirebaseApp::create("auth-test", DeploymentSettings::parse(testing::settingsFor(server.address()), "t"));

    std::unique_ptr<RestAuthClient> makeClient()
    {
        auth::RestAuthOptions options;
        options.secrets = store;
        options.clock = &clock;
        auto client = std::make_unique<RestAuthClient>(app, options);
        // Waits until the client has read any stored user, so currentUser is settled before the
        // test looks at it.
        runTask(client->restored());
        return client;
    }

    // Returns the AuthError an anonymous sign-in throws; if the sign-in succeeds instead, the test
    // is marked failed and a placeholder error with code "none" is returned so the caller can
    // carry on.
    AuthError signInFailure(RestAuthClient& client)
    {
        try {
            runTask(client.signInAnonymously());
        } catch (const AuthError& e) {
            return e;
        }
        ADD_FAILURE() << "signed in";
        return AuthError("none", "");
    }
};

TEST_F(AuthClientTest, SignInTellsListenersFirstAndPersistsTheUser)
{
    auto client = makeClient();
    EXPECT_FALSE(client->currentUser());
    std::vector<std::optional<std::string>> heard;
    auto handle = client->addTokenListener([&](const std::optional<std::string>& t) { heard.push_back(t); });
    server.script({200, signUpReply("u1", "id-1")});

    // Set inside the coroutine straight after sign-in returns, so it is true only if the listener
    // was called before the call completed.
    bool heardBeforeCompletion = false;
    runTask([&]() -> QCoro::Task<void> {
        co_await client->signInAnonymously();
        heardBeforeCompletion = heard.size() == 1;
    }());
    EXPECT_TRUE(heardBeforeCompletion);
    EXPECT_EQ(client->currentUser(), (AuthUser{"u1", true}));
    EXPECT_EQ(runTask(client->idToken()), "id-1");
    EXPECT_EQ(server.requests().size(), 1); // the fresh token needs no refresh
    EXPECT_EQ(server.requests().front().target, "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=test-key");
    // A second sign-in keeps the user.
    EXPECT_EQ(runTask(client->signInAnonymously()).uid, "u1");
    EXPECT_EQ(server.requests().size(), 1);

    // The next run finds the user and refreshes its token.
    client.reset();
    auto next = makeClient();
    EXPECT_EQ(next->currentUser(), (AuthUser{"u1", true}));
    server.script({200, refreshReply("u1", "id-2")});
    EXPECT_EQ(runTask(next->idToken()), "id-2");
    const auto& refresh = server.requests().back();
    EXPECT_EQ(refresh.target, "/securetoken.googleapis.com/v1/token?key=test-key");
    // The refresh body is form-encoded and carries the refresh token stored from u1's sign-up
    // reply.
    const QUrlQuery form(QString::fromUtf8(refresh.body));
    EXPECT_EQ(form.queryItemValue("grant_type"), "refresh_token");
    EXPECT_EQ(form.queryItemValue("refresh_token"), "r-u1");
}

TEST_F(AuthClientTest, SignInFailuresAreAuthErrors)
{
    struct Case {
        ScriptedReply reply;
        const char* code;
    };
    // The expected codes follow the reply: an upper-case message's leading word becomes lower case
    // with hyphens (TOO_MANY_ATTEMPTS_TRY_LATER gives too-many-attempts-try-later), a non-JSON
    // error status gives "http-" plus the status, and a 200 body that is not an object with usable
    // fields, or whose expiresIn is not a number, gives internal-error.
    const Case cases[] = {
        {{400, R"({"error": {"code": 400, "message": "OPERATION_NOT_ALLOWED"}})"}, "operation-not-allowed"},
        {{400, R"({"error": {"message": "TOO_MANY_ATTEMPTS_TRY_LATER : Try again later."}})"}, "too-many-attempts-try-later"},
        {{500, "<html>oops</html>"}, "http-500"},
        {{200, "{}"}, "internal-error"},
        {{200, "[]"}, "internal-error"},
        {{200, R"({"idToken": "t", "refreshToken": "r", "localId": "u", "expiresIn": "soon"})"}, "internal-error"},
    };
    auto client = makeClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        server.script(c.reply);
        EXPECT_EQ(signInFailure(*client).code(), c.code);
        // A failed sign-in leaves no user behind, checked after every case.
        EXPECT_FALSE(client->currentUser());
    }
}

TEST_F(AuthClientTest, NoServerOrASilentOneIsAnAuthError)
{
    // Nothing answers on port 1 of the loopback address here, which the test expects to surface as
    // network-request-failed.
    auto deadApp = FirebaseApp::create("auth-dead", DeploymentSettings::parse(testing::settingsFor("127.0.0.1:1"), "t"));
    RestAuthClient dead(deadApp, {});
    EXPECT_EQ(signInFailure(dead).code(), "network-request-failed");

    auto client = makeClient();
    // The server accepts the request and never answers; only the fake clock moving 20 seconds ends
    // the call, with code "timeout".
    server.script(ScriptedReply::silence());
    std::optional<std::string> code;
    auto body = [&]() -> QCoro::Task<void> {
        try {
            co_await client->signInAnonymously();
        } catch (const AuthError& e) {
            code = e.code();
        }
    };
    // The task is held but not awaited, so the clock can be moved while the request is
    // outstanding.
    auto task = body();
    // Waiting for the request first means the timeout has been started before the clock advances.
    ASSERT_TRUE(testing::waitUntil([&] { return server.requests().size() == 1; }));
    clock.advance(seconds(20));
    ASSERT_TRUE(testing::waitUntil([&] { return code.has_value(); }));
    EXPECT_EQ(*code, "timeout");
}

TEST_F(AuthClientTest, ARefusedRefreshDropsTheUserAndTheNextSignInMakesANewOne)
{
    auto client = makeClient();
    server.script({200, signUpReply("u1", "id-1")});
    runTask(client->signInAnonymously());
    std::vector<std::optional<std::string>> heard;
    // Added after sign-in, so only what the refresh causes is recorded.
    auto handle = client->addTokenListener([&](const std::optional<std::string>& t) { heard.push_back(t); });

    // This refusal drops the user: currentUser clears, the listeners hear a single empty token and
    // the stored record is removed.
    server.script({400, R"({"error": {"message": "INVALID_REFRESH_TOKEN"}})"});
    try {
        // Passing true forces a refresh even though the sign-up token is still fresh.
        runTask(client->idToken(true));
        FAIL();
    } catch (const AuthError& e) {
        EXPECT_EQ(e.code(), "invalid-refresh-token");
    }
    EXPECT_FALSE(client->currentUser());
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_FALSE(heard[0]);
    EXPECT_FALSE(runTask(store->read(client->storageKey())));

    server.script({200, signUpReply("u2", "id-3")});
    EXPECT_EQ(runTask(client->signInAnonymously()).uid, "u2");
}

TEST_F(AuthClientTest, AFailedRefreshOfAnotherKindKeepsTheUser)
{
    auto client = makeClient();
    server.script({200, signUpReply("u1", "id-1")});
    runTask(client->signInAnonymously());
    // A 503 is not a refusal of the refresh token, so both the user and its stored record stay.
    server.script({503, "busy"});
    EXPECT_THROW(runTask(client->idToken(true)), AuthError);
    EXPECT_TRUE(client->currentUser());
    EXPECT_TRUE(runTask(store->read(client->storageKey())));
}

TEST_F(AuthClientTest, TokensAreRefreshedAheadOfExpiry)
{
    auto client = makeClient();
    std::vector<std::optional<std::string>> heard;
    auto handle = client->addTokenListener([&](const std::optional<std::string>& t) { heard.push_back(t); });
    server.script({200, signUpReply("u1", "id-1", 3600)});
    runTask(client->signInAnonymously());
    server.script({200, refreshReply("u1", "id-2", 3600)});
    // 3600 - 301 = 3299 seconds: the refresh falls due at 3300 s, 300 s before the 3600 s lifetime
    // ends, so one second short nothing has been sent and the next second sends it.
    clock.advance(seconds(3600 - 301));
    EXPECT_EQ(server.requests().size(), 1); // not yet
    clock.advance(seconds(1));
    // The refresh runs by itself on the timer, so the test waits for the listener to hear id-2
    // instead of asking for a token.
    ASSERT_TRUE(testing::waitUntil([&] { return heard.size() == 2; }));
    EXPECT_EQ(heard.back(), "id-2");
    EXPECT_EQ(runTask(client->idToken()), "id-2");
    EXPECT_EQ(server.requests().size(), 2);
}

TEST_F(AuthClientTest, TheCachedTokenIsHandedOutUntilItsRefreshIsDue)
{
    // The cached token stays in the cache however often it is read (once every second
    // read emptied it, and each read after that refreshed).
    auto client = makeClient();
    int refreshes = 0;
    auto handle = client->addTokenListener([&](const std::optional<std::string>&) { ++refreshes; });
    server.script({200, signUpReply("u1", "id-1", 3600)});
    runTask(client->signInAnonymously());
    // Reads happen at 0, 60, … 540 seconds of fake time, all well before the 3300 s refresh point,
    // so each must come from the cache.
    for (int call = 1; call <= 10; ++call) {
        SCOPED_TRACE(call);
        EXPECT_EQ(runTask(client->idToken()), "id-1");
        clock.advance(seconds(60));
    }
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(refreshes, 1); // the sign-in's own token
}

TEST_F(AuthClientTest, CallsOutlivingTheClientEndWithAnError)
{
    // A request the service never answers is on its way when the client goes: the call
    // that made it and one that waits on it both fail, and nothing of the client is
    // touched afterwards (the sanitizers would see it).
    using Call = QCoro::Task<void> (*)(RestAuthClient&);
    struct Case {
        const char* name;
        bool signedIn;
        Call call;
    };
    const Case cases[] = {
        {"sign-in", false, [](RestAuthClient& c) -> QCoro::Task<void> { co_await c.signInAnonymously(); }},
        {"refresh", true, [](RestAuthClient& c) -> QCoro::Task<void> { co_await c.idToken(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = makeClient();
        // The refresh case needs a signed-in user whose token can be refreshed.
        if (c.signedIn) {
            server.script({200, signUpReply("u1", "id-1")});
            runTask(client->signInAnonymously());
        }
        int heard = 0;
        auto handle = client->addTokenListener([&](const std::optional<std::string>&) { ++heard; });
        const auto before = server.requests().size();
        server.script(ScriptedReply::silence());
        // Both calls start before any reply; the server seeing only one new request shows the
        // second waits on the first's request instead of sending its own.
        auto first = testing::startTask(c.call(*client));
        auto second = testing::startTask(c.call(*client));
        ASSERT_TRUE(testing::waitUntil([&] { return server.requests().size() == before + 1; }));
        // The client is destroyed while the silent request is still in flight.
        client.reset();
        ASSERT_TRUE(testing::waitUntil([&] { return first->done && second->done; }));
        for (const auto& task : {first, second}) {
            ASSERT_TRUE(task->failed());
            try {
                std::rethrow_exception(task->error);
            } catch (const AuthError& e) {
                EXPECT_EQ(e.code(), "app-deleted");
            } catch (...) {
                ADD_FAILURE() << "not an AuthError";
            }
        }
        // Neither abandoned call reached the listeners.
        EXPECT_EQ(heard, 0);
        EXPECT_EQ(server.requests().size(), before + 1);
    }
}

TEST_F(AuthClientTest, IdTokenWithoutAUserFails)
{
    auto client = makeClient();
    try {
        runTask(client->idToken());
        FAIL();
    } catch (const AuthError& e) {
        EXPECT_EQ(e.code(), "no-current-user");
    }
}

TEST(AuthErrors, MessagesNameTheCode)
{
    // A free-text message that is not an upper-case code falls back to "http-" plus the status.
    EXPECT_EQ(auth::authErrorForReply(400, R"({"error": {"message": "USER_DISABLED"}})").code(), "user-disabled");
    EXPECT_EQ(auth::authErrorForReply(400, R"({"error": {"message": "Invalid JSON payload received."}})").code(), "http-400");
    // token-expired drops the user just as a refused refresh token does; a network failure keeps
    // it.
    EXPECT_TRUE(auth::refreshErrorDropsUser(AuthError("token-expired", "")));
    EXPECT_FALSE(auth::refreshErrorDropsUser(AuthError("network-request-failed", "")));
}

TEST(MemorySecretStore, KeepsAndRemoves)
{
    auto store = auth::makeMemorySecretStore();
    // The memory store reports that it does not persist.
    EXPECT_FALSE(store->isPersistent());
    runTask(store->write("k", "v"));
    EXPECT_EQ(runTask(store->read("k")), "v");
    runTask(store->remove("k"));
    EXPECT_FALSE(runTask(store->read("k")));
}

} // namespace
} // namespace velmora
