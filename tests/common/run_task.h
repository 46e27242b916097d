#pragma once

// Running coroutines from plain test bodies.

#include "support/clock.h"
#include "support/duration.h"

#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace velmora::testing {

// Handles the events that arrive within `ms` milliseconds, sleeping while there are none;
// returns after the first batch. (processEvents(flags, ms) ignores WaitForMoreEvents and
// returns at once when nothing is pending, so a loop of it keeps a core busy: on a
// two-core CI machine every test waiting on the stack took one away from the servers.)
inline void waitForEvents(int ms)
{
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(ms);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Runs the event loop until `task` completes and returns its result (rethrowing its
// failure). A task still running after `limit` of real time fails the test by throwing,
// so a hang cannot freeze the run.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, char, std::optional<T>> result{};
    auto wrapper = [&]() -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
            } else {
                result = co_await std::move(task);
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto running = wrapper();
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done) {
        if (elapsed.hasExpired(limit.count()))
            throw std::runtime_error("runTask: the task did not complete in time");
        waitForEvents(20);
    }
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// Runs the event loop until `condition` holds or `limit` passes; returns whether it held.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.hasExpired(limit.count()))
            return false;
        waitForEvents(20);
    }
    return true;
}

// A task started from a test body and left running: whether it has completed, and its
// result or failure.
template <typename T>
struct StartedTask {
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, char, std::optional<T>> result{};

    bool succeeded() const { return done && !error; }
    bool failed() const { return done && error; }
};

namespace detail {
template <typename T>
QCoro::Task<void> followTask(QCoro::Task<T> task, std::shared_ptr<StartedTask<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            state->result = co_await std::move(task);
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
}
} // namespace detail

// Starts `task` (it runs up to its first wait at once) and returns its state.
template <typename T>
std::shared_ptr<StartedTask<T>> startTask(QCoro::Task<T> task)
{
    auto state = std::make_shared<StartedTask<T>>();
    detail::followTask(std::move(task), state);
    return state;
}

// Runs `task` on the fake clock: virtual time moves on in `step`s, with posted events
// delivered between them, until the task completes; returns its result (rethrowing its
// failure). A task not done after `limit` of virtual time throws.
template <typename T>
T runOnClock(FakeClock& clock, QCoro::Task<T> task, Duration limit = std::chrono::hours(1),
             Duration step = std::chrono::milliseconds(10))
{
    auto state = startTask(std::move(task));
    Duration waited = Duration::zero();
    FakeClock::deliverPostedEvents();
    while (!state->done) {
        if (waited >= limit)
            throw std::runtime_error("runOnClock: the task did not complete within its virtual time");
        clock.advance(step);
        waited += step;
    }
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->result);
}

// Lets queued work (posted events: stream events, resumed coroutines) run until nothing
// is left, without waiting for real time and without moving any FakeClock.
inline void settle()
{
    for (int round = 0; round < 100; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// How a test waits for something to happen.
class Wait {
public:
    // Real time: runs the event loop until it happens, for at most `limit` (a bound
    // against hangs, not a measurement).
    static Wait realTime(std::chrono::milliseconds limit = std::chrono::seconds(10)) { return Wait(limit); }
    // Only what is queued already: lets queued work run, without real waiting and without
    // moving a clock.
    static Wait settled() { return Wait(nullptr, Duration::zero(), Duration::zero()); }
    // Fake time: lets queued work run, then moves `clock` forward `step` at a time while it
    // has not happened, by at most `limit` of fake time in all.
    static Wait fakeTime(FakeClock& clock, Duration limit, Duration step = milliseconds(100))
    {
        return Wait(&clock, limit, step);
    }

    // Whether `condition` held by the end of the wait.
    bool until(const std::function<bool()>& condition) const
    {
        if (_realLimit)
            return waitUntil(condition, *_realLimit);
        const auto settledHolds = [&] {
            for (int round = 0; round < 100; ++round) {
                if (condition())
                    return true;
                QCoreApplication::sendPostedEvents();
                QCoreApplication::processEvents();
            }
            return condition();
        };
        if (settledHolds())
            return true;
        for (Duration moved = Duration::zero(); _clock && moved < _fakeLimit; moved += _step) {
            _clock->advance(std::min(_step, _fakeLimit - moved));
            if (settledHolds())
                return true;
        }
        return false;
    }

private:
    explicit Wait(std::chrono::milliseconds limit)
        : _realLimit(limit)
    {
    }
    Wait(FakeClock* clock, Duration limit, Duration step)
        : _clock(clock)
        , _fakeLimit(limit)
        , _step(step > Duration::zero() ? step : milliseconds(1))
    {
    }

    std::optional<std::chrono::milliseconds> _realLimit;
    FakeClock* _clock = nullptr;
    Duration _fakeLimit{0};
    Duration _step{1000};
};

} // namespace velmora::testing
