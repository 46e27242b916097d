#pragma once

// Deferred<T>: a one-shot result that callbacks fill in and coroutines await.
//
//   Deferred<Json> done;
//   sendRequest(…, [done](Json reply) { done.resolve(std::move(reply)); });
//   Json reply = co_await done;   // rethrows what reject() was given
//
// Awaiting coroutines are resumed from the event loop (a queued call), never from inside
// resolve()/reject(), so the code that completes it is not re-entered. Any number of
// coroutines may await one completion (each gets a copy of the value). Copies share one
// state; resolving twice keeps the first outcome.

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

template <typename T>
class Deferred {
public:
    Deferred() : _state(std::make_shared<State>()) {}

    bool isDone() const { return _state->done; }

    void resolve(T value) const
    {
        if (_state->done)
            return;
        _state->value.emplace(std::move(value));
        finish();
    }
    void reject(std::exception_ptr error) const
    {
        if (_state->done)
            return;
        _state->error = std::move(error);
        finish();
    }

    struct Awaiter {
        std::shared_ptr<typename Deferred::State> state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
        T await_resume()
        {
            if (state->error)
                std::rethrow_exception(state->error);
            return *state->value;
        }
    };
    Awaiter operator co_await() const { return Awaiter{_state}; }

private:
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
        bool done = false;
    };

    void finish() const
    {
        _state->done = true;
        for (auto waiter : std::exchange(_state->waiters, {})) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
        }
    }

    std::shared_ptr<State> _state;
};

// A completion without a value.
struct Done {};
using DeferredSignal = Deferred<Done>;

} // namespace velmora
