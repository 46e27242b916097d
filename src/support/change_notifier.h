#pragma once

#include "support/listener_list.h"
#include "support/scope.h"

#include <functional>

namespace velmora {

// Base of every view-model: a list of listeners told of each change a screen shows, and
// the scope that holds the view-model's running work. Listeners may add or remove
// listeners (themselves included) while being notified: a removed listener is not called
// again, an added one is called from the next notification on. After dispose() nothing
// is notified, no listener can be added, and everything the scope held has ended.
class ChangeNotifier {
public:
    ChangeNotifier() = default;
    virtual ~ChangeNotifier();
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;

    // The listener stays registered until the connection is dropped or disconnected.
    ListenerConnection addListener(std::function<void()> listener);
    bool hasListeners() const;
    std::size_t listenerCount() const { return _listeners.size(); }

    // Ends the view-model: the scope is disposed (subscriptions cancelled, timers stopped,
    // guards false) and every listener dropped. Subclasses that override it call the base.
    virtual void dispose();
    bool isDisposed() const { return _disposed; }

protected:
    void notifyListeners();
    // Holds this view-model's subscriptions, connections, timers and tasks.
    Scope& scope() { return _scope; }
    const Scope& scope() const { return _scope; }

private:
    ListenerList<> _listeners;
    Scope _scope;
    bool _disposed = false;
};

} // namespace velmora
