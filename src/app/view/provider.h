#pragma once

// Objects offered to a widget subtree: a screen looks up the nearest scope above it that
// offers the type it asks for.

#include "support/change_notifier.h"
#include "support/listener_list.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <stdexcept>
#include <typeindex>
#include <vector>

namespace velmora {

class ProviderScope : public QWidget {
public:
    explicit ProviderScope(QWidget* parent = nullptr);
    // Disposes what the scope made (disposeCreated).
    ~ProviderScope() override;

    // Offers an existing object; its owner disposes it.
    template <typename T>
    void offer(T& object)
    {
        _entries.push_back({typeid(T), &object, nullptr, nullptr});
    }
    // Offers an object made on its first lookup, owned and disposed by this scope.
    template <typename T>
    void offerLazy(std::function<std::unique_ptr<T>()> make)
    {
        _entries.push_back({typeid(T), nullptr, [make = std::move(make)]() -> std::unique_ptr<ChangeNotifier> {
                                return make();
                            },
                            nullptr});
    }

    // The object of type T this scope offers (made now when it is a lazy one that was not
    // made yet), or null when it offers none.
    template <typename T>
    T* find()
    {
        return static_cast<T*>(findErased(typeid(T)));
    }
    // Whether the lazy object of type T has been made (and not yet disposed).
    template <typename T>
    bool isCreated() const
    {
        for (const auto& entry : _entries) {
            if (entry.type == typeid(T))
                return entry.owned != nullptr;
        }
        return false;
    }

    // Whether this scope offers an object of type T (made or not).
    template <typename T>
    bool offers() const
    {
        for (const auto& entry : _entries) {
            if (entry.type == typeid(T))
                return true;
        }
        return false;
    }

    // Disposes every object this scope made, in the order they were offered, and then
    // destroys them; the scope offers none of them afterwards. Idempotent. The close
    // listeners are told first, while every object is still there.
    void disposeCreated();
    bool isClosed() const { return _closed; }
    // Called once when disposeCreated() begins: the widgets below end their use of the
    // scope's objects there.
    ListenerConnection onClose(std::function<void()> listener) { return _closing.connect(std::move(listener)); }

private:
    struct Entry {
        std::type_index type;
        ChangeNotifier* existing;
        std::function<std::unique_ptr<ChangeNotifier>()> make;
        std::unique_ptr<ChangeNotifier> owned;
    };
    ChangeNotifier* findErased(std::type_index type);

    std::vector<Entry> _entries;
    bool _closed = false;
    ListenerList<> _closing;
};

// The nearest scope at or above `from` that offers T, or null.
template <typename T>
ProviderScope* providerOf(const QWidget* from)
{
    for (auto* widget = const_cast<QWidget*>(from); widget; widget = widget->parentWidget()) {
        if (auto* scope = dynamic_cast<ProviderScope*>(widget); scope && scope->template offers<T>())
            return scope;
    }
    return nullptr;
}

// The nearest object of type T offered above `from` (or by `from` itself). Throws
// std::logic_error when no scope offers one.
template <typename T>
T& lookup(const QWidget* from)
{
    for (auto* widget = const_cast<QWidget*>(from); widget; widget = widget->parentWidget()) {
        if (auto* scope = dynamic_cast<ProviderScope*>(widget)) {
            if (auto* found = scope->template find<T>())
                return *found;
        }
    }
    throw std::logic_error("no provider above this widget offers the object asked for");
}

} // namespace velmora
