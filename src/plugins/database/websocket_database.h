#pragma once

// The realtime-database client over the WebSocket wire protocol, version 5.
//
// One connection per client, opened on first use and kept: after a lost connection it
// reconnects with back-off (1 s growing by 1.3 up to 30 s, with jitter; reset once a
// connection has lasted 30 s). On every (re)connection the client first sends `auth`
// with the current ID token, then restores its listens, re-arms its on-disconnect
// removals and sends again every request that had no answer yet, in the order they were
// made. A write, read or transaction that finds no connection waits for one at most
// `connectionWait` (10 s) and then fails with the RealtimeDatabaseError "disconnected".
// Once sent, a write or transaction has no deadline: it may have been applied by the
// server, so it is sent again after a reconnect and waits for its answer however long
// that takes. A read has one: `readTimeout` (10 s) from the call, then "disconnected".
//
// Everything the server sends is checked before use. A message that is no protocol
// message (no JSON, nested beyond the wire bound, a field of the wrong type, a path the
// database forbids) is logged and ends the connection, which reconnects with back-off;
// messages of kinds the client does not know are ignored. A handshake that does not
// come within `handshakeTimeout` (15 s), and silence of `silenceTimeout` (30 s: no
// message and no keep-alive) while answers are awaited, end the connection the same
// way. A reset reconnects through the same back-off; a shutdown ends the client's work
// for good: every request and listener fails with "disconnected" and the server's reason
// (also kept in shutdownReason()).
//
// The server may name another host in its handshake or a reset. The client follows it
// only to a host of the same database: with a production database address, hosts of
// the realtime database's domains (*.firebaseio.com, *.firebasedatabase.app, regional
// forms included) on the same port; with an emulator, nothing but the emulator's own
// address; with any other address, nothing but that address. A reset naming any other
// host is logged and the client reconnects to its configured host.
//
// The client keeps the server's data of the paths it listens to and lays its own
// unanswered writes over it, so listeners see a write (or a transaction's proposed
// value) at once, and see it taken back when the server refuses it.

#include "platform/realtime_database.h"
#include "support/duration.h"

#include <functional>
#include <memory>
#include <string>

namespace velmora {

class AuthClient;
class Clock;
class FirebaseApp;

namespace database {

struct WebSocketDatabaseOptions {
    Clock* clock = nullptr; // Clock::system() when none
    Duration connectionWait = seconds(10);
    Duration readTimeout = seconds(10);
    Duration handshakeTimeout = seconds(15);
    Duration silenceTimeout = seconds(30);
    Duration keepAliveInterval = seconds(45);
    Duration initialBackoff = seconds(1);
    Duration maxBackoff = seconds(30);
    int maxTransactionRetries = 25;
};

class WebSocketDatabase final : public RealtimeDatabase {
public:
    // `auth` may be null (the connection then stays unauthenticated).
    WebSocketDatabase(std::shared_ptr<FirebaseApp> app, std::shared_ptr<AuthClient> auth,
                      WebSocketDatabaseOptions options = {});
    ~WebSocketDatabase() override;

    QCoro::Task<TransactionResult> runTransaction(std::string path, TransactionHandler handler) override;
    QCoro::Task<Json> get(std::string path) override;
    QCoro::Task<void> set(std::string path, Json value) override;
    Stream<Json> valueChanges(std::string path) override;
    QCoro::Task<void> onDisconnectRemove(std::string path) override;
    QCoro::Task<void> onDisconnectCancel(std::string path) override;

    // Whether the connection is up and past its auth step.
    bool isConnected() const;
    // Connections made so far (handshakes received), for diagnostics and tests.
    int connectionCount() const;
    // The server's clock minus ours, from the last handshake.
    Duration serverTimeOffset() const;
    // Whether the connection is down and the next attempt waits for its back-off.
    bool isReconnectScheduled() const;
    // The reason the server gave when it shut the connection; empty while it has not.
    std::string shutdownReason() const;

    // Callbacks of one value listening, below the Stream. They are called from inside the
    // client's handling of a message, so they must not destroy the client (the Stream
    // delivers from the event loop instead).
    struct ListenerCallbacks {
        std::function<void(const Json&)> onValue;
        std::function<void(std::exception_ptr)> onError; // the listening ends after it
    };
    // Starts a listening; the returned function ends it.
    std::function<void()> listen(const std::string& path, ListenerCallbacks callbacks);

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
};

} // namespace database
} // namespace velmora
