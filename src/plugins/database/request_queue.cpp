/*
 * Keeps two maps: numbered requests, which await answers by request number on the current
 * connection, and the client's calls, held in issue order under their own sequence. A call goes
 * out through sendCall as a numbered request whose handler looks the call up again by sequence, so
 * a call that expired or failed meanwhile is dropped when its late answer comes. connectionLost
 * clears the numbered map and marks calls unsent; sendOutstanding sends them again; failAll ends
 * both. Timers and handlers are wrapped by the scope's guarded, and changes to the awaited set are
 * reported through the link.
 */
#include "plugins/database/request_queue.h"

#include "support/scope.h"

#include <utility>

namespace velmora::database {

RequestQueue::RequestQueue(Clock& clock, const Scope& scope, Duration connectionWait)
    : _clock(clock)
    , _scope(scope)
    , _connectionWait(connectionWait)
{
}

void RequestQueue::setLink(Link link)
{
    // Must be set before the first request: calling an empty std::function in the link throws
    // std::bad_function_call.
    _link = std::move(link);
}

// --- numbered requests ------------------------------------------------------------------

std::int64_t RequestQueue::send(const std::string& action, const Json& body, ReplyHandler onReply)
{
    // Numbers start at 1 and the counter is never reset, so a number is not reused even after
    // _awaiting is cleared on a lost connection.
    const std::int64_t number = _nextNumber++;
    _awaiting[number] = std::move(onReply);
    _link.send({{"t", "d"}, {"d", {{"r", number}, {"a", action}, {"b", body}}}});
    _link.awaitedChanged();
    return number;
}

void RequestQueue::answer(std::int64_t number, const std::string& status, const Json& data)
{
    const auto it = _awaiting.find(number);
    if (it == _awaiting.end())
        return;
    // The handler is moved out and erased before it runs, so a handler that sends or answers again
    // sees the map without this entry.
    auto callback = std::move(it->second);
    _awaiting.erase(it);
    _link.awaitedChanged();
    callback(status, data);
}

// --- the client's calls -----------------------------------------------------------------

void RequestQueue::enqueue(const std::string& action, Json body, ReplyHandler onReply, std::optional<Duration> deadline,
                           bool connected)
{
    auto call = std::make_shared<Call>();
    call->action = action;
    call->body = std::move(body);
    call->onReply = std::move(onReply);
    const std::uint64_t seq = _nextSequence++;
    _outstanding[seq] = call;
    if (deadline)
        call->deadline = _clock.singleShot(*deadline, _scope.guarded([this, seq, deadline] { expire(seq, *deadline); }));
    if (connected)
        sendCall(seq, call);
    else
        startWaiting(seq, call);
}

void RequestQueue::expire(std::uint64_t seq, Duration deadline)
{
    const auto it = _outstanding.find(seq);
    if (it == _outstanding.end())
        return;
    auto expired = it->second;
    _outstanding.erase(it);
    // Only a call that is out on the current connection has an entry in _awaiting; erasing it
    // keeps awaitedCount right for the silence watch.
    if (expired->sent)
        _awaiting.erase(expired->number); // a late answer is ignored
    _link.awaitedChanged();
    expired->onReply("disconnected",
                     "no answer from the realtime database within " + std::to_string(wholeMilliseconds(deadline)) + " ms");
}

void RequestQueue::startWaiting(std::uint64_t seq, const std::shared_ptr<Call>& call)
{
    // A connection wait is started only for a call never sent and without a deadline: a deadline
    // already bounds the call, and a call once sent keeps waiting across reconnections.
    if (call->waitTimer || call->deadline || call->everSent)
        return;
    call->waitTimer = _clock.singleShot(_connectionWait, _scope.guarded([this, seq] {
        const auto it = _outstanding.find(seq);
        if (it == _outstanding.end() || it->second->sent)
            return;
        auto waited = it->second;
        _outstanding.erase(it);
        waited->onReply("disconnected", "no connection to the realtime database");
    }));
}

void RequestQueue::sendCall(std::uint64_t seq, const std::shared_ptr<Call>& call)
{
    call->sent = true;
    call->everSent = true;
    call->waitTimer.reset();
    call->number = send(call->action, call->body, _scope.guarded([this, seq](const std::string& status, const Json& data) {
        const auto it = _outstanding.find(seq);
        if (it == _outstanding.end())
            return;
        auto answered = it->second;
        _outstanding.erase(it);
        answered->onReply(status, data);
    }));
}

void RequestQueue::connectionLost()
{
    // Answers to the old connection's numbers cannot come; the calls stay in _outstanding with
    // their own handlers, ready to be sent again.
    _awaiting.clear();
    for (auto& [seq, call] : _outstanding) {
        call->sent = false;
        startWaiting(seq, call);
    }
}

void RequestQueue::sendOutstanding()
{
    for (auto& [seq, call] : _outstanding)
        sendCall(seq, call);
}

void RequestQueue::failAll(const std::string& reason)
{
    // The map is swapped out before any handler runs, so a handler that enqueues again adds to a
    // fresh map instead of the one being walked.
    auto calls = std::exchange(_outstanding, {});
    for (auto& [seq, call] : calls)
        call->onReply("disconnected", reason);
    _awaiting.clear();
}

} // namespace velmora::database
