// velmora-backend's HTTP side: authentication REST, callable functions, signed media
// and the admin endpoint.

#include "backend_fixture.h"

#include "common/run_task.h"
#include "wire/jwt.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>

namespace velmora::testing {
namespace {

// These paths carry an arbitrary key parameter, which the backend accepts; the case without one
// expects MISSING_API_KEY.
const QString kSignUp = QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signUp?key=k");
const QString kLookup = QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:lookup?key=k");
const QString kRefresh = QStringLiteral("/securetoken.googleapis.com/v1/token?key=k");
// The refresh endpoint takes a URL-encoded form; passing this type keeps request() from labelling
// the body as JSON.
const QByteArray kForm = "application/x-www-form-urlencoded";

using AuthTest = BackendTest;

// Follows one anonymous account through sign-up, token decoding, lookup and refresh. The token's
// lifetime, exp minus iat, must equal the 3600 seconds reported in expiresIn. The refreshed id
// token must be accepted by lookup just like the first.
TEST_F(AuthTest, SignUpIssuesAnAnonymousTokenThatLookupAndRefreshAccept)
{
    const Json account = backend().signUp();
    EXPECT_EQ(account["expiresIn"], "3600");
    const std::string uid = account["localId"];
    ASSERT_FALSE(uid.empty());
    ASSERT_FALSE(account["refreshToken"].get<std::string>().empty());

    const auto decoded = wire::decodeJwt(account["idToken"].get<std::string>());
    ASSERT_TRUE(decoded);
    const Json& claims = decoded->claims;
    EXPECT_EQ(decoded->header["alg"], "HS256");
    EXPECT_EQ(claims["sub"], uid);
    EXPECT_EQ(claims["user_id"], uid);
    EXPECT_EQ(claims["aud"], "demo-velmora");
    EXPECT_EQ(claims["iss"], "https://securetoken.google.com/demo-velmora");
    EXPECT_EQ(claims["firebase"]["sign_in_provider"], "anonymous");
    EXPECT_EQ(claims["exp"].get<qint64>() - claims["iat"].get<qint64>(), 3600);

    // c_str() hands the dumped JSON to the QByteArray body parameter.
    HttpReply lookup = backend().call("POST", kLookup, Json({{"idToken", account["idToken"]}}).dump().c_str());
    ASSERT_EQ(lookup.status, 200) << lookup.body.toStdString();
    EXPECT_EQ(lookup.json()["users"][0]["localId"], uid);

    const QByteArray form = "grant_type=refresh_token&refresh_token=" + QByteArray::fromStdString(account["refreshToken"]);
    HttpReply refreshed = backend().call("POST", kRefresh, form, {{"Content-Type", kForm}});
    ASSERT_EQ(refreshed.status, 200) << refreshed.body.toStdString();
    const Json r = refreshed.json();
    EXPECT_EQ(r["user_id"], uid);
    EXPECT_EQ(r["token_type"], "Bearer");
    EXPECT_EQ(r["expires_in"], "3600");
    // Refreshing keeps the same refresh token and returns the new id token under both access_token
    // and id_token.
    EXPECT_EQ(r["refresh_token"], account["refreshToken"]);
    EXPECT_EQ(r["access_token"], r["id_token"]);
    lookup = backend().call("POST", kLookup, Json({{"idToken", r["id_token"]}}).dump().c_str());
    EXPECT_EQ(lookup.json()["users"][0]["localId"], uid);
    EXPECT_EQ(backend().stats()["signUps"].get<int>() >= 1, true);
}

// Every case must answer 400 with an error object that holds code, message and a non-empty errors
// array; the message names the specific problem.
TEST_F(AuthTest, BadRequestsGetGoogleErrors)
{
    const Json account = backend().signUp();
    const QByteArray refresh = QByteArray::fromStdString(account["refreshToken"]);
    struct Case {
        const char* name;
        QString path;
        QByteArray body;
        QByteArray contentType;
        Json faults;
        std::string message;
    };
    // contentType is empty for the JSON cases, whose bodies then get request()'s JSON default.
    // Faults that are not null are installed before the call.
    const std::vector<Case> cases = {
        {"no key", "/identitytoolkit.googleapis.com/v1/accounts:signUp", "{}", {}, nullptr, "MISSING_API_KEY"},
        {"bad JSON", kSignUp, "{nope", {}, nullptr, "Invalid JSON payload received."},
        {"refused sign-up", kSignUp, "{}", {}, {{"refuseSignUps", true}}, "OPERATION_NOT_ALLOWED"},
        {"lookup garbage", kLookup, R"({"idToken":"x.y.z"})", {}, nullptr, "INVALID_ID_TOKEN"},
        {"lookup without token", kLookup, "{}", {}, nullptr, "MISSING_ID_TOKEN"},
        {"unknown refresh token", kRefresh, "grant_type=refresh_token&refresh_token=abc", kForm, nullptr,
         "INVALID_REFRESH_TOKEN"},
        {"no refresh token", kRefresh, "grant_type=refresh_token", kForm, nullptr, "MISSING_REFRESH_TOKEN"},
        {"wrong grant", kRefresh, "grant_type=password&refresh_token=" + refresh, kForm, nullptr,
         "INVALID_GRANT_TYPE"},
        {"refused refresh", kRefresh, "grant_type=refresh_token&refresh_token=" + refresh, kForm,
         {{"refuseRefresh", true}}, "TOKEN_EXPIRED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting per case clears the faults installed by the previous case, so refuseSignUps
        // does not reach the cases after it.
        backend().reset();
        if (!c.faults.is_null()) {
            ASSERT_EQ(backend().admin("POST", "/admin/faults", c.faults).status, 200);
        }
        Headers headers;
        if (!c.contentType.isEmpty())
            headers.push_back({"Content-Type", c.contentType});
        const HttpReply reply = backend().call("POST", c.path, c.body, headers);
        EXPECT_EQ(reply.status, 400);
        const Json error = reply.json()["error"];
        EXPECT_EQ(error["code"], 400);
        EXPECT_EQ(error["message"], c.message);
        EXPECT_TRUE(error["errors"].is_array() && !error["errors"].empty());
    }
}

// --- callable functions -------------------------------------------------------------

class FunctionsTest : public BackendTest {
protected:
    // Seeding and media registration need the emulator. Without it the fixture stops after the
    // reset, and the cases that use those items skip themselves.
    void SetUp() override
    {
        BackendTest::SetUp();
        if (backend().firestore().isEmpty())
            return;
        // Documents go straight to the emulator's REST API in its typed-value form, not through
        // the backend.
        seed("songs/s1", {{"title", {{"stringValue", "Bir"}}}});
        seed("songs/s2", {{"title", {{"stringValue", "İki"}}}});
        seed("users/u1/announcements/a1", {{"title", {{"stringValue", "Duyuru"}}}});
        ASSERT_TRUE(media.isValid());
        file = media.filePath("clip.ogg");
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // A 1000-byte body whose values change from one byte to the next, so a body shifted by a
        // few bytes no longer matches content.mid.
        for (int i = 0; i < 1000; ++i)
            content += char(i % 251);
        out.write(content);
        out.close();
        // s9 has media but no document, and a1 belongs to user u1; the lookup cases below rely on
        // both.
        for (const Json& item : {Json{{"kind", "song"}, {"id", "s1"}},
                                 Json{{"kind", "song"}, {"id", "s9"}}, // registered, no document
                                 Json{{"kind", "announcement"}, {"id", "a1"}, {"userId", "u1"}}}) {
            Json body = item;
            body["file"] = file.toStdString();
            body["contentType"] = "audio/ogg";
            ASSERT_EQ(backend().admin("POST", "/admin/media", body).status, 200);
        }
        idToken = backend().signUp()["idToken"].get<std::string>();
    }

    void seed(const QString& path, const Json& fields)
    {
        const HttpReply reply = backend().request(
            "PATCH", "http://" + backend().firestore() + "/v1/projects/demo-velmora/databases/(default)/documents/" + path,
            QByteArray::fromStdString(Json({{"fields", fields}}).dump()), {{"Authorization", "Bearer owner"}});
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    }

    // Callable-function requests post {"data": …} to /project/region/name. An empty token sends no
    // Authorization header at all.
    HttpReply callFunction(const QString& name, const Json& data, const QByteArray& token)
    {
        Headers headers;
        if (!token.isEmpty())
            headers.push_back({"Authorization", "Bearer " + token});
        return backend().call("POST", "/demo-velmora/us-central1/" + name,
                              QByteArray::fromStdString(Json({{"data", data}}).dump()), headers);
    }

    QString signedUrl(const QString& name, const Json& data)
    {
        const HttpReply reply = callFunction(name, data, QByteArray::fromStdString(idToken));
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        // An error reply has no result.url, so after the EXPECT above records the failure this
        // yields an empty string.
        return QString::fromStdString(reply.json()["result"].value("url", ""));
    }

    QTemporaryDir media;
    QString file;
    QByteArray content;
    std::string idToken;
};

TEST_F(FunctionsTest, CallsWithoutAValidIdTokenAreUnauthenticated)
{
    // Builds an expired token: the lifetime is set to one second, then the test waits until two
    // whole seconds past issue. For example, a token issued at second 100 has exp 101, and the
    // wait ends at 102. The next case's reset undoes the one-second lifetime.
    const std::string expired = [&] {
        backend().admin("POST", "/admin/token-lifetime", {{"seconds", 1}});
        const std::string token = backend().signUp()["idToken"];
        const qint64 issued = QDateTime::currentSecsSinceEpoch();
        waitUntil([&] { return QDateTime::currentSecsSinceEpoch() >= issued + 2; }, std::chrono::seconds(5));
        return token;
    }();
    // None of the four may pass: no header, a non-JWT string, the expired token, and an unsigned
    // token with a distant exp.
    for (const QByteArray& token : {QByteArray(), QByteArray("garbage"), QByteArray::fromStdString(expired),
                                    QByteArray::fromStdString(wire::encodeUnsignedJwt({{"sub", "u1"}, {"exp", 9999999999}}))}) {
        SCOPED_TRACE(token.toStdString());
        const HttpReply reply = callFunction("getSignedSongUrl", {{"songId", "s1"}}, token);
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.json()["error"]["status"], "UNAUTHENTICATED");
        EXPECT_TRUE(reply.json()["error"]["message"].is_string());
    }
    // NOT_FOUND is expected even with the invalid token x, so the function name is resolved before
    // the token is checked.
    EXPECT_EQ(callFunction("noSuchFunction", {}, "x").json()["error"]["status"], "NOT_FOUND");
}

TEST_F(FunctionsTest, ItemsAreLookedUpAndAnsweredWithSignedUrls)
{
    if (backend().firestore().isEmpty())
        GTEST_SKIP() << "no Firestore emulator";
    const QString song = signedUrl("getSignedSongUrl", {{"songId", "s1"}});
    // Signed URLs point at this backend's /media/kind/id path with an exp query. That exp must lie
    // about 600 seconds ahead, within five seconds either way.
    EXPECT_TRUE(song.startsWith("http://" + backend().http() + "/media/song/s1?exp=")) << song.toStdString();
    const qint64 exp = QUrlQuery(QUrl(song)).queryItemValue("exp").toLongLong();
    EXPECT_NEAR(double(exp - QDateTime::currentSecsSinceEpoch()), 600.0, 5.0);
    const QString announcement = signedUrl("getSignedAnnouncementUrl", {{"userId", "u1"}, {"announcementId", "a1"}});
    EXPECT_TRUE(announcement.contains("/media/announcement/u1/a1?")) << announcement.toStdString();

    struct Case {
        const char* name;
        QString function;
        Json data;
        int status;
        std::string code;
    };
    // A URL needs both a document and registered media, and announcements are tied to the userId
    // in the request. Ids must be non-empty strings without a slash, and not "..".
    const std::vector<Case> cases = {
        {"document without media", "getSignedSongUrl", {{"songId", "s2"}}, 404, "NOT_FOUND"},
        {"media without document", "getSignedSongUrl", {{"songId", "s9"}}, 404, "NOT_FOUND"},
        {"other account", "getSignedAnnouncementUrl", {{"userId", "u2"}, {"announcementId", "a1"}}, 404, "NOT_FOUND"},
        {"no id", "getSignedSongUrl", Json::object(), 400, "INVALID_ARGUMENT"},
        {"id with slash", "getSignedSongUrl", {{"songId", "s1/x"}}, 400, "INVALID_ARGUMENT"},
        {"empty id", "getSignedSongUrl", {{"songId", ""}}, 400, "INVALID_ARGUMENT"},
        {"dot-dot user", "getSignedAnnouncementUrl", {{"userId", ".."}, {"announcementId", "a1"}}, 400,
         "INVALID_ARGUMENT"},
        {"number id", "getSignedSongUrl", {{"songId", 5}}, 400, "INVALID_ARGUMENT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = callFunction(c.function, c.data, QByteArray::fromStdString(idToken));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.json()["error"]["status"], c.code);
    }
}

// The emulator must accept the backend's HS256 id tokens as bearer credentials for a document
// read.
TEST_F(FunctionsTest, TheFirestoreEmulatorAcceptsTheIssuedIdTokens)
{
    if (backend().firestore().isEmpty())
        GTEST_SKIP() << "no Firestore emulator";
    const HttpReply reply = backend().request(
        "GET", "http://" + backend().firestore() + "/v1/projects/demo-velmora/databases/(default)/documents/songs/s1",
        {}, {{"Authorization", "Bearer " + QByteArray::fromStdString(idToken)}});
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
}

// Each fault carries a count. The first call waits 50 ms and gets the canned 500 INTERNAL body.
// The second call, with a bad token, gets the normal 401 because the count of 1 is spent. Both
// calls raise functionCalls.
TEST_F(FunctionsTest, FaultRepliesAndDelaysApplyToTheirCount)
{
    const Json fault = {{"functionReply", {{"status", 500}, {"body", {{"error", {{"status", "INTERNAL"}}}}}}},
                        {"functionReplyCount", 1},
                        {"functionDelayMs", 50},
                        {"functionDelayCount", 1}};
    ASSERT_EQ(backend().admin("POST", "/admin/faults", fault).status, 200);
    const int callsBefore = backend().stats()["functionCalls"];
    const QByteArray token = QByteArray::fromStdString(backend().signUp()["idToken"]);
    HttpReply reply = callFunction("getSignedSongUrl", {{"songId", "s1"}}, token);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.json()["error"]["status"], "INTERNAL");
    reply = callFunction("getSignedSongUrl", {{"songId", "s1"}}, "bad");
    EXPECT_EQ(reply.status, 401); // the fault was used up
    EXPECT_EQ(backend().stats()["functionCalls"], callsBefore + 2);
}

// --- media --------------------------------------------------------------------------

using MediaTest = FunctionsTest;

TEST_F(MediaTest, SignedAddressesServeTheFileWithRanges)
{
    if (backend().firestore().isEmpty())
        GTEST_SKIP() << "no Firestore emulator";
    const QString url = signedUrl("getSignedSongUrl", {{"songId", "s1"}});
    // The full GET must return the registered bytes with the registered content type and advertise
    // byte ranges.
    HttpReply whole = backend().request("GET", url);
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, content);
    EXPECT_EQ(whole.headers["content-type"], "audio/ogg");
    EXPECT_EQ(whole.headers["content-length"], "1000");
    EXPECT_EQ(whole.headers["accept-ranges"], "bytes");

    struct Case {
        QByteArray range;
        int status;
        qint64 first;
        qint64 length;
        QByteArray contentRange;
    };
    const std::vector<Case> cases = {
        {"bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
        {"bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
        {"bytes=-5", 206, 995, 5, "bytes 995-999/1000"},
        {"bytes=995-5000", 206, 995, 5, "bytes 995-999/1000"},
        {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
        {"bytes=1000-", 416, 0, 0, "bytes */1000"},
        {"bytes=-0", 416, 0, 0, "bytes */1000"},
        {"bytes=50-10", 200, 0, 1000, {}},
        {"items=0-1", 200, 0, 1000, {}},
        {"bytes=0-1,5-6", 200, 0, 1000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.toStdString());
        const HttpReply reply = backend().request("GET", url, {}, {{"Range", c.range}});
        EXPECT_EQ(reply.status, c.status);
        // A 416 body is not compared; only served bytes are.
        if (c.status != 416) {
            EXPECT_EQ(reply.body, content.mid(c.first, c.length));
        }
        if (!c.contentRange.isEmpty()) {
            EXPECT_EQ(reply.headers.at("content-range"), c.contentRange);
        }
    }

    // HEAD goes through the manager's head(); it reports the full length but carries no body.
    const HttpReply head = backend().request("HEAD", url);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.at("content-length"), "1000");
    EXPECT_TRUE(head.body.isEmpty());
    // The announcement's own address works too.
    EXPECT_EQ(backend().request("GET", signedUrl("getSignedAnnouncementUrl", {{"userId", "u1"}, {"announcementId", "a1"}}))
                  .body,
              content);
}

// Each address differs from a valid one in one part: a changed signature character, a later exp
// with the old signature, another id or kind, a missing signature or query, exp 0, or no item at
// all. Every one must get 403.
TEST_F(MediaTest, AddressesWithoutAValidSignatureAreForbidden)
{
    if (backend().firestore().isEmpty())
        GTEST_SKIP() << "no Firestore emulator";
    const QString url = signedUrl("getSignedSongUrl", {{"songId", "s1"}});
    const QUrlQuery query{QUrl(url)};
    const QString exp = query.queryItemValue("exp");
    const QString sig = query.queryItemValue("sig");
    const QString base = "http://" + backend().http();
    const QString laterExp = QString::number(exp.toLongLong() + 3600);
    QString flipped = sig;
    // Toggling the first character between 0 and 1 gives a signature that differs in exactly one
    // place.
    flipped[0] = flipped[0] == u'0' ? u'1' : u'0';
    for (const QString& bad : {base + "/media/song/s1?exp=" + exp + "&sig=" + flipped,
                               base + "/media/song/s1?exp=" + laterExp + "&sig=" + sig,
                               base + "/media/song/s9?exp=" + exp + "&sig=" + sig,
                               base + "/media/announcement/s1?exp=" + exp + "&sig=" + sig,
                               base + "/media/song/s1?exp=" + exp, base + "/media/song/s1",
                               base + "/media/song/s1?exp=0&sig=" + sig, base + "/media/"}) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_EQ(backend().request("GET", bad).status, 403);
    }
}

// Registration must refuse an unknown kind, an empty id or one with a slash, and a relative,
// missing or directory path. It must also refuse an announcement without a userId and a content
// type containing CR LF.
TEST_F(MediaTest, RegistrationRefusesUnfitArguments)
{
    QTemporaryDir dir;
    const QString existing = dir.filePath("a.ogg");
    QFile f(existing);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
    f.close();
    const std::vector<Json> cases = {
        {{"kind", "video"}, {"id", "s1"}, {"file", existing.toStdString()}, {"contentType", "audio/ogg"}},
        {{"kind", "song"}, {"id", "a/b"}, {"file", existing.toStdString()}, {"contentType", "audio/ogg"}},
        {{"kind", "song"}, {"id", ""}, {"file", existing.toStdString()}, {"contentType", "audio/ogg"}},
        {{"kind", "song"}, {"id", "s1"}, {"file", "relative.ogg"}, {"contentType", "audio/ogg"}},
        {{"kind", "song"}, {"id", "s1"}, {"file", dir.filePath("missing.ogg").toStdString()}, {"contentType", "audio/ogg"}},
        {{"kind", "song"}, {"id", "s1"}, {"file", dir.path().toStdString()}, {"contentType", "audio/ogg"}},
        {{"kind", "announcement"}, {"id", "a1"}, {"file", existing.toStdString()}, {"contentType", "audio/ogg"}},
        {{"kind", "song"}, {"id", "s1"}, {"file", existing.toStdString()}, {"contentType", "a\r\nX-Bad: 1"}},
    };
    for (const Json& c : cases) {
        const HttpReply reply = backend().admin("POST", "/admin/media", c);
        EXPECT_EQ(reply.status, 400) << c.dump();
        EXPECT_TRUE(reply.json()["error"].is_string());
    }
}

// --- admin --------------------------------------------------------------------------

using AdminTest = BackendTest;

// Every admin route, including an unknown one, must answer 401 to five wrong Authorization
// headers: none, a wrong token, an empty bearer, the right token under Basic, and the token with
// an extra character.
TEST_F(AdminTest, EveryCallNeedsTheAdminToken)
{
    const std::vector<std::pair<QByteArray, QString>> calls = {
        {"GET", "/admin/rtdb?path=/presence"}, {"PUT", "/admin/rtdb?path=/presence"}, {"POST", "/admin/media"},
        {"POST", "/admin/token-lifetime"},     {"POST", "/admin/faults"},             {"POST", "/admin/reset"},
        {"GET", "/admin/stats"},               {"GET", "/admin/unknown"},
    };
    for (const auto& [method, path] : calls)
        for (const QByteArray& header : {QByteArray(), QByteArray("Bearer wrong"), QByteArray("Bearer "),
                                         "Basic " + kAdminToken, "Bearer " + kAdminToken + "x"}) {
            Headers headers;
            if (!header.isEmpty())
                headers.push_back({"Authorization", header});
            // The body "null" is sent with every method, so the refusal cannot come from a missing
            // body.
            EXPECT_EQ(backend().call(method, path, "null", headers).status, 401)
                << method.toStdString() << " " << path.toStdString() << " " << header.toStdString();
        }
}

TEST_F(AdminTest, BadAdminInputIsRefusedAndChangesNothing)
{
    struct Case {
        QByteArray method;
        QString path;
        QByteArray body;
    };
    // Each of these must give 400: bad JSON, keys the realtime paths do not allow, and a fault
    // value of the wrong type. The same holds for an unknown fault beside a valid one, an
    // out-of-range reply status, a zero token lifetime and non-object bodies.
    const std::vector<Case> cases = {
        {"PUT", "/admin/rtdb?path=/presence/a", "{oops"},
        {"PUT", "/admin/rtdb?path=/presence/a.b", "1"},
        {"PUT", "/admin/rtdb?path=/presence/a", R"({"bad#key":1})"},
        {"POST", "/admin/faults", R"({"sntpDelayMs":"soon"})"},
        {"POST", "/admin/faults", R"({"sntpOffsetMs":5,"unknownFault":true})"},
        {"POST", "/admin/faults", R"({"functionReply":{"status":99}})"},
        {"POST", "/admin/token-lifetime", R"({"seconds":0})"},
        {"POST", "/admin/token-lifetime", "[]"},
        {"POST", "/admin/media", "nope"},
    };
    for (const Case& c : cases) {
        const HttpReply reply = backend().call(c.method, c.path, c.body, {{"Authorization", "Bearer " + kAdminToken}});
        EXPECT_EQ(reply.status, 400) << c.path.toStdString() << " " << c.body.toStdString();
    }
    // Afterwards the database root is still null and fresh tokens still last 3600 seconds. So no
    // refused request was partly applied, including the valid sntpOffsetMs next to the unknown
    // fault.
    EXPECT_EQ(backend().admin("GET", "/admin/rtdb?path=/").json(), nullptr);
    EXPECT_EQ(backend().signUp()["expiresIn"], "3600");
}

} // namespace
} // namespace velmora::testing
