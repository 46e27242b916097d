/*
 * Checks the Clock interface in two forms. FakeClock moves time only when advance is called and
 * then runs every timer that came due, in due order, with now() at each timer's due time.
 * SystemClock uses real time and splits long waits into steps. Timers come back as TimerHandle
 * objects, and resetting a handle stops its timer. sleep gives an awaitable for QCoro coroutines.
 */
#include "support/clock.h"

#include "common/run_task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, FiresDueTimersInOrderAtTheirOwnTime)
{
    FakeClock clock(DateTime::utc(2026, 1, 1));
    const DateTime start = clock.now();
    std::vector<std::string> fired;
    // now() inside a callback reads the timer's own due time, not the end of the advance.
    auto b = clock.singleShot(2s, [&] { fired.push_back("b@" + std::to_string((clock.now() - start) / 1s)); });
    auto a = clock.singleShot(1s, [&] { fired.push_back("a@" + std::to_string((clock.now() - start) / 1s)); });
    // tie is due at the same time as b and fires after it, in creation order.
    auto tie = clock.singleShot(2s, [&] { fired.push_back("tie"); });
    auto late = clock.singleShot(10s, [&] { fired.push_back("late"); });

    clock.advance(5s);
    EXPECT_EQ(fired, (std::vector<std::string>{"a@1", "b@2", "tie"}));
    EXPECT_EQ(clock.now() - start, 5s);
    EXPECT_TRUE(late->isActive());
    EXPECT_FALSE(a->isActive());
    // Only late is still pending.
    EXPECT_EQ(clock.pendingTimers(), 1u);
}

TEST(FakeClock, PeriodicTimerAndStop)
{
    FakeClock clock;
    int ticks = 0;
    auto timer = clock.periodic(300s, [&] { ++ticks; });
    clock.advance(299s);
    EXPECT_EQ(ticks, 0);
    clock.advance(1s);
    EXPECT_EQ(ticks, 1);
    clock.advance(900s);
    // Ticks come at 600, 900 and 1200 s within the next 900 s, four in all with the one at 300 s.
    EXPECT_EQ(ticks, 4);
    timer->stop();
    clock.advance(900s);
    EXPECT_EQ(ticks, 4);
}

TEST(FakeClock, DestroyingAHandleStopsItsTimerEvenInsideACallback)
{
    FakeClock clock;
    int fired = 0;
    TimerHandle second;
    // first and second are both due at 1 s; first runs first and drops second's handle before
    // second can fire.
    auto first = clock.singleShot(1s, [&] { second.reset(); });
    second = clock.singleShot(1s, [&] { ++fired; });
    clock.advance(2s);
    EXPECT_EQ(fired, 0);

    // A timer started from a callback that is already due fires in the same advance.
    std::vector<int> order;
    TimerHandle chained;
    auto outer = clock.singleShot(1s, [&] {
        order.push_back(1);
        // A zero wait set during the advance is already due, so it runs before advance returns.
        chained = clock.singleShot(0s, [&] { order.push_back(2); });
    });
    clock.advance(1s);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(FakeClock, ResumesCoroutinesThatSleepOnIt)
{
    FakeClock clock;
    std::vector<std::string> steps;
    // The lambda must outlive its coroutine, which refers to its captures.
    auto body = [&]() -> QCoro::Task<void> {
        steps.push_back("start");
        co_await clock.sleep(3s);
        steps.push_back("after 3s");
        co_await clock.sleep(1s);
        steps.push_back("after 4s");
    };
    // Calling body runs it up to its first sleep.
    auto task = body();
    EXPECT_EQ(steps, std::vector<std::string>{"start"});
    clock.advance(2s);
    EXPECT_EQ(steps.size(), 1u);
    // At 4 s the 3 s sleep ends and the following 1 s sleep is due at once, so both later steps
    // run in this advance.
    clock.advance(2s);
    EXPECT_EQ(steps, (std::vector<std::string>{"start", "after 3s", "after 4s"}));
}

TEST(SystemClock, SleepWaitsRealTime)
{
    Clock& clock = Clock::system();
    const DateTime before = clock.now();
    // runTask waits for the 20 ms sleep to end; the check allows 1 ms of slack.
    testing::runTask(clock.sleep(20ms));
    EXPECT_GE(clock.now() - before, 19ms);
    int fired = 0;
    auto timer = clock.singleShot(5ms, [&] { ++fired; });
    // The 5 ms single shot fires once and is no longer active afterwards.
    EXPECT_TRUE(testing::waitUntil([&] { return fired == 1; }));
    EXPECT_FALSE(timer->isActive());
}

TEST(SystemClock, LongWaitsFireWhenDueAndNotBefore)
{
    // Waits beyond what one QTimer holds (an int of milliseconds): once a 2^32 ms + 200 ms
    // wait fired after 200 ms, and a 25-day wait never fired while reporting itself active.
    Clock& clock = Clock::system();
    int fired = 0;
    // 2^32 ms plus 200 ms, 25 days and the largest Duration: none of them may fire in the 400 ms
    // watched.
    const std::vector<Duration> longWaits = {std::chrono::milliseconds((std::int64_t(1) << 32) + 200),
                                             std::chrono::hours(24 * 25), Duration::max()};
    std::vector<TimerHandle> timers;
    for (const Duration wait : longWaits)
        timers.push_back(clock.singleShot(wait, [&] { ++fired; }));
    timers.push_back(clock.periodic(std::chrono::hours(24 * 30), [&] { ++fired; }));
    EXPECT_FALSE(testing::waitUntil([&] { return fired > 0; }, 400ms));
    for (const auto& timer : timers)
        EXPECT_TRUE(timer->isActive());

    // A wait longer than one step runs as a chain of steps and fires once, when due.
    SystemClock stepping(10ms);
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point firedAt;
    int chainedFired = 0;
    auto chained = stepping.singleShot(95ms, [&] {
        firedAt = std::chrono::steady_clock::now();
        ++chainedFired;
    });
    ASSERT_TRUE(testing::waitUntil([&] { return chainedFired == 1; }));
    // The long waits set earlier still have not fired.
    EXPECT_EQ(fired, 0);
    EXPECT_GE(firedAt - started, 95ms);
    EXPECT_FALSE(chained->isActive());

    // A periodic timer keeps its period across steps, and may stop itself.
    int ticks = 0;
    TimerHandle periodic;
    periodic = stepping.periodic(25ms, [&] {
        // The callback stops its own timer on the third tick by resetting the handle.
        if (++ticks == 3)
            periodic.reset();
    });
    const auto periodicStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(testing::waitUntil([&] { return ticks == 3; }));
    // Three ticks of 25 ms take at least 75 ms, so the period is not cut short between steps.
    EXPECT_GE(std::chrono::steady_clock::now() - periodicStart, 75ms);
    EXPECT_FALSE(testing::waitUntil([&] { return ticks > 3; }, 100ms));
}

} // namespace
} // namespace velmora
