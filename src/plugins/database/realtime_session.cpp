/*
 * Runs one WebSocket connection at a time through the states idle, connecting, authenticating,
 * ready and shutDown, and reconnects with back-off after each loss. Every socket signal, timer and
 * auth step captures the `_generation` it belongs to, and it does nothing once a newer connection
 * has raised that counter. Incoming frames pass through the assembler and the message checks;
 * replies go to the request queue and pushed data goes to `Events`. The request queue sends
 * through `sendMessage`, and its changes in awaited answers drive the silence watch.
 */
#include "plugins/database/realtime_session.h"

#include "plugins/database/request_queue.h"

#include "platform/auth_client.h"
#include "platform/firebase_app.h"
#include "support/logging.h"
#include "support/scope.h"

#include <QUrlQuery>
#include <QWebSocket>

#include <utility>

namespace velmora::database {

RealtimeSession::RealtimeSession(std::shared_ptr<FirebaseApp> app, std::shared_ptr<AuthClient> auth,
                                 const WebSocketDatabaseOptions& options, Clock& clock, Scope& scope,
                                 RequestQueue& requests, Events events)
    : _app(std::move(app))
    , _auth(std::move(auth))
    , _options(options)
    , _clock(clock)
    , _scope(scope)
    , _requests(requests)
    , _events(std::move(events))
    , _context(std::make_unique<QObject>())
    , _backoff(BackoffPolicy{options.initialBackoff, 1.3, options.maxBackoff, 0.5})
{
    // The queue sends through `sendMessage`. Its second callback rechecks the silence watch
    // without restarting a timer that is already running.
    _requests.setLink({[this](const Json& message) { sendMessage(message); }, [this] { watchSilence(false); }});
    if (_auth)
        _tokenListener = _auth->addTokenListener(
            _scope.guarded([this](const std::optional<std::string>& token) { onTokenChanged(token); }));
}

RealtimeSession::~RealtimeSession()
{
    // Destroying the context object disconnects every socket connection made with it, so no lambda
    // that captures `this` runs after the members it uses are gone.
    _context.reset();
}

DateTime RealtimeSession::serverNow() const
{
    // The offset stays zero until a handshake carries the server time.
    return _clock.now() + _serverOffset;
}

bool RealtimeSession::isReconnectScheduled() const
{
    return _reconnectTimer && _reconnectTimer->isActive();
}

void RealtimeSession::close()
{
    _tokenListener.disconnect();
    _state = State::shutDown;
    dropSocket();
    stopTimers();
}

void RealtimeSession::stopTimers()
{
    _reconnectTimer.reset();
    _keepAliveTimer.reset();
    _handshakeTimer.reset();
    _silenceTimer.reset();
}

// --- the connection -----------------------------------------------------------------------

void RealtimeSession::ensureConnected()
{
    // While a back-off delay is running, this does not connect early: the reconnect timer does
    // that.
    if (_state == State::idle && !_reconnectTimer)
        connectNow();
}

// The host the client was configured with, as the first address has it.
QUrl RealtimeSession::configuredUrl() const
{
    return _app->databaseWebSocketUrl();
}

std::optional<QString> RealtimeSession::followedHost(const std::string& named) const
{
    // Whether the named host may be followed is left to `followableHost`, given the configured URL
    // and whether a database emulator is set.
    const auto followed = followableHost(configuredUrl(), _app->settings().emulators.database.has_value(), named);
    return followed ? std::optional<QString>(QString::fromStdString(*followed)) : std::nullopt;
}

QUrl RealtimeSession::connectionUrl() const
{
    QUrl url = configuredUrl();
    // Only the host is replaced; the scheme, port and path stay those of the configured URL.
    if (_host)
        url.setHost(*_host);
    // The session id from the last handshake is sent back as the `ls` query item.
    if (!_lastSession.isEmpty()) {
        QUrlQuery query(url);
        query.addQueryItem(QStringLiteral("ls"), _lastSession);
        url.setQuery(query);
    }
    return url;
}

void RealtimeSession::dropSocket()
{
    if (!_socket)
        return;
    // Signals are disconnected before `abort`, so the abort's own `disconnected` or `error` cannot
    // reach `onClosed`. `deleteLater` is used because this can run from inside one of this
    // socket's signals.
    _socket->disconnect(_context.get());
    _socket->abort();
    _socket.release()->deleteLater();
}

void RealtimeSession::connectNow()
{
    _reconnectTimer.reset();
    if (_state == State::shutDown)
        return;
    _state = State::connecting;
    // Handlers created from here on capture the new generation, and those of the old socket turn
    // into no-ops.
    const std::uint64_t generation = ++_generation;
    _assembler.reset();
    dropSocket();
    _socket = std::make_unique<QWebSocket>();
    // Far above any message of the protocol (the assembler bounds whole messages).
    _socket->setMaxAllowedIncomingMessageSize(4 * static_cast<quint64>(wire::kDefaultMaxMessageUnits));
    watchSocket(generation);
    // The handshake deadline only acts if this same connection is still waiting; `closeSocket`
    // then goes through `onClosed` and the back-off.
    _handshakeTimer = _clock.singleShot(_options.handshakeTimeout, _scope.guarded([this, generation] {
        if (_generation != generation || _state != State::connecting)
            return;
        qCWarning(lcRealtime, "no realtime database handshake within %lld ms; reconnecting",
                  static_cast<long long>(wholeMilliseconds(_options.handshakeTimeout)));
        closeSocket();
    }));
    const QUrl url = connectionUrl();
    qCDebug(lcRealtime, "connecting to %s", qUtf8Printable(url.toString()));
    _socket->open(url);
}

// What the socket of connection `generation` says; nothing once another has replaced it.
void RealtimeSession::watchSocket(std::uint64_t generation)
{
    QObject::connect(_socket.get(), &QWebSocket::textMessageReceived, _context.get(), [this, generation](const QString& frame) {
        if (_generation == generation)
            onFrame(frame);
    });
    QObject::connect(_socket.get(), &QWebSocket::binaryMessageReceived, _context.get(), [this, generation](const QByteArray&) {
        if (_generation == generation)
            dropConnection("a binary frame, which the protocol does not use");
    });
    QObject::connect(_socket.get(), &QWebSocket::disconnected, _context.get(), [this, generation] {
        if (_generation == generation)
            onClosed();
    });
    // Both `error` and `disconnected` can fire for one failure. The second call finds the state
    // idle and returns.
    QObject::connect(_socket.get(), qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), _context.get(),
                     [this, generation](QAbstractSocket::SocketError) {
                         if (_generation == generation)
                             onClosed();
                     });
}

void RealtimeSession::closeSocket()
{
    if (_socket)
        _socket->close();
    // `onClosed` is called directly rather than on the socket's `disconnected` signal, which then
    // arrives for an older generation and is ignored.
    onClosed();
}

void RealtimeSession::dropConnection(const std::string& why)
{
    qCWarning(lcRealtime, "realtime database message refused (%s); reconnecting", why.c_str());
    closeSocket();
}

void RealtimeSession::onClosed()
{
    if (_state == State::idle || _state == State::shutDown)
        return;
    // A connection that never handshook does not count as up.
    const bool wasUp = _state == State::ready || _state == State::authenticating;
    ++_generation; // ignore whatever the old socket still says
    dropSocket();
    _keepAliveTimer.reset();
    _handshakeTimer.reset();
    _silenceTimer.reset();
    _assembler.reset();
    _state = State::idle;
    _events.lost(wasUp);
    // The back-off restarts only after a connection that lasted at least 30 s from its handshake.
    // A connection dropped after 5 s keeps the growing delay.
    if (wasUp && _clock.now() - _connectedAt >= seconds(30))
        _backoff.reset();
    scheduleReconnect();
}

void RealtimeSession::scheduleReconnect()
{
    // A pending reconnect is never scheduled twice, and nothing is scheduled after shutdown.
    if (_state == State::shutDown || _reconnectTimer)
        return;
    const Duration delay = _backoff.next();
    qCDebug(lcRealtime, "reconnecting in %lld ms", static_cast<long long>(wholeMilliseconds(delay)));
    _reconnectTimer = _clock.singleShot(delay, _scope.guarded([this] {
        _reconnectTimer.reset();
        connectNow();
    }));
}

void RealtimeSession::touchKeepAlive()
{
    // Each call replaces the timer, so every send or received frame pushes the keep-alive back. It
    // fires only after a whole quiet interval, then sends "0" and arms itself again.
    _keepAliveTimer = _clock.singleShot(_options.keepAliveInterval, _scope.guarded([this] {
        if (_socket && _state != State::idle) {
            _socket->sendTextMessage(QStringLiteral("0"));
            touchKeepAlive();
        }
    }));
}

// The silence watch: while answers are awaited, a connection that receives nothing (no
// message, no keep-alive) for `silenceTimeout` is taken for dead.
void RealtimeSession::watchSilence(bool restart)
{
    // The watch runs only while answers are awaited on a handshaken connection; before the
    // handshake, the handshake timer covers the connection.
    if (_requests.awaitedCount() == 0 || (_state != State::authenticating && _state != State::ready)) {
        _silenceTimer.reset();
        return;
    }
    // Without `restart`, a running deadline is kept, so changes in the queue do not extend it.
    // Only received frames do.
    if (_silenceTimer && _silenceTimer->isActive() && !restart)
        return;
    const std::uint64_t generation = _generation;
    _silenceTimer = _clock.singleShot(_options.silenceTimeout, _scope.guarded([this, generation] {
        // The awaited count is checked again when the timer fires, because the answers may have
        // arrived and the count dropped to zero.
        if (_generation != generation || _requests.awaitedCount() == 0)
            return;
        qCWarning(lcRealtime, "the realtime database sent nothing for %lld ms while %zu answers were awaited; reconnecting",
                  static_cast<long long>(wholeMilliseconds(_options.silenceTimeout)), _requests.awaitedCount());
        closeSocket();
    }));
}

void RealtimeSession::sendMessage(const Json& message)
{
    if (!_socket)
        return;
    // Compact output, non-ASCII kept as UTF-8, and invalid UTF-8 replaced instead of throwing. A
    // long message may then go out as several frames.
    const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    for (const QString& frame : wire::splitMessage(QString::fromStdString(text)))
        _socket->sendTextMessage(frame);
    touchKeepAlive();
}

// --- what the server sends ------------------------------------------------------------------

void RealtimeSession::onFrame(const QString& frame)
{
    // Any frame, even part of a message, counts as a sign of life.
    touchKeepAlive();
    watchSilence(true);
    wire::FrameEvent event = _assembler.accept(frame);
    if (event.kind == wire::FrameKind::error) {
        dropConnection("frame refused: " + event.error);
        return;
    }
    // Events that are neither an error nor a message are skipped until the assembler has a whole
    // message.
    if (event.kind != wire::FrameKind::message)
        return;
    const std::optional<Json> message = wire::parseMessage(event.message.toStdString());
    if (!message) {
        dropConnection("no JSON, or nested deeper than " + std::to_string(wire::kMaxMessageNesting) + " levels");
        return;
    }
    auto checked = readServerMessage(*message);
    if (!checked) {
        dropConnection(checked.error().message);
        return;
    }
    onMessage(*checked);
}

void RealtimeSession::onMessage(const ServerMessage& message)
{
    using Kind = ServerMessage::Kind;
    switch (message.kind) {
    case Kind::ignored:
        return;
    case Kind::handshake:
        onHandshake(message);
        return;
    case Kind::reset:
        onReset(message.text);
        return;
    case Kind::shutdown:
        shutdown(message.text);
        return;
    case Kind::ping:
        // The server's ping gets this reply.
        sendMessage({{"t", "c"}, {"d", {{"t", "o"}, {"d", Json::object()}}}});
        return;
    case Kind::reply:
        _requests.answer(message.number, message.status, message.payload);
        return;
    case Kind::set:
    case Kind::merge:
    case Kind::listenRevoked:
        _events.data(message);
        return;
    case Kind::authRevoked:
        // The next auth step asks for a refreshed token, since `authenticate` consumes this flag.
        _forceTokenRefresh = true;
        closeSocket();
        return;
    }
}

void RealtimeSession::onHandshake(const ServerMessage& message)
{
    // A handshake outside the connecting state is ignored.
    if (_state != State::connecting)
        return;
    _handshakeTimer.reset();
    // Server milliseconds and the local clock are both taken in microseconds. A server time of
    // 1,000,000 ms against a local 999,998,000 µs gives an offset of +2,000 µs.
    if (message.serverMilliseconds)
        _serverOffset = Duration(*message.serverMilliseconds * 1000 - _clock.now().microsecondsSinceEpoch());
    if (!message.host.empty()) {
        if (auto followed = followedHost(message.host))
            _host = followed;
        else
            qCInfo(lcRealtime, "the realtime database's handshake names the host \"%s\", which is not of this database; staying",
                   message.host.c_str());
    }
    if (!message.session.empty())
        _lastSession = QString::fromStdString(message.session);
    _state = State::authenticating;
    _connectedAt = _clock.now();
    // The count rises once per handshake, not once per attempt.
    ++_connections;
    _scope.spawn(authenticate(this, _generation));
}

// Reset: the server wants us on another host; we go through the back-off like after any
// lost connection.
void RealtimeSession::onReset(const std::string& named)
{
    // A host that may not be followed sends the client back to the configured host; `closeSocket`
    // reconnects through the back-off with the URL chosen here.
    if (auto followed = followedHost(named)) {
        _host = followed;
        qCInfo(lcRealtime, "the realtime database sends us to %s", qUtf8Printable(*followed));
    } else {
        _host.reset();
        qCWarning(lcRealtime, "the realtime database's reset names the host \"%s\", which is not of this database; "
                  "reconnecting to the configured host", named.c_str());
    }
    closeSocket();
}

void RealtimeSession::shutdown(const std::string& reason)
{
    _shutdownReason = reason;
    qCWarning(lcRealtime, "the realtime database shut the connection: %s", reason.c_str());
    // Signals are disconnected before `close`, so the socket's closing does not reach `onClosed`.
    // The shutDown state then keeps `connectNow` and `scheduleReconnect` from acting.
    if (_socket) {
        _socket->disconnect(_context.get());
        _socket->close();
        _socket.release()->deleteLater();
    }
    _state = State::shutDown;
    stopTimers();
    _events.ended(reason);
}

// --- credentials -----------------------------------------------------------------------------

// The auth step of connection `generation`: the token (when a user is signed in), then the
// session is ready.
QCoro::Task<void> RealtimeSession::authenticate(RealtimeSession* self, std::uint64_t generation)
{
    const ScopeGuard guard = self->_scope.guard();
    std::optional<std::string> token;
    // This is cleared before the await, so any token change while waiting is recorded by
    // `onTokenChanged`.
    self->_tokenWhileAuthenticating.reset();
    if (const auto auth = self->_auth; auth && auth->currentUser()) {
        try {
            // The force flag is taken and cleared in one step, so only one fetch is forced.
            token = co_await auth->idToken(std::exchange(self->_forceTokenRefresh, false));
        } catch (const AuthError& e) {
            // An auth error does not stop the connection: it goes on without credentials.
            if (guard)
                qCInfo(lcRealtime, "realtime database connects without credentials (%s)", e.code().c_str());
        }
    }
    // After the await, the step ends if the scope was disposed, a newer connection exists, or the
    // state moved on.
    if (!guard || self->_generation != generation || self->_state != State::authenticating)
        co_return;
    // A change seen during the await wins over the fetched token. This includes a sign-out, which
    // leaves no token, so no `auth` is sent.
    if (self->_tokenWhileAuthenticating)
        token = *self->_tokenWhileAuthenticating;
    self->_tokenWhileAuthenticating.reset();
    if (token)
        self->sendAuth(*token);
    // The session becomes ready whether or not credentials were sent.
    self->_state = State::ready;
    self->_events.ready();
}

void RealtimeSession::sendAuth(const std::string& token)
{
    const std::uint64_t generation = _generation;
    _requests.send("auth", {{"cred", token}}, _scope.guarded([this, generation](const std::string& status, const Json& data) {
        // Replies for an older connection are ignored. A refusal forces a fresh token and a
        // reconnect.
        if (status == "ok" || _generation != generation)
            return;
        qCInfo(lcRealtime, "realtime database refused the credentials (%s: %s); reconnecting", status.c_str(),
               replyText(data).c_str());
        _forceTokenRefresh = true;
        closeSocket();
    }));
}

void RealtimeSession::onTokenChanged(const std::optional<std::string>& token)
{
    // While the auth step runs, the change is held for it. In the idle or connecting states it is
    // dropped, because the next auth step fetches the current token.
    if (_state == State::authenticating) {
        _tokenWhileAuthenticating = token;
    } else if (_state == State::ready) {
        if (token)
            sendAuth(*token);
        else
            _requests.send("unauth", Json::object(), [](const std::string&, const Json&) {});
    }
}

} // namespace velmora::database
