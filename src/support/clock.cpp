#include "support/clock.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <vector>

namespace velmora {
namespace {

// QTimer takes its interval in whole milliseconds as an int (under 25 days): a longer
// wait runs as a chain of steps of at most `longestStep`, each measured against a
// deadline on the monotonic clock, so it fires when due however long it is.
class QtTimer final : public Timer {
public:
    using Steady = std::chrono::steady_clock;

    QtTimer(Duration delay, bool periodic, Duration longestStep, std::function<void()> callback)
        : _interval(std::max(delay, periodic ? Duration(1) : Duration::zero()))
        , _periodic(periodic)
        , _longestStep(std::clamp(longestStep, Duration(std::chrono::milliseconds(1)), kQtLongest))
        , _callback(std::move(callback))
    {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setSingleShot(true);
        QObject::connect(&_timer, &QTimer::timeout, &_timer, [this] { onStep(); });
        _deadline = later(Steady::now(), _interval);
        arm();
    }
    void stop() override { _timer.stop(); }
    bool isActive() const override { return _timer.isActive(); }

private:
    static constexpr Duration kQtLongest = std::chrono::hours(24 * 24);

    // `from` + `by`, saturating at the clock's end.
    static Steady::time_point later(Steady::time_point from, Duration by)
    {
        // Compared in the coarser unit: Duration::max() does not fit in nanoseconds.
        const auto room = std::chrono::duration_cast<Duration>(Steady::time_point::max() - from);
        return by >= room ? Steady::time_point::max() : from + std::chrono::duration_cast<Steady::duration>(by);
    }

    void arm()
    {
        const auto left = std::max<Steady::duration>(_deadline - Steady::now(), Steady::duration::zero());
        const auto step = std::min<Duration>(std::chrono::ceil<Duration>(left), _longestStep);
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(step);
        _timer.setInterval(static_cast<int>(ms.count()));
        _timer.start();
    }

    void onStep()
    {
        if (Steady::now() < _deadline) {
            arm();
            return;
        }
        if (_periodic) {
            // The next period, counted from this one's due time; a period missed while the
            // event loop was held up is not made up for.
            const auto now = Steady::now();
            _deadline = later(_deadline, _interval);
            if (_deadline < now)
                _deadline = later(now, _interval);
            arm();
        }
        // Last, from a copy: the callback may stop or destroy this timer.
        const std::function<void()> callback = _callback;
        callback();
    }

    QTimer _timer;
    Duration _interval;
    bool _periodic;
    Duration _longestStep;
    Steady::time_point _deadline;
    std::function<void()> _callback;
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

SystemClock::SystemClock(Duration longestTimerStep)
    : _longestTimerStep(longestTimerStep)
{
}

TimerHandle SystemClock::singleShot(Duration delay, std::function<void()> callback)
{
    return std::make_unique<QtTimer>(delay, false, _longestTimerStep, std::move(callback));
}

TimerHandle SystemClock::periodic(Duration interval, std::function<void()> callback)
{
    return std::make_unique<QtTimer>(interval, true, _longestTimerStep, std::move(callback));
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
    std::function<std::size_t(std::size_t)> tieBreaker;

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
        if (!bestEntry || !tieBreaker)
            return best;
        // Every timer due at that instant, in the order they were armed.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> tied; // seq, id
        for (const auto& [id, e] : timers)
            if (e.dueUs == bestEntry->dueUs)
                tied.emplace_back(e.seq, id);
        if (tied.size() < 2)
            return best;
        std::sort(tied.begin(), tied.end());
        return tied[std::min(tieBreaker(tied.size()), tied.size() - 1)].second;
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

void FakeClock::setTieBreaker(std::function<std::size_t(std::size_t count)> choose)
{
    _state->tieBreaker = std::move(choose);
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
