#include "plugins/database/websocket_database.h"
#include "support/logging.h"

#include "platform/auth_client.h"
#include "support/backoff.h"
#include "support/deferred.h"
#include "platform/firebase_app.h"
#include "support/clock.h"
#include "support/stream.h"
#include "wire/rtdb_frames.h"
#include "wire/rtdb_hash.h"
#include "wire/rtdb_tree.h"

#include <QRandomGenerator>
#include <QUrlQuery>
#include <QWebSocket>

#include <algorithm>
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
    TimerHandle waitTimer; // runs while the request waits for a connection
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

struct WebSocketDatabase::Impl : std::enable_shared_from_this<Impl> {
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
    std::optional<QString> host; // from the handshake or a reset
    QString lastSession;
    Duration serverOffset{0};
    Backoff backoff{BackoffPolicy{}}; // set from the options
    DateTime connectedAt;
    TimerHandle reconnectTimer;
    TimerHandle keepAliveTimer;
    int connections = 0;
    bool forceTokenRefresh = false;
    std::optional<std::optional<std::string>> tokenWhileAuthenticating;
    std::string shutdownReason;
    ListenerConnection tokenListener;

    // Requests.
    std::int64_t nextRequestNumber = 1;
    std::uint64_t nextSequence = 1;
    std::map<std::uint64_t, std::shared_ptr<Request>> outstanding; // by issue order
    std::map<std::int64_t, std::function<void(const std::string&, const Json&)>> awaitingReply;

    // Data.
    wire::DataTree serverTree;
    std::list<PendingWrite> pendingWrites;
    std::uint64_t nextWriteId = 1;
    std::map<Path, View> views;
    std::uint64_t nextListenerId = 1;
    std::map<Path, bool> armedRemovals;

    ~Impl() { context.reset(); }

    DateTime serverNow() const { return clock->now() + serverOffset; }

    // --- connection -----------------------------------------------------------------

    void ensureConnected()
    {
        if (state == State::idle && !reconnectTimer)
            connectNow();
    }

    QUrl connectionUrl() const
    {
        QUrl url = app->databaseWebSocketUrl();
        if (host) {
            const auto hostPort = HostPort::parse(host->toStdString(), url.port(app->databaseSecure() ? 443 : 80));
            if (hostPort) {
                url.setHost(QString::fromStdString(hostPort->host));
                url.setPort(hostPort->port);
            }
        }
        if (!lastSession.isEmpty()) {
            QUrlQuery query(url);
            query.addQueryItem(QStringLiteral("ls"), lastSession);
            url.setQuery(query);
        }
        return url;
    }

    void connectNow()
    {
        reconnectTimer.reset();
        if (state == State::shutDown)
            return;
        state = State::connecting;
        const std::uint64_t generation = ++connectionGeneration;
        assembler.reset();
        if (socket) {
            socket->disconnect(context.get());
            socket->abort();
            socket.release()->deleteLater();
        }
        socket = std::make_unique<QWebSocket>();
        std::weak_ptr<Impl> weak = weak_from_this();
        QObject::connect(socket.get(), &QWebSocket::textMessageReceived, context.get(), [weak, generation](const QString& frame) {
            if (auto self = weak.lock(); self && self->connectionGeneration == generation)
                self->onFrame(frame);
        });
        QObject::connect(socket.get(), &QWebSocket::disconnected, context.get(), [weak, generation] {
            if (auto self = weak.lock(); self && self->connectionGeneration == generation)
                self->onClosed();
        });
        QObject::connect(socket.get(), qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), context.get(), [weak, generation](QAbstractSocket::SocketError) {
            if (auto self = weak.lock(); self && self->connectionGeneration == generation)
                self->onClosed();
        });
        socket->open(connectionUrl());
    }

    void closeSocket()
    {
        if (socket)
            socket->close();
        onClosed();
    }

    void onClosed()
    {
        if (state == State::idle || state == State::shutDown)
            return;
        const bool wasUp = state == State::ready || state == State::authenticating;
        ++connectionGeneration; // ignore whatever the old socket still says
        if (socket) {
            socket->disconnect(context.get());
            socket->abort();
            socket.release()->deleteLater();
        }
        keepAliveTimer.reset();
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
        // Somewhere in the upper half of the delay, growing by 1.3 from attempt to attempt.
        const Duration delay = backoff.next();
        std::weak_ptr<Impl> weak = weak_from_this();
        reconnectTimer = clock->singleShot(delay, [weak] {
            if (auto self = weak.lock()) {
                self->reconnectTimer.reset();
                self->connectNow();
            }
        });
    }

    void touchKeepAlive()
    {
        std::weak_ptr<Impl> weak = weak_from_this();
        keepAliveTimer = clock->singleShot(options.keepAliveInterval, [weak] {
            if (auto self = weak.lock(); self && self->socket && self->state != State::idle) {
                self->socket->sendTextMessage(QStringLiteral("0"));
                self->touchKeepAlive();
            }
        });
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

    std::int64_t sendRequest(const std::string& action, const Json& body,
                             std::function<void(const std::string&, const Json&)> onReply)
    {
        const std::int64_t number = nextRequestNumber++;
        awaitingReply[number] = std::move(onReply);
        sendMessage({{"t", "d"}, {"d", {{"r", number}, {"a", action}, {"b", body}}}});
        return number;
    }

    void onFrame(const QString& frame)
    {
        touchKeepAlive();
        wire::FrameEvent event = assembler.accept(frame);
        if (event.kind == wire::FrameKind::error) {
            qCWarning(lcRealtime, "realtime database frame refused (%s); reconnecting", event.error.c_str());
            closeSocket();
            return;
        }
        if (event.kind != wire::FrameKind::message)
            return;
        const std::string text = event.message.toStdString();
        const Json message = wire::parseMessage(text).value_or(Json());
        if (!message.is_object() || !message.contains("t") || !message.contains("d")) {
            qCWarning(lcRealtime, "realtime database message is not a protocol message; reconnecting");
            closeSocket();
            return;
        }
        const Json& type = message["t"];
        const Json& data = message["d"];
        if (type == "c")
            onControl(data);
        else if (type == "d" && data.is_object())
            onData(data);
    }

    void onControl(const Json& control)
    {
        if (!control.is_object())
            return;
        const std::string kind = control.value("t", std::string());
        const Json payload = control.value("d", Json());
        if (kind == "h" && payload.is_object()) {
            if (state != State::connecting)
                return;
            if (const auto ts = payload.find("ts"); ts != payload.end() && ts->is_number())
                serverOffset = Duration(ts->get<std::int64_t>() * 1000 - clock->now().microsecondsSinceEpoch());
            if (const auto h = payload.find("h"); h != payload.end() && h->is_string() && !h->get<std::string>().empty())
                host = QString::fromStdString(h->get<std::string>());
            if (const auto s = payload.find("s"); s != payload.end() && s->is_string())
                lastSession = QString::fromStdString(s->get<std::string>());
            state = State::authenticating;
            connectedAt = clock->now();
            ++connections;
            startSession(shared_from_this(), connectionGeneration);
        } else if (kind == "r" && payload.is_string()) {
            // Reset: the server wants us on another host, at once.
            host = QString::fromStdString(payload.get<std::string>());
            if (socket) {
                socket->disconnect(context.get());
                socket->abort();
            }
            onClosed();
            reconnectTimer.reset();
            backoff.reset();
            connectNow();
        } else if (kind == "s") {
            shutdown(payload.is_string() ? payload.get<std::string>() : std::string("the server shut the connection"));
        } else if (kind == "p") {
            sendMessage({{"t", "c"}, {"d", {{"t", "o"}, {"d", Json::object()}}}});
        }
    }

    static QCoro::Task<void> startSession(std::shared_ptr<Impl> self, std::uint64_t generation)
    {
        std::optional<std::string> token;
        self->tokenWhileAuthenticating.reset();
        if (self->auth && self->auth->currentUser()) {
            try {
                token = co_await self->auth->idToken(std::exchange(self->forceTokenRefresh, false));
            } catch (const AuthError& e) {
                qCInfo(lcRealtime, "realtime database connects without credentials (%s)", e.code().c_str());
            }
        }
        if (self->connectionGeneration != generation || self->state != State::authenticating)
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
        std::weak_ptr<Impl> weak = weak_from_this();
        const std::uint64_t generation = connectionGeneration;
        sendRequest("auth", {{"cred", token}}, [weak, generation](const std::string& status, const Json& data) {
            auto self = weak.lock();
            if (!self || status == "ok" || self->connectionGeneration != generation)
                return;
            qCInfo(lcRealtime, "realtime database refused the credentials (%s: %s); reconnecting", status.c_str(),
                  replyText(data).c_str());
            self->forceTokenRefresh = true;
            self->closeSocket();
        });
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
            std::weak_ptr<Impl> weak = weak_from_this();
            sendRequest("o", {{"p", wirePath(path)}, {"d", nullptr}}, [weak, path](const std::string& status, const Json&) {
                if (auto self = weak.lock(); self && status != "ok")
                    self->armedRemovals.erase(path);
            });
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

    void enqueue(const std::string& action, Json body, std::function<void(const std::string&, const Json&)> onReply)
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
        if (state == State::ready)
            sendOutstanding(seq, request);
        else
            startWaiting(seq, request);
        ensureConnected();
    }

    void startWaiting(std::uint64_t seq, const std::shared_ptr<Request>& request)
    {
        if (request->waitTimer)
            return;
        std::weak_ptr<Impl> weak = weak_from_this();
        request->waitTimer = clock->singleShot(options.connectionWait, [weak, seq] {
            auto self = weak.lock();
            if (!self)
                return;
            const auto it = self->outstanding.find(seq);
            if (it == self->outstanding.end() || it->second->sent)
                return;
            auto request = it->second;
            self->outstanding.erase(it);
            request->onReply("disconnected", "no connection to the realtime database");
        });
    }

    void sendOutstanding(std::uint64_t seq, const std::shared_ptr<Request>& request)
    {
        request->sent = true;
        request->waitTimer.reset();
        std::weak_ptr<Impl> weak = weak_from_this();
        sendRequest(request->action, request->body, [weak, seq](const std::string& status, const Json& data) {
            auto self = weak.lock();
            if (!self)
                return;
            const auto it = self->outstanding.find(seq);
            if (it == self->outstanding.end())
                return;
            auto request = it->second;
            self->outstanding.erase(it);
            request->onReply(status, data);
        });
    }

    void onData(const Json& data)
    {
        if (const auto r = data.find("r"); r != data.end() && r->is_number_integer()) {
            const auto it = awaitingReply.find(r->get<std::int64_t>());
            if (it == awaitingReply.end())
                return;
            auto callback = std::move(it->second);
            awaitingReply.erase(it);
            const Json body = data.value("b", Json::object());
            const std::string status = body.is_object() ? body.value("s", std::string()) : std::string();
            callback(status, body.is_object() ? body.value("d", Json()) : Json());
            return;
        }
        const std::string action = data.value("a", std::string());
        const Json body = data.value("b", Json::object());
        if (!body.is_object())
            return;
        if (action == "d" || action == "m") {
            const auto path = wire::parsePath(body.value("p", std::string()));
            if (!path)
                return;
            const Json value = body.value("d", Json());
            if (action == "d") {
                serverTree.set(*path, value);
            } else if (!serverTree.merge(*path, value)) {
                return;
            }
            for (auto& write : pendingWrites)
                if (overlaps(write.path, *path))
                    write.echoed = true;
            refreshViews();
        } else if (action == "c") {
            const auto path = wire::parsePath(body.value("p", std::string()));
            if (path)
                failView(*path, "permission_denied", "the server revoked the listener");
        } else if (action == "ac") {
            forceTokenRefresh = true;
            closeSocket();
        }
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
        std::weak_ptr<Impl> weak = weak_from_this();
        const std::uint64_t generation = connectionGeneration;
        const Json body = {{"p", wirePath(path)}, {"h", serverTree.hash(path)}};
        sendRequest("q", body, [weak, path, generation](const std::string& status, const Json& data) {
            auto self = weak.lock();
            if (!self || self->connectionGeneration != generation)
                return;
            auto it = self->views.find(path);
            if (it == self->views.end())
                return;
            if (status == "ok") {
                it->second.complete = true;
                self->refreshView(path);
            } else {
                self->failView(path, status.empty() ? "unknown" : status,
                               replyText(data).empty() ? "the server refused the listener" : replyText(data));
            }
        });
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

void runAttempt(const std::shared_ptr<WebSocketDatabase::Impl>& impl, const std::shared_ptr<Transaction>& t)
{
    const Json current = impl->visible(t->path, t->writeId);
    std::optional<Json> proposed;
    try {
        proposed = t->handler(current);
    } catch (...) {
        finishTransaction(*impl, t);
        t->done.reject(std::current_exception());
        return;
    }
    if (!proposed) {
        finishTransaction(*impl, t);
        t->done.resolve({false, current});
        return;
    }
    if (auto valid = wire::validateNode(*proposed, t->path); !valid) {
        finishTransaction(*impl, t);
        t->done.reject(databaseError("invalid_value", valid.error().message));
        return;
    }
    if (t->writeId)
        impl->replacePendingWrite(t->writeId, *proposed);
    else
        t->writeId = impl->addPendingWrite(t->path, *proposed);
    impl->refreshViews();

    const Json body = {{"p", wirePath(t->path)}, {"d", *proposed}, {"h", wire::nodeHash(current)}};
    std::weak_ptr<WebSocketDatabase::Impl> weak = impl;
    impl->enqueue("p", body, [weak, t](const std::string& status, const Json& data) {
        auto self = weak.lock();
        if (!self) {
            t->done.reject(databaseError("disconnected", "the database client is gone"));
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
                runAttempt(self, t);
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
    : _impl(std::make_shared<Impl>())
{
    _impl->app = std::move(app);
    _impl->auth = std::move(auth);
    _impl->options = options;
    _impl->backoff.setPolicy(BackoffPolicy{options.initialBackoff, 1.3, options.maxBackoff, 0.5});
    _impl->clock = options.clock ? options.clock : &Clock::system();
    if (_impl->auth) {
        std::weak_ptr<Impl> weak = _impl;
        _impl->tokenListener = _impl->auth->addTokenListener([weak](const std::optional<std::string>& token) {
            if (auto self = weak.lock())
                self->onTokenChanged(token);
        });
    }
}

WebSocketDatabase::~WebSocketDatabase()
{
    _impl->tokenListener.disconnect();
    _impl->state = State::shutDown;
    if (_impl->socket) {
        _impl->socket->disconnect(_impl->context.get());
        _impl->socket->close();
    }
    _impl->reconnectTimer.reset();
    _impl->keepAliveTimer.reset();
    _impl->failEverything("the database client was closed");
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

QCoro::Task<TransactionResult> WebSocketDatabase::runTransaction(std::string pathText, TransactionHandler handler)
{
    auto t = std::make_shared<Transaction>();
    t->path = toPath(pathText);
    t->handler = std::move(handler);
    auto impl = _impl;
    ++impl->acquireView(t->path).internalUses;
    runAttempt(impl, t);
    co_return co_await t->done;
}

QCoro::Task<Json> WebSocketDatabase::get(std::string pathText)
{
    const Path path = toPath(pathText);
    auto impl = _impl;
    // A complete listening of the path or above it already holds the answer.
    for (const auto& [viewPath, view] : impl->views)
        if (view.complete && isPrefix(viewPath, path) && impl->state == State::ready)
            co_return impl->visible(path);
    Deferred<Json> done;
    impl->enqueue("g", {{"p", wirePath(path)}, {"q", Json::object()}}, [done](const std::string& status, const Json& data) {
        if (status == "ok")
            done.resolve(wire::normalizeNode(data));
        else
            done.reject(databaseError(status.empty() ? "unknown" : status, replyText(data)));
    });
    co_return co_await done;
}

QCoro::Task<void> WebSocketDatabase::set(std::string pathText, Json value)
{
    const Path path = toPath(pathText);
    if (auto valid = wire::validateNode(value, path); !valid)
        throw RealtimeDatabaseError("invalid_value", valid.error().message);
    auto impl = _impl;
    const std::uint64_t writeId = impl->addPendingWrite(path, value);
    impl->refreshViews();
    DeferredSignal done;
    std::weak_ptr<Impl> weak = impl;
    impl->enqueue("p", {{"p", wirePath(path)}, {"d", value}}, [weak, done, writeId](const std::string& status, const Json& data) {
        if (auto self = weak.lock())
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
    auto impl = _impl;
    DeferredSignal done;
    std::weak_ptr<Impl> weak = impl;
    impl->enqueue("o", {{"p", wirePath(path)}, {"d", nullptr}}, [weak, done, path](const std::string& status, const Json& data) {
        if (status == "ok") {
            if (auto self = weak.lock())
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
    auto impl = _impl;
    DeferredSignal done;
    std::weak_ptr<Impl> weak = impl;
    impl->enqueue("oc", {{"p", wirePath(path)}}, [weak, done, path](const std::string& status, const Json& data) {
        if (status == "ok") {
            if (auto self = weak.lock())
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
    const Path path = toPath(pathText);
    auto impl = _impl;
    if (impl->state == State::shutDown) {
        if (callbacks.onError)
            callbacks.onError(databaseError("disconnected", impl->shutdownReason));
        return [] {};
    }
    View& view = impl->acquireView(path);
    const std::uint64_t id = impl->nextListenerId++;
    view.listeners.emplace(id, Listener{callbacks});
    if (view.lastValue && callbacks.onValue)
        callbacks.onValue(*view.lastValue);
    std::weak_ptr<Impl> weak = impl;
    return [weak, path, id] {
        auto self = weak.lock();
        if (!self)
            return;
        auto it = self->views.find(path);
        if (it == self->views.end())
            return;
        it->second.listeners.erase(id);
        self->releaseViewIfUnused(path);
    };
}

Stream<Json> WebSocketDatabase::valueChanges(std::string pathText)
{
    toPath(pathText); // an invalid path throws here, before any stream exists
    std::weak_ptr<Impl> weakImpl = _impl;
    auto self = std::static_pointer_cast<WebSocketDatabase>(shared_from_this());
    std::weak_ptr<WebSocketDatabase> weak = self;
    return Stream<Json>([weak, pathText](StreamSink<Json> sink) -> Teardown {
        auto database = weak.lock();
        if (!database) {
            sink.addError(databaseError("disconnected", "the database client is gone"));
            sink.close();
            return [] () -> QCoro::Task<void> { co_return; };
        }
        auto stop = database->listen(pathText, {[sink](const Json& value) mutable { sink.add(value); },
                                                [sink](std::exception_ptr error) mutable {
                                                    sink.addError(error);
                                                    sink.close();
                                                }});
        return [stop]() -> QCoro::Task<void> {
            stop();
            co_return;
        };
    });
}

} // namespace velmora::database
