#include "platform/http_functions_client.h"

#include "platform/auth_client.h"
#include "platform/detail/http_client.h"
#include "platform/firebase_app.h"
#include "support/clock.h"
#include "support/logging.h"
#include "support/scope.h"
#include "wire/rtdb_frames.h"

#include <map>

namespace velmora {
namespace {

// The client's own failures: the diagnostic goes to the log, the caller gets the code.
FunctionsError localFailure(std::string code, const std::string& diagnostic)
{
    qCWarning(lcFunctions, "%s (%s)", diagnostic.c_str(), code.c_str());
    return FunctionsError::local(std::move(code), diagnostic);
}

const std::map<std::string, std::string>& statusCodes()
{
    static const std::map<std::string, std::string> codes = {
        {"OK", "ok"},
        {"CANCELLED", "cancelled"},
        {"UNKNOWN", "unknown"},
        {"INVALID_ARGUMENT", "invalid-argument"},
        {"DEADLINE_EXCEEDED", "deadline-exceeded"},
        {"NOT_FOUND", "not-found"},
        {"ALREADY_EXISTS", "already-exists"},
        {"PERMISSION_DENIED", "permission-denied"},
        {"UNAUTHENTICATED", "unauthenticated"},
        {"RESOURCE_EXHAUSTED", "resource-exhausted"},
        {"FAILED_PRECONDITION", "failed-precondition"},
        {"ABORTED", "aborted"},
        {"OUT_OF_RANGE", "out-of-range"},
        {"UNIMPLEMENTED", "unimplemented"},
        {"INTERNAL", "internal"},
        {"UNAVAILABLE", "unavailable"},
        {"DATA_LOSS", "data-loss"},
    };
    return codes;
}

// How long a connection of the client stays open between calls: the engine calls once per
// track, every few minutes, and a call on an open connection saves the connection's
// set-up (and TLS handshake) at every start. A server that lets it go sooner is met with
// a new connection.
constexpr Duration kIdleConnectionLifetime = seconds(600);

} // namespace

std::string functionsCodeForStatus(const std::string& statusName)
{
    const auto it = statusCodes().find(statusName);
    return it == statusCodes().end() ? "internal" : it->second;
}

std::string functionsCodeForHttpStatus(int status)
{
    if (status >= 200 && status < 300)
        return "ok";
    switch (status) {
    case 400: return "invalid-argument";
    case 401: return "unauthenticated";
    case 403: return "permission-denied";
    case 404: return "not-found";
    case 409: return "aborted";
    case 429: return "resource-exhausted";
    case 499: return "cancelled";
    case 500: return "internal";
    case 501: return "unimplemented";
    case 503: return "unavailable";
    case 504: return "deadline-exceeded";
    default: return "unknown";
    }
}

struct HttpFunctionsClient::Impl {
    Impl(std::shared_ptr<FirebaseApp> app, std::shared_ptr<AuthClient> auth, std::string region, Clock& clock)
        : app(std::move(app)), auth(std::move(auth)), region(std::move(region)),
          http(clock, detail::HttpClientOptions{.idleLifetime = kIdleConnectionLifetime, .limits = {}, .caFile = {}})
    {
    }

    std::shared_ptr<FirebaseApp> app;
    std::shared_ptr<AuthClient> auth;
    std::string region;
    // Follows no redirect and retries nothing behind the caller's back (a function may
    // have side effects), but a request the server's close of a kept connection lost.
    detail::HttpClient http;
    // A call still on its way when the client goes ends with "cancelled" and touches
    // nothing of it (its request ends as abandoned with `http`).
    Scope scope;
};

HttpFunctionsClient::HttpFunctionsClient(std::shared_ptr<FirebaseApp> app, std::shared_ptr<AuthClient> auth,
                                         std::string region, Clock* clock)
    : _impl(std::make_unique<Impl>(std::move(app), std::move(auth), std::move(region),
                                   clock ? *clock : Clock::system()))
{
}

HttpFunctionsClient::~HttpFunctionsClient()
{
    _impl->scope.dispose();
}

const std::string& HttpFunctionsClient::region() const
{
    return _impl->region;
}

QCoro::Task<Json> HttpFunctionsClient::call(std::string name, Json data, CallableOptions options)
{
    if (name.empty() || name.find_first_of("/?#") != std::string::npos)
        throw localFailure("invalid-argument", "not a function name: \"" + name + "\"");

    const auto guard = _impl->scope.guard();
    const auto closed = [&name] { return localFailure("cancelled", "\"" + name + "\": the client was closed"); };
    std::optional<std::string> token;
    if (const std::shared_ptr<AuthClient> auth = _impl->auth; auth && auth->currentUser()) {
        try {
            token = co_await auth->idToken();
        } catch (const AuthError&) {
            // The call goes without credentials; the function decides what that means.
        }
        if (!guard)
            throw closed();
    }

    QUrl url = _impl->app->functionsBaseUrl(_impl->region);
    url.setPath(url.path() + QLatin1Char('/') + QString::fromStdString(name));
    detail::HttpHeaders headers = {{"Content-Type", "application/json"}};
    if (token)
        headers.emplace_back("Authorization", "Bearer " + QByteArray::fromStdString(*token));

    const Json body = {{"data", std::move(data)}};
    const detail::HttpOutcome outcome = co_await _impl->http.post(std::move(url), std::move(headers),
                                                                  QByteArray::fromStdString(body.dump()), options.timeout);
    if (!guard)
        throw closed();

    using Failure = detail::HttpOutcome::Failure;
    switch (outcome.failure) {
    case Failure::none:
        break;
    case Failure::timedOut:
        throw localFailure("deadline-exceeded", "no reply from \"" + name + "\" within the time-out");
    case Failure::unreachable: // no HTTP answer: refused, unreachable, TLS failure, reset
        throw localFailure("unavailable", "\"" + name + "\": " + outcome.diagnostic);
    case Failure::badReply:
    case Failure::badRequest:
    case Failure::cancelled: // a post has no receiver nor a cancel
        throw localFailure("internal", "\"" + name + "\": " + outcome.diagnostic);
    case Failure::abandoned:
        throw closed();
    }
    const int status = outcome.status;
    const QByteArray& bytes = outcome.body;

    // A reply nesting deeper than any message of ours counts as no JSON: parsing it is
    // safe, but copying its result out recurses once per level (a few hundred kilobytes
    // of brackets would end the process).
    Json parsed = nullptr;
    if (wire::jsonNestingDepth(std::string_view(bytes.constData(), std::size_t(bytes.size()))) <= wire::kMaxMessageNesting) {
        parsed = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
        if (parsed.is_discarded())
            parsed = nullptr;
    }

    if (parsed.is_object()) {
        const auto errorIt = parsed.find("error");
        if (errorIt != parsed.end() && errorIt->is_object()) {
            const Json& error = *errorIt;
            std::string code = "internal";
            if (const auto s = error.find("status"); s != error.end() && s->is_string())
                code = functionsCodeForStatus(s->get<std::string>());
            else
                code = functionsCodeForHttpStatus(status);
            std::optional<std::string> message;
            if (const auto m = error.find("message"); m != error.end() && m->is_string())
                message = m->get<std::string>();
            Json details = error.contains("details") ? error["details"] : Json(nullptr);
            if (code != "ok")
                throw FunctionsError(code, message, std::move(details));
        }
    }

    const std::string httpCode = functionsCodeForHttpStatus(status);
    if (httpCode != "ok")
        throw FunctionsError(httpCode, std::nullopt);

    if (!parsed.is_object())
        throw localFailure("internal", "\"" + name + "\": the response is not a JSON object");
    if (const auto r = parsed.find("result"); r != parsed.end()) {
        Json result = *r;
        co_return result;
    }
    if (const auto d = parsed.find("data"); d != parsed.end()) {
        Json data = *d;
        co_return data;
    }
    throw localFailure("internal", "\"" + name + "\": the response has no data field");
}

} // namespace velmora
