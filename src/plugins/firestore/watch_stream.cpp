#include "plugins/firestore/watch_stream.h"

#include "platform/document_database.h"
#include "support/logging.h"
#include "wire/jwt.h"

#include <algorithm>

namespace velmora::firestore {

namespace v1 = google::firestore::v1;

namespace {

// Who an ID token speaks for: its user id claim, or the token itself when it cannot be
// read (so that two unreadable tokens never count as one user). Empty for nobody.
std::string userOf(const std::optional<std::string>& idToken)
{
    if (!idToken || idToken->empty())
        return {};
    const auto decoded = wire::decodeJwt(*idToken);
    if (decoded.ok()) {
        const auto& claims = decoded->claims;
        for (const char* key : {"user_id", "sub"})
            if (claims.contains(key) && claims[key].is_string() && !claims[key].get_ref<const std::string&>().empty())
                return "uid:" + claims[key].get<std::string>();
    }
    return "token:" + *idToken;
}

std::optional<std::string> bearerOf(const Metadata& metadata)
{
    constexpr std::string_view prefix = "Bearer ";
    for (const auto& [key, value] : metadata)
        if (key == "authorization" && value.starts_with(prefix))
            return value.substr(prefix.size());
    return std::nullopt;
}

} // namespace

bool isRetryableListenStatus(int code)
{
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

WatchStream::WatchStream(std::shared_ptr<Connection> connection)
    : _connection(std::move(connection))
    , _lines(static_cast<std::size_t>(std::max(_connection->settings().listenStreams, 1)))
    , _views(_connection->names(), _connection->clock(), _connection->settings().targetLinger,
             static_cast<int>(_lines.size()),
             QueryViews::Hooks{
                 [this](int line, v1::ListenRequest request) {
                     auto& l = _lines[static_cast<std::size_t>(line)];
                     if (l.call && !l.ending) {
                         qCDebug(lcFirestore, "listen %d -> %s", line, request.ShortDebugString().c_str());
                         l.call->write(std::move(request));
                     }
                 },
                 [this](int line) { targetsChanged(line); },
             },
             QueryViews::Keep{_connection->settings().streamIdle, _connection->settings().keptTargets,
                              _connection->settings().keptBytes})
{
    const auto& settings = _connection->settings();
    // Up to 40 % below the delay, so that many clients do not knock at once.
    for (auto& line : _lines)
        line.backoff = std::make_unique<Backoff>(
            BackoffPolicy{settings.initialBackoff, settings.backoffFactor, settings.maxBackoff, 0.4});
}

WatchStream::~WatchStream()
{
    _scope.dispose();
}

QueryViews::ListenerId WatchStream::listen(const TargetSpec& spec, QueryViews::ListenerCallbacks callbacks)
{
    if (_closed) {
        if (callbacks.onError)
            callbacks.onError(std::make_exception_ptr(
                DocumentDatabaseError(DocumentDatabaseError::cancelled, "The Firestore client was closed.")));
        return 0;
    }
    return _views.listen(spec, std::move(callbacks));
}

void WatchStream::unlisten(QueryViews::ListenerId id)
{
    _views.unlisten(id);
}

void WatchStream::targetsChanged(int index)
{
    if (_closed)
        return;
    auto& line = _lines[static_cast<std::size_t>(index)];
    if (_views.hasTargets(index)) {
        line.idleTimer.reset();
        if (!line.call && !line.opening && !(line.retryTimer && line.retryTimer->isActive()))
            _scope.spawn(open(index));
        return;
    }
    // Nothing is listened to on this stream any more: it stays open for the idle time (a
    // new target is added to it at once), then ends and opens again on demand.
    line.retryTimer.reset();
    if (line.call && !line.ending)
        line.idleTimer = _connection->clock().singleShot(_connection->settings().streamIdle,
                                                         _scope.guarded([this, index] { endIdle(index); }));
}

void WatchStream::endIdle(int index)
{
    auto& line = _lines[static_cast<std::size_t>(index)];
    if (_closed || _views.hasTargets(index) || !line.call || line.ending)
        return;
    line.ending = true;
    line.call->cancel();
}

QCoro::Task<void> WatchStream::open(int index)
{
    const auto guard = _scope.guard();
    auto connection = _connection;
    auto* line = &_lines[static_cast<std::size_t>(index)];
    line->opening = true;
    Metadata metadata;
    do {
        line->credentialsChangedWhileOpening = false;
        metadata = co_await connection->metadata();
        if (!guard)
            co_return;
    } while (line->credentialsChangedWhileOpening);
    line->opening = false;
    if (_closed || line->call || !_views.hasTargets(index))
        co_return;

    const auto user = userOf(bearerOf(metadata));
    if (_user && *_user != user) {
        // Another user: what the last one's targets held is not answered from the cache,
        // and every target is listened to afresh under the new credentials.
        _views.forgetAll();
        for (auto& other : _lines)
            if (&other != line)
                restart(other);
    }
    _user = user;

    const auto generation = ++line->generation;
    line->call = std::make_unique<ListenCall>(
        this, ListenCall::Handlers{
                  [this, index, generation](v1::ListenResponse response) { onMessage(index, generation, response); },
                  [this, index, generation](grpc::Status status) { onCallDone(index, generation, status); },
              });
    line->call->start(connection->stub(), metadata);
    ++_streamsOpened;
    _views.streamOpened(index);
}

void WatchStream::onMessage(int index, std::uint64_t generation, const v1::ListenResponse& response)
{
    auto& line = _lines[static_cast<std::size_t>(index)];
    if (generation != line.generation || line.ending || _closed)
        return;
    qCDebug(lcFirestore, "listen %d <- %s", index, response.ShortDebugString().c_str());
    // The stream works: the next break starts the back-off afresh.
    line.backoff->reset();
    _views.apply(index, response); // may destroy this object: nothing after it
}

void WatchStream::onCallDone(int index, std::uint64_t generation, const grpc::Status& status)
{
    auto& line = _lines[static_cast<std::size_t>(index)];
    if (generation != line.generation || !line.call)
        return;
    line.call->waitUntilDone();
    line.call.reset();
    line.idleTimer.reset();
    const bool ended = std::exchange(line.ending, false);
    qCDebug(lcFirestore, "listen %d ended: %d %s%s", index, static_cast<int>(status.error_code()),
            status.error_message().c_str(), ended ? " (on purpose)" : "");
    _views.streamClosed(index);
    if (_closed || !_views.hasTargets(index))
        return;
    if (ended) {
        _scope.spawn(open(index));
        return;
    }
    if (isRetryableListenStatus(status.error_code())) {
        scheduleReopen(index);
        return;
    }
    _views.failStream(index, std::make_exception_ptr(DocumentDatabaseError(status.error_code(), status.error_message())));
}

void WatchStream::scheduleReopen(int index)
{
    auto& line = _lines[static_cast<std::size_t>(index)];
    const auto delay = line.backoff->next();
    line.retryTimer = _connection->clock().singleShot(delay, _scope.guarded([this, index] {
        const auto& line = _lines[static_cast<std::size_t>(index)];
        if (!line.call && !line.opening && _views.hasTargets(index))
            _scope.spawn(open(index));
    }));
}

void WatchStream::restart(Line& line)
{
    if (line.opening)
        line.credentialsChangedWhileOpening = true;
    if (line.call && !line.ending) {
        line.ending = true;
        line.call->cancel();
    }
}

void WatchStream::credentialsChanged(const std::optional<std::string>& idToken)
{
    if (_closed || !_user || *_user == userOf(idToken))
        return; // no stream yet (the first presents the current credentials), or the same user
    // Nothing the last user's targets held is answered any more.
    _views.forgetAll();
    for (auto& line : _lines)
        restart(line);
}

void WatchStream::close(std::exception_ptr error)
{
    if (_closed)
        return;
    _closed = true;
    for (auto& line : _lines) {
        line.retryTimer.reset();
        line.idleTimer.reset();
        if (line.call)
            line.call->cancel();
    }
    _views.failAll(error);
}

} // namespace velmora::firestore
