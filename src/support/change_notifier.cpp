#include "support/change_notifier.h"

#include <algorithm>
#include <stdexcept>

namespace velmora {

ChangeNotifier::ChangeNotifier()
    : _alive(std::make_shared<bool>(true))
{
}

ChangeNotifier::~ChangeNotifier()
{
    *_alive = false;
}

ChangeNotifier::ListenerId ChangeNotifier::addListener(std::function<void()> listener)
{
    if (_disposed)
        throw std::logic_error("ChangeNotifier: listener added after dispose");
    const ListenerId id = _nextId++;
    _listeners.push_back({id, std::make_shared<std::function<void()>>(std::move(listener))});
    return id;
}

void ChangeNotifier::removeListener(ListenerId id)
{
    std::erase_if(_listeners, [id](const Entry& e) { return e.id == id; });
}

bool ChangeNotifier::hasListeners() const
{
    return !_listeners.empty();
}

void ChangeNotifier::dispose()
{
    _disposed = true;
    _listeners.clear();
}

void ChangeNotifier::notifyListeners()
{
    if (_disposed || _listeners.empty())
        return;
    // Call a snapshot of the listeners, skipping any removed meanwhile; stop when the
    // object itself goes away or is disposed.
    const std::vector<Entry> snapshot = _listeners;
    const auto alive = _alive;
    for (const Entry& e : snapshot) {
        if (!*alive || _disposed)
            return;
        const bool stillThere = std::any_of(_listeners.begin(), _listeners.end(),
                                            [&](const Entry& x) { return x.id == e.id; });
        if (stillThere)
            (*e.callback)();
    }
}

} // namespace velmora
