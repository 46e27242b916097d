/*
 * Serves the three account endpoints and issues and checks ID tokens. handle filters by path,
 * method and the presence of a key query item, then dispatches to signUp, lookup or refresh.
 * signUp makes a random uid and refresh token and records the pair in _refreshTokens, which
 * refresh later reads to issue a fresh ID token for the same uid. ID tokens are HS256 JWTs signed
 * with _key, made once in the constructor, and checkIdToken verifies them against it. The
 * refuseSignUps and refuseRefresh switches in the shared Faults are read on each call.
 */
#include "auth_service.h"

#include "support/clock.h"
#include "wire/jwt.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QUrlQuery>

namespace velmora::backend {
namespace {

const QString kSignUp = QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signUp");
const QString kLookup = QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:lookup");
const QString kToken = QStringLiteral("/securetoken.googleapis.com/v1/token");

qint64 nowSeconds() { return QDateTime::currentSecsSinceEpoch(); }

void sendError(HttpResponder& responder, const std::string& message, int code = 400,
               const std::string& status = "INVALID_ARGUMENT")
{
    responder.sendJson(code, googleError(code, message, status));
}

// The JSON body of a request: an empty body reads as {}; anything but an object fails.
std::optional<Json> jsonBody(const HttpRequest& request)
{
    // Only whitespace counts as empty, so a body of spaces or newlines also reads as {}.
    if (request.body.trimmed().isEmpty())
        return Json::object();
    return jsonObjectBody(request.body);
}

} // namespace

// Each raw byte becomes two hex digits, so randomHex(14) gives a 28-character uid and
// randomHex(32) a 64-character key or refresh token.
QByteArray randomHex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    for (int i = 0; i < bytes; ++i)
        raw[i] = char(QRandomGenerator::system()->bounded(256));
    return raw.toHex();
}

// The signing key exists only in this object, so ID tokens signed by another instance fail
// verification here.
AuthService::AuthService(std::string projectId, Faults& faults)
    : _projectId(std::move(projectId)), _faults(faults), _key(randomHex(32))
{
}

bool AuthService::handle(const HttpRequest& request, HttpResponder& responder)
{
    // Paths are compared exactly against the full endpoint text; any other path returns false and
    // is left for the next handler.
    const bool known = request.path == kSignUp || request.path == kLookup || request.path == kToken;
    if (!known)
        return false;
    if (request.method != "POST") {
        sendError(responder, "Method not allowed", 404, "NOT_FOUND");
        return true;
    }
    // Only the presence of a non-empty key query item is checked; its value is not compared here.
    if (request.query.queryItemValue("key").isEmpty()) {
        sendError(responder, "MISSING_API_KEY", 400);
        return true;
    }
    if (request.path == kSignUp)
        signUp(request, responder);
    else if (request.path == kLookup)
        lookup(request, responder);
    else
        refresh(request, responder);
    return true;
}

std::string AuthService::issueIdToken(const std::string& uid) const
{
    // exp is iat plus the lifetime in force at issue time, e.g. now 1000 with the 3600-second
    // default gives exp 4600; changing the lifetime later leaves tokens already issued unchanged.
    const qint64 now = nowSeconds();
    Json claims = {
        {"iss", "https://securetoken.google.com/" + _projectId},
        {"aud", _projectId},
        {"auth_time", now},
        {"user_id", uid},
        {"sub", uid},
        {"iat", now},
        {"exp", now + _lifetime.count()},
        {"firebase", {{"identities", Json::object()}, {"sign_in_provider", "anonymous"}}},
    };
    return wire::encodeHs256Jwt(claims, _key).value();
}

AuthService::TokenCheck AuthService::checkIdToken(const std::string& token) const
{
    // verifyJwt checks the token against _key and the system clock; only an expiry failure is told
    // apart from every other error.
    const auto verified = wire::verifyJwt(token, _key, Clock::system().now());
    if (!verified) {
        if (verified.error().kind != wire::JwtErrorKind::expired)
            return {TokenState::invalid, {}};
        // Expired: still say whose token it was, once it is known to be ours.
        const auto decoded = wire::decodeJwt(token);
        // An expired token whose claims cannot be decoded, or that lacks a text sub, still yields
        // the expired state, with an empty uid.
        return {TokenState::expired, decoded ? textMember(decoded->claims, "sub").value_or("") : std::string()};
    }
    const Json& c = verified->claims;
    const auto text = [&](const char* key) { return textMember(c, key).value_or(""); };
    // A token that verifies must also name this project as audience and issuer and carry a
    // non-empty subject to count as valid.
    if (text("aud") != _projectId || text("iss") != "https://securetoken.google.com/" + _projectId
        || text("sub").empty())
        return {TokenState::invalid, {}};
    return {TokenState::valid, text("sub")};
}

void AuthService::signUp(const HttpRequest& request, HttpResponder& responder)
{
    // The body is parsed only to reject malformed JSON; its contents are ignored. This runs before
    // the fault check, so a bad body gets the invalid-payload error even while sign-ups are
    // refused.
    if (!jsonBody(request)) {
        sendError(responder, "Invalid JSON payload received.");
        return;
    }
    if (_faults.refuseSignUps) {
        sendError(responder, "OPERATION_NOT_ALLOWED");
        return;
    }
    // Each successful sign-up creates a new uid and refresh token; nothing ties it to earlier
    // sign-ups from the same client.
    const std::string uid = randomHex(14).toStdString();
    const QString refreshToken = QString::fromLatin1(randomHex(32));
    _refreshTokens.insert(refreshToken, uid);
    ++_signUps;
    // expiresIn is the current lifetime as a decimal string, e.g. 3600 by default.
    responder.sendJson(200, {
                                {"kind", "identitytoolkit#SignupNewUserResponse"},
                                {"idToken", issueIdToken(uid)},
                                {"refreshToken", refreshToken.toStdString()},
                                {"expiresIn", std::to_string(_lifetime.count())},
                                {"localId", uid},
                            });
}

void AuthService::lookup(const HttpRequest& request, HttpResponder& responder)
{
    const auto body = jsonBody(request);
    if (!body) {
        sendError(responder, "Invalid JSON payload received.");
        return;
    }
    const auto idToken = body->find("idToken");
    if (idToken == body->end() || !idToken->is_string()) {
        sendError(responder, "MISSING_ID_TOKEN");
        return;
    }
    // Expired and otherwise invalid tokens get distinct messages; the answer holds only the uid
    // taken from the token.
    const TokenCheck check = checkIdToken(idToken->get<std::string>());
    if (check.state != TokenState::valid) {
        sendError(responder, check.state == TokenState::expired ? "TOKEN_EXPIRED" : "INVALID_ID_TOKEN");
        return;
    }
    responder.sendJson(200, {
                                {"kind", "identitytoolkit#GetAccountInfoResponse"},
                                {"users", Json::array({{{"localId", check.uid}, {"providerUserInfo", Json::array()}}})},
                            });
}

void AuthService::refresh(const HttpRequest& request, HttpResponder& responder)
{
    // The SDKs send a form body; a JSON body is accepted too.
    QString grantType;
    QString refreshToken;
    // Any content type containing json selects JSON parsing; anything else, including a missing
    // header, is read as a URL-encoded form such as grant_type=refresh_token&refresh_token=abc.
    if (request.header("content-type").contains("json")) {
        const auto body = jsonBody(request);
        if (!body) {
            sendError(responder, "Invalid JSON payload received.");
            return;
        }
        // A member of another kind reads as absent, and is refused as such below.
        grantType = QString::fromStdString(textMember(*body, "grant_type").value_or(""));
        refreshToken = QString::fromStdString(textMember(*body, "refresh_token").value_or(""));
    } else {
        const QUrlQuery form(QString::fromUtf8(request.body));
        grantType = form.queryItemValue("grant_type", QUrl::FullyDecoded);
        refreshToken = form.queryItemValue("refresh_token", QUrl::FullyDecoded);
    }
    if (grantType != QLatin1String("refresh_token")) {
        sendError(responder, "INVALID_GRANT_TYPE");
        return;
    }
    if (refreshToken.isEmpty()) {
        sendError(responder, "MISSING_REFRESH_TOKEN");
        return;
    }
    // The token must be one recorded by a sign-up in this instance; lookup is by exact text.
    const auto found = _refreshTokens.constFind(refreshToken);
    if (found == _refreshTokens.constEnd()) {
        sendError(responder, "INVALID_REFRESH_TOKEN");
        return;
    }
    // The refusal fault comes after validation, so unknown or malformed refresh requests still get
    // their own errors.
    if (_faults.refuseRefresh) {
        sendError(responder, "TOKEN_EXPIRED");
        return;
    }
    // The same refresh token is handed back and stays in the map; only a new ID token is issued.
    ++_refreshes;
    const std::string idToken = issueIdToken(*found);
    responder.sendJson(200, {
                                {"access_token", idToken},
                                {"expires_in", std::to_string(_lifetime.count())},
                                {"token_type", "Bearer"},
                                {"refresh_token", refreshToken.toStdString()},
                                {"id_token", idToken},
                                {"user_id", *found},
                                {"project_id", _projectId},
                            });
}

} // namespace velmora::backend
