/*
 * Tracks one listening from start to finish: a cancel or the stream's end both lead to
 * startTeardown, which runs the producer's teardown at most once and waits for it if the producer
 * has not yet handed it over through setTeardown. runTeardown runs as a detached coroutine that
 * holds its own shared_ptr to the core, so the core stays alive until the teardown ends. It then
 * resolves _finished, which waitForTeardown awaits, and delivers done only for an end that was not
 * cancelled. Subscription::cancel and cancelAll build on requestCancel and waitForTeardown.
 */
#include "support/subscription.h"

#include "support/unhandled_error.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <stdexcept>
#include <utility>

namespace velmora {

Teardown syncTeardown(std::function<void()> cleanup)
{
    // The lambda owns the clean-up and runs it before returning an already completed task, so the
    // work is done by the time the caller awaits.
    return [cleanup = std::move(cleanup)]() {
        if (cleanup)
            cleanup();
        return detail::readyTask();
    };
}

namespace detail {

SubscriptionCore::~SubscriptionCore() = default;

void SubscriptionCore::requestCancel()
{
    // A second cancel does nothing here; its caller only awaits the same _finished.
    if (_cancelled)
        return;
    _cancelled = true;
    // Delivery stops before the teardown starts, so no queued event reaches the listener while the
    // teardown is still running.
    dropDelivery();
    startTeardown();
}

QCoro::Task<void> SubscriptionCore::waitForTeardown(std::shared_ptr<SubscriptionCore> core)
{
    co_await core->_finished;
}

void SubscriptionCore::setTeardown(Teardown teardown)
{
    _teardown = std::move(teardown);
    _hasTeardown = true;
    // A cancel or end that came before the producer returned is acted on now.
    if (_teardownWanted)
        startTeardown();
}

void SubscriptionCore::markDone()
{
    _done = true;
    startTeardown();
}

void SubscriptionCore::startTeardown()
{
    if (_teardownStarted)
        return;
    if (!_hasTeardown) {
        _teardownWanted = true;
        return;
    }
    _teardownStarted = true;
    // The task runs on by itself; its frame holds what it needs.
    runTeardown(shared_from_this(), std::exchange(_teardown, nullptr));
}

QCoro::Task<void> SubscriptionCore::runTeardown(std::shared_ptr<SubscriptionCore> self, Teardown teardown)
{
    if (teardown) {
        try {
            co_await teardown();
        } catch (...) {
            reportUnhandledError(std::current_exception());
        }
        teardown = nullptr; // releases the producer's captures before anyone resumes
    }
    // Resolved even when the teardown threw, so callers waiting in cancel() always resume.
    self->_finished.resolve({});
    // A cancel that came after the end suppresses the done callback.
    if (self->_done && !self->_cancelled)
        self->deliverDone();
}

QCoro::Task<void> invokeKept(Teardown fn)
{
    if (fn)
        co_await fn();
}

QCoro::Task<void> readyTask()
{
    co_return;
}

void postToEventLoop(std::function<void()> fn)
{
    auto* app = QCoreApplication::instance();
    if (!app)
        throw std::logic_error("velmora streams need a QCoreApplication");
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

} // namespace detail

Subscription::Subscription() = default;

Subscription::Subscription(std::shared_ptr<detail::SubscriptionCore> core)
    : _core(std::move(core))
{
}

QCoro::Task<void> Subscription::cancel()
{
    if (!_core)
        return detail::readyTask();
    _core->requestCancel();
    // The task gets its own copy of the shared_ptr, so the core outlives this handle.
    return detail::SubscriptionCore::waitForTeardown(_core);
}

bool Subscription::isActive() const
{
    return _core && !_core->isCancelled() && !_core->isDone();
}

QCoro::Task<void> cancelAll(std::vector<Subscription> subscriptions)
{
    std::vector<QCoro::Task<void>> pending;
    pending.reserve(subscriptions.size());
    // Every cancel is started before any is awaited, so the teardowns run side by side.
    for (auto& subscription : subscriptions)
        pending.push_back(subscription.cancel());
    for (auto& task : pending)
        co_await task;
}

} // namespace velmora
