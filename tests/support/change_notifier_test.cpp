#include "support/change_notifier.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

class Counter : public ChangeNotifier {
public:
    void bump() { notifyListeners(); }
};

TEST(ChangeNotifier, NotifiesEveryListenerInOrder)
{
    Counter n;
    std::vector<int> calls;
    n.addListener([&] { calls.push_back(1); });
    n.addListener([&] { calls.push_back(2); });
    n.bump();
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST(ChangeNotifier, ListenersMayChangeTheListWhileNotified)
{
    Counter n;
    std::vector<int> calls;
    ChangeNotifier::ListenerId second = 0;
    const auto first = n.addListener([&] {
        calls.push_back(1);
        n.removeListener(second); // not called this round
        n.addListener([&] { calls.push_back(3); }); // called from the next round on
    });
    second = n.addListener([&] { calls.push_back(2); });
    n.bump();
    EXPECT_EQ(calls, std::vector<int>{1});
    n.removeListener(first);
    n.bump();
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
}

TEST(ChangeNotifier, DisposeStopsNotification)
{
    Counter n;
    int calls = 0;
    n.addListener([&] {
        ++calls;
        n.dispose(); // later listeners of this round are skipped
    });
    n.addListener([&] { ++calls; });
    n.bump();
    EXPECT_EQ(calls, 1);
    n.bump();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(n.isDisposed());
    EXPECT_FALSE(n.hasListeners());
    EXPECT_THROW(n.addListener([] {}), std::logic_error);
}

TEST(ChangeNotifier, ObjectDestroyedByItsListener)
{
    auto* n = new Counter;
    int calls = 0;
    n->addListener([&] {
        ++calls;
        delete n;
    });
    n->addListener([&] { ++calls; });
    n->bump();
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace velmora
