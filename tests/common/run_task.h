#pragma once

// Running coroutines from plain test bodies.

#include "support/clock.h"
#include "support/duration.h"

#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace velmora::testing {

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
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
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
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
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

} // namespace velmora::testing
