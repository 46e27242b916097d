#pragma once

// The Listen streams of a client (FirestoreSettings::listenStreams): each open while one
// of its targets is listened to (lingering ones included) and for `streamIdle` after the
// last one went (a target coming meanwhile is added to the open stream), re-opened with
// back-off while it has targets and
// resumed when it breaks, re-opened at once with the new credentials when the signed-in
// user changes. The targets, their listeners and the memory cache are QueryViews'. Lives
// on the event loop.

#include "plugins/firestore/connection.h"
#include "plugins/firestore/grpc_calls.h"
#include "plugins/firestore/query_views.h"

#include "support/backoff.h"
#include "support/scope.h"

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::firestore {

class WatchStream final : public QObject {
    Q_OBJECT

public:
    explicit WatchStream(std::shared_ptr<Connection> connection);
    // Calls still running are cancelled and waited for (~ListenCall).
    ~WatchStream() override;

    QueryViews::ListenerId listen(const TargetSpec& spec, QueryViews::ListenerCallbacks callbacks);
    void unlisten(QueryViews::ListenerId id);

    // `idToken` is the signed-in user's new token (none: nobody is signed in). When it
    // names another user than the open streams presented, the cache is forgotten and the
    // streams re-opened at once with the new credentials.
    void credentialsChanged(const std::optional<std::string>& idToken);

    // Ends every listener with `error` and every call; nothing is opened again.
    void close(std::exception_ptr error);

    std::uint64_t streamsOpened() const { return _streamsOpened; }
    std::uint64_t targetsAdded() const { return _views.targetsAdded(); }
    std::size_t targets() const { return _views.targets(); }
    std::size_t targetsInStep() const { return _views.targetsInStep(); }

private:
    // One Listen stream.
    struct Line {
        std::unique_ptr<ListenCall> call;
        // Tells the current call's events from those of calls before it.
        std::uint64_t generation = 0;
        TimerHandle retryTimer;
        // Runs while the open stream has no target; ends the stream when it fires.
        TimerHandle idleTimer;
        std::unique_ptr<Backoff> backoff;
        bool opening = false;
        bool credentialsChangedWhileOpening = false;
        // The current call was ended on purpose: its messages no longer count, and it is
        // opened again at once when it is done (if any of its targets is still there).
        bool ending = false;
    };

    QCoro::Task<void> open(int line);
    void onMessage(int line, std::uint64_t generation, const google::firestore::v1::ListenResponse& response);
    void onCallDone(int line, std::uint64_t generation, const grpc::Status& status);
    void targetsChanged(int line);
    void endIdle(int line);
    void restart(Line& line);
    void scheduleReopen(int line);

    std::shared_ptr<Connection> _connection;
    std::vector<Line> _lines;
    QueryViews _views;
    std::uint64_t _streamsOpened = 0;
    // The user the streams presented last; none before the first.
    std::optional<std::string> _user;
    bool _closed = false;
    Scope _scope;
};

// Whether a Listen stream that ended with `code` is opened again (as opposed to ending
// its listeners with the error).
bool isRetryableListenStatus(int code);

} // namespace velmora::firestore
