// switchByKey: inner streams kept while their key is named, made for new keys and for keys
// whose stream ended, cancelled for keys no longer named; its errors, its end, its cancel.

#include "support/keyed_switch.h"

#include "common/run_task.h"
#include "common/stream_recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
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
using Output = KeyedLatest<std::string, int>;

std::exception_ptr failure(const std::string& what) { return std::make_exception_ptr(std::runtime_error(what)); }

// A source value names its keys as words: "a b" names a and b.
std::vector<std::string> words(const std::string& value)
{
    std::istringstream in(value);
    std::vector<std::string> keys;
    for (std::string key; in >> key;)
        keys.push_back(key);
    return keys;
}

class KeyedSwitchTest : public ::testing::Test {
protected:
    std::shared_ptr<Log> trace = std::make_shared<Log>();
    StreamController<std::string> source{[trace = trace] { trace->push_back("listen source"); }};
    // The inner stream made last for each key; a key in `slow` has a teardown that waits.
    std::map<std::string, StreamController<int>> inners;
    std::map<std::string, std::shared_ptr<DeferredSignal>> slow;
    std::vector<Subscription> listened;

    void TearDown() override
    {
        for (auto& gate : slow)
            gate.second->resolve({});
        testing::runTask(cancelAll(listened));
    }

    StreamRecorder<Output> record()
    {
        StreamRecorder<Output> r(switchByKey(
            source.stream(),
            [](const std::string& value) {
                if (value == "throw")
                    throw std::runtime_error("no keys");
                return words(value);
            },
            [this](const std::string& value, const std::string& key) {
                if (key == "bad")
                    throw std::runtime_error("cannot make bad");
                trace->push_back("make " + key + " for " + value);
                const auto gate = slow.count(key) ? slow[key] : nullptr;
                inners.insert_or_assign(
                    key, StreamController<int>([trace = trace, key] { trace->push_back("listen " + key); },
                                               [trace = trace, key, gate]() -> QCoro::Task<void> {
                                                   trace->push_back("cancel " + key);
                                                   if (gate)
                                                       co_await *gate;
                                                   trace->push_back("stopped " + key);
                                               }));
                return inners.at(key).stream();
            }));
        listened.push_back(r.subscription());
        return r;
    }
};

// Each output as "source: latest latest …".
Log heard(const StreamRecorder<Output>& r)
{
    Log log;
    for (const auto& output : r.values()) {
        std::string line = output.source + ":";
        for (const int v : output.latest)
            line += " " + std::to_string(v);
        log.push_back(line);
    }
    return log;
}

TEST_F(KeyedSwitchTest, KeepsTheStreamsOfKeysStillNamedAndSwitchesTheOthers)
{
    auto r = record();
    source.add("a b");
    settle();
    inners.at("a").add(1);
    settle();
    EXPECT_THAT(heard(r), IsEmpty()); // b has not delivered yet
    inners.at("b").add(2);
    inners.at("a").add(3);
    settle();
    EXPECT_THAT(heard(r), ElementsAre("a b: 1 2", "a b: 3 2"));

    // b stays with its latest value; a goes; c is new and awaited.
    StreamController<int> oldA = inners.at("a");
    source.add("c b");
    settle();
    oldA.add(99); // replaced: dropped
    inners.at("b").add(4);
    settle();
    EXPECT_EQ(r.values().size(), 2u);
    inners.at("c").add(5);
    settle();
    // The same keys again: delivered at once, nothing made or cancelled.
    source.add("c  b");
    settle();
    EXPECT_THAT(heard(r), ElementsAre("a b: 1 2", "a b: 3 2", "c b: 5 4", "c  b: 5 4"));
    // The stream replaced is cancelled before the new one is listened to.
    EXPECT_THAT(*trace, ElementsAre("listen source", "make a for a b", "make b for a b", "listen a", "listen b",
                                    "make c for c b", "cancel a", "stopped a", "listen c"));

    // A key named twice is one stream; a value with no keys is delivered as it comes.
    source.add("b b");
    source.add("");
    settle();
    EXPECT_THAT(heard(r), ElementsAre("a b: 1 2", "a b: 3 2", "c b: 5 4", "c  b: 5 4", "b b: 4 4", ":"));
    EXPECT_TRUE(r.errors().empty());
}

TEST_F(KeyedSwitchTest, AnEndedStreamIsMadeAgainWhenItsKeyIsNamedAgain)
{
    auto r = record();
    source.add("a");
    settle();
    inners.at("a").add(1);
    inners.at("a").close();
    settle();
    source.add("a");
    settle();
    EXPECT_THAT(heard(r), ElementsAre("a: 1")); // the new stream has not delivered yet
    inners.at("a").add(2);
    settle();
    EXPECT_THAT(heard(r), ElementsAre("a: 1", "a: 2"));
    EXPECT_EQ(std::count(trace->begin(), trace->end(), std::string("make a for a")), 2);
}

TEST_F(KeyedSwitchTest, ErrorsPassOnAndAFailedStepLeavesThePreviousValueInForce)
{
    auto r = record();
    source.add("a");
    settle();
    inners.at("a").add(1);
    settle();
    StreamController<int> oldA = inners.at("a");
    source.add("throw");
    source.add("a bad");
    source.addError(failure("source hiccup"));
    settle();
    oldA.addError(failure("inner hiccup"));
    oldA.add(2);
    settle();
    EXPECT_THAT(heard(r), ElementsAre("a: 1", "a: 2"));
    std::vector<std::string> errors;
    for (const auto& e : r.errors()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            errors.push_back(ex.what());
        }
    }
    EXPECT_THAT(errors, ElementsAre("no keys", "cannot make bad", "source hiccup", "inner hiccup"));
    EXPECT_EQ(std::count(trace->begin(), trace->end(), std::string("cancel a")), 0);

    // A replaced stream's error is dropped like its values.
    source.add("b");
    settle();
    oldA.addError(failure("late"));
    settle();
    EXPECT_EQ(r.errors().size(), 4u);
}

TEST_F(KeyedSwitchTest, EndsWhenTheSourceAndEveryStreamInForceHaveEnded)
{
    auto r = record();
    source.add("a b");
    settle();
    source.close();
    inners.at("a").close();
    settle();
    EXPECT_FALSE(r.done());
    inners.at("b").close();
    settle();
    EXPECT_TRUE(r.done());
}

TEST_F(KeyedSwitchTest, CancelWaitsForEveryTeardownAlsoOfAReplacedStream)
{
    slow["a"] = std::make_shared<DeferredSignal>();
    auto r = record();
    source.add("a b");
    settle();
    source.add("b"); // a's cancellation starts and waits
    settle();
    auto cancelling = r.cancel();
    settle();
    EXPECT_FALSE(cancelling.isReady());
    EXPECT_THAT(*trace, ElementsAre("listen source", "make a for a b", "make b for a b", "listen a", "listen b",
                                    "cancel a", "cancel b", "stopped b"));
    slow["a"]->resolve({});
    testing::runTask(std::move(cancelling));
    EXPECT_EQ(trace->back(), "stopped a");
}

} // namespace
} // namespace velmora
