#pragma once

// The one lifetime model of the code base. An object that starts work (a view-model, a
// screen, a client) owns a Scope; everything the work leaves behind is held by it:
// stream subscriptions, listener connections, timers and running tasks. Disposing the
// scope, or destroying it, ends all of it, so an owner never writes cancel code of its
// own. Coroutines of the owner take a guard and check it after every co_await; once the
// owner has been disposed or destroyed the guard is false and the coroutine returns
// without touching the owner.
//
//     QCoro::Task<void> Owner::refresh()
//     {
//         const auto guard = _scope.guard();
//         auto value = co_await _source.fetch();
//         if (!guard)
//             co_return;          // the owner is gone: touch nothing of it
//         _value = std::move(value);
//     }
//
// Everything here lives on the one Qt event loop and is not thread-safe.

#include "support/clock.h"
#include "support/listener_list.h"
#include "support/subscription.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace velmora {

namespace detail {
struct ScopeState {
    bool alive = true;
};
} // namespace detail

// Tells a coroutine or a callback whether its owner's scope is still there. Copies are
// cheap; a default-constructed guard is never alive.
class ScopeGuard {
public:
    ScopeGuard() = default;
    explicit ScopeGuard(std::shared_ptr<const detail::ScopeState> state) : _state(std::move(state)) {}

    bool isAlive() const { return _state && _state->alive; }
    explicit operator bool() const { return isAlive(); }

private:
    std::shared_ptr<const detail::ScopeState> _state;
};

class Scope {
public:
    Scope();
    ~Scope(); // disposes
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    ScopeGuard guard() const { return ScopeGuard(_state); }
    bool isDisposed() const { return !_state->alive; }

    // Keeps `connection` until dispose. Ended holdings are dropped as new ones come, so a
    // long-lived owner that keeps replacing its work does not accumulate them. Holding
    // after dispose ends the holding at once.
    void hold(ListenerConnection connection);
    // Cancels `subscription` at dispose (a copy may be kept to cancel it earlier).
    void hold(Subscription subscription);
    // Stops `timer` at dispose.
    void hold(TimerHandle timer);
    // Runs `cleanup` once at dispose (at once when already disposed).
    void onDispose(std::function<void()> cleanup);

    // A callback that does nothing once the scope is disposed or destroyed; for timers,
    // stream callbacks and report listeners whose handles outlive the owner's interest.
    template <typename F>
    auto guarded(F callback) const
    {
        return [guard = guard(), callback = std::move(callback)](auto&&... args) mutable {
            if (guard)
                callback(std::forward<decltype(args)>(args)...);
        };
    }

    // Lets `task` run to its end without anybody awaiting it. A failure it ends with goes
    // to the unhandled-error report instead of being lost. The task itself must check the
    // guard after each co_await: the scope does not stop a running coroutine.
    void spawn(QCoro::Task<void> task);

    // Ends everything held: subscriptions are cancelled (their teardowns run on), timers
    // stopped, connections ended, clean-ups run, guards turn false. Idempotent.
    void dispose();
    // dispose(), then completes once every cancelled subscription's teardown has
    // completed (nothing of the work runs after that).
    QCoro::Task<void> disposeAndWait();

private:
    void prune();

    std::shared_ptr<detail::ScopeState> _state;
    std::vector<ListenerConnection> _connections;
    std::vector<Subscription> _subscriptions;
    std::vector<TimerHandle> _timers;
    std::vector<std::function<void()>> _cleanups;
    std::vector<Subscription> _cancelling; // cancelled at dispose, awaited by disposeAndWait
};

} // namespace velmora
