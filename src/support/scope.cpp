#include "support/scope.h"

#include "support/unhandled_error.h"

#include <algorithm>

namespace velmora {

namespace {

QCoro::Task<void> runReported(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        reportUnhandledError(std::current_exception());
    }
}

} // namespace

Scope::Scope() : _state(std::make_shared<detail::ScopeState>()) {}

Scope::~Scope()
{
    dispose();
}

void Scope::prune()
{
    std::erase_if(_connections, [](const ListenerConnection& c) { return !c.isConnected(); });
    std::erase_if(_subscriptions, [](const Subscription& s) { return !s.isActive(); });
    std::erase_if(_timers, [](const TimerHandle& t) { return !t || !t->isActive(); });
}

void Scope::hold(ListenerConnection connection)
{
    if (isDisposed()) {
        connection.disconnect();
        return;
    }
    prune();
    _connections.push_back(std::move(connection));
}

void Scope::hold(Subscription subscription)
{
    if (isDisposed()) {
        spawn(subscription.cancel());
        return;
    }
    prune();
    _subscriptions.push_back(std::move(subscription));
}

void Scope::hold(TimerHandle timer)
{
    if (!timer)
        return;
    if (isDisposed()) {
        timer->stop();
        return;
    }
    prune();
    _timers.push_back(std::move(timer));
}

void Scope::onDispose(std::function<void()> cleanup)
{
    if (!cleanup)
        return;
    if (isDisposed()) {
        cleanup();
        return;
    }
    _cleanups.push_back(std::move(cleanup));
}

void Scope::spawn(QCoro::Task<void> task)
{
    // The wrapper runs eagerly up to its first suspension; dropping its handle lets the
    // coroutine finish on its own and free itself.
    runReported(std::move(task));
}

void Scope::dispose()
{
    if (isDisposed())
        return;
    _state->alive = false;
    // Each step works on moved-out lists: a clean-up or a teardown may reach back into
    // the scope (holding more, disposing again) without disturbing the iteration.
    for (auto& timer : std::exchange(_timers, {})) {
        if (timer)
            timer->stop();
    }
    for (auto& connection : std::exchange(_connections, {}))
        connection.disconnect();
    auto subscriptions = std::exchange(_subscriptions, {});
    for (auto& subscription : subscriptions) {
        if (subscription.isActive()) {
            spawn(subscription.cancel());
            _cancelling.push_back(subscription);
        }
    }
    for (auto& cleanup : std::exchange(_cleanups, {})) {
        try {
            cleanup();
        } catch (...) {
            reportUnhandledError(std::current_exception());
        }
    }
}

QCoro::Task<void> Scope::disposeAndWait()
{
    dispose();
    // cancel() is idempotent and waits for the teardown the first call started.
    co_await cancelAll(std::exchange(_cancelling, {}));
}

} // namespace velmora
