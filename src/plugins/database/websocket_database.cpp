#include "plugins/database/websocket_database.h"

#include "plugins/database/server_messages.h"

#include "platform/auth_client.h"
#include "platform/firebase_app.h"
#include "support/backoff.h"
#include "support/clock.h"
#include "support/deferred.h"
#include "support/logging.h"
#include "support/scope.h"
#include "support/stream.h"
#include "wire/rtdb_frames.h"
#include "wire/rtdb_hash.h"
#include "wire/rtdb_tree.h"

#include <QUrlQuery>
#include <QWebSocket>

#include <algorithm>
#include <cmath>
#include <list>
#include <map>

namespace velmora::database {
namespace {

using wire::Path;
using wire::isPrefix;

bool overlaps(const Path& a, const Path& b)
{
    return isPrefix(a, b) || isPrefix(b, a);
}

Path tail(const Path& path, std::size_t from)
{
    return Path(path.begin() + static_cast<std::ptrdiff_t>(from), path.end());
}

Path toPath(const std::string& text)
{
    auto parsed = wire::parsePath(text);
    if (!parsed)
        throw RealtimeDatabaseError("invalid_path", "invalid database path \"" + text + "\": " + parsed.error().message);
    return *parsed;
}

std::string wirePath(const Path& path)
{
    return "/" + wire::pathString(path);
}

std::string replyText(const Json& data)
{
    return data.is_string() ? data.get<std::string>() : std::string();
}

std::exception_ptr databaseError(const std::string& code, const std::string& message)
{
    return std::make_exception_ptr(RealtimeDatabaseError(code, message));
}

enum class State { idle, connecting, authenticating, ready, shutDown };

} // namespace

// One request waiting to go out, or out and waiting for its answer.
struct Request {
    std::string action;
    Json body;
    std::function<void(const std::string& status, const Json& data)> onReply;
    bool sent = false;
    bool everSent = false;      // once out, it may have been applied: it no longer gives up
    std::int64_t number = 0;    // its request number while sent
    TimerHandle waitTimer;      // runs while a request never sent waits for a connection
    TimerHandle deadline;       // a read's whole time
};

struct PendingWrite {
    std::uint64_t id = 0;
    Path path;
    wire::DataTree value; // placeholders resolved with the estimated server time
    bool echoed = false;  // the server pushed data here since the write went out
};

struct Listener {
    WebSocketDatabase::ListenerCallbacks callbacks;
};

struct View {
    std::map<std::uint64_t, Listener> listeners;
    int internalUses = 0; // transactions that need the data
    bool complete = false;
    std::optional<Json> lastValue;
};

using ReplyHandler = std::function<void(const std::string&, const Json&)>;

struct WebSocketDatabase::Impl {
    std::shared_ptr<FirebaseApp> app;
    std::shared_ptr<AuthClient> auth;
    WebSocketDatabaseOptions options;
    Clock* clock = nullptr;
    std::unique_ptr<QObject> context = std::make_unique<QObject>();

    // Connection.
    State state = State::idle;
    std::unique_ptr<QWebSocket> socket;
    std::uint64_t connectionGeneration = 0;
    wire::FrameAssembler assembler;
    std::optional<QString> host; // followed from a handshake or a reset
    QString lastSession;
    Duration serverOffset{0};
    Backoff backoff{BackoffPolicy{}}; // set from the options
    DateTime connectedAt;
    TimerHandle reconnectTimer;
    TimerHandle keepAliveTimer;
    TimerHandle handshakeTimer;
    TimerHandle silenceTimer; // runs while answers are awaited
    int connections = 0;
    bool forceTokenRefresh = false;
    std::optional<std::optional<std::string>> tokenWhileAuthenticating;
    std::string shutdownReason;
    ListenerConnection tokenListener;

    // Requests.
    std::int64_t nextRequestNumber = 1;
    std::uint64_t nextSequence = 1;
    std::map<std::uint64_t, std::shared_ptr<Request>> outstanding; // by issue order
    std::map<std::int64_t, ReplyHandler> awaitingReply;

    // Data.
    wire::DataTree serverTree;
    std::list<PendingWrite> pendingWrites;
    std::uint64_t nextWriteId = 1;
    std::map<Path, View> views;
    std::uint64_t nextListenerId = 1;
    std::map<Path, bool> armedRemovals;

    // The client's work: timer callbacks, reply handlers and the session task do
    // nothing once it is disposed.
    Scope scope;

    ~Impl() { context.reset(); }

    DateTime serverNow() const { return clock->now() + serverOffset; }

    // Ends the client: nothing reconnects, every request and listener fails.
    void close(const std::string& reason)
    {
        tokenListener.disconnect();
        state = State::shutDown;
        dropSocket();
        reconnectTimer.reset();
        keepAliveTimer.reset();
        handshakeTimer.reset();
        silenceTimer.reset();
        scope.dispose();
        failEverything(reason);
    }

    // --- connection -----------------------------------------------------------------

    void ensureConnected()
    {
        if (state == State::idle && !reconnectTimer)
            connectNow();
    }

    // The host the client was configured with, as the first address has it.
    QUrl configuredUrl() const { return app->databaseWebSocketUrl(); }

    std::optional<QString> followableHost(const std::string& named) const
    {
        const auto followed = database::followableHost(configuredUrl(), app->settings().emulators.database.has_value(), named);
        return followed ? std::optional<QString>(QString::fromStdString(*followed)) : std::nullopt;
    }

    QUrl connectionUrl() const
    {
        QUrl url = configuredUrl();
        if (host)
            url.setHost(*host);
        if (!lastSession.isEmpty()) {
            QUrlQuery query(url);
            query.addQueryItem(QStringLiteral("ls"), lastSession);
            url.setQuery(query);
        }
        return url;
    }

    void dropSocket()
    {
        if (!socket)
            return;
        socket->disconnect(context.get());
        socket->abort();
        socket.release()->deleteLater();
    }

    void connectNow()
    {
        reconnectTimer.reset();
        if (state == State::shutDown)
            return;
        state = State::connecting;
        const std::uint64_t generation = ++connectionGeneration;
        assembler.reset();
        dropSocket();
        socket = std::make_unique<QWebSocket>();
        // Far above any message of the protocol (the assembler bounds whole messages).
        socket->setMaxAllowedIncomingMessageSize(4 * static_cast<quint64>(wire::kDefaultMaxMessageUnits));
        QObject::connect(socket.get(), &QWebSocket::textMessageReceived, context.get(), [this, generation](const QString& frame) {
            if (connectionGeneration == generation)
                onFrame(frame);
        });
        QObject::connect(socket.get(), &QWebSocket::binaryMessageReceived, context.get(), [this, generation](const QByteArray&) {
            if (connectionGeneration == generation)
                dropConnection("a binary frame, which the protocol does not use");
        });
        QObject::connect(socket.get(), &QWebSocket::disconnected, context.get(), [this, generation] {
            if (connectionGeneration == generation)
                onClosed();
        });
        QObject::connect(socket.get(), qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), context.get(),
                         [this, generation](QAbstractSocket::SocketError) {
                             if (connectionGeneration == generation)
                                 onClosed();
                         });
        handshakeTimer = clock->singleShot(options.handshakeTimeout, scope.guarded([this, generation] {
            if (connectionGeneration != generation || state != State::connecting)
                return;
            qCWarning(lcRealtime, "no realtime database handshake within %lld ms; reconnecting",
                      static_cast<long long>(wholeMilliseconds(options.handshakeTimeout)));
            closeSocket();
        }));
        const QUrl url = connectionUrl();
        qCDebug(lcRealtime, "connecting to %s", qUtf8Printable(url.toString()));
        socket->open(url);
    }

    void closeSocket()
    {
        if (socket)
            socket->close();
        onClosed();
    }

    // Ends the connection over something the server sent; it reconnects with back-off.
    void dropConnection(const std::string& why)
    {
        qCWarning(lcRealtime, "realtime database message refused (%s); reconnecting", why.c_str());
        closeSocket();
    }

    void onClosed()
    {
        if (state == State::idle || state == State::shutDown)
            return;
        const bool wasUp = state == State::ready || state == State::authenticating;
        ++connectionGeneration; // ignore whatever the old socket still says
        dropSocket();
        keepAliveTimer.reset();
        handshakeTimer.reset();
        silenceTimer.reset();
        assembler.reset();
        awaitingReply.clear();
        state = State::idle;

        for (auto& [seq, request] : outstanding) {
            request->sent = false;
            startWaiting(seq, request);
        }
        if (wasUp) {
            // The server applies our on-disconnect removals now; so do we.
            std::vector<Path> removed;
            for (const auto& [path, _] : armedRemovals)
                removed.push_back(path);
            for (const auto& path : removed)
                serverTree.set(path, nullptr);
            if (!removed.empty())
                refreshViews();
            if (clock->now() - connectedAt >= seconds(30))
                backoff.reset();
        }
        scheduleReconnect();
    }

    void scheduleReconnect()
    {
        if (state == State::shutDown || reconnectTimer)
            return;
        const Duration delay = backoff.next();
        qCDebug(lcRealtime, "reconnecting in %lld ms", static_cast<long long>(wholeMilliseconds(delay)));
        reconnectTimer = clock->singleShot(delay, scope.guarded([this] {
            reconnectTimer.reset();
            connectNow();
        }));
    }

    void touchKeepAlive()
    {
        keepAliveTimer = clock->singleShot(options.keepAliveInterval, scope.guarded([this] {
            if (socket && state != State::idle) {
                socket->sendTextMessage(QStringLiteral("0"));
                touchKeepAlive();
            }
        }));
    }

    // The silence watch: while answers are awaited, a connection that receives nothing
    // (no message, no keep-alive) for `silenceTimeout` is taken for dead.
    void watchSilence(bool restart)
    {
        if (awaitingReply.empty() || (state != State::authenticating && state != State::ready)) {
            silenceTimer.reset();
            return;
        }
        if (silenceTimer && silenceTimer->isActive() && !restart)
            return;
        const std::uint64_t generation = connectionGeneration;
        silenceTimer = clock->singleShot(options.silenceTimeout, scope.guarded([this, generation] {
            if (connectionGeneration != generation || awaitingReply.empty())
                return;
            qCWarning(lcRealtime, "the realtime database sent nothing for %lld ms while %zu answers were awaited; reconnecting",
                      static_cast<long long>(wholeMilliseconds(options.silenceTimeout)), awaitingReply.size());
            closeSocket();
        }));
    }

    void sendMessage(const Json& message)
    {
        if (!socket)
            return;
        const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
        for (const QString& frame : wire::splitMessage(QString::fromStdString(text)))
            socket->sendTextMessage(frame);
        touchKeepAlive();
    }

    std::int64_t sendRequest(const std::string& action, const Json& body, ReplyHandler onReply)
    {
        const std::int64_t number = nextRequestNumber++;
        awaitingReply[number] = std::move(onReply);
        sendMessage({{"t", "d"}, {"d", {{"r", number}, {"a", action}, {"b", body}}}});
        watchSilence(false);
        return number;
    }

    void onFrame(const QString& frame)
    {
        touchKeepAlive();
        watchSilence(true);
        wire::FrameEvent event = assembler.accept(frame);
        if (event.kind == wire::FrameKind::error) {
            dropConnection("frame refused: " + event.error);
            return;
        }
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
        onMessage(std::move(*checked));
    }

    void onMessage(ServerMessage message)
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
            sendMessage({{"t", "c"}, {"d", {{"t", "o"}, {"d", Json::object()}}}});
            return;
        case Kind::reply: {
            const auto it = awaitingReply.find(message.number);
            if (it == awaitingReply.end())
                return;
            auto callback = std::move(it->second);
            awaitingReply.erase(it);
            watchSilence(false);
            callback(message.status, message.payload);
            return;
        }
        case Kind::set:
        case Kind::merge:
            if (message.kind == Kind::set) {
                serverTree.set(message.path, message.payload);
            } else if (auto merged = serverTree.merge(message.path, message.payload); !merged) {
                dropConnection("merge refused: " + merged.error().message);
                return;
            }
            for (auto& write : pendingWrites)
                if (overlaps(write.path, message.path))
                    write.echoed = true;
            refreshViews();
            return;
        case Kind::listenRevoked:
            failView(message.path, "permission_denied", "the server revoked the listener");
            return;
        case Kind::authRevoked:
            forceTokenRefresh = true;
            closeSocket();
            return;
        }
    }

    void onHandshake(const ServerMessage& message)
    {
        if (state != State::connecting)
            return;
        handshakeTimer.reset();
        if (message.serverMilliseconds)
            serverOffset = Duration(*message.serverMilliseconds * 1000 - clock->now().microsecondsSinceEpoch());
        if (!message.host.empty()) {
            if (auto followed = followableHost(message.host))
                host = followed;
            else
                qCInfo(lcRealtime, "the realtime database's handshake names the host \"%s\", which is not of this database; staying",
                       message.host.c_str());
        }
        if (!message.session.empty())
            lastSession = QString::fromStdString(message.session);
        state = State::authenticating;
        connectedAt = clock->now();
        ++connections;
        scope.spawn(startSession(this, connectionGeneration));
    }

    // Reset: the server wants us on another host; we go through the back-off like after
    // any lost connection.
    void onReset(const std::string& named)
    {
        if (auto followed = followableHost(named)) {
            host = followed;
            qCInfo(lcRealtime, "the realtime database sends us to %s", qUtf8Printable(*followed));
        } else {
            host.reset();
            qCWarning(lcRealtime, "the realtime database's reset names the host \"%s\", which is not of this database; "
                      "reconnecting to the configured host", named.c_str());
        }
        closeSocket();
    }

    static QCoro::Task<void> startSession(Impl* self, std::uint64_t generation)
    {
        const ScopeGuard guard = self->scope.guard();
        std::optional<std::string> token;
        self->tokenWhileAuthenticating.reset();
        if (const auto auth = self->auth; auth && auth->currentUser()) {
            try {
                token = co_await auth->idToken(std::exchange(self->forceTokenRefresh, false));
            } catch (const AuthError& e) {
                if (guard)
                    qCInfo(lcRealtime, "realtime database connects without credentials (%s)", e.code().c_str());
            }
        }
        if (!guard || self->connectionGeneration != generation || self->state != State::authenticating)
            co_return;
        if (self->tokenWhileAuthenticating)
            token = *self->tokenWhileAuthenticating;
        self->tokenWhileAuthenticating.reset();
        if (token)
            self->sendAuth(*token);
        self->state = State::ready;
        self->restore();
    }

    void sendAuth(const std::string& token)
    {
        const std::uint64_t generation = connectionGeneration;
        sendRequest("auth", {{"cred", token}}, scope.guarded([this, generation](const std::string& status, const Json& data) {
            if (status == "ok" || connectionGeneration != generation)
                return;
            qCInfo(lcRealtime, "realtime database refused the credentials (%s: %s); reconnecting", status.c_str(),
                   replyText(data).c_str());
            forceTokenRefresh = true;
            closeSocket();
        }));
    }

    void onTokenChanged(const std::optional<std::string>& token)
    {
        if (state == State::authenticating) {
            tokenWhileAuthenticating = token;
        } else if (state == State::ready) {
            if (token)
                sendAuth(*token);
            else
                sendRequest("unauth", Json::object(), [](const std::string&, const Json&) {});
        }
    }

    void restore()
    {
        for (auto& [path, view] : views)
            sendListen(path);
        for (const auto& [path, _] : armedRemovals) {
            sendRequest("o", {{"p", wirePath(path)}, {"d", nullptr}},
                        scope.guarded([this, path](const std::string& status, const Json&) {
                            if (status != "ok")
                                armedRemovals.erase(path);
                        }));
        }
        for (auto& [seq, request] : outstanding)
            sendOutstanding(seq, request);
    }

    void shutdown(const std::string& reason)
    {
        shutdownReason = reason;
        qCWarning(lcRealtime, "the realtime database shut the connection: %s", reason.c_str());
        if (socket) {
            socket->disconnect(context.get());
            socket->close();
            socket.release()->deleteLater();
        }
        state = State::shutDown;
        reconnectTimer.reset();
        keepAliveTimer.reset();
        handshakeTimer.reset();
        silenceTimer.reset();
        failEverything(reason);
    }

    void failEverything(const std::string& reason)
    {
        auto requests = std::exchange(outstanding, {});
        for (auto& [seq, request] : requests)
            request->onReply("disconnected", reason);
        awaitingReply.clear();
        auto oldViews = std::exchange(views, {});
        for (auto& [path, view] : oldViews)
            for (auto& [id, listener] : view.listeners)
                if (listener.callbacks.onError)
                    listener.callbacks.onError(databaseError("disconnected", reason));
    }

    // --- requests -------------------------------------------------------------------

    // Queues a request; it goes out now or on the next connection. With a deadline the
    // request fails with "disconnected" when it has no answer by then, sent or not.
    void enqueue(const std::string& action, Json body, ReplyHandler onReply, std::optional<Duration> deadline = {})
    {
        if (state == State::shutDown) {
            onReply("disconnected", shutdownReason);
            return;
        }
        auto request = std::make_shared<Request>();
        request->action = action;
        request->body = std::move(body);
        request->onReply = std::move(onReply);
        const std::uint64_t seq = nextSequence++;
        outstanding[seq] = request;
        if (deadline) {
            request->deadline = clock->singleShot(*deadline, scope.guarded([this, seq, deadline] {
                const auto it = outstanding.find(seq);
                if (it == outstanding.end())
                    return;
                auto expired = it->second;
                outstanding.erase(it);
                if (expired->sent)
                    awaitingReply.erase(expired->number); // a late answer is ignored
                watchSilence(false);
                expired->onReply("disconnected", "no answer from the realtime database within " +
                                                     std::to_string(wholeMilliseconds(*deadline)) + " ms");
            }));
        }
        if (state == State::ready)
            sendOutstanding(seq, request);
        else
            startWaiting(seq, request);
        ensureConnected();
    }

    void startWaiting(std::uint64_t seq, const std::shared_ptr<Request>& request)
    {
        if (request->waitTimer || request->deadline || request->everSent)
            return;
        request->waitTimer = clock->singleShot(options.connectionWait, scope.guarded([this, seq] {
            const auto it = outstanding.find(seq);
            if (it == outstanding.end() || it->second->sent)
                return;
            auto request = it->second;
            outstanding.erase(it);
            request->onReply("disconnected", "no connection to the realtime database");
        }));
    }

    void sendOutstanding(std::uint64_t seq, const std::shared_ptr<Request>& request)
    {
        request->sent = true;
        request->everSent = true;
        request->waitTimer.reset();
        request->number = sendRequest(request->action, request->body, scope.guarded([this, seq](const std::string& status, const Json& data) {
            const auto it = outstanding.find(seq);
            if (it == outstanding.end())
                return;
            auto request = it->second;
            outstanding.erase(it);
            request->onReply(status, data);
        }));
    }

    // --- data and views -------------------------------------------------------------

    // The value at `path` as this client sees it: the server's data with the pending
    // writes laid over it (all but `except`).
    Json visible(const Path& path, std::uint64_t except = 0) const
    {
        wire::DataTree value = serverTree.subtree(path);
        for (const auto& write : pendingWrites) {
            if (write.id == except)
                continue;
            if (isPrefix(write.path, path))
                value = write.value.subtree(tail(path, write.path.size()));
            else if (isPrefix(path, write.path))
                value.set(tail(write.path, path.size()), write.value);
        }
        return value.get();
    }

    bool coveredByWrite(const Path& path) const
    {
        return std::any_of(pendingWrites.begin(), pendingWrites.end(),
                           [&](const PendingWrite& w) { return isPrefix(w.path, path); });
    }

    void refreshViews()
    {
        std::vector<Path> paths;
        for (const auto& [path, _] : views)
            paths.push_back(path);
        for (const auto& path : paths)
            refreshView(path);
    }

    void refreshView(const Path& path)
    {
        auto it = views.find(path);
        if (it == views.end())
            return;
        View& view = it->second;
        if (!view.complete && !coveredByWrite(path))
            return;
        Json value = visible(path);
        if (view.lastValue && *view.lastValue == value)
            return;
        view.lastValue = value;
        std::vector<std::uint64_t> ids;
        for (const auto& [id, _] : view.listeners)
            ids.push_back(id);
        for (auto id : ids) {
            auto v = views.find(path);
            if (v == views.end())
                return;
            auto l = v->second.listeners.find(id);
            if (l != v->second.listeners.end() && l->second.callbacks.onValue) {
                auto callback = l->second.callbacks.onValue;
                callback(value);
            }
        }
    }

    void sendListen(const Path& path)
    {
        const std::uint64_t generation = connectionGeneration;
        const Json body = {{"p", wirePath(path)}, {"h", serverTree.hash(path)}};
        sendRequest("q", body, scope.guarded([this, path, generation](const std::string& status, const Json& data) {
            if (connectionGeneration != generation)
                return;
            auto it = views.find(path);
            if (it == views.end())
                return;
            if (status == "ok") {
                it->second.complete = true;
                refreshView(path);
            } else {
                failView(path, status.empty() ? "unknown" : status,
                         replyText(data).empty() ? "the server refused the listener" : replyText(data));
            }
        }));
    }

    void failView(const Path& path, const std::string& code, const std::string& message)
    {
        auto it = views.find(path);
        if (it == views.end())
            return;
        View view = std::move(it->second);
        views.erase(it);
        pruneCache(path);
        for (auto& [id, listener] : view.listeners)
            if (listener.callbacks.onError)
                listener.callbacks.onError(databaseError(code, message));
    }

    View& acquireView(const Path& path)
    {
        auto [it, created] = views.try_emplace(path);
        if (created && state == State::ready)
            sendListen(path);
        ensureConnected();
        return it->second;
    }

    void releaseViewIfUnused(const Path& path)
    {
        auto it = views.find(path);
        if (it == views.end() || !it->second.listeners.empty() || it->second.internalUses > 0)
            return;
        views.erase(it);
        if (state == State::ready)
            sendRequest("n", {{"p", wirePath(path)}}, [](const std::string&, const Json&) {});
        pruneCache(path);
    }

    void pruneCache(const Path& path)
    {
        for (const auto& [other, _] : views)
            if (overlaps(other, path))
                return;
        serverTree.set(path, nullptr);
    }

    std::uint64_t addPendingWrite(const Path& path, const Json& value)
    {
        PendingWrite write;
        write.id = nextWriteId++;
        write.path = path;
        write.value = wire::DataTree(wire::resolveServerValues(value, serverNow()));
        pendingWrites.push_back(std::move(write));
        return pendingWrites.back().id;
    }

    void replacePendingWrite(std::uint64_t id, const Json& value)
    {
        for (auto& write : pendingWrites)
            if (write.id == id) {
                write.value = wire::DataTree(wire::resolveServerValues(value, serverNow()));
                write.echoed = false;
            }
    }

    // Drops a pending write; when the server accepted it and has not pushed the data
    // back to us, its value goes into our copy of the server's data.
    void finishPendingWrite(std::uint64_t id, bool accepted)
    {
        for (auto it = pendingWrites.begin(); it != pendingWrites.end(); ++it) {
            if (it->id != id)
                continue;
            if (accepted && !it->echoed) {
                bool listened = false;
                for (const auto& [path, _] : views)
                    listened = listened || overlaps(path, it->path);
                if (listened)
                    serverTree.set(it->path, it->value);
            }
            pendingWrites.erase(it);
            break;
        }
        refreshViews();
    }

    // Starts a listening; the returned function ends it (and does nothing once the
    // client is gone).
    std::function<void()> listen(const Path& path, WebSocketDatabase::ListenerCallbacks callbacks)
    {
        if (state == State::shutDown) {
            if (callbacks.onError)
                callbacks.onError(databaseError("disconnected", shutdownReason.empty() ? "the database client was closed"
                                                                                       : shutdownReason));
            return [] {};
        }
        View& view = acquireView(path);
        const std::uint64_t id = nextListenerId++;
        view.listeners.emplace(id, Listener{callbacks});
        if (view.lastValue && callbacks.onValue)
            callbacks.onValue(*view.lastValue);
        return scope.guarded([this, path, id] {
            auto it = views.find(path);
            if (it == views.end())
                return;
            it->second.listeners.erase(id);
            releaseViewIfUnused(path);
        });
    }
};

namespace {

// The state of one transaction across its runs.
struct Transaction {
    Path path;
    TransactionHandler handler;
    Deferred<TransactionResult> done;
    std::uint64_t writeId = 0;
    int staleRuns = 0;
};

void finishTransaction(WebSocketDatabase::Impl& impl, const std::shared_ptr<Transaction>& t)
{
    if (t->writeId)
        impl.finishPendingWrite(std::exchange(t->writeId, 0), false);
    auto it = impl.views.find(t->path);
    if (it != impl.views.end()) {
        --it->second.internalUses;
        impl.releaseViewIfUnused(t->path);
    }
}

void runAttempt(WebSocketDatabase::Impl& impl, const std::shared_ptr<Transaction>& t)
{
    const Json current = impl.visible(t->path, t->writeId);
    std::optional<Json> proposed;
    try {
        proposed = t->handler(current);
    } catch (...) {
        finishTransaction(impl, t);
        t->done.reject(std::current_exception());
        return;
    }
    if (!proposed) {
        finishTransaction(impl, t);
        t->done.resolve({false, current});
        return;
    }
    if (auto valid = wire::validateNode(*proposed, t->path); !valid) {
        finishTransaction(impl, t);
        t->done.reject(databaseError("invalid_value", valid.error().message));
        return;
    }
    if (t->writeId)
        impl.replacePendingWrite(t->writeId, *proposed);
    else
        t->writeId = impl.addPendingWrite(t->path, *proposed);
    impl.refreshViews();

    const Json body = {{"p", wirePath(t->path)}, {"d", *proposed}, {"h", wire::nodeHash(current)}};
    impl.enqueue("p", body, [self = &impl, guard = impl.scope.guard(), t](const std::string& status, const Json& data) {
        if (!guard) {
            t->done.reject(databaseError("disconnected", "the database client was closed"));
            return;
        }
        if (status == "ok") {
            const Json committed = self->visible(t->path);
            self->finishPendingWrite(std::exchange(t->writeId, 0), true);
            finishTransaction(*self, t);
            t->done.resolve({true, committed});
        } else if (status == "datastale") {
            if (++t->staleRuns >= self->options.maxTransactionRetries) {
                finishTransaction(*self, t);
                t->done.reject(databaseError("maxretry", "the transaction had too many retries"));
            } else {
                runAttempt(*self, t);
            }
        } else {
            finishTransaction(*self, t);
            t->done.reject(databaseError(status.empty() ? "unknown" : status, replyText(data)));
        }
    });
}

} // namespace

WebSocketDatabase::WebSocketDatabase(std::shared_ptr<FirebaseApp> app, std::shared_ptr<AuthClient> auth,
                                     WebSocketDatabaseOptions options)
    : _impl(std::make_unique<Impl>())
{
    Impl& impl = *_impl;
    impl.app = std::move(app);
    impl.auth = std::move(auth);
    impl.options = options;
    impl.backoff.setPolicy(BackoffPolicy{options.initialBackoff, 1.3, options.maxBackoff, 0.5});
    impl.clock = options.clock ? options.clock : &Clock::system();
    if (impl.auth)
        impl.tokenListener = impl.auth->addTokenListener(
            impl.scope.guarded([&impl](const std::optional<std::string>& token) { impl.onTokenChanged(token); }));
}

WebSocketDatabase::~WebSocketDatabase()
{
    _impl->close("the database client was closed");
}

bool WebSocketDatabase::isConnected() const
{
    return _impl->state == State::ready;
}

int WebSocketDatabase::connectionCount() const
{
    return _impl->connections;
}

Duration WebSocketDatabase::serverTimeOffset() const
{
    return _impl->serverOffset;
}

bool WebSocketDatabase::isReconnectScheduled() const
{
    return _impl->reconnectTimer && _impl->reconnectTimer->isActive();
}

std::string WebSocketDatabase::shutdownReason() const
{
    return _impl->shutdownReason;
}

QCoro::Task<TransactionResult> WebSocketDatabase::runTransaction(std::string pathText, TransactionHandler handler)
{
    auto t = std::make_shared<Transaction>();
    t->path = toPath(pathText);
    t->handler = std::move(handler);
    Impl& impl = *_impl;
    ++impl.acquireView(t->path).internalUses;
    runAttempt(impl, t);
    co_return co_await t->done; // touches nothing of the client afterwards
}

QCoro::Task<Json> WebSocketDatabase::get(std::string pathText)
{
    const Path path = toPath(pathText);
    Impl& impl = *_impl;
    // A complete listening of the path or above it already holds the answer.
    for (const auto& [viewPath, view] : impl.views)
        if (view.complete && isPrefix(viewPath, path) && impl.state == State::ready)
            co_return impl.visible(path);
    Deferred<Json> done;
    impl.enqueue(
        "g", {{"p", wirePath(path)}, {"q", Json::object()}},
        [done](const std::string& status, const Json& data) {
            if (status == "ok")
                done.resolve(wire::normalizeNode(data));
            else
                done.reject(databaseError(status.empty() ? "unknown" : status, replyText(data)));
        },
        impl.options.readTimeout);
    co_return co_await done;
}

QCoro::Task<void> WebSocketDatabase::set(std::string pathText, Json value)
{
    const Path path = toPath(pathText);
    if (auto valid = wire::validateNode(value, path); !valid)
        throw RealtimeDatabaseError("invalid_value", valid.error().message);
    Impl& impl = *_impl;
    const std::uint64_t writeId = impl.addPendingWrite(path, value);
    impl.refreshViews();
    DeferredSignal done;
    impl.enqueue("p", {{"p", wirePath(path)}, {"d", value}},
                 [self = &impl, guard = impl.scope.guard(), done, writeId](const std::string& status, const Json& data) {
                     if (guard)
                         self->finishPendingWrite(writeId, status == "ok");
                     if (status == "ok")
                         done.resolve({});
                     else
                         done.reject(databaseError(status.empty() ? "unknown" : status, replyText(data)));
                 });
    co_await done;
}

QCoro::Task<void> WebSocketDatabase::onDisconnectRemove(std::string pathText)
{
    const Path path = toPath(pathText);
    Impl& impl = *_impl;
    DeferredSignal done;
    impl.enqueue("o", {{"p", wirePath(path)}, {"d", nullptr}},
                 [self = &impl, guard = impl.scope.guard(), done, path](const std::string& status, const Json& data) {
                     if (status == "ok") {
                         if (guard)
                             self->armedRemovals[path] = true;
                         done.resolve({});
                     } else {
                         done.reject(databaseError(status.empty() ? "unknown" : status, replyText(data)));
                     }
                 });
    co_await done;
}

QCoro::Task<void> WebSocketDatabase::onDisconnectCancel(std::string pathText)
{
    const Path path = toPath(pathText);
    Impl& impl = *_impl;
    DeferredSignal done;
    impl.enqueue("oc", {{"p", wirePath(path)}},
                 [self = &impl, guard = impl.scope.guard(), done, path](const std::string& status, const Json& data) {
                     if (status == "ok") {
                         if (guard)
                             std::erase_if(self->armedRemovals, [&](const auto& entry) { return isPrefix(path, entry.first); });
                         done.resolve({});
                     } else {
                         done.reject(databaseError(status.empty() ? "unknown" : status, replyText(data)));
                     }
                 });
    co_await done;
}

std::function<void()> WebSocketDatabase::listen(const std::string& pathText, ListenerCallbacks callbacks)
{
    return _impl->listen(toPath(pathText), std::move(callbacks));
}

Stream<Json> WebSocketDatabase::valueChanges(std::string pathText)
{
    const Path path = toPath(pathText); // an invalid path throws here, before any stream exists
    return Stream<Json>([impl = _impl.get(), guard = _impl->scope.guard(), path](StreamSink<Json> sink) -> Teardown {
        if (!guard) {
            sink.addError(databaseError("disconnected", "the database client was closed"));
            sink.close();
            return {};
        }
        auto stop = impl->listen(path, {[sink](const Json& value) mutable { sink.add(value); },
                                        [sink](std::exception_ptr error) mutable {
                                            sink.addError(error);
                                            sink.close();
                                        }});
        return syncTeardown(std::move(stop));
    });
}

} // namespace velmora::database
