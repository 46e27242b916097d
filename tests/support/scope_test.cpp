/*
 * Exercises Scope, which ties work to an owner's lifetime. Spawned coroutines take a guard before
 * they suspend and check it before touching the owner. Held connections, subscriptions and timers
 * are ended by dispose, and onDispose callbacks run once. disposeAndWait completes only after
 * asynchronous teardowns have finished. Dispose is idempotent, and whatever is held or registered
 * after it ends at once. Failures of spawned tasks and cleanups go to the unhandled-error hook
 * instead of being lost or stopping the rest.
 */
#include "support/scope.h"

#include "common/run_task.h"
#include "support/deferred.h"
#include "support/stream.h"
#include "support/unhandled_error.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace {

using testing::runTask;

// An owner whose coroutine waits for an outside reply and then writes into the owner.
class Owner {
public:
    explicit Owner(std::vector<std::string>& log) : _log(log) {}

    // Takes the guard before suspending. After the await, the guard tests false if the scope was
    // disposed or destroyed in the meantime, and only a true guard permits writing to members.
    QCoro::Task<void> fetch(DeferredSignal reply)
    {
        const auto guard = _scope.guard();
        // Binds the test's vector into the coroutine frame before the await, because reaching _log
        // through the owner is impossible once the owner is gone.
        auto& log = _log; // the test's, which outlives the owner
        co_await reply;
        // A false guard means the owner may no longer exist, so only the frame-local reference is
        // used.
        if (!guard) {
            log.push_back("returned without the owner");
            co_return;
        }
        _value = std::make_unique<std::string>("fetched");
        _log.push_back("stored " + *_value);
    }

    Scope& scope() { return _scope; }

private:
    std::vector<std::string>& _log;
    std::unique_ptr<std::string> _value;
    // As the last member it is destroyed before _value and _log.
    Scope _scope;
};

TEST(Scope, WorkInFlightIsNotResumedIntoAnOwnerThatWent)
{
    struct Case {
        const char* name;
        bool destroy; // destroy the owner, or only dispose its scope
    };
    // Destroying the owner and only disposing its scope must both leave the suspended coroutine
    // with a false guard.
    for (const Case& c : {Case{"destroyed", true}, Case{"disposed", false}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        auto owner = std::make_unique<Owner>(log);
        DeferredSignal reply;
        // The spawned task stays suspended on reply; it resumes only after the owner has been
        // ended below.
        owner->scope().spawn(owner->fetch(reply));
        if (c.destroy)
            owner.reset();
        else
            owner->scope().dispose();
        reply.resolve({});
        // Lets the resumed coroutine run to its end on the event loop before the log is checked.
        QCoreApplication::processEvents();
        EXPECT_EQ(log, std::vector<std::string>{"returned without the owner"});
    }
}

TEST(Scope, AnOwnerThatStaysGetsItsResult)
{
    std::vector<std::string> log;
    Owner owner(log);
    DeferredSignal reply;
    // Resolved before the task starts, so runTask can finish it without outside help.
    reply.resolve({});
    runTask(owner.fetch(reply));
    EXPECT_EQ(log, std::vector<std::string>{"stored fetched"});
}

TEST(Scope, DisposeEndsEverythingItHolds)
{
    FakeClock clock;
    ListenerList<int> reports;
    int torn = 0;
    StreamController<int> source({}, syncTeardown([&] { ++torn; }));
    std::vector<std::string> heard;
    int cleanups = 0;

    Scope scope;
    // Four kinds of work under one scope: a listener connection, a stream subscription, a held
    // timer and, below, a guarded callback.
    scope.hold(reports.connect([&](int n) { heard.push_back("report " + std::to_string(n)); }));
    scope.hold(source.stream().listen([&](int n) { heard.push_back("value " + std::to_string(n)); }));
    scope.hold(clock.singleShot(seconds(5), [&] { heard.push_back("timer"); }));
    // This timer is not held, so it still fires at the advance below; guarded makes its callback
    // do nothing once the scope is disposed.
    const auto guardedTimer = clock.singleShot(seconds(5), scope.guarded([&] { heard.push_back("guarded"); }));
    scope.onDispose([&] { ++cleanups; });

    reports.notify(1);
    source.add(1);
    QCoreApplication::processEvents();
    ASSERT_EQ(heard, (std::vector<std::string>{"report 1", "value 1"}));

    scope.dispose();
    scope.dispose(); // idempotent
    QCoreApplication::processEvents();
    reports.notify(2);
    source.add(2);
    clock.advance(seconds(10));
    QCoreApplication::processEvents();

    EXPECT_EQ(heard, (std::vector<std::string>{"report 1", "value 1"}));
    EXPECT_TRUE(reports.isEmpty());
    // The teardown ran exactly once despite the second dispose.
    EXPECT_EQ(torn, 1);
    EXPECT_EQ(cleanups, 1);
    // The held timer was cancelled and the guarded one fired as a no-op, so none remain.
    EXPECT_EQ(clock.pendingTimers(), 0u);
    // A disposed scope hands out a guard that tests false, which is what the owner's coroutine
    // relies on.
    EXPECT_FALSE(scope.guard());
}

TEST(Scope, WhatComesAfterDisposeEndsAtOnce)
{
    FakeClock clock;
    ListenerList<> reports;
    int torn = 0;
    StreamController<int> source({}, syncTeardown([&] { ++torn; }));
    int cleanups = 0;
    int calls = 0;

    Scope scope;
    // Disposed first: each hold below must end its item immediately, and onDispose must run its
    // callback at once.
    scope.dispose();
    scope.hold(reports.connect([&] { ++calls; }));
    scope.hold(source.stream().listen([&](int) { ++calls; }));
    scope.hold(clock.singleShot(seconds(1), [&] { ++calls; }));
    scope.onDispose([&] { ++cleanups; });
    reports.notify();
    source.add(1);
    clock.advance(seconds(2));
    QCoreApplication::processEvents();

    EXPECT_EQ(calls, 0);
    EXPECT_EQ(torn, 1);
    EXPECT_EQ(cleanups, 1);
}

TEST(Scope, DisposeAndWaitCompletesAfterTheTeardowns)
{
    DeferredSignal slowTeardown;
    bool tornDown = false;
    // A teardown that cannot finish until slowTeardown is resolved.
    StreamController<int> source({}, [&]() -> QCoro::Task<void> {
        co_await slowTeardown;
        tornDown = true;
    });
    Scope scope;
    scope.hold(source.stream().listen([](int) {}));

    bool waited = false;
    auto wait = [&]() -> QCoro::Task<void> {
        co_await scope.disposeAndWait();
        waited = true;
    };
    auto waiting = wait();
    // waited is still false, which shows disposeAndWait suspends on the pending teardown.
    QCoreApplication::processEvents();
    EXPECT_FALSE(waited);
    slowTeardown.resolve({});
    runTask(std::move(waiting));
    EXPECT_TRUE(tornDown);
    EXPECT_TRUE(waited);
}

TEST(Scope, ASpawnedTaskThatFailsIsReportedNotLost)
{
    std::vector<std::string> reported;
    // The replaced handler is kept and reinstalled before the assertion, so the hook is restored
    // for later tests.
    const auto previous = setUnhandledErrorHandler([&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            reported.push_back(e.what());
        }
    });
    DeferredSignal go;
    {
        Scope scope;
        // The lambda is called immediately, and go is a coroutine parameter, so its copy lives in
        // the task's frame after the lambda and the scope are gone.
        scope.spawn([](DeferredSignal go) -> QCoro::Task<void> {
            co_await go;
            throw std::runtime_error("late failure");
        }(go));
    } // the scope goes; the task runs on to its end
    go.resolve({});
    // The task resumes here, throws, and its failure must reach the handler.
    QCoreApplication::processEvents();
    setUnhandledErrorHandler(previous);
    EXPECT_EQ(reported, std::vector<std::string>{"late failure"});
}

TEST(Scope, AThrowingCleanupDoesNotStopTheOthers)
{
    int reported = 0;
    const auto previous = setUnhandledErrorHandler([&](std::exception_ptr) { ++reported; });
    int cleanups = 0;
    {
        Scope scope;
        // Its exception must be reported and must not stop the other cleanup when the scope is
        // destroyed at the closing brace.
        scope.onDispose([] { throw std::runtime_error("cleanup failed"); });
        scope.onDispose([&] { ++cleanups; });
    }
    setUnhandledErrorHandler(previous);
    // Exactly one report, from the one throwing cleanup.
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(cleanups, 1);
}

} // namespace
} // namespace velmora
