// The shared recorder: what it keeps, that it ends its listening, and its waits.

#include "common/stream_recorder.h"

#include "support/clock.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora::testing {
namespace {

// Because the recorder is destroyed at the end of the inner block, stopped turning true only there
// shows that the destructor cancelled the subscription and waited for the synchronous teardown.
// Wait::settled() is enough, as nothing here waits on time.
TEST(StreamRecorder, KeepsEveryEventInOrderAndCancelsWhenItGoes)
{
    bool stopped = false;
    StreamController<int> controller({}, syncTeardown([&] { stopped = true; }));
    {
        StreamRecorder<int> recorder(controller.stream());
        controller.add(1);
        controller.addError(std::make_exception_ptr(std::runtime_error("x")));
        controller.add(2);
        ASSERT_TRUE(recorder.waitForValues(2, Wait::settled()));
        using Event = StreamRecorder<int>::Event;
        EXPECT_EQ(recorder.order(), (std::vector<Event>{Event::value, Event::error, Event::value}));
        EXPECT_EQ(recorder.values(), (std::vector<int>{1, 2}));
        EXPECT_EQ(recorder.errors().size(), 1u);
        EXPECT_FALSE(recorder.done());
        EXPECT_FALSE(stopped);
    }
    EXPECT_TRUE(stopped); // and its teardown has run
}

TEST(StreamRecorder, WaitsOnAFakeClock)
{
    FakeClock clock;
    TimerHandle timer;
    // The 3 s timer is armed before any wait: settled() moves no time and the 2 s wait falls 1 s
    // short, so exactly two 500 ms steps fire it, which the 1 s difference checks.
    StreamController<int> controller([&] { timer = clock.singleShot(seconds(3), [&] { controller.add(7); }); });
    StreamRecorder<int> recorder(controller.stream());
    EXPECT_FALSE(recorder.waitForValues(1, Wait::settled()));
    EXPECT_FALSE(recorder.waitForValues(1, Wait::fakeTime(clock, seconds(2))));
    const DateTime before = clock.now();
    ASSERT_TRUE(recorder.waitForValues(1, Wait::fakeTime(clock, seconds(10), milliseconds(500))));
    EXPECT_EQ(clock.now() - before, seconds(1)); // it moved the clock only as far as needed
    EXPECT_TRUE(recorder.waitForLatest([](int v) { return v == 7; }, Wait::settled()));
}

} // namespace
} // namespace velmora::testing
