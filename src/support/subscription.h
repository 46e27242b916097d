#pragma once

// Subscriptions of streams and the teardown a stream's producer hands back. Everything
// here lives on the one Qt event loop of the application and is not thread-safe.

#include "support/deferred.h"

#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace velmora {

using ErrorCallback = std::function<void(std::exception_ptr)>;

// What a producer hands back: it cancels the producer's underlying work, and the task it
// returns completes when that work has really stopped (no callback of it runs
// afterwards). It is called at most once: when the listener cancels, or after the stream
// has ended. The function object is kept alive until its task has completed, so a
// coroutine lambda with captures is a valid teardown. An empty teardown means nothing to
// stop.
using Teardown = std::function<QCoro::Task<void>()>;

// A teardown around plain synchronous clean-up code.
Teardown syncTeardown(std::function<void()> cleanup);

namespace detail {

// The shared state of one listening: cancellation, end, and the producer's teardown.
// The stream machinery derives the typed listener state from it.
class SubscriptionCore : public std::enable_shared_from_this<SubscriptionCore> {
public:
    virtual ~SubscriptionCore();

    bool isCancelled() const { return _cancelled; }
    bool isDone() const { return _done; }

    // Stops delivery at once and starts the teardown (once).
    void requestCancel();
    // Completes when the teardown has completed.
    static QCoro::Task<void> waitForTeardown(std::shared_ptr<SubscriptionCore> core);

    // Called once, when the producer has returned.
    void setTeardown(Teardown teardown);

protected:
    // Drops every queued event and releases the listener's callbacks.
    virtual void dropDelivery() = 0;
    // Calls the listener's done callback (after the teardown, when not cancelled).
    virtual void deliverDone() = 0;

    // The end was delivered: no more events; the teardown runs, then the done callback.
    void markDone();

    bool _cancelled = false;
    bool _done = false;

private:
    void startTeardown();
    static QCoro::Task<void> runTeardown(std::shared_ptr<SubscriptionCore> self, Teardown teardown);

    Teardown _teardown;
    bool _hasTeardown = false;     // the producer has returned
    bool _teardownWanted = false;  // cancel or end came before the producer returned
    bool _teardownStarted = false;
    DeferredSignal _finished;
};

// Runs `fn` and keeps it alive until the task it returns has completed.
QCoro::Task<void> invokeKept(Teardown fn);
// An already completed task.
QCoro::Task<void> readyTask();
// Queues `fn` on the application's event loop (requires a QCoreApplication).
void postToEventLoop(std::function<void()> fn);

} // namespace detail

// A listener's handle on a stream. Copies refer to the same listening.
class Subscription {
public:
    Subscription(); // inert: not active, cancel() completes at once
    explicit Subscription(std::shared_ptr<detail::SubscriptionCore> core);

    // Stops delivery at once (events already queued are dropped as well) and completes
    // when the producer's teardown has completed. Idempotent: a later call waits for the
    // same teardown. After the stream has ended it waits for the teardown that the end
    // started and suppresses a done callback not yet delivered. The handle may be
    // destroyed while the returned task is still running.
    QCoro::Task<void> cancel();

    // Not cancelled and not ended.
    bool isActive() const;

private:
    std::shared_ptr<detail::SubscriptionCore> _core;
};

// Cancels all `subscriptions` at once and completes when every teardown has completed.
QCoro::Task<void> cancelAll(std::vector<Subscription> subscriptions);

} // namespace velmora
