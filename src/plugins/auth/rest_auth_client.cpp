/*
 * Anonymous sign-in and ID-token upkeep against an identity service over REST, with the user's uid
 * and refresh token kept in a secret store. The constructor spawns restore(), which reads the
 * stored user back, and sign-in and token calls wait for that before acting. signUp() and
 * refresh() each park a Deferred in the Impl, so concurrent callers share one request instead of
 * sending their own. Every new ID token gets a background refresh scheduled before it expires and
 * is announced to the token listeners. A generation counter, bumped whenever the user changes,
 * makes a refresh that outlived its user fail rather than overwrite the new one.
 */
#include "plugins/auth/rest_auth_client.h"
#include "support/logging.h"

#include "support/deferred.h"
#include "platform/detail/http_client.h"
#include "platform/firebase_app.h"
#include "plugins/auth/secret_store.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/scope.h"
#include "support/text.h"

#include <QUrlQuery>

#include <algorithm>
#include <map>

namespace velmora::auth {
namespace {

// The largest head start a refresh takes before the ID token expires; margin() lowers it to half
// the lifetime for short-lived tokens.
constexpr Duration kRefreshMargin = seconds(300);

// The signed-in user; restore() fills only uid and refreshToken, so the first idToken() after a
// restore always goes to refresh().
struct Session {
    std::string uid;
    std::string refreshToken;
    std::string idToken;      // empty until the first refresh after a restore
    DateTime refreshAt;       // when the ID token counts as due for a refresh
};

// Turns an error name into a code: "TOO_MANY_ATTEMPTS_TRY_LATER" becomes
// "too-many-attempts-try-later", the form refreshErrorDropsUser() compares against.
std::string lowerDashed(std::string_view name)
{
    std::string out;
    for (char c : name) {
        if (c == '_')
            out += '-';
        else
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The seconds of an "expiresIn" text; none when it is not a positive number.
std::optional<std::int64_t> lifetimeSeconds(const Json& reply, const char* key)
{
    const auto it = reply.find(key);
    if (it == reply.end())
        return std::nullopt;
    std::optional<std::int64_t> value;
    // A numeric text such as "3600" goes through text::parseInteger; a JSON integer is taken as
    // is; any other JSON type leaves the value empty.
    if (it->is_string())
        value = text::parseInteger(it->get<std::string>());
    else if (it->is_number_integer())
        value = it->get<std::int64_t>();
    // A zero or negative lifetime counts as missing, so the caller treats the reply as malformed.
    if (!value || *value <= 0)
        return std::nullopt;
    return value;
}

// Empty both when the key is absent and when its value is not a string; callers treat empty as
// missing.
std::string textField(const Json& reply, const char* key)
{
    const auto it = reply.find(key);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

AuthError authErrorForReply(int httpStatus, const QByteArray& body)
{
    // With exceptions off, a body that is not JSON yields a discarded value rather than throwing,
    // and falls through to the plain HTTP-status error.
    const Json parsed = Json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    if (parsed.is_object()) {
        const auto error = parsed.find("error");
        if (error != parsed.end() && error->is_object()) {
            const std::string message = textField(*error, "message");
            if (!message.empty()) {
                // "TOO_MANY_ATTEMPTS_TRY_LATER : Too many attempts" → name and detail.
                const auto sep = message.find(" : ");
                // Without " : " the substr takes the whole message, so the name is all of it and
                // the detail stays empty.
                const std::string name(text::trim(message.substr(0, sep)));
                const std::string detail = sep == std::string::npos ? std::string() : message.substr(sep + 3);
                const bool isName = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
                    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                });
                if (isName)
                    return AuthError(lowerDashed(name), detail.empty() ? "the identity service refused: " + name : detail);
                return AuthError("http-" + std::to_string(httpStatus), message);
            }
        }
    }
    return AuthError("http-" + std::to_string(httpStatus),
                     "the identity service answered HTTP " + std::to_string(httpStatus));
}

// Codes after which the refresh token cannot work again: refresh() then drops the user, and every
// other failure leaves the user for a later retry.
bool refreshErrorDropsUser(const AuthError& error)
{
    static const char* const dropping[] = {"invalid-refresh-token", "token-expired", "user-disabled",
                                           "user-not-found", "invalid-grant-type"};
    return std::any_of(std::begin(dropping), std::end(dropping),
                       [&](const char* code) { return error.code() == code; });
}

// What a call still on its way when the client goes ends with.
std::exception_ptr closedError()
{
    return std::make_exception_ptr(AuthError("app-deleted", "the authentication client was closed"));
}

// The client's state. Its coroutines take a guard of `scope` and check it after every
// co_await: once the client is gone they touch nothing of it and end with closedError().
// Everything they can wait on finishes when the client goes (the Deferreds below are
// settled by close(), requests of `http` end as abandoned when it is destroyed), so
// none of them is left suspended for good.
struct RestAuthClient::Impl {
    std::shared_ptr<FirebaseApp> app;
    RestAuthOptions options;
    Clock* clock = nullptr;
    std::unique_ptr<detail::HttpClient> http;

    std::optional<Session> session;
    // True only once restore() reached its end; close() resolves restoredSignal without setting
    // it, so awaiters check their guard after waking.
    bool isRestored = false;
    DeferredSignal restoredSignal;
    // Set while signUp() runs, so signInAnonymously() and idToken() join that sign-up instead of
    // starting another.
    std::optional<Deferred<AuthUser>> signingIn;
    // Set while refresh() runs, so concurrent refreshes share one token exchange.
    std::optional<Deferred<std::string>> refreshing;
    TimerHandle refreshTimer;
    std::uint64_t generation = 0; // changes whenever the user changes

    ListenerList<const std::optional<std::string>&> listeners;
    Scope scope;

    // One stored user per project id and app name.
    std::string key() const { return "auth:" + app->options().projectId + ":" + app->name(); }

    void notify(const std::optional<std::string>& token) { listeners.notify(token); }

    Duration margin(std::int64_t lifetime) const
    {
        // 3600 s lifetime: 300 s early, refreshAt = now + 3300 s; 400 s lifetime: 200 s early.
        return std::min(kRefreshMargin, seconds(lifetime) / 2);
    }

    // Ends the client's work: guards turn false, the timer stops, listeners are gone, and
    // whoever awaits a sign-in or a refresh hears closedError() (restored() completes).
    void close()
    {
        // Disposed first so every guard is false before the waiters below are rejected: a
        // coroutine resumed by the rejection sees the client gone and touches nothing of it.
        scope.dispose();
        refreshTimer.reset();
        listeners.clear();
        restoredSignal.resolve({});
        if (auto pending = std::exchange(signingIn, std::nullopt))
            pending->reject(closedError());
        if (auto pending = std::exchange(refreshing, std::nullopt))
            pending->reject(closedError());
    }

    void scheduleRefresh()
    {
        // Dropping the old timer first keeps at most one refresh scheduled; a session with no ID
        // token yet gets none and is refreshed on demand by idToken().
        refreshTimer.reset();
        if (!session || session->idToken.empty())
            return;
        // The callback is guarded, so a timer that fires after close() spawns nothing.
        refreshTimer = clock->singleShot(session->refreshAt - clock->now(),
                                         scope.guarded([this] { scope.spawn(backgroundRefresh()); }));
    }

    QCoro::Task<void> backgroundRefresh()
    {
        const auto guard = scope.guard();
        try {
            co_await refresh();
        } catch (const AuthError& e) {
            // Every failure here is an AuthError, closedError() included; it retries after
            // options.retryDelay only while the client lives and a user remains, so a refresh that
            // dropped the user stops the retries.
            if (guard && session) {
                qCInfo(lcAuth, "token refresh failed (%s); trying again later", e.code().c_str());
                refreshTimer = clock->singleShot(options.retryDelay,
                                                 scope.guarded([this] { scope.spawn(backgroundRefresh()); }));
            }
        }
    }

    // The reply to `body` (of `contentType`) at `url` as a JSON object, or the AuthError of
    // the exchange.
    QCoro::Task<Json> exchange(QUrl url, QByteArray contentType, QByteArray body)
    {
        const auto guard = scope.guard();
        detail::HttpHeaders headers;
        headers.emplace_back("Content-Type", std::move(contentType));
        const detail::HttpOutcome outcome =
            co_await http->post(std::move(url), std::move(headers), std::move(body), options.requestTimeout);
        // Checked before the outcome is read, so a reply that arrives after close() ends as
        // closedError().
        if (!guard)
            std::rethrow_exception(closedError());
        using Failure = detail::HttpOutcome::Failure;
        switch (outcome.failure) {
        case Failure::none:
            break;
        case Failure::timedOut:
            throw AuthError("timeout", "the identity service did not answer in time");
        case Failure::unreachable:
            throw AuthError("network-request-failed", outcome.diagnostic);
        case Failure::badReply:
        case Failure::badRequest:
        case Failure::cancelled: // a post has no receiver nor a cancel
            throw AuthError("internal-error", "the identity service: " + outcome.diagnostic);
        case Failure::abandoned:
            std::rethrow_exception(closedError());
        }
        // Any non-2xx status is turned into an AuthError from the reply body.
        if (outcome.status < 200 || outcome.status >= 300)
            throw authErrorForReply(outcome.status, outcome.body);
        Json reply = Json::parse(outcome.body.constBegin(), outcome.body.constEnd(), nullptr, false);
        if (!reply.is_object())
            throw AuthError("internal-error", "the identity service's reply is not a JSON object");
        co_return reply;
    }

    QCoro::Task<void> restore()
    {
        const auto guard = scope.guard();
        // The store is kept for as long as it works for us, even when the client goes.
        if (const std::shared_ptr<SecretStore> secrets = options.secrets) {
            const std::string key = this->key();
            const auto stored = co_await secrets->read(key);
            if (!guard)
                co_return;
            // A session already present is kept and the stored one is ignored.
            if (stored && !session) {
                const Json data = Json::parse(*stored, nullptr, false);
                const std::string uid = data.is_object() ? textField(data, "uid") : std::string();
                const std::string refreshToken = data.is_object() ? textField(data, "refreshToken") : std::string();
                if (!uid.empty() && !refreshToken.empty()) {
                    session = Session{uid, refreshToken, {}, clock->now()};
                } else {
                    // Stored data that is not JSON or lacks uid or refresh token is removed, so it
                    // is not read back again.
                    co_await secrets->remove(key);
                    if (!guard)
                        co_return;
                }
            }
        }
        // Reached only when the client is still there; an early return after close() leaves this
        // false while close() has resolved the signal.
        isRestored = true;
        restoredSignal.resolve({});
    }

    QCoro::Task<void> persist()
    {
        const std::shared_ptr<SecretStore> secrets = options.secrets;
        // Nothing is written without a store or a user.
        if (!secrets || !session)
            co_return;
        const auto guard = scope.guard();
        const Json data = {{"uid", session->uid}, {"refreshToken", session->refreshToken}};
        co_await secrets->write(key(), data.dump());
        // Failing with closedError() ends the caller (signUp or refresh) instead of letting it go
        // on touching a gone client.
        if (!guard)
            std::rethrow_exception(closedError());
    }

    QCoro::Task<void> drop()
    {
        // Local state goes before the store removal is awaited, so currentUser() is empty and
        // listeners hear of the sign-out even when the removal is slow or fails; the new
        // generation makes any refresh in flight for the old user fail.
        session.reset();
        ++generation;
        refreshTimer.reset();
        notify(std::nullopt);
        const std::shared_ptr<SecretStore> secrets = options.secrets;
        if (!secrets)
            co_return;
        const auto guard = scope.guard();
        co_await secrets->remove(key());
        if (!guard)
            std::rethrow_exception(closedError());
    }

    // Waits for the stored user to be read back.
    QCoro::Task<void> awaitRestored()
    {
        // No guard needed on this path: nothing is awaited.
        if (isRestored)
            co_return;
        const auto guard = scope.guard();
        co_await restoredSignal;
        if (!guard)
            std::rethrow_exception(closedError());
    }

    QCoro::Task<AuthUser> signInAnonymously()
    {
        const auto guard = scope.guard();
        co_await awaitRestored();
        if (!guard)
            std::rethrow_exception(closedError());
        // An existing user is returned without a request; otherwise a sign-up in flight is joined,
        // and only then is a new one sent.
        if (session)
            co_return AuthUser{session->uid, true};
        if (signingIn)
            co_return co_await *signingIn;
        co_return co_await signUp();
    }

    QCoro::Task<std::string> idToken(bool forceRefresh)
    {
        const auto guard = scope.guard();
        co_await awaitRestored();
        if (!guard)
            std::rethrow_exception(closedError());
        // A token asked for during a sign-up belongs to the new user; the sign-up's failure
        // propagates to this caller.
        if (signingIn && !session) {
            co_await *signingIn;
            if (!guard)
                std::rethrow_exception(closedError());
        }
        if (!session)
            throw AuthError("no-current-user", "no user is signed in");
        // The cached token is served until refreshAt; forceRefresh, an empty token or a due time
        // goes to refresh().
        if (!forceRefresh && !session->idToken.empty() && clock->now() < session->refreshAt) {
            std::string token = session->idToken;
            co_return token;
        }
        co_return co_await refresh();
    }

    QCoro::Task<AuthUser> signUp()
    {
        const auto guard = scope.guard();
        Deferred<AuthUser> done;
        // Published before the request, so callers arriving meanwhile join this sign-up.
        signingIn = done;
        try {
            // A request that the server's close of a kept connection lost is sent again
            // (detail/http_client.h): when the server had made the account all the same,
            // that one is left as an anonymous account nobody signs in to, and this call
            // signs in to the second.
            const Json reply = co_await exchange(app->identityToolkitUrl("accounts:signUp"), "application/json",
                                                 QByteArrayLiteral("{\"returnSecureToken\":true}"));
            const std::string idToken = textField(reply, "idToken");
            const std::string refreshToken = textField(reply, "refreshToken");
            const std::string uid = textField(reply, "localId");
            const auto lifetime = lifetimeSeconds(reply, "expiresIn");
            if (idToken.empty() || refreshToken.empty() || uid.empty() || !lifetime)
                throw AuthError("internal-error", "the sign-up reply lacks idToken, refreshToken, localId or expiresIn");
            const DateTime now = clock->now();
            // expiresIn "3600" gives refreshAt = now + 3600 s − 300 s.
            session = Session{uid, refreshToken, idToken, now + seconds(*lifetime) - margin(*lifetime)};
            ++generation;
            // Persisted before the refresh is scheduled and listeners hear; a failed write fails
            // the sign-up.
            co_await persist();
            scheduleRefresh();
            // Listeners hear of the token before the sign-in completes for anyone.
            notify(idToken);
            const AuthUser user{uid, true};
            signingIn.reset();
            done.resolve(user);
            co_return user;
        } catch (...) {
            // After close() the Impl must not be touched; close() has already taken signingIn out.
            if (guard)
                signingIn.reset();
            done.reject(std::current_exception());
            throw;
        }
    }

    QCoro::Task<std::string> refresh()
    {
        if (refreshing)
            co_return co_await *refreshing;
        if (!session)
            throw AuthError("no-current-user", "no user is signed in");
        const auto guard = scope.guard();
        Deferred<std::string> done;
        refreshing = done;
        // Compared after the request and on failure to tell whether the user changed (sign-up or
        // drop) while it was out.
        const std::uint64_t startedGeneration = generation;
        try {
            QUrlQuery form;
            form.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
            form.addQueryItem(QStringLiteral("refresh_token"), QString::fromStdString(session->refreshToken));
            Json reply;
            std::exception_ptr failure;
            bool dropUser = false;
            try {
                reply = co_await exchange(app->secureTokenUrl(), "application/x-www-form-urlencoded",
                                          form.query(QUrl::FullyEncoded).toUtf8());
            } catch (const AuthError& e) {
                failure = std::current_exception();
                // Drops only when the code says the token is dead, the client still exists and the
                // user is the one the request was for: an old user's failure must not sign out a
                // new one.
                dropUser = guard && refreshErrorDropsUser(e) && generation == startedGeneration;
            }
            // Handled outside the catch block because co_await may not appear in an exception
            // handler.
            if (failure) {
                if (dropUser)
                    co_await drop(); // fails with closedError() when the client went meanwhile
                std::rethrow_exception(failure);
            }
            std::string idToken = textField(reply, "id_token");
            // Some replies carry the token only as access_token.
            if (idToken.empty())
                idToken = textField(reply, "access_token");
            const std::string refreshToken = textField(reply, "refresh_token");
            const auto lifetime = lifetimeSeconds(reply, "expires_in");
            if (idToken.empty() || !lifetime)
                throw AuthError("internal-error", "the refresh reply lacks id_token or expires_in");
            if (generation != startedGeneration || !session)
                throw AuthError("no-current-user", "the user changed during the refresh");
            // The refresh token is replaced and persisted only when the server rotated it; a
            // missing or equal one keeps the stored value.
            const bool rotated = !refreshToken.empty() && refreshToken != session->refreshToken;
            session->idToken = idToken;
            if (rotated)
                session->refreshToken = refreshToken;
            session->refreshAt = clock->now() + seconds(*lifetime) - margin(*lifetime);
            if (rotated)
                co_await persist();
            scheduleRefresh();
            notify(idToken);
            refreshing.reset();
            done.resolve(idToken);
            co_return idToken;
        } catch (...) {
            // As in signUp(), only a live client clears the member; done is rejected either way so
            // its joiners wake.
            if (guard)
                refreshing.reset();
            done.reject(std::current_exception());
            throw;
        }
    }
};

RestAuthClient::RestAuthClient(std::shared_ptr<FirebaseApp> app, RestAuthOptions options)
    : _impl(std::make_unique<Impl>())
{
    _impl->app = std::move(app);
    _impl->options = std::move(options);
    // Without a clock in the options the system clock times both the refreshes and the HTTP
    // requests.
    _impl->clock = _impl->options.clock ? _impl->options.clock : &Clock::system();
    _impl->http = std::make_unique<detail::HttpClient>(*_impl->clock);
    // Runs under the scope, so the guard inside it turns false once the client is destroyed.
    _impl->scope.spawn(_impl->restore());
}

RestAuthClient::~RestAuthClient()
{
    // Settles every wait so no coroutine stays suspended on this client.
    _impl->close();
}

std::string RestAuthClient::storageKey() const
{
    return _impl->key();
}

std::optional<AuthUser> RestAuthClient::currentUser() const
{
    if (!_impl->session)
        return std::nullopt;
    return AuthUser{_impl->session->uid, true};
}

QCoro::Task<AuthUser> RestAuthClient::signInAnonymously()
{
    return _impl->signInAnonymously();
}

QCoro::Task<std::string> RestAuthClient::idToken(bool forceRefresh)
{
    return _impl->idToken(forceRefresh);
}

ListenerConnection RestAuthClient::addTokenListener(TokenListener listener)
{
    return _impl->listeners.connect(std::move(listener));
}

QCoro::Task<void> RestAuthClient::restored()
{
    // Not through awaitRestored(): this one completes, too, when the client goes.
    if (_impl->isRestored)
        return []() -> QCoro::Task<void> { co_return; }();
    // The signal is passed as the lambda's parameter, so the coroutine frame keeps its own copy
    // rather than pointing into the Impl.
    return [](DeferredSignal restored) -> QCoro::Task<void> { co_await restored; }(_impl->restoredSignal);
}

} // namespace velmora::auth
