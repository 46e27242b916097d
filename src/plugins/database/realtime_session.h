#pragma once

// The realtime client's session with the server: one WebSocket connection at a time, and
// everything that keeps it honest. It opens the connection on first use, waits
// `handshakeTimeout` for the handshake, takes the server time and the host it may follow
// from it, sends `auth` with the current ID token (again when the token changes), sends a
// keep-alive after `keepAliveInterval` without a message, and takes the connection for
// dead after `silenceTimeout` without a message while answers are awaited. A lost
// connection comes back through the back-off; a reset through the same back-off, to the
// host it names when that host is of the same database; a shutdown ends the session for
// good.
//
// Every frame is checked (server_messages.h) before use; what is not a protocol message
// ends the connection. Answers go to the request queue (request_queue.h); pushed data
// and revoked listens go to the owner through `Events`, as do the moments it restores
// its state (ready) and forgets what the connection held (lost).

#include "plugins/database/server_messages.h"
#include "plugins/database/websocket_database.h"

#include "support/backoff.h"
#include "support/clock.h"
#include "support/date_time.h"
#include "support/duration.h"
#include "support/listener_list.h"
#include "wire/rtdb_frames.h"

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QObject;
class QWebSocket;

namespace velmora {
class AuthClient;
class FirebaseApp;
class Scope;
} // namespace velmora

namespace velmora::database {

class RequestQueue;

class RealtimeSession {
public:
    struct Events {
        // Past the auth step of a new connection: listens and calls go out again.
        std::function<void()> ready;
        // The connection is gone (`wasUp`: it had been handshaken); called before the
        // reconnection is scheduled.
        std::function<void(bool wasUp)> lost;
        // A set or merge the server pushed, or a listen it revoked.
        std::function<void(const ServerMessage& message)> data;
        // The server shut the session for good.
        std::function<void(const std::string& reason)> ended;
    };

    // Timers, handlers and the auth step run under `scope`: nothing of them runs once it
    // is disposed.
    RealtimeSession(std::shared_ptr<FirebaseApp> app, std::shared_ptr<AuthClient> auth,
                    const WebSocketDatabaseOptions& options, Clock& clock, Scope& scope, RequestQueue& requests,
                    Events events);
    ~RealtimeSession();
    RealtimeSession(const RealtimeSession&) = delete;
    RealtimeSession& operator=(const RealtimeSession&) = delete;

    // Connects when there is no connection and none is scheduled.
    void ensureConnected();
    // Ends the connection over something the server sent; it reconnects with back-off.
    void dropConnection(const std::string& why);
    // Ends the session for good (its owner goes): nothing reconnects.
    void close();

    bool isReady() const { return _state == State::ready; }
    bool isShutDown() const { return _state == State::shutDown; }
    // Counts connections attempted: a handler of an older one no longer applies.
    std::uint64_t generation() const { return _generation; }
    DateTime serverNow() const;

    int connectionCount() const { return _connections; }
    Duration serverTimeOffset() const { return _serverOffset; }
    bool isReconnectScheduled() const;
    const std::string& shutdownReason() const { return _shutdownReason; }

private:
    enum class State { idle, connecting, authenticating, ready, shutDown };

    QUrl configuredUrl() const;
    QUrl connectionUrl() const;
    std::optional<QString> followedHost(const std::string& named) const;

    void connectNow();
    void watchSocket(std::uint64_t generation);
    void dropSocket();
    void closeSocket();
    void onClosed();
    void scheduleReconnect();
    void touchKeepAlive();
    void watchSilence(bool restart);
    void sendMessage(const Json& message);

    void onFrame(const QString& frame);
    void onMessage(const ServerMessage& message);
    void onHandshake(const ServerMessage& message);
    void onReset(const std::string& named);
    void shutdown(const std::string& reason);
    void stopTimers();

    static QCoro::Task<void> authenticate(RealtimeSession* self, std::uint64_t generation);
    void sendAuth(const std::string& token);
    void onTokenChanged(const std::optional<std::string>& token);

    std::shared_ptr<FirebaseApp> _app;
    std::shared_ptr<AuthClient> _auth;
    WebSocketDatabaseOptions _options;
    Clock& _clock;
    Scope& _scope;
    RequestQueue& _requests;
    Events _events;
    std::unique_ptr<QObject> _context;

    State _state = State::idle;
    std::unique_ptr<QWebSocket> _socket;
    std::uint64_t _generation = 0;
    wire::FrameAssembler _assembler;
    std::optional<QString> _host; // followed from a handshake or a reset
    QString _lastSession;
    Duration _serverOffset{0};
    Backoff _backoff;
    DateTime _connectedAt;
    TimerHandle _reconnectTimer;
    TimerHandle _keepAliveTimer;
    TimerHandle _handshakeTimer;
    TimerHandle _silenceTimer; // runs while answers are awaited
    int _connections = 0;
    bool _forceTokenRefresh = false;
    std::optional<std::optional<std::string>> _tokenWhileAuthenticating;
    std::string _shutdownReason;
    ListenerConnection _tokenListener;
};

} // namespace velmora::database
