#pragma once

// Callback registrations with handles that end them: the one way services and
// view-models report events to their listeners on the event loop.

#include "support/unhandled_error.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace velmora {

namespace detail {

// The part of a listener list that connection handles can reach after the list is gone.
class ListenerRegistry {
public:
    virtual ~ListenerRegistry() = default;
    virtual void remove(std::uint64_t id) = 0;
};

} // namespace detail

// A registered listener. Destroying the handle, or calling disconnect(), ends the
// registration; after that the callback is never called again, even when the
// disconnection happens while the list is calling its listeners. A default-constructed
// handle is connected to nothing.
class [[nodiscard]] ListenerConnection {
public:
    ListenerConnection() = default;
    ListenerConnection(std::weak_ptr<detail::ListenerRegistry> registry, std::uint64_t id)
        : _registry(std::move(registry)), _id(id)
    {
    }
    ~ListenerConnection() { disconnect(); }
    ListenerConnection(ListenerConnection&& other) noexcept
        : _registry(std::move(other._registry)), _id(std::exchange(other._id, 0))
    {
    }
    ListenerConnection& operator=(ListenerConnection&& other) noexcept
    {
        if (this != &other) {
            disconnect();
            _registry = std::move(other._registry);
            _id = std::exchange(other._id, 0);
        }
        return *this;
    }
    ListenerConnection(const ListenerConnection&) = delete;
    ListenerConnection& operator=(const ListenerConnection&) = delete;

    void disconnect()
    {
        if (_id == 0)
            return;
        if (auto registry = _registry.lock())
            registry->remove(_id);
        _registry.reset();
        _id = 0;
    }
    bool isConnected() const { return _id != 0 && !_registry.expired(); }

private:
    std::weak_ptr<detail::ListenerRegistry> _registry;
    std::uint64_t _id = 0;
};

// A list of callbacks of one signature. Listeners may connect and disconnect others
// (themselves included) while being called: a disconnected one is not called again, a
// newly connected one is first called at the next notify. The owner of the list may be
// destroyed by a listener during notify. A listener that throws does not stop the others:
// its failure goes to the unhandled-error report.
template <typename... Args>
class ListenerList {
public:
    using Callback = std::function<void(Args...)>;

    ListenerList() : _state(std::make_shared<State>()) {}
    // A notify running while the list goes on calls nobody further.
    ~ListenerList() { _state->entries.clear(); }
    ListenerList(const ListenerList&) = delete;
    ListenerList& operator=(const ListenerList&) = delete;

    ListenerConnection connect(Callback callback)
    {
        auto id = _state->nextId++;
        _state->entries.push_back({id, std::make_shared<Callback>(std::move(callback))});
        return ListenerConnection(_state, id);
    }

    void notify(Args... args) const
    {
        auto state = _state; // keeps the entries alive if the owner dies meanwhile
        auto snapshot = state->entries;
        for (const auto& entry : snapshot) {
            if (!state->contains(entry.id))
                continue;
            try {
                (*entry.callback)(args...);
            } catch (...) {
                reportUnhandledError(std::current_exception());
            }
        }
    }

    bool isEmpty() const { return _state->entries.empty(); }
    std::size_t size() const { return _state->entries.size(); }
    // Ends every registration; their connection handles become inert.
    void clear() { _state->entries.clear(); }

private:
    struct Entry {
        std::uint64_t id;
        std::shared_ptr<Callback> callback;
    };
    struct State final : detail::ListenerRegistry {
        std::vector<Entry> entries;
        std::uint64_t nextId = 1;
        void remove(std::uint64_t id) override
        {
            std::erase_if(entries, [id](const Entry& e) { return e.id == id; });
        }
        bool contains(std::uint64_t id) const
        {
            for (const auto& e : entries)
                if (e.id == id)
                    return true;
            return false;
        }
    };
    std::shared_ptr<State> _state;
};

} // namespace velmora
