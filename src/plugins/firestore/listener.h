#pragma once

// One live listener: a Listen stream with one target, re-opened with back-off and resumed
// when it breaks, until it is stopped or the server refuses it. Lives on the event loop.

#include "plugins/firestore/connection.h"
#include "plugins/firestore/grpc_calls.h"
#include "plugins/firestore/listen_state.h"
#include "support/backoff.h"

#include <QObject>

#include <exception>
#include <functional>
#include <memory>

namespace velmora::firestore {

class Listener final : public QObject, public std::enable_shared_from_this<Listener> {
    Q_OBJECT

public:
    struct Callbacks {
        // Documents at a consistent point that differ from the last ones reported.
        std::function<void(const DocumentSet&)> onSnapshot;
        // The listener ended with this failure; nothing follows.
        std::function<void(std::exception_ptr)> onError;
    };

    static constexpr std::int32_t targetId = 1;

    Listener(std::shared_ptr<Connection> connection, google::firestore::v1::Target target, Callbacks callbacks);
    ~Listener() override;

    void start();
    // Cancels the call (and any pending re-open) and completes when no callback of the
    // call can run any more.
    QCoro::Task<void> stop();

Q_SIGNALS:
    void callFinished();

private:
    QCoro::Task<void> open();
    void onMessage(const google::firestore::v1::ListenResponse& response);
    void onCallDone(const grpc::Status& status);
    void scheduleReopen();
    void fail(std::exception_ptr error);

    std::shared_ptr<Connection> _connection;
    google::firestore::v1::Target _target;
    Callbacks _callbacks;
    ListenState _state;
    std::unique_ptr<ListenCall> _call;
    TimerHandle _retryTimer;
    Backoff _backoff;
    bool _opening = false;
    bool _stopping = false;
    bool _ended = false;
    bool _restartAtOnce = false;
};

// Whether a Listen stream that ended with `code` is opened again (as opposed to ending
// the listener with the error).
bool isRetryableListenStatus(int code);

} // namespace velmora::firestore
