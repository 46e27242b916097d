#include "plugins/auth/rest_auth_client.h"
#include "support/logging.h"

#include "support/deferred.h"
#include "platform/detail/http_post.h"
#include "platform/firebase_app.h"
#include "plugins/auth/secret_store.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/scope.h"
#include "support/text.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrlQuery>

#include <algorithm>
#include <map>

namespace velmora::auth {
namespace {

constexpr Duration kRefreshMargin = seconds(300);

struct Session {
    std::string uid;
    std::string refreshToken;
    std::string idToken;      // empty until the first refresh after a restore
    DateTime refreshAt;       // when the ID token counts as due for a refresh
};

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
    if (it->is_string())
        value = text::parseInteger(it->get<std::string>());
    else if (it->is_number_integer())
        value = it->get<std::int64_t>();
    if (!value || *value <= 0)
        return std::nullopt;
    return value;
}

std::string textField(const Json& reply, const char* key)
{
    const auto it = reply.find(key);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

AuthError authErrorForReply(int httpStatus, const QByteArray& body)
{
    const Json parsed = Json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    if (parsed.is_object()) {
        const auto error = parsed.find("error");
        if (error != parsed.end() && error->is_object()) {
            const std::string message = textField(*error, "message");
            if (!message.empty()) {
                // "TOO_MANY_ATTEMPTS_TRY_LATER : Too many attempts" → name and detail.
                const auto sep = message.find(" : ");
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

bool refreshErrorDropsUser(const AuthError& error)
{
    static const char* const dropping[] = {"invalid-refresh-token", "token-expired", "user-disabled",
                                           "user-not-found", "invalid-grant-type"};
    return std::any_of(std::begin(dropping), std::end(dropping),
                       [&](const char* code) { return error.code() == code; });
}

struct RestAuthClient::Impl : std::enable_shared_from_this<Impl> {
    std::shared_ptr<FirebaseApp> app;
    RestAuthOptions options;
    Clock* clock = nullptr;
    QNetworkAccessManager network;

    std::optional<Session> session;
    bool isRestored = false;
    DeferredSignal restoredSignal;
    std::optional<Deferred<AuthUser>> signingIn;
    std::optional<Deferred<std::string>> refreshing;
    TimerHandle refreshTimer;
    std::uint64_t generation = 0; // changes whenever the user changes

    ListenerList<const std::optional<std::string>&> listeners;
    Scope scope; // ends the refresh timers' work when the client goes

    std::string key() const { return "auth:" + app->options().projectId + ":" + app->name(); }

    void notify(const std::optional<std::string>& token) { listeners.notify(token); }

    Duration margin(std::int64_t lifetime) const
    {
        return std::min(kRefreshMargin, seconds(lifetime) / 2);
    }

    void scheduleRefresh()
    {
        refreshTimer.reset();
        if (!session || session->idToken.empty())
            return;
        refreshTimer = clock->singleShot(session->refreshAt - clock->now(),
                                         scope.guarded([this] { scope.spawn(backgroundRefresh(shared_from_this())); }));
    }

    static QCoro::Task<void> backgroundRefresh(std::shared_ptr<Impl> self)
    {
        try {
            co_await refresh(self);
        } catch (const AuthError& e) {
            if (self->session) {
                qCInfo(lcAuth, "token refresh failed (%s); trying again later", e.code().c_str());
                Impl* impl = self.get();
                self->refreshTimer = self->clock->singleShot(
                    self->options.retryDelay,
                    impl->scope.guarded([impl] { impl->scope.spawn(backgroundRefresh(impl->shared_from_this())); }));
            }
        }
    }

    QNetworkRequest jsonRequest(const QUrl& url) const
    {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        return request;
    }

    // The reply's body as a JSON object, or the AuthError of the exchange.
    QCoro::Task<Json> exchange(QNetworkRequest request, QByteArray body)
    {
        const detail::HttpOutcome outcome =
            co_await detail::httpPost(network, std::move(request), std::move(body), *clock, options.requestTimeout);
        if (outcome.timedOut)
            throw AuthError("timeout", "the identity service did not answer in time");
        if (outcome.status == 0)
            throw AuthError("network-request-failed", outcome.transportError);
        if (outcome.status < 200 || outcome.status >= 300)
            throw authErrorForReply(outcome.status, outcome.body);
        Json reply = Json::parse(outcome.body.constBegin(), outcome.body.constEnd(), nullptr, false);
        if (!reply.is_object())
            throw AuthError("internal-error", "the identity service's reply is not a JSON object");
        co_return reply;
    }

    static QCoro::Task<void> restore(std::shared_ptr<Impl> self)
    {
        if (self->options.secrets) {
            const auto stored = co_await self->options.secrets->read(self->key());
            if (stored && !self->session) {
                const Json data = Json::parse(*stored, nullptr, false);
                const std::string uid = data.is_object() ? textField(data, "uid") : std::string();
                const std::string refreshToken = data.is_object() ? textField(data, "refreshToken") : std::string();
                if (!uid.empty() && !refreshToken.empty())
                    self->session = Session{uid, refreshToken, {}, self->clock->now()};
                else
                    co_await self->options.secrets->remove(self->key());
            }
        }
        self->isRestored = true;
        self->restoredSignal.resolve({});
    }

    QCoro::Task<void> persist()
    {
        if (!options.secrets || !session)
            co_return;
        const Json data = {{"uid", session->uid}, {"refreshToken", session->refreshToken}};
        co_await options.secrets->write(key(), data.dump());
    }

    QCoro::Task<void> drop()
    {
        session.reset();
        ++generation;
        refreshTimer.reset();
        notify(std::nullopt);
        if (options.secrets)
            co_await options.secrets->remove(key());
    }

    static QCoro::Task<AuthUser> signUp(std::shared_ptr<Impl> self)
    {
        Deferred<AuthUser> done;
        self->signingIn = done;
        try {
            const Json reply = co_await self->exchange(self->jsonRequest(self->app->identityToolkitUrl("accounts:signUp")),
                                                       QByteArrayLiteral("{\"returnSecureToken\":true}"));
            const std::string idToken = textField(reply, "idToken");
            const std::string refreshToken = textField(reply, "refreshToken");
            const std::string uid = textField(reply, "localId");
            const auto lifetime = lifetimeSeconds(reply, "expiresIn");
            if (idToken.empty() || refreshToken.empty() || uid.empty() || !lifetime)
                throw AuthError("internal-error", "the sign-up reply lacks idToken, refreshToken, localId or expiresIn");
            const DateTime now = self->clock->now();
            self->session = Session{uid, refreshToken, idToken, now + seconds(*lifetime) - self->margin(*lifetime)};
            ++self->generation;
            co_await self->persist();
            self->scheduleRefresh();
            // Listeners hear of the token before the sign-in completes for anyone.
            self->notify(idToken);
            const AuthUser user{uid, true};
            self->signingIn.reset();
            done.resolve(user);
            co_return user;
        } catch (...) {
            self->signingIn.reset();
            done.reject(std::current_exception());
            throw;
        }
    }

    static QCoro::Task<std::string> refresh(std::shared_ptr<Impl> self)
    {
        if (self->refreshing)
            co_return co_await *self->refreshing;
        if (!self->session)
            throw AuthError("no-current-user", "no user is signed in");
        Deferred<std::string> done;
        self->refreshing = done;
        const std::uint64_t generation = self->generation;
        try {
            QUrlQuery form;
            form.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
            form.addQueryItem(QStringLiteral("refresh_token"), QString::fromStdString(self->session->refreshToken));
            QNetworkRequest request(self->app->secureTokenUrl());
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
            Json reply;
            std::exception_ptr failure;
            bool dropUser = false;
            try {
                reply = co_await self->exchange(request, form.query(QUrl::FullyEncoded).toUtf8());
            } catch (const AuthError& e) {
                failure = std::current_exception();
                dropUser = refreshErrorDropsUser(e) && self->generation == generation;
            }
            if (failure) {
                if (dropUser)
                    co_await self->drop();
                std::rethrow_exception(failure);
            }
            std::string idToken = textField(reply, "id_token");
            if (idToken.empty())
                idToken = textField(reply, "access_token");
            const std::string refreshToken = textField(reply, "refresh_token");
            const auto lifetime = lifetimeSeconds(reply, "expires_in");
            if (idToken.empty() || !lifetime)
                throw AuthError("internal-error", "the refresh reply lacks id_token or expires_in");
            if (self->generation != generation || !self->session)
                throw AuthError("no-current-user", "the user changed during the refresh");
            const bool rotated = !refreshToken.empty() && refreshToken != self->session->refreshToken;
            self->session->idToken = idToken;
            if (rotated)
                self->session->refreshToken = refreshToken;
            self->session->refreshAt = self->clock->now() + seconds(*lifetime) - self->margin(*lifetime);
            if (rotated)
                co_await self->persist();
            self->scheduleRefresh();
            self->notify(idToken);
            self->refreshing.reset();
            done.resolve(idToken);
            co_return idToken;
        } catch (...) {
            self->refreshing.reset();
            done.reject(std::current_exception());
            throw;
        }
    }
};

RestAuthClient::RestAuthClient(std::shared_ptr<FirebaseApp> app, RestAuthOptions options)
    : _impl(std::make_shared<Impl>())
{
    _impl->app = std::move(app);
    _impl->options = std::move(options);
    _impl->clock = _impl->options.clock ? _impl->options.clock : &Clock::system();
    Impl::restore(_impl);
}

RestAuthClient::~RestAuthClient()
{
    _impl->refreshTimer.reset();
    _impl->listeners.clear();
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
    auto self = _impl;
    if (!self->isRestored)
        co_await self->restoredSignal;
    if (self->session)
        co_return AuthUser{self->session->uid, true};
    if (self->signingIn)
        co_return co_await *self->signingIn;
    co_return co_await Impl::signUp(self);
}

QCoro::Task<std::string> RestAuthClient::idToken(bool forceRefresh)
{
    auto self = _impl;
    if (!self->isRestored)
        co_await self->restoredSignal;
    if (self->signingIn && !self->session) {
        co_await *self->signingIn;
    }
    if (!self->session)
        throw AuthError("no-current-user", "no user is signed in");
    if (!forceRefresh && !self->session->idToken.empty() && self->clock->now() < self->session->refreshAt)
        co_return self->session->idToken;
    co_return co_await Impl::refresh(self);
}

ListenerConnection RestAuthClient::addTokenListener(TokenListener listener)
{
    return _impl->listeners.connect(std::move(listener));
}

QCoro::Task<void> RestAuthClient::restored()
{
    auto self = _impl;
    if (!self->isRestored)
        co_await self->restoredSignal;
}

} // namespace velmora::auth
