#include "support/change_notifier.h"

#include <stdexcept>

namespace velmora {

ChangeNotifier::~ChangeNotifier() = default;

ListenerConnection ChangeNotifier::addListener(std::function<void()> listener)
{
    if (_disposed)
        throw std::logic_error("ChangeNotifier: listener added after dispose");
    return _listeners.connect(std::move(listener));
}

bool ChangeNotifier::hasListeners() const
{
    return !_listeners.isEmpty();
}

void ChangeNotifier::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    _scope.dispose();
    _listeners.clear();
}

void ChangeNotifier::notifyListeners()
{
    if (_disposed)
        return;
    // A listener may dispose or destroy the object meanwhile: the list then calls nobody
    // further.
    _listeners.notify();
}

} // namespace velmora
