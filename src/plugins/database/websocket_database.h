#pragma once

// The realtime-database client over the WebSocket wire protocol, version 5.
//
// One connection per client, opened on first use and kept: after a lost connection it
// reconnects with back-off (1 s growing by 1.3 up to 30 s, with jitter; reset once a
// connection has lasted 30 s), to the host the server's handshake named. On every
// (re)connection the client first sends `auth` with the current ID token, then restores
// its listens, re-arms its on-disconnect removals and sends again every write that had
// no answer yet, in the order they were made. A write, read or transaction that finds no
// connection waits for one at most `connectionWait` (10 s) and then fails with the
// RealtimeDatabaseError "disconnected".
//
// The client keeps the server's data of the paths it listens to and lays its own
// unanswered writes over it, so listeners see a write (or a transaction's proposed
// value) at once, and see it taken back when the server refuses it.

#include "platform/realtime_database.h"
#include "support/duration.h"

#include <functional>
#include <memory>

namespace velmora {

class AuthClient;
class Clock;
class FirebaseApp;

namespace database {

struct WebSocketDatabaseOptions {
    Clock* clock = nullptr; // Clock::system() when none
    Duration connectionWait = seconds(10);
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

    // Callbacks of one value listening, below the Stream.
    struct ListenerCallbacks {
        std::function<void(const Json&)> onValue;
        std::function<void(std::exception_ptr)> onError; // the listening ends after it
    };
    // Starts a listening; the returned function ends it.
    std::function<void()> listen(const std::string& path, ListenerCallbacks callbacks);

    struct Impl;

private:
    std::shared_ptr<Impl> _impl;
};

} // namespace database
} // namespace velmora
