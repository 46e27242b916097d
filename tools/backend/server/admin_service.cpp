/*
 * Serves the backend's /admin/ HTTP calls behind a bearer token. handle checks the token, routes
 * by path and method, and answers every /admin/ request itself, returning false only for other
 * paths so the caller can route them elsewhere. The handlers act on the backend parts held in
 * _parts: they read or write the realtime tree, register media, set the auth token lifetime,
 * adjust the shared Faults settings, reset all of these, or report counters. Body fields are
 * checked by the small field readers before anything changes.
 */
#include "admin_service.h"

#include "wire/jwt.h"

#include <QDateTime>

#include <limits>

namespace velmora::backend {
namespace {

void fail(HttpResponder& responder, const std::string& why, int status = 400)
{
    // Errors go out as {"error": why}, with status 400 unless another is given.
    responder.sendJson(status, {{"error", why}});
}

void ok(HttpResponder& responder) { responder.sendJson(200, {{"ok", true}}); }

std::optional<Json> parseBody(const QByteArray& body, bool objectOnly)
{
    auto value = jsonBody(body);
    // The result is none when the body is not JSON, or when objectOnly is set and the body is not
    // an object.
    if (!value || (objectOnly && !value->is_object()))
        return std::nullopt;
    return value;
}

// An integer in [low, high] under `key`; none when absent; a TypeError text when wrong.
std::optional<qint64> intField(const Json& body, const char* key, qint64 low, qint64 high, std::string& error)
{
    // When several fields are bad, each failure overwrites error, so the last one checked is
    // reported.
    const auto found = body.find(key);
    if (found == body.end())
        return std::nullopt;
    // Non-integers, including floats such as 5.0, fail the is_number_integer check before the
    // range test.
    if (!found->is_number_integer() || found->get<qint64>() < low || found->get<qint64>() > high) {
        error = std::string(key) + " must be an integer from " + std::to_string(low) + " to " + std::to_string(high);
        return std::nullopt;
    }
    return found->get<qint64>();
}

std::optional<bool> boolField(const Json& body, const char* key, std::string& error)
{
    const auto found = body.find(key);
    if (found == body.end())
        return std::nullopt;
    if (!found->is_boolean()) {
        error = std::string(key) + " must be true or false";
        return std::nullopt;
    }
    return found->get<bool>();
}

QString textField(const Json& body, const char* key)
{
    const auto found = body.find(key);
    // An absent or non-string field gives an empty QString without an error, so registerFile is
    // left to refuse missing values.
    return found != body.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

} // namespace

AdminService::AdminService(QByteArray token, Parts parts) : _token(std::move(token)), _parts(parts) {}

bool AdminService::handle(const HttpRequest& request, HttpResponder& responder)
{
    if (!request.path.startsWith(QLatin1String("/admin/")))
        return false;
    // A missing or wrong token answers 401 for every /admin/ path, including unknown ones, before
    // any routing.
    if (!wire::constantTimeEqual(request.bearerToken(), _token)) {
        fail(responder, "the admin token is missing or wrong", 401);
        return true;
    }
    // mid(7) drops the seven characters of "/admin/".
    const QString what = request.path.mid(7);
    const QByteArray& method = request.method;
    if (what == QLatin1String("rtdb") && (method == "GET" || method == "PUT")) {
        rtdb(request, responder);
        return true;
    }
    if (what == QLatin1String("stats") && method == "GET") {
        stats(responder);
        return true;
    }
    // Every other call must be a POST to one of four names. reset takes no body, so it is answered
    // before the body is parsed.
    if (method != "POST" || (what != QLatin1String("media") && what != QLatin1String("token-lifetime")
                             && what != QLatin1String("faults") && what != QLatin1String("reset"))) {
        fail(responder, "no such admin call", 404);
        return true;
    }
    if (what == QLatin1String("reset")) {
        reset(responder);
        return true;
    }
    // media, token-lifetime and faults all need a JSON object body.
    const auto body = parseBody(request.body, true);
    if (!body) {
        fail(responder, "the body must be a JSON object");
        return true;
    }
    if (what == QLatin1String("media"))
        media(*body, responder);
    else if (what == QLatin1String("token-lifetime"))
        tokenLifetime(*body, responder);
    else
        faults(*body, responder);
    return true;
}

void AdminService::rtdb(const HttpRequest& request, HttpResponder& responder)
{
    // The node path comes from the fully decoded "path" query item, so an absent item gives "",
    // the root.
    const auto path = wire::parsePath(request.query.queryItemValue("path", QUrl::FullyDecoded).toStdString());
    if (!path) {
        fail(responder, "bad path: " + path.error().message);
        return;
    }
    if (request.method == "GET") {
        // A missing node is answered as JSON null, since get gives null for it.
        responder.sendJson(200, _parts.realtime.get(*path));
        return;
    }
    const auto value = parseBody(request.body, false);
    if (!value) {
        fail(responder, "the body must be a JSON value");
        return;
    }
    // The target path is passed in too, so its depth counts against the value's nesting limit.
    if (const auto checked = wire::validateNode(*value, *path); !checked) {
        fail(responder, "bad value: " + checked.error().message);
        return;
    }
    _parts.realtime.set(*path, *value);
    // The reply is the stored form read back, without nulls and empty children and with arrays
    // turned into objects.
    responder.sendJson(200, _parts.realtime.get(*path));
}

void AdminService::media(const Json& body, HttpResponder& responder)
{
    const auto error = _parts.media.registerFile(textField(body, "kind"), textField(body, "id"),
                                                 textField(body, "userId"), textField(body, "file"),
                                                 textField(body, "contentType").toUtf8());
    if (error)
        fail(responder, error->toStdString());
    else
        ok(responder);
}

void AdminService::tokenLifetime(const Json& body, HttpResponder& responder)
{
    std::string error;
    // The allowed range runs from 1 second to 366 days.
    const auto seconds = intField(body, "seconds", 1, 366LL * 24 * 3600, error);
    if (!seconds) {
        // An empty error means the field was absent rather than malformed.
        fail(responder, error.empty() ? "seconds is required" : error);
        return;
    }
    _parts.auth.setTokenLifetime(std::chrono::seconds(*seconds));
    ok(responder);
}

void AdminService::faults(const Json& body, HttpResponder& responder)
{
    static const std::vector<std::string> known = {
        "closeRealtimeSockets", "refuseRealtimeSeconds", "refuseSignUps",      "refuseRefresh",
        "functionDelayMs",      "functionDelayCount",    "functionReply",      "functionReplyCount",
        "sntpOffsetMs",         "sntpDelayMs",           "sntpDrop",           "requestReadTimeoutMs",
    };
    // Unknown keys are refused before any value is read.
    for (const auto& [key, value] : body.items())
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            fail(responder, "unknown fault: " + key);
            return;
        }
    // Read everything first, so a bad field changes nothing.
    std::string error;
    constexpr qint64 day = 24 * 3600;
    const auto closeSockets = boolField(body, "closeRealtimeSockets", error);
    const auto refuseSeconds = intField(body, "refuseRealtimeSeconds", 0, day, error);
    const auto refuseSignUps = boolField(body, "refuseSignUps", error);
    const auto refuseRefresh = boolField(body, "refuseRefresh", error);
    const auto delayMs = intField(body, "functionDelayMs", 0, day * 1000, error);
    const auto delayCount = intField(body, "functionDelayCount", -1, std::numeric_limits<int>::max(), error);
    const auto replyCount = intField(body, "functionReplyCount", -1, std::numeric_limits<int>::max(), error);
    const auto offsetMs = intField(body, "sntpOffsetMs", -100 * 365 * day * 1000, 100 * 365 * day * 1000, error);
    const auto sntpDelay = intField(body, "sntpDelayMs", 0, 60'000, error);
    const auto sntpDrop = boolField(body, "sntpDrop", error);
    const auto readTimeout = intField(body, "requestReadTimeoutMs", 1, 600'000, error);
    std::optional<Json> reply;
    // A null functionReply clears the reply rather than being refused.
    if (const auto found = body.find("functionReply"); found != body.end() && !found->is_null()) {
        if (!found->is_object() || !found->value("status", Json()).is_number_integer()
            || found->value("status", 0) < 100 || found->value("status", 0) > 599)
            error = "functionReply must be {\"status\": 100-599, \"body\": …}";
        // The reply is kept even when invalid, because the error check below stops before it is
        // applied.
        reply = *found;
    }
    if (!error.empty()) {
        fail(responder, error);
        return;
    }
    Faults& f = _parts.faults;
    if (refuseSeconds)
        f.refuseRealtimeUntil = QDateTime::currentDateTimeUtc().addSecs(*refuseSeconds);
    if (refuseSignUps)
        f.refuseSignUps = *refuseSignUps;
    if (refuseRefresh)
        f.refuseRefresh = *refuseRefresh;
    // Setting functionDelayMs also resets the delay count to -1 unless a count is given, while a
    // count on its own changes only the count.
    if (delayMs) {
        f.functionDelayMs = int(*delayMs);
        f.functionDelayCount = delayCount ? int(*delayCount) : -1;
    } else if (delayCount) {
        f.functionDelayCount = int(*delayCount);
    }
    // When functionReply is present the count becomes the given one or -1 if a reply is set, and 0
    // if it was cleared with null. A count alone changes only the count.
    if (body.contains("functionReply")) {
        f.functionReply = reply;
        f.functionReplyCount = reply ? (replyCount ? int(*replyCount) : -1) : 0;
    } else if (replyCount) {
        f.functionReplyCount = int(*replyCount);
    }
    if (offsetMs)
        f.sntpOffsetMs = *offsetMs;
    if (sntpDelay)
        f.sntpDelayMs = int(*sntpDelay);
    if (sntpDrop)
        f.sntpDrop = *sntpDrop;
    if (readTimeout)
        f.requestReadTimeoutMs = int(*readTimeout);
    // Sockets are closed only for true, after all other settings are stored.
    if (closeSockets && *closeSockets)
        _parts.realtime.closeAll();
    ok(responder);
}

void AdminService::reset(HttpResponder& responder)
{
    _parts.faults = Faults{};
    _parts.auth.resetTokenLifetime();
    // Writing null at the empty path clears the whole realtime tree.
    _parts.realtime.set({}, nullptr);
    ok(responder);
}

void AdminService::stats(HttpResponder& responder)
{
    // Counters are read from each part at the moment of the call.
    responder.sendJson(200, {
                                {"sockets", _parts.realtime.sockets()},
                                {"listens", _parts.realtime.listens()},
                                {"realtimeAuths", _parts.realtime.auths()},
                                {"signUps", _parts.auth.signUps()},
                                {"refreshes", _parts.auth.refreshes()},
                                {"functionCalls", _parts.functions.calls()},
                                {"sntpRequests", _parts.sntp.requests()},
                                {"media", _parts.media.count()},
                            });
}

} // namespace velmora::backend
