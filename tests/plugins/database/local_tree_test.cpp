// The realtime client's local tree as pure logic: the server's data, our pending writes
// and what a listener sees, fed by hand the way the session and the request queue feed
// it, with no socket or timer.

#include "plugins/database/local_tree.h"

#include "wire/rtdb_hash.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace velmora::database {
namespace {

using wire::Path;

const DateTime serverTime = DateTime::fromMillisecondsSinceEpoch(1'767'614'400'000, true);

Path at(const std::string& text)
{
    return *wire::parsePath(text);
}

std::string errorCode(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RealtimeDatabaseError& e) {
        return e.code();
    } catch (const std::exception& e) {
        return e.what();
    }
}

// What one listener was given.
struct Seen {
    std::vector<Json> values;
    std::vector<std::string> errors;

    ViewListener listener()
    {
        return {[this](const Json& value) { values.push_back(value); },
                [this](std::exception_ptr error) { errors.push_back(errorCode(error)); }};
    }
};

class LocalTreeTest : public ::testing::Test {
protected:
    LocalTree tree{[] { return serverTime; }};
};

// --- what a listener sees -----------------------------------------------------------------

// One thing the session or the request queue tells the tree. Writes are counted from 0 in
// the order they were made; `accept` and `refuse` name one by that count.
struct Step {
    enum class Kind { listenAccepted, serverSet, serverMerge, serverRemoved, write, accept, refuse };
    Kind kind;
    const char* path = "";
    Json value = nullptr;
    int write = 0;
};

Step listenAccepted()
{
    return {Step::Kind::listenAccepted};
}
Step serverSet(const char* path, Json value)
{
    return {Step::Kind::serverSet, path, std::move(value)};
}
Step serverMerge(const char* path, Json children)
{
    return {Step::Kind::serverMerge, path, std::move(children)};
}
Step serverRemoved(const char* path)
{
    return {Step::Kind::serverRemoved, path};
}
Step write(const char* path, Json value)
{
    return {Step::Kind::write, path, std::move(value)};
}
Step accept(int write)
{
    return {Step::Kind::accept, "", nullptr, write};
}
Step refuse(int write)
{
    return {Step::Kind::refuse, "", nullptr, write};
}

struct ViewCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<Json> seen; // by the listener of "rooms/a", in order
    Json server;            // the server's data at "rooms/a" as the tree holds it at the end
};

std::vector<ViewCase> viewCases()
{
    return {
        {"OurWriteShowsBeforeTheServerAnswersTheListen",
         {write("rooms/a", "ours"), refuse(0), serverSet("rooms/a", "theirs"), listenAccepted()},
         {"ours", "theirs"},
         "theirs"},
        {"AWriteTheServerEchoedIsNotKeptOverWhatItSent",
         {write("rooms/a", "ours"), listenAccepted(), serverSet("rooms/a", "theirs"), accept(0)},
         {"ours", "theirs"},
         "theirs"},
        {"NothingShowsBeforeTheListenIsAnswered",
         {serverSet("rooms/a", 1), write("rooms/a/b", 2), listenAccepted()},
         {Json{{"b", 2}}},
         1},
        {"AWriteBelowTheViewIsLaidOverTheServersData",
         {serverSet("rooms/a", {{"b", 1}}), listenAccepted(), write("rooms/a/c", 2), refuse(0)},
         {Json{{"b", 1}}, Json{{"b", 1}, {"c", 2}}, Json{{"b", 1}}},
         Json{{"b", 1}}},
        {"AnAcceptedWriteTheServerDidNotEchoBecomesServerData",
         {listenAccepted(), write("rooms/a/b", 1), accept(0)},
         {nullptr, Json{{"b", 1}}},
         Json{{"b", 1}}},
        {"AMergeUnderAPendingWriteShowsOnceTheWriteIsAnswered",
         {listenAccepted(), write("rooms/a", {{"x", 1}}), serverMerge("rooms/a", {{"y", 2}}), accept(0)},
         {nullptr, Json{{"x", 1}}, Json{{"y", 2}}},
         Json{{"y", 2}}},
        {"AMergeBesideAPendingWriteShowsAtOnce",
         {listenAccepted(), write("rooms/a/x", 1), serverMerge("rooms/a", {{"y", 2}, {"z/w", 3}})},
         {nullptr, Json{{"x", 1}}, Json{{"x", 1}, {"y", 2}, {"z", {{"w", 3}}}}},
         Json{{"y", 2}, {"z", {{"w", 3}}}}},
        {"WritesApplyInTheOrderTheyWereMade",
         {listenAccepted(), write("rooms/a", {{"b", 1}, {"c", 1}}), write("rooms/a/b", 2), refuse(0)},
         {nullptr, Json{{"b", 1}, {"c", 1}}, Json{{"b", 2}, {"c", 1}}, Json{{"b", 2}}},
         nullptr},
        {"ALaterWriteAboveHidesAnEarlierOneBelow",
         {listenAccepted(), write("rooms/a/b", 2), write("rooms/a", "whole"), refuse(1)},
         {nullptr, Json{{"b", 2}}, "whole", Json{{"b", 2}}},
         nullptr},
        {"TheSameValueAgainIsNoChange",
         {listenAccepted(), serverSet("rooms/a", 1), serverSet("rooms/a", 1), write("rooms/a", 1), accept(0)},
         {nullptr, 1},
         1},
        {"ASetAboveTheViewReachesIt",
         {listenAccepted(), serverSet("rooms", {{"a", 5}, {"b", 6}}), serverSet("rooms/b", nullptr)},
         {nullptr, 5},
         5},
        {"TheServerTimePlaceholderShowsAsTheEstimatedServerTime",
         {listenAccepted(), write("rooms/a/since", RealtimeDatabase::serverTimestamp())},
         {nullptr, Json{{"since", serverTime.millisecondsSinceEpoch()}}},
         nullptr},
        // The connection goes: the server applies our on-disconnect removal; the write
        // stays pending and is sent again. On the new connection the server answers the
        // listen again and sends its data, which already holds the write.
        {"AfterAReconnect",
         {serverSet("rooms/a", {{"b", 1}}), listenAccepted(), write("rooms/a/c", 2), serverRemoved("rooms/a/b"),
          listenAccepted(), serverSet("rooms/a", {{"c", 2}, {"d", 3}}), accept(0)},
         {Json{{"b", 1}}, Json{{"b", 1}, {"c", 2}}, Json{{"c", 2}}, Json{{"c", 2}, {"d", 3}}},
         Json{{"c", 2}, {"d", 3}}},
    };
}

void PrintTo(const ViewCase& c, std::ostream* out)
{
    *out << c.name;
}

class ListenerViewTest : public LocalTreeTest, public ::testing::WithParamInterface<ViewCase> {};

TEST_P(ListenerViewTest, SeesTheServersDataWithOurPendingWritesOverIt)
{
    const Path view = at("rooms/a");
    ASSERT_TRUE(tree.openView(view));
    Seen seen;
    tree.addListener(view, seen.listener());
    std::vector<std::uint64_t> writes;
    for (const Step& step : GetParam().steps) {
        switch (step.kind) {
        case Step::Kind::listenAccepted:
            tree.listenAccepted(view);
            break;
        case Step::Kind::serverSet:
            tree.serverSet(at(step.path), step.value);
            break;
        case Step::Kind::serverMerge:
            ASSERT_TRUE(tree.serverMerge(at(step.path), step.value));
            break;
        case Step::Kind::serverRemoved:
            tree.serverRemoved({at(step.path)});
            break;
        case Step::Kind::write:
            writes.push_back(tree.addWrite(at(step.path), step.value));
            break;
        case Step::Kind::accept:
        case Step::Kind::refuse:
            tree.finishWrite(writes.at(static_cast<std::size_t>(step.write)), step.kind == Step::Kind::accept);
            break;
        }
    }
    EXPECT_EQ(seen.values, GetParam().seen);
    EXPECT_EQ(tree.serverHash(view), wire::nodeHash(GetParam().server));
    EXPECT_TRUE(seen.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Steps, ListenerViewTest, ::testing::ValuesIn(viewCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalTreeTest, ARefusedMergeChangesNothing)
{
    const Path view = at("rooms/a");
    tree.openView(view);
    Seen seen;
    tree.addListener(view, seen.listener());
    tree.serverSet(view, {{"b", 1}});
    tree.listenAccepted(view);
    const std::string before = tree.serverHash(view);

    EXPECT_FALSE(tree.serverMerge(view, {{"c", 2}, {"bad.key", 3}}));
    EXPECT_FALSE(tree.serverMerge(view, "no map"));
    EXPECT_EQ(tree.serverHash(view), before);
    EXPECT_EQ(seen.values, (std::vector<Json>{Json{{"b", 1}}}));
}

TEST_F(LocalTreeTest, ALateListenerIsGivenTheLastValueAndListenersMayEndEachOtherWhileCalled)
{
    const Path view = at("rooms/a");
    tree.openView(view);
    tree.listenAccepted(view);
    Seen late;
    tree.addListener(view, late.listener());
    EXPECT_EQ(late.values, (std::vector<Json>{nullptr}));

    // The first listener ends the second from inside its callback: the second is not
    // called with the value, and ending it does not release the view the first still holds.
    std::uint64_t second = 0;
    std::vector<bool> released;
    Seen first;
    const std::uint64_t firstId = tree.addListener(view, {[&](const Json& value) {
                                                              first.values.push_back(value);
                                                              if (second)
                                                                  released.push_back(tree.removeListener(view, std::exchange(second, 0)));
                                                          },
                                                          {}});
    Seen ended;
    second = tree.addListener(view, ended.listener());
    tree.serverSet(view, 7);
    EXPECT_EQ(first.values, (std::vector<Json>{nullptr, 7}));
    EXPECT_EQ(ended.values, (std::vector<Json>{nullptr}));
    EXPECT_EQ(released, (std::vector<bool>{false}));
    EXPECT_FALSE(tree.removeListener(view, firstId));
}

// --- pruning --------------------------------------------------------------------------------

struct PruneCase {
    const char* name;
    std::vector<const char*> views; // each with one listener
    const char* ended;              // the view whose listener ends
    bool released;                  // the view went (the server is to be told)
    Json left;                      // the server's data at "rooms" afterwards
};

TEST_F(LocalTreeTest, DataNoViewCoversAnyMoreIsDropped)
{
    const Json full = {{"a", {{"b", 1}}}, {"b", 2}};
    const PruneCase cases[] = {
        {"TheOnlyView", {"rooms/a"}, "rooms/a", true, {{"b", 2}}},
        {"AViewAboveKeepsIt", {"rooms", "rooms/a"}, "rooms/a", true, full},
        {"AViewBelowKeepsIt", {"rooms/a/b", "rooms/a"}, "rooms/a", true, full},
        {"AViewBesideDoesNot", {"rooms/a", "rooms/b"}, "rooms/b", true, {{"a", {{"b", 1}}}}},
        {"NoSuchView", {"rooms/a"}, "rooms/c", false, full},
    };
    for (const auto& c : cases) {
        LocalTree fresh([] { return serverTime; });
        std::map<std::string, std::uint64_t> listeners;
        for (const char* path : c.views) {
            fresh.openView(at(path));
            listeners[path] = fresh.addListener(at(path), {});
        }
        fresh.serverSet(at("rooms"), full);
        EXPECT_EQ(fresh.removeListener(at(c.ended), listeners[c.ended]), c.released) << c.name;
        EXPECT_EQ(fresh.serverHash(at("rooms")), wire::nodeHash(c.left)) << c.name;
    }
}

TEST_F(LocalTreeTest, ARevokedViewEndsItsListenersAndDropsItsData)
{
    const Path view = at("rooms/a");
    tree.openView(view);
    Seen seen;
    tree.addListener(view, seen.listener());
    tree.serverSet(view, 1);
    tree.listenAccepted(view);
    EXPECT_TRUE(tree.holdsComplete(at("rooms/a/b")));

    tree.failView(view, "permission_denied", "revoked");
    EXPECT_EQ(seen.errors, (std::vector<std::string>{"permission_denied"}));
    EXPECT_EQ(tree.serverHash(view), wire::nodeHash(nullptr));
    EXPECT_FALSE(tree.holdsComplete(view));
    EXPECT_TRUE(tree.viewPaths().empty());
    // A write answered after its view went is not kept.
    const auto id = tree.addWrite(view, 2);
    tree.finishWrite(id, true);
    EXPECT_EQ(tree.serverHash(view), wire::nodeHash(nullptr));
}

TEST_F(LocalTreeTest, FailingEverythingEndsEveryListenerOnce)
{
    Seen a;
    Seen b;
    tree.openView(at("rooms/a"));
    tree.addListener(at("rooms/a"), a.listener());
    tree.addListener(at("rooms/a"), b.listener());
    tree.openView(at("rooms/b"));
    tree.addListener(at("rooms/b"), b.listener());
    tree.failAll("shut down");
    EXPECT_EQ(a.errors, (std::vector<std::string>{"disconnected"}));
    EXPECT_EQ(b.errors, (std::vector<std::string>{"disconnected", "disconnected"}));
    EXPECT_TRUE(tree.viewPaths().empty());
}

// --- transactions ---------------------------------------------------------------------------

// Adds one to "n" of what it is given, and keeps what it was given.
struct Increment {
    std::vector<Json>* given;
    std::optional<Json> operator()(const Json& current) const
    {
        given->push_back(current);
        return Json{{"n", current.value("n", 0) + 1}};
    }
};

TEST_F(LocalTreeTest, ATransactionRetriedOnAChangedHashRunsOnTheNewDataWithoutItsOwnWrite)
{
    const Path path = at("rooms/a");
    tree.openView(path);
    Seen seen;
    tree.addListener(path, seen.listener());
    tree.serverSet(path, {{"n", 1}});
    tree.listenAccepted(path);

    LocalTree::Transaction t{path};
    tree.beginTransaction(t);
    std::vector<Json> given;
    const auto first = tree.runTransaction(t, Increment{&given});
    ASSERT_EQ(first.outcome, LocalTree::Run::Outcome::propose);
    EXPECT_EQ(first.proposed, (Json{{"n", 2}}));
    EXPECT_EQ(first.hash, wire::nodeHash(Json{{"n", 1}}));

    // Another client got there first: the server has new data and calls our hash stale.
    tree.serverSet(path, {{"n", 5}});
    const auto second = tree.runTransaction(t, Increment{&given});
    ASSERT_EQ(second.outcome, LocalTree::Run::Outcome::propose);
    EXPECT_EQ(given, (std::vector<Json>{Json{{"n", 1}}, Json{{"n", 5}}})) << "its own proposal is not what it is given";
    EXPECT_EQ(second.hash, wire::nodeHash(Json{{"n", 5}}));
    EXPECT_NE(second.hash, first.hash);

    EXPECT_EQ(tree.commitTransaction(t), (Json{{"n", 6}}));
    EXPECT_FALSE(tree.endTransaction(t)) << "the listener still holds the view";
    // The proposal showed at once and stayed over the pushed data; the committed value
    // is the server's now.
    EXPECT_EQ(seen.values, (std::vector<Json>{Json{{"n", 1}}, Json{{"n", 2}}, Json{{"n", 6}}}));
    EXPECT_EQ(tree.serverHash(path), wire::nodeHash(Json{{"n", 6}}));
}

struct EndCase {
    const char* name;
    TransactionHandler handler;
    LocalTree::Run::Outcome outcome;
    const char* error; // "" for none
};

TEST_F(LocalTreeTest, ATransactionThatEndsLeavesNoWriteAndReleasesItsView)
{
    using Outcome = LocalTree::Run::Outcome;
    const EndCase cases[] = {
        {"Aborted", [](const Json&) { return std::optional<Json>(); }, Outcome::abort, ""},
        {"HandlerThrows", [](const Json&) -> std::optional<Json> { throw std::runtime_error("handler failed"); },
         Outcome::fail, "handler failed"},
        {"ValueTheDatabaseCannotHold", [](const Json&) { return std::optional<Json>(Json{{"a.b", 1}}); }, Outcome::fail,
         "invalid_value"},
        // Proposed, then refused by the server.
        {"Refused", [](const Json&) { return std::optional<Json>(2); }, Outcome::propose, ""},
    };
    for (const auto& c : cases) {
        LocalTree fresh([] { return serverTime; });
        const Path path = at("rooms/a");
        LocalTree::Transaction t{path};
        ASSERT_TRUE(fresh.openView(path));
        fresh.beginTransaction(t);
        fresh.serverSet(path, 1);
        fresh.listenAccepted(path);

        const auto run = fresh.runTransaction(t, c.handler);
        EXPECT_EQ(run.outcome, c.outcome) << c.name;
        EXPECT_EQ(run.current, 1) << c.name;
        EXPECT_EQ(run.error ? errorCode(run.error) : "", c.error) << c.name;
        EXPECT_TRUE(fresh.endTransaction(t)) << c.name;
        EXPECT_EQ(t.writeId, 0u) << c.name;
        EXPECT_EQ(fresh.visible(path), Json()) << c.name << ": the view's data went with it";
    }
}

} // namespace
} // namespace velmora::database
