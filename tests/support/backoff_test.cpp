/*
 * Checks Backoff, which hands out successive waits from a BackoffPolicy and an injected random
 * source. Each step grows from the initial wait by the factor up to the maximum, and jitter then
 * shortens the wait by up to its fraction. reset starts the sequence over, and attempts counts the
 * calls to next.
 */
#include "support/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

TEST(Backoff, GrowsByItsFactorUpToTheMaximumAndResets)
{
    struct Case {
        const char* name;
        BackoffPolicy policy;
        double random;
        std::vector<Duration> expected;
    };
    // A draw of 0 keeps the full step and a draw of 1 removes the whole jitter fraction: with 2 s,
    // jitter 0.5 and draw 1, the waits are 1 s, then 2 s and 4 s as the step doubles.
    const std::vector<Case> cases = {
        {"no jitter", {seconds(1), 2.0, seconds(5), 0.0}, 0.9,
         {seconds(1), seconds(2), seconds(4), seconds(5), seconds(5)}},
        {"upper half, lowest draw", {seconds(1), 1.3, seconds(30), 0.5}, 0.0,
         {seconds(1), milliseconds(1300), milliseconds(1690)}},
        {"upper half, highest draw", {seconds(2), 2.0, seconds(30), 0.5}, 1.0,
         {seconds(1), seconds(2), seconds(4)}},
        {"a factor below one does not shrink", {seconds(1), 0.5, seconds(30), 0.0}, 0.0,
         {seconds(1), seconds(1)}},
        {"an initial wait above the maximum is capped", {seconds(60), 2.0, seconds(30), 0.0}, 0.0,
         {seconds(30), seconds(30)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda replaces the random source with a fixed draw.
        Backoff backoff(c.policy, [r = c.random] { return r; });
        std::vector<Duration> got;
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            got.push_back(backoff.next());
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(backoff.attempts(), static_cast<int>(c.expected.size()));
        backoff.reset();
        EXPECT_EQ(backoff.next(), c.expected.front());
    }
}

TEST(Backoff, EveryWaitLiesInsideItsJitterBand)
{
    // The default random source is used here, so only bounds are checked.
    Backoff backoff({seconds(1), 1.5, seconds(60), 0.4});
    Duration ceiling = seconds(1);
    for (int i = 0; i < 20; ++i) {
        const Duration wait = backoff.next();
        EXPECT_LE(wait, ceiling);
        // The band's lower edge is 60% of the step for jitter 0.4, less one tick for rounding.
        EXPECT_GE(wait.count(), static_cast<Duration::rep>(ceiling.count() * 0.6) - 1);
        ceiling = std::min(seconds(60), Duration(static_cast<Duration::rep>(ceiling.count() * 1.5)));
    }
}

} // namespace
} // namespace velmora
