/*
 * Checks ChangeNotifier through a subclass that can trigger notifyListeners. addListener returns a
 * ListenerConnection whose disconnect removes that listener. Listeners run in the order they were
 * added. The tests pin what happens when a listener edits the list, disposes the notifier or
 * deletes it during a round.
 */
#include "support/change_notifier.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

// Counter exists so the tests can trigger notifyListeners.
class Counter : public ChangeNotifier {
public:
    void bump() { notifyListeners(); }
};

TEST(ChangeNotifier, NotifiesEveryListenerInOrder)
{
    Counter n;
    std::vector<int> calls;
    auto first = n.addListener([&] { calls.push_back(1); });
    auto second = n.addListener([&] { calls.push_back(2); });
    n.bump();
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    second.disconnect();
    n.bump();
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 1}));
}

TEST(ChangeNotifier, ListenersMayChangeTheListWhileNotified)
{
    Counter n;
    std::vector<int> calls;
    ListenerConnection second;
    ListenerConnection third;
    auto first = n.addListener([&] {
        calls.push_back(1);
        second.disconnect(); // not called this round
        third = n.addListener([&] { calls.push_back(3); }); // called from the next round on
    });
    second = n.addListener([&] { calls.push_back(2); });
    n.bump();
    // Only the first listener ran: the second was disconnected before its turn and the third was
    // added mid-round.
    EXPECT_EQ(calls, std::vector<int>{1});
    first.disconnect();
    n.bump();
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
}

TEST(ChangeNotifier, DisposeStopsNotification)
{
    Counter n;
    int calls = 0;
    auto first = n.addListener([&] {
        ++calls;
        n.dispose(); // later listeners of this round are skipped
    });
    auto second = n.addListener([&] { ++calls; });
    n.bump();
    EXPECT_EQ(calls, 1);
    n.bump();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(n.isDisposed());
    EXPECT_FALSE(n.hasListeners());
    // A disposed notifier holds no listeners and refuses new ones with std::logic_error.
    EXPECT_THROW((void)n.addListener([] {}), std::logic_error);
}

TEST(ChangeNotifier, ObjectDestroyedByItsListener)
{
    auto* n = new Counter;
    int calls = 0;
    auto first = n->addListener([&] {
        ++calls;
        // Deleting the notifier mid-round must end the round, so the second listener is not run.
        delete n;
    });
    // first and second are destroyed at the end of the test, after the notifier they came from.
    auto second = n->addListener([&] { ++calls; });
    n->bump();
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace velmora
