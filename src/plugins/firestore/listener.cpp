/*
 * Runs one Listen stream for a single target. open() fetches the call metadata, builds the
 * add-target request with the saved resume token and starts a ListenCall whose messages feed
 * ListenState. When a call ends, onCallDone() chooses between finishing a stop, reopening at once,
 * reopening after back-off, and failing. _stopping, _ended and _restartAtOnce carry that choice
 * across the queued call events.
 */
#include "plugins/firestore/listener.h"

#include "platform/document_database.h"

#include <QCoro/QCoroSignal>
#include <QRandomGenerator>

#include <algorithm>

namespace velmora::firestore {

namespace v1 = google::firestore::v1;

bool isRetryableListenStatus(int code)
{
    // Codes not listed here, such as PERMISSION_DENIED or INVALID_ARGUMENT, end the listener
    // through fail().
    switch (code) {
    case grpc::StatusCode::OK: // the server closed the stream: open it again
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::UNAUTHENTICATED: // a new call asks for a fresh token
        return true;
    default:
        return false;
    }
}

Listener::Listener(std::shared_ptr<Connection> connection, v1::Target target, Callbacks callbacks)
    : _connection(std::move(connection))
    , _target(std::move(target))
    , _callbacks(std::move(callbacks))
    , _state(targetId, _connection->names())
    , _backoff(BackoffPolicy{_connection->settings().initialBackoff, _connection->settings().backoffFactor,
                             _connection->settings().maxBackoff, 0.4})
{
    _target.set_target_id(targetId);
}

Listener::~Listener() = default; // a call still running is cancelled and waited for by ~ListenCall

void Listener::start()
{
    open();
}

QCoro::Task<void> Listener::stop()
{
    // self keeps the listener alive across the co_await; shared_from_this requires that it is
    // owned by a std::shared_ptr.
    auto self = shared_from_this();
    _stopping = true;
    _retryTimer.reset();
    if (_call) {
        _call->cancel();
        // The done event is posted to the event loop, so callFinished cannot be emitted before
        // this await subscribes to it.
        co_await qCoro(this, &Listener::callFinished);
    }
}

QCoro::Task<void> Listener::open()
{
    auto self = shared_from_this();
    _opening = true;
    Metadata metadata = co_await _connection->metadata();
    _opening = false;
    // stop() or fail() may have run while the metadata was awaited; then no call is started.
    if (_stopping || _ended)
        co_return;

    v1::ListenRequest request;
    request.set_database(_connection->names().database());
    auto* target = request.mutable_add_target();
    *target = _target;
    // With a token the server resumes from where the last stream left off; without one it sends
    // the full result.
    if (!_state.resumeToken().empty())
        target->set_resume_token(_state.resumeToken());

    // Capturing this relies on _call being a member: ~ListenCall cancels the call and waits for it
    // before the listener's other members go.
    _call = std::make_unique<ListenCall>(
        this, ListenCall::Handlers{
                  [this](v1::ListenResponse response) { onMessage(response); },
                  [this](grpc::Status status) { onCallDone(status); },
              });
    _call->start(_connection->stub(), metadata, std::move(request));
}

void Listener::onMessage(const v1::ListenResponse& response)
{
    // Messages queued before a cancel still arrive and are dropped here.
    if (_stopping || _ended)
        return;
    // The stream works: the next break starts the back-off afresh.
    _backoff.reset();
    auto outcome = _state.apply(response);
    if (outcome.error) {
        fail(outcome.error);
        return;
    }
    // The state has already dropped its token; the call is cancelled, and onCallDone reopens
    // without back-off.
    if (outcome.restartWithoutResume && _call) {
        _restartAtOnce = true;
        _call->cancel();
        return;
    }
    if (outcome.snapshot && _callbacks.onSnapshot)
        _callbacks.onSnapshot(*outcome.snapshot);
}

void Listener::onCallDone(const grpc::Status& status)
{
    if (_call) {
        // OnDone sets its latch right after posting this event, so the wait is short; reset() then
        // destroys the call.
        _call->waitUntilDone();
        _call.reset();
    }
    if (_stopping) {
        Q_EMIT callFinished();
        return;
    }
    if (_ended)
        return;
    if (_restartAtOnce) {
        _restartAtOnce = false;
        _state.streamRestarted();
        open();
        return;
    }
    if (isRetryableListenStatus(status.error_code())) {
        scheduleReopen();
        return;
    }
    // A code that is not retried becomes a DocumentDatabaseError carrying the gRPC code and
    // message.
    fail(std::make_exception_ptr(DocumentDatabaseError(status.error_code(), status.error_message())));
}

void Listener::scheduleReopen()
{
    _state.streamRestarted();
    // Up to 40 % below the delay, so that many listeners do not knock at once.
    const auto delay = _backoff.next();
    _retryTimer = _connection->clock().singleShot(delay, [this] { open(); });
}

void Listener::fail(std::exception_ptr error)
{
    // _ended is set before the cancel, so the done event that follows only clears _call.
    _ended = true;
    _retryTimer.reset();
    if (_call)
        _call->cancel();
    if (_callbacks.onError)
        _callbacks.onError(error);
}

} // namespace velmora::firestore
