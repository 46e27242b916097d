/*
 * Tests the single-listener Stream, its controller and its combinators. Sources deliver only from
 * the event loop, never from inside listen. A stream has one listener even through copies. Cancel
 * drops queued events and returns a task that completes after the asynchronous teardown, and done
 * follows the teardown. map, replaceError, switchMap and combineLatest are checked for how they
 * convert values and errors, when they end and how they cancel their inputs. Helpers print a
 * recorder's events as text, capture the unhandled-error hook, and build hand-fed sources with
 * traced listens and teardowns that a Gate can hold open.
 */
#include "support/stream.h"

#include "common/run_task.h"
#include "common/stream_recorder.h"

#include <QCoreApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Log = std::vector<std::string>;
using testing::settle;
using testing::StreamRecorder;

// The text overloads let events() print any value type a recorder holds; vectors print as "[1,2]"
// without spaces.
std::string text(int v) { return std::to_string(v); }
std::string text(const std::string& v) { return v; }
std::string text(const std::vector<int>& v)
{
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i)
        out += (i ? "," : "") + std::to_string(v[i]);
    return out + "]";
}

// Reads the text of a std::exception held in an exception_ptr by rethrowing and catching it.
std::string message(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    }
}

std::exception_ptr failure(const std::string& what) { return std::make_exception_ptr(std::runtime_error(what)); }

// Every event a recorder heard, in order: values as text, "e:<what>", "done".
template <typename T>
Log events(const testing::StreamRecorder<T>& recorder)
{
    Log log;
    // Keeps separate cursors into values and errors, because order() records only the kind of each
    // event, while each kind's payloads sit in their own list.
    std::size_t value = 0;
    std::size_t error = 0;
    for (const auto event : recorder.order()) {
        switch (event) {
        case testing::StreamRecorder<T>::Event::value: log.push_back(text(recorder.values()[value++])); break;
        case testing::StreamRecorder<T>::Event::error: log.push_back("e:" + message(recorder.errors()[error++])); break;
        case testing::StreamRecorder<T>::Event::done: log.push_back("done"); break;
        }
    }
    return log;
}

// Records what reaches the process-wide unhandled-error hook during a test.
class UnhandledErrors {
public:
    // Swaps in a handler that records each error's text. The destructor reinstalls the replaced
    // handler, so the hook returns to normal when the test's instance goes out of scope.
    UnhandledErrors()
        : _previous(setUnhandledErrorHandler([this](std::exception_ptr e) { seen.push_back(message(e)); }))
    {
    }
    ~UnhandledErrors() { setUnhandledErrorHandler(std::move(_previous)); }
    Log seen;

private:
    UnhandledErrorHandler _previous;
};

// A door a coroutine can wait at until the test opens it.
class Gate {
public:
    // The signal is passed by value into a static coroutine, so the waiting frame holds its own
    // copy rather than a reference into this Gate.
    QCoro::Task<void> wait() { return waitOn(_opened); }
    void open() { _opened.resolve({}); }

private:
    static QCoro::Task<void> waitOn(DeferredSignal opened) { co_await opened; }
    DeferredSignal _opened;
};

// A hand-fed stream that notes its listen and its teardown; its teardown can be made slow.
struct Source {
    StreamController<int> controller;
    std::shared_ptr<Log> trace;
    std::string name;
    std::shared_ptr<Gate> gate; // set: the teardown waits for it

    // controller is declared first, so it is initialized first and copies the arguments before
    // trace, name and gate move them out.
    Source(std::shared_ptr<Log> traceLog, std::string sourceName, std::shared_ptr<Gate> slowTeardown = nullptr)
        : controller(makeController(traceLog, sourceName, slowTeardown))
        , trace(std::move(traceLog))
        , name(std::move(sourceName))
        , gate(std::move(slowTeardown))
    {
    }

    // The listen callback logs "listen <name>". The teardown logs "cancel", waits on the gate if
    // one is set, then logs "stopped". The gap between cancel and stopped shows whether something
    // waited for the teardown.
    static StreamController<int> makeController(std::shared_ptr<Log> trace, std::string name, std::shared_ptr<Gate> gate)
    {
        return StreamController<int>([trace, name] { trace->push_back("listen " + name); },
                                     [trace, name, gate]() -> QCoro::Task<void> {
                                         trace->push_back("cancel " + name);
                                         if (gate)
                                             co_await gate->wait();
                                         trace->push_back("stopped " + name);
                                     });
    }
    Stream<int> stream() const { return controller.stream(); }
    void add(int v) const { controller.add(v); }
};

// --- sources -----------------------------------------------------------------------------

TEST(StreamSources, DeliverFromTheEventLoopNeverFromListen)
{
    // Each case builds a fresh stream; the recorder must see nothing before settle and exactly the
    // expected events after it.
    struct Case {
        const char* name;
        std::function<Stream<int>()> make;
        Log expected;
    };
    const std::vector<Case> cases = {
        {"value", [] { return Stream<int>::value(7); }, {"7", "done"}},
        {"error", [] { return Stream<int>::error(failure("boom")); }, {"e:boom", "done"}},
        {"empty", [] { return Stream<int>(); }, {"done"}},
        {"ready task", [] { return Stream<int>::fromTask([]() -> QCoro::Task<int> { co_return 3; }); }, {"3", "done"}},
        {"failed task",
         [] {
             return Stream<int>::fromTask([]() -> QCoro::Task<int> {
                 // The co_return makes the lambda a coroutine, so the throw surfaces as a failed
                 // task rather than at the call.
                 throw std::runtime_error("no");
                 co_return 0;
             });
         },
         {"e:no", "done"}},
        {"throwing producer",
         [] {
             // The producer adds a value and then throws. The recorder must see the value, then
             // the throw as an error event, then done.
             return Stream<int>([](StreamSink<int> sink) -> Teardown {
                 sink.add(1);
                 throw std::runtime_error("bad producer");
             });
         },
         {"1", "e:bad producer", "done"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRecorder<int> r(c.make());
        // Nothing may arrive synchronously from listen, even when the value is already known.
        EXPECT_THAT(events(r), IsEmpty());
        settle();
        EXPECT_EQ(events(r), c.expected);
        // Each of these sources ends by itself, so the recorder is inactive once settled.
        EXPECT_FALSE(r.isActive());
    }
}

TEST(StreamSources, FromTaskStartsOnListenAndDeliversAPendingResult)
{
    int started = 0;
    Gate gate;
    // fromTask takes a factory, not a task, so nothing runs before listen.
    auto stream = Stream<int>::fromTask([&]() -> QCoro::Task<int> {
        ++started;
        co_await gate.wait();
        co_return 42;
    });
    EXPECT_EQ(started, 0);
    StreamRecorder<int> r(stream);
    // The task starts synchronously at listen, though its result only comes through the loop.
    EXPECT_EQ(started, 1);
    settle();
    // While the task waits on the gate, the recorder stays active with no events.
    EXPECT_THAT(events(r), IsEmpty());
    EXPECT_TRUE(r.isActive());
    gate.open();
    settle();
    EXPECT_THAT(events(r), ElementsAre("42", "done"));
}

TEST(StreamSources, FromTaskResultAfterCancelIsDropped)
{
    Gate gate;
    StreamRecorder<int> r(Stream<int>::fromTask([&]() -> QCoro::Task<int> {
        co_await gate.wait();
        co_return 1;
    }));
    // The cancel completes while the task still waits on the gate; the result produced afterwards
    // is discarded.
    testing::runTask(r.cancel());
    gate.open();
    settle();
    EXPECT_THAT(events(r), IsEmpty());
}

// --- listening rules ---------------------------------------------------------------------

TEST(StreamListening, OnlyOneListenerEvenThroughACopy)
{
    auto stream = Stream<int>::value(1);
    // The copy refers to the same stream, so listening through it counts as a second listen.
    auto copy = stream;
    StreamRecorder<int> r(stream);
    EXPECT_THROW(stream.listen([](int) {}), std::logic_error);
    EXPECT_THROW(copy.listen([](int) {}), std::logic_error);
    // A map of an already listened stream would have to listen to the source too, so its listen
    // throws as well.
    EXPECT_THROW(stream.map([](int v) { return v; }).listen([](int) {}), std::logic_error);
    settle();
    EXPECT_THAT(events(r), ElementsAre("1", "done"));
}

TEST(StreamListening, NothingIsDeliveredAfterCancelNotEvenQueuedEvents)
{
    StreamController<int> controller;
    controller.add(1); // buffered until listen, then queued
    controller.add(2);
    StreamRecorder<int> r(controller.stream());
    // Cancelled before settle: the two buffered values were queued for delivery but must be
    // dropped.
    r.cancel();
    EXPECT_FALSE(r.isActive());
    controller.add(3);
    controller.close();
    settle();
    EXPECT_THAT(events(r), IsEmpty());
}

TEST(StreamListening, CancelFromInsideOnDataStopsTheRest)
{
    StreamController<int> controller;
    auto log = std::make_shared<Log>();
    // Held through a shared_ptr so the callback can reach the subscription that listen returns
    // afterwards; the callback's copy forms the cycle broken at the end.
    auto subscription = std::make_shared<Subscription>();
    *subscription = controller.stream().listen([log, subscription](int v) {
        log->push_back(text(v));
        subscription->cancel();
    });
    controller.add(1);
    // Both values are queued before settle; cancelling inside the first callback must drop the
    // second.
    controller.add(2);
    settle();
    controller.add(3);
    settle();
    EXPECT_THAT(*log, ElementsAre("1"));
    // Cancelling from inside the callback also detaches the controller's listener.
    EXPECT_FALSE(controller.hasListener());
    *subscription = Subscription(); // breaks the cycle the test itself made
}

TEST(StreamListening, ThrowingCallbacksAndUnhandledErrorsGoToTheHook)
{
    UnhandledErrors hook;
    StreamController<int> controller;
    auto log = std::make_shared<Log>();
    auto sub = controller.stream().listen([log](int v) {
        if (v == 2)
            throw std::runtime_error("listener broke");
        log->push_back(text(v));
    }); // no error callback
    // The listener throws on 2. That failure goes to the hook, and delivery continues with 3.
    // "unheard" also reaches the hook, because listen was given no error callback.
    controller.add(1);
    controller.add(2);
    controller.addError(failure("unheard"));
    controller.add(3);
    controller.close();
    settle();
    EXPECT_THAT(*log, ElementsAre("1", "3"));
    EXPECT_THAT(hook.seen, ElementsAre("listener broke", "unheard"));
    // Close ended the subscription even though errors were routed to the hook along the way.
    EXPECT_FALSE(sub.isActive());
}

TEST(StreamListening, CancelWaitsForTheTeardownAndIsIdempotent)
{
    auto trace = std::make_shared<Log>();
    auto gate = std::make_shared<Gate>();
    Source source(trace, "s", gate);
    StreamRecorder<int> r(source.stream());
    // Both cancels return tasks that wait for the one teardown, and the trace shows that teardown
    // ran once.
    auto first = r.cancel();
    auto second = r.cancel();
    settle();
    EXPECT_FALSE(first.isReady());
    EXPECT_FALSE(second.isReady());
    gate->open();
    testing::runTask(std::move(first));
    testing::runTask(std::move(second));
    testing::runTask(r.cancel()); // after completion: at once
    EXPECT_THAT(*trace, ElementsAre("listen s", "cancel s", "stopped s"));
}

TEST(StreamListening, DoneComesAfterTheTeardownHasCompleted)
{
    auto trace = std::make_shared<Log>();
    auto gate = std::make_shared<Gate>();
    Source source(trace, "s", gate);
    // The error callback is left empty; the third argument is the done callback.
    auto sub = source.stream().listen([](int) {}, {}, [trace] { trace->push_back("done"); });
    source.controller.close();
    settle();
    // Close started the teardown, and the subscription is already inactive, but done is withheld
    // while the gate holds the teardown open.
    EXPECT_THAT(*trace, ElementsAre("listen s", "cancel s"));
    EXPECT_FALSE(sub.isActive());
    gate->open();
    settle();
    EXPECT_THAT(*trace, ElementsAre("listen s", "cancel s", "stopped s", "done"));
}

TEST(StreamListening, TeardownMayBeAwaitedAfterEverythingElseIsGone)
{
    auto gate = std::make_shared<Gate>();
    auto stopped = std::make_shared<bool>(false);
    QCoro::Task<void> cancelling;
    {
        // The teardown captures only the gate and the flag by value, so it can run after the
        // controller and subscription are destroyed.
        StreamController<int> controller([] {}, [gate, stopped]() -> QCoro::Task<void> {
            co_await gate->wait();
            *stopped = true;
        });
        auto sub = controller.stream().map([](int v) { return v * 2; }).listen([](int) {});
        controller.add(1);
        // The cancel task is the only thing that survives the block.
        cancelling = sub.cancel();
    } // controller, stream, sink and subscription handle all gone
    settle();
    // The teardown is still held by the gate.
    EXPECT_FALSE(*stopped);
    gate->open();
    testing::runTask(std::move(cancelling));
    EXPECT_TRUE(*stopped);
}

// --- converting --------------------------------------------------------------------------

TEST(StreamMap, ConvertsAndTurnsFailuresIntoErrorEvents)
{
    StreamController<int> controller;
    // A throw from the conversion becomes an error event in place of that value; the stream goes
    // on.
    StreamRecorder<std::string> r(controller.stream().map([](int v) {
        if (v < 0)
            throw std::runtime_error("negative");
        return std::string(v, '*');
    }));
    controller.add(2);
    controller.add(-1);
    controller.addError(failure("upstream"));
    controller.add(3);
    controller.close();
    settle();
    // Upstream errors pass through map unchanged, and a failed conversion does not end the stream,
    // so 3 still arrives as "***".
    EXPECT_THAT(events(r), ElementsAre("**", "e:negative", "e:upstream", "***", "done"));
}

TEST(StreamReplaceError, ReplacesEachErrorByTheFallback)
{
    StreamController<int> controller;
    // Each error is replaced in place by the fallback -1, and the stream continues.
    StreamRecorder<int> r(controller.stream().replaceError(-1));
    controller.add(1);
    controller.addError(failure("a"));
    controller.add(2);
    controller.addError(failure("b"));
    controller.close();
    settle();
    EXPECT_THAT(events(r), ElementsAre("1", "-1", "2", "-1", "done"));
}

TEST(StreamCancel, CombinatorsCancelTheirInputs)
{
    struct Case {
        const char* name;
        // make receives the input streams, and inputs says how many sources to build.
        std::function<Stream<int>(std::vector<Stream<int>>)> make;
        int inputs;
    };
    const std::vector<Case> cases = {
        {"map", [](auto in) { return in[0].map([](int v) { return v; }); }, 1},
        {"replaceError", [](auto in) { return in[0].replaceError(0); }, 1},
        {"combineLatest of two", [](auto in) { return combineLatest(in[0], in[1], [](int a, int b) { return a + b; }); }, 2},
        {"combineLatest of a list",
         [](auto in) { return combineLatest(in).map([](const std::vector<int>& v) { return int(v.size()); }); }, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto trace = std::make_shared<Log>();
        std::vector<std::shared_ptr<Gate>> gates;
        std::vector<Source> sources;
        std::vector<Stream<int>> streams;
        for (int i = 0; i < c.inputs; ++i) {
            gates.push_back(std::make_shared<Gate>());
            // Each input gets its own gate, so the cancel can be held open one input at a time.
            sources.emplace_back(trace, "s" + text(i), gates.back());
            streams.push_back(sources.back().stream());
        }
        StreamRecorder<int> r(c.make(streams));
        // Every input gets 1, so even combineLatest has all of its inputs and emits once before
        // the cancel.
        for (auto& s : sources)
            s.add(1);
        settle();
        // Values added after this cancel must never be delivered.
        auto cancelling = r.cancel();
        for (auto& s : sources)
            s.add(2);
        settle();
        // The cancel task stays pending until the last gate opens: it waits for every input's
        // teardown, not just the first.
        for (int i = 0; i < c.inputs; ++i) {
            EXPECT_FALSE(cancelling.isReady());
            gates[i]->open();
            settle();
        }
        EXPECT_TRUE(cancelling.isReady());
        testing::runTask(std::move(cancelling));
        // s0 is torn down exactly once, even through a map over a combineLatest.
        EXPECT_EQ(std::count(trace->begin(), trace->end(), std::string("stopped s0")), 1);
        // In each case the inputs' 1s yield exactly one output value before the cancel.
        EXPECT_EQ(events(r).size(), 1u); // only the value from before the cancel
    }
}

// --- switch to the latest ----------------------------------------------------------------

class SwitchMapTest : public ::testing::Test {
protected:
    // Inner stream i is fed by inners[i]; inners made on demand with the given slow gates.
    std::shared_ptr<Log> trace = std::make_shared<Log>();
    // slow maps a value to a gate that holds its inner's teardown open. inners holds the latest
    // Source made for each mapped value.
    std::map<int, std::shared_ptr<Gate>> slow;
    std::map<int, std::unique_ptr<Source>> inners;
    std::unique_ptr<Source> source = std::make_unique<Source>(trace, "source");
    std::vector<Subscription> listened;

    // A live pipeline keeps itself alive until cancelled or ended: cancel what is left.
    void TearDown() override
    {
        for (auto& gate : slow)
            gate.second->open();
        testing::runTask(cancelAll(listened));
    }

    StreamRecorder<int> record()
    {
        StreamRecorder<int> r(switched());
        // The subscription is kept so TearDown can cancel whatever pipeline the test leaves
        // running.
        listened.push_back(r.subscription());
        return r;
    }

    Stream<int> switched()
    {
        // Negative values make the mapping throw. Any other value v makes a Source named
        // "inner<v>", whose teardown is slow if slow has a gate for v.
        return source->stream().switchMap([this](int v) {
            if (v < 0)
                throw std::runtime_error("cannot map " + text(v));
            trace->push_back("map " + text(v));
            // Assigning replaces any earlier Source made for the same value.
            inners[v] = std::make_unique<Source>(trace, "inner" + text(v), slow.count(v) ? slow[v] : nullptr);
            return inners[v]->stream();
        });
    }
};

TEST_F(SwitchMapTest, PassesTheCurrentInnerAndCancelsThePrevious)
{
    auto r = record();
    source->add(1);
    settle();
    inners[1]->add(10);
    inners[1]->add(11);
    settle();
    source->add(2);
    settle();
    inners[1]->add(12); // cancelled: dropped
    inners[2]->add(20);
    settle();
    EXPECT_THAT(events(r), ElementsAre("10", "11", "20"));
    // The mapping for 2 runs first; then inner1 is cancelled and fully stopped before inner2 is
    // listened to.
    EXPECT_THAT(*trace, ElementsAre("listen source", "map 1", "listen inner1", "map 2", "cancel inner1",
                                    "stopped inner1", "listen inner2"));
}

TEST_F(SwitchMapTest, HoldsTheSourceBackDuringASlowCancellationAndLosesNothing)
{
    slow[1] = std::make_shared<Gate>();
    auto r = record();
    source->add(1);
    settle();
    inners[1]->add(10);
    settle();
    // 2, 3, an error and 4 arrive while inner1's teardown is held by its gate.
    source->add(2);
    source->add(3);
    source->controller.addError(failure("source hiccup"));
    source->add(4);
    settle();
    // The mapping for 2 ran and the cancellation of inner 1 started; the rest waits.
    EXPECT_THAT(*trace, ElementsAre("listen source", "map 1", "listen inner1", "map 2", "cancel inner1"));
    // The source error is held back with the values, not delivered ahead of them.
    EXPECT_THAT(events(r), ElementsAre("10"));

    slow[1]->open();
    settle();
    // Once the gate opens, each queued value is mapped and switched in turn: each inner is
    // listened to and then replaced by the next, and only inner4 remains.
    EXPECT_THAT(*trace, ElementsAre("listen source", "map 1", "listen inner1", "map 2", "cancel inner1",
                                    "stopped inner1", "listen inner2", "map 3", "cancel inner2", "stopped inner2",
                                    "listen inner3", "map 4", "cancel inner3", "stopped inner3", "listen inner4"));
    inners[4]->add(40);
    settle();
    // The source error is passed on in sequence; inners 2 and 3 delivered nothing before they were
    // replaced.
    EXPECT_THAT(events(r), ElementsAre("10", "e:source hiccup", "40"));
}

TEST_F(SwitchMapTest, AFailedMappingIsAnErrorAndTheCurrentInnerKeepsRunning)
{
    auto r = record();
    source->add(1);
    settle();
    // -5 makes the mapping throw: the output gets an error, and inner1 stays in force.
    source->add(-5);
    settle();
    inners[1]->add(10);
    inners[1]->controller.addError(failure("inner hiccup"));
    inners[1]->add(11);
    settle();
    EXPECT_THAT(events(r), ElementsAre("e:cannot map -5", "10", "e:inner hiccup", "11"));
    // Neither a mapping error nor an inner error ends the output.
    EXPECT_TRUE(r.isActive());
}

TEST_F(SwitchMapTest, EndsWhenSourceAndCurrentInnerHaveBothEnded)
{
    // Both orders of ending are tried, with the fixture's source, inners and trace rebuilt each
    // round.
    for (const bool sourceFirst : {true, false}) {
        SCOPED_TRACE(sourceFirst ? "source ends first" : "inner ends first");
        trace->clear();
        inners.clear();
        source = std::make_unique<Source>(trace, "source");
        auto r = record();
        source->add(1);
        settle();
        (sourceFirst ? source->controller : inners[1]->controller).close();
        settle();
        // One side ending is not enough to end the output.
        EXPECT_THAT(events(r), IsEmpty());
        (sourceFirst ? inners[1]->controller : source->controller).close();
        settle();
        EXPECT_THAT(events(r), ElementsAre("done"));
    }
}

TEST_F(SwitchMapTest, SourceEndingWithoutValuesEndsTheOutput)
{
    auto r = record();
    source->controller.close();
    settle();
    // No inner was ever made, so the source's end alone ends the output.
    EXPECT_THAT(events(r), ElementsAre("done"));
}

TEST_F(SwitchMapTest, CancelWaitsForSourceAndInnerTeardowns)
{
    auto sourceGate = std::make_shared<Gate>();
    source = std::make_unique<Source>(trace, "source", sourceGate);
    slow[1] = std::make_shared<Gate>();
    auto r = record();
    source->add(1);
    settle();
    // Cancel tears down the source and the current inner together; its task waits for both gates.
    auto cancelling = r.cancel();
    settle();
    EXPECT_FALSE(cancelling.isReady());
    slow[1]->open();
    settle();
    // The inner's teardown has finished, but the source's is still held, so the cancel stays
    // pending.
    EXPECT_FALSE(cancelling.isReady());
    sourceGate->open();
    testing::runTask(std::move(cancelling));
    // Both teardowns start before either finishes: the two cancel entries come before any stopped
    // entry.
    EXPECT_THAT(*trace, ElementsAre("listen source", "map 1", "listen inner1", "cancel source", "cancel inner1",
                                    "stopped inner1", "stopped source"));
}

TEST_F(SwitchMapTest, CancelDuringASwitchListensToNoNewInner)
{
    slow[1] = std::make_shared<Gate>();
    auto r = record();
    source->add(1);
    settle();
    // 2 and 3 arrive while inner1's slow teardown holds the switch in progress.
    source->add(2);
    source->add(3);
    settle();
    auto cancelling = r.cancel();
    slow[1]->open();
    testing::runTask(std::move(cancelling));
    settle();
    // No mapping ran for 3, and inner2 was never listened to: a cancel during the switch stops it
    // at the pending step.
    EXPECT_EQ(inners.count(3), 0u);
    EXPECT_EQ(std::count(trace->begin(), trace->end(), std::string("listen inner2")), 0);
    // inner1 never delivered, so nothing at all was recorded.
    EXPECT_THAT(events(r), IsEmpty());
}

// --- combine the latest ------------------------------------------------------------------

TEST(StreamCombineLatest, ListWaitsForEveryInputThenDeliversTheLatestInOrder)
{
    StreamController<int> a, b, c;
    // The output vector follows the input order a, b, c, whatever order the values arrive in.
    StreamRecorder<std::vector<int>> r(combineLatest(std::vector{a.stream(), b.stream(), c.stream()}));
    a.add(1);
    a.add(2);
    c.add(30);
    settle();
    // a and c have values but b has none, so nothing is emitted yet.
    EXPECT_THAT(events(r), IsEmpty());
    b.add(20);
    settle();
    b.addError(failure("b failed"));
    c.add(31);
    a.add(3);
    a.close();
    b.close();
    settle();
    // a's 1 was overwritten by 2 before b first arrived. The error passes through without a
    // vector. Closing a and b does not end the output while c is open.
    EXPECT_THAT(events(r), ElementsAre("[2,20,30]", "e:b failed", "[2,20,31]", "[3,20,31]"));
    c.close();
    settle();
    // done comes once every input has ended.
    EXPECT_EQ(events(r).back(), "done");
}

TEST(StreamCombineLatest, EdgeCasesOfTheList)
{
    {
        SCOPED_TRACE("empty list: one empty vector, then done");
        // With no inputs, one empty vector is emitted at once, then done.
        StreamRecorder<std::vector<int>> r(combineLatest(std::vector<Stream<int>>{}));
        settle();
        EXPECT_THAT(events(r), ElementsAre("[]", "done"));
    }
    {
        SCOPED_TRACE("an input ends without a value: no value, done once all have ended");
        StreamController<int> a;
        // Stream<int>() ends without a value, so no vector can ever be built, yet a's error still
        // passes through.
        StreamRecorder<std::vector<int>> r(combineLatest(std::vector{a.stream(), Stream<int>()}));
        a.add(1);
        a.addError(failure("still passed on"));
        settle();
        EXPECT_THAT(events(r), ElementsAre("e:still passed on"));
        a.close();
        settle();
        EXPECT_THAT(events(r), ElementsAre("e:still passed on", "done"));
    }
    {
        SCOPED_TRACE("one-value inputs");
        // Each input gives one value and ends, so one vector is emitted and then done.
        StreamRecorder<std::vector<int>> r(combineLatest(std::vector{Stream<int>::value(1), Stream<int>::value(2)}));
        settle();
        EXPECT_THAT(events(r), ElementsAre("[1,2]", "done"));
    }
}

TEST(StreamCombineLatest, TwoThroughACombiningStep)
{
    StreamController<int> a;
    StreamController<std::string> b;
    // Two inputs of different types go through a combining function; a throw from it becomes an
    // error event.
    StreamRecorder<std::string> r(combineLatest(a.stream(), b.stream(), [](int n, const std::string& s) {
        if (n == 0)
            throw std::runtime_error("zero");
        return std::to_string(n) + s;
    }));
    a.add(1);
    settle();
    EXPECT_THAT(events(r), IsEmpty());
    b.add("x");
    // 0 makes the function throw, giving "e:zero"; the next value 2 still combines with "x".
    a.add(0);
    a.add(2);
    b.addError(failure("b failed"));
    b.add("y");
    a.close();
    settle();
    // After a has closed, b's "y" still combines with a's latest value 2.
    EXPECT_THAT(events(r), ElementsAre("1x", "e:zero", "2x", "e:b failed", "2y"));
    b.close();
    settle();
    EXPECT_EQ(events(r).back(), "done");
}

// --- the controller ----------------------------------------------------------------------

TEST(StreamControllerTest, BuffersUntilListenedAndStopsFeedingAfterCancel)
{
    int cancels = 0;
    // No listen callback is given; syncTeardown wraps a plain function as the teardown and counts
    // its runs.
    StreamController<int> controller({}, syncTeardown([&] { ++cancels; }));
    // Added before any listener, so the value and the error are both buffered until listen.
    controller.add(1);
    controller.addError(failure("early"));
    EXPECT_FALSE(controller.hasListener());
    StreamRecorder<int> r(controller.stream());
    EXPECT_TRUE(controller.hasListener());
    settle();
    EXPECT_THAT(events(r), ElementsAre("1", "e:early"));
    // Cancel runs the teardown once and detaches the listener.
    testing::runTask(r.cancel());
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(controller.hasListener());
    controller.add(2);
    settle();
    // The value added after the cancel is dropped, so only the buffered events remain.
    EXPECT_THAT(events(r), ElementsAre("1", "e:early"));
}

} // namespace
} // namespace velmora
