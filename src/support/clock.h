#pragma once

#include "support/date_time.h"
#include "support/duration.h"

#include <QCoro/QCoroTask>

#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace velmora {

// A running one-shot or periodic timer. Destroying the handle stops the timer.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};
using TimerHandle = std::unique_ptr<Timer>;

// The one way application code reads the local time and starts timers, so tests can
// run on virtual time.
class Clock {
public:
    virtual ~Clock() = default;

    // The current local time.
    virtual DateTime now() const = 0;

    // Calls `callback` once after `delay` (a negative delay counts as zero).
    virtual TimerHandle singleShot(Duration delay, std::function<void()> callback) = 0;
    // Calls `callback` every `interval` (at least 1 µs) until stopped.
    virtual TimerHandle periodic(Duration interval, std::function<void()> callback) = 0;

    // Resumes the awaiting coroutine after `delay` on this clock.
    QCoro::Task<void> sleep(Duration delay);

    // The process-wide clock of real time.
    static Clock& system();
};

// Real time: the system clock and precise QTimers on the current thread's event loop.
// Timers are measured on the monotonic clock and fire when due however long they are:
// a wait longer than `longestTimerStep` (at most the 24 days a QTimer holds) runs as a
// chain of shorter steps. Changing the step is for tests.
class SystemClock final : public Clock {
public:
    static constexpr Duration kLongestTimerStep = std::chrono::hours(24);

    explicit SystemClock(Duration longestTimerStep = kLongestTimerStep);

    DateTime now() const override;
    TimerHandle singleShot(Duration delay, std::function<void()> callback) override;
    TimerHandle periodic(Duration interval, std::function<void()> callback) override;

private:
    Duration _longestTimerStep;
};

// Virtual time for tests. Time stands still until `advance` moves it; timers fall due in
// order of their due time (ties in the order they were started), each with the clock
// set to its own due time, and posted Qt events are delivered between them so that
// queued work (stream events, resumed coroutines) runs in step.
class FakeClock final : public Clock {
public:
    explicit FakeClock(DateTime start = DateTime::local(2026, 1, 5, 12, 0, 0));
    ~FakeClock() override;

    DateTime now() const override;
    TimerHandle singleShot(Duration delay, std::function<void()> callback) override;
    TimerHandle periodic(Duration interval, std::function<void()> callback) override;

    // Moves time forward by `by` (not below zero), firing every timer due until then.
    void advance(Duration by);
    // Moves time to `to` (not backwards), firing every timer due until then.
    void advanceTo(DateTime to);
    // Sets the time without firing anything (a jump of the wall clock).
    void setNow(DateTime to);
    // Timers still waiting to fire.
    std::size_t pendingTimers() const;
    // When set, picks which of `count` timers due at the same instant fires first (an
    // index in the order they were armed); otherwise the one armed first does. Tests that
    // explore the orders of events set it.
    void setTieBreaker(std::function<std::size_t(std::size_t count)> choose);
    // Delivers posted Qt events (queued calls) without moving time.
    static void deliverPostedEvents();

    struct State; // shared with the timers it hands out

private:
    std::shared_ptr<State> _state;
};

} // namespace velmora
