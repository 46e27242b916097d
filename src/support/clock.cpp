#include "support/clock.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <vector>

namespace velmora {
namespace {

class QtTimer final : public Timer {
public:
    QtTimer(Duration delay, bool periodic, std::function<void()> callback)
    {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setSingleShot(!periodic);
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
        _timer.setInterval(std::max<std::chrono::milliseconds::rep>(periodic ? 1 : 0, ms.count()));
        QObject::connect(&_timer, &QTimer::timeout, &_timer, std::move(callback));
        _timer.start();
    }
    void stop() override { _timer.stop(); }
    bool isActive() const override { return _timer.isActive(); }

private:
    QTimer _timer;
};

// Resumes a coroutine when a timer of a clock fires; stops the timer if the coroutine
// frame goes away first.
class SleepAwaiter {
public:
    SleepAwaiter(Clock& clock, Duration delay)
        : _clock(clock)
        , _delay(delay)
    {
    }
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        _timer = _clock.singleShot(_delay, [handle] { handle.resume(); });
    }
    void await_resume() noexcept {}

private:
    Clock& _clock;
    Duration _delay;
    TimerHandle _timer;
};

} // namespace

QCoro::Task<void> Clock::sleep(Duration delay)
{
    co_await SleepAwaiter(*this, delay);
}

Clock& Clock::system()
{
    static SystemClock clock;
    return clock;
}

DateTime SystemClock::now() const
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return DateTime::fromMicrosecondsSinceEpoch(us.count());
}

TimerHandle SystemClock::singleShot(Duration delay, std::function<void()> callback)
{
    return std::make_unique<QtTimer>(delay, false, std::move(callback));
}

TimerHandle SystemClock::periodic(Duration interval, std::function<void()> callback)
{
    return std::make_unique<QtTimer>(interval, true, std::move(callback));
}

// ---------------------------------------------------------------------------------------

struct FakeClock::State {
    struct Entry {
        std::int64_t dueUs;
        std::uint64_t seq;
        std::int64_t intervalUs; // 0 for a one-shot timer
        std::shared_ptr<std::function<void()>> callback;
    };
    std::int64_t nowUs = 0;
    std::uint64_t nextSeq = 0;
    std::map<std::uint64_t, Entry> timers; // by id

    // The id of the earliest timer due at or before `limitUs`, or 0.
    std::uint64_t nextDue(std::int64_t limitUs) const
    {
        std::uint64_t best = 0;
        const Entry* bestEntry = nullptr;
        for (const auto& [id, e] : timers) {
            if (e.dueUs > limitUs)
                continue;
            if (!bestEntry || e.dueUs < bestEntry->dueUs || (e.dueUs == bestEntry->dueUs && e.seq < bestEntry->seq)) {
                best = id;
                bestEntry = &e;
            }
        }
        return best;
    }
};

namespace {

class FakeTimer final : public Timer {
public:
    FakeTimer(std::weak_ptr<FakeClock::State> state, std::uint64_t id)
        : _state(std::move(state))
        , _id(id)
    {
    }
    ~FakeTimer() override { stop(); }
    void stop() override
    {
        if (auto s = _state.lock())
            s->timers.erase(_id);
    }
    bool isActive() const override
    {
        auto s = _state.lock();
        return s && s->timers.count(_id) > 0;
    }

private:
    std::weak_ptr<FakeClock::State> _state;
    std::uint64_t _id;
};

} // namespace

FakeClock::FakeClock(DateTime start)
    : _state(std::make_shared<State>())
{
    _state->nowUs = start.microsecondsSinceEpoch();
}

FakeClock::~FakeClock() = default;

DateTime FakeClock::now() const
{
    return DateTime::fromMicrosecondsSinceEpoch(_state->nowUs);
}

TimerHandle FakeClock::singleShot(Duration delay, std::function<void()> callback)
{
    const std::uint64_t seq = ++_state->nextSeq;
    _state->timers[seq] = State::Entry{_state->nowUs + std::max<std::int64_t>(0, delay.count()), seq, 0,
                                       std::make_shared<std::function<void()>>(std::move(callback))};
    return std::make_unique<FakeTimer>(_state, seq);
}

TimerHandle FakeClock::periodic(Duration interval, std::function<void()> callback)
{
    const std::int64_t step = std::max<std::int64_t>(1, interval.count());
    const std::uint64_t seq = ++_state->nextSeq;
    _state->timers[seq] = State::Entry{_state->nowUs + step, seq, step,
                                       std::make_shared<std::function<void()>>(std::move(callback))};
    return std::make_unique<FakeTimer>(_state, seq);
}

void FakeClock::advance(Duration by)
{
    advanceTo(now() + std::max(Duration::zero(), by));
}

void FakeClock::advanceTo(DateTime to)
{
    const std::int64_t target = std::max(_state->nowUs, to.microsecondsSinceEpoch());
    auto state = _state; // the clock may be destroyed by a callback
    deliverPostedEvents();
    while (const std::uint64_t id = state->nextDue(target)) {
        auto& entry = state->timers.at(id);
        state->nowUs = std::max(state->nowUs, entry.dueUs);
        auto callback = entry.callback;
        if (entry.intervalUs > 0) {
            entry.dueUs += entry.intervalUs;
            entry.seq = ++state->nextSeq;
        } else {
            state->timers.erase(id);
        }
        (*callback)();
        deliverPostedEvents();
    }
    state->nowUs = target;
    deliverPostedEvents();
}

void FakeClock::setNow(DateTime to)
{
    _state->nowUs = to.microsecondsSinceEpoch();
}

std::size_t FakeClock::pendingTimers() const
{
    return _state->timers.size();
}

void FakeClock::deliverPostedEvents()
{
    if (!QCoreApplication::instance())
        return;
    // Queued calls may queue more; a few rounds settle any chain of them.
    for (int round = 0; round < 8; ++round)
        QCoreApplication::sendPostedEvents();
}

} // namespace velmora
