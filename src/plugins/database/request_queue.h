#pragma once

// The realtime client's requests. Two kinds:
//
// - Numbered requests, sent at once on the current connection, each awaiting its answer
//   by number. A lost connection forgets them: their answers can no longer come.
// - Calls of the client's users (reads, writes, transactions, on-disconnect changes),
//   outstanding until answered, in the order they were made. One that finds no
//   connection waits for one at most `connectionWait`, then fails with "disconnected".
//   Once sent it no longer gives up (the server may have applied it): it goes out again
//   as a numbered request after every reconnection until it is answered. A call with a
//   deadline fails with "disconnected" when it has no answer by then, sent or not.
//
// No socket here: messages go out through the link the session (realtime_session.h)
// gives, which also hears when the set of awaited answers changes (its silence watch).

#include "support/clock.h"
#include "support/duration.h"
#include "support/json.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velmora {
class Scope;
}

namespace velmora::database {

// The answer to a request: the server's status ("ok", or why not) and its data; or
// "disconnected" and why, for a call that got no answer.
using ReplyHandler = std::function<void(const std::string& status, const Json& data)>;

class RequestQueue {
public:
    struct Link {
        std::function<void(const Json& message)> send;
        std::function<void()> awaitedChanged;
    };

    // Timers and handlers run under `scope`: nothing of them runs once it is disposed.
    RequestQueue(Clock& clock, const Scope& scope, Duration connectionWait);
    void setLink(Link link);

    // --- numbered requests ----------------------------------------------------------
    // Sends a request now; returns its number.
    std::int64_t send(const std::string& action, const Json& body, ReplyHandler onReply);
    // An answer of the server; one to no awaited request is ignored.
    void answer(std::int64_t number, const std::string& status, const Json& data);
    std::size_t awaitedCount() const { return _awaiting.size(); }

    // --- the client's calls ---------------------------------------------------------
    // Queues a call; it goes out now when `connected`, else on the next connection.
    void enqueue(const std::string& action, Json body, ReplyHandler onReply, std::optional<Duration> deadline,
                 bool connected);
    // The connection is gone: no answer awaited comes any more; calls wait for the next.
    void connectionLost();
    // A connection is ready: every outstanding call goes out, in the order they were made.
    void sendOutstanding();
    // Every call ends with "disconnected" and `reason`; nothing is awaited any more.
    void failAll(const std::string& reason);

private:
    struct Call {
        std::string action;
        Json body;
        ReplyHandler onReply;
        bool sent = false;
        bool everSent = false;   // once out, it may have been applied: it no longer gives up
        std::int64_t number = 0; // its request number while sent
        TimerHandle waitTimer;   // runs while a call never sent waits for a connection
        TimerHandle deadline;    // a read's whole time
    };

    void startWaiting(std::uint64_t seq, const std::shared_ptr<Call>& call);
    void sendCall(std::uint64_t seq, const std::shared_ptr<Call>& call);
    void expire(std::uint64_t seq, Duration deadline);

    Clock& _clock;
    const Scope& _scope;
    Duration _connectionWait;
    Link _link;
    std::int64_t _nextNumber = 1;
    std::map<std::int64_t, ReplyHandler> _awaiting;
    std::uint64_t _nextSequence = 1;
    std::map<std::uint64_t, std::shared_ptr<Call>> _outstanding; // by issue order
};

} // namespace velmora::database
