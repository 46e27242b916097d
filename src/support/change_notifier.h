#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace velmora {

// Base of every view-model: a list of listeners told of each change a screen shows.
// Listeners may add or remove listeners (themselves included) while being notified: a
// removed listener is not called again, an added one is called from the next
// notification on. After dispose() nothing is notified and no listener can be added.
class ChangeNotifier {
public:
    using ListenerId = std::uint64_t;

    ChangeNotifier();
    virtual ~ChangeNotifier();
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;

    ListenerId addListener(std::function<void()> listener);
    void removeListener(ListenerId id);
    bool hasListeners() const;

    // Drops every listener; the object is not to be used afterwards. Subclasses cancel
    // their subscriptions and timers here and then call the base.
    virtual void dispose();
    bool isDisposed() const { return _disposed; }

protected:
    void notifyListeners();

private:
    struct Entry {
        ListenerId id;
        std::shared_ptr<std::function<void()>> callback;
    };
    std::vector<Entry> _listeners;
    ListenerId _nextId = 1;
    bool _disposed = false;
    std::shared_ptr<bool> _alive;
};

} // namespace velmora
