#pragma once

#include <functional>
#include <utility>

namespace velmora {

// Keeps a registered listener alive: destroying or resetting the handle removes the
// listener. Move-only; an empty handle removes nothing.
class ListenerHandle {
public:
    ListenerHandle() = default;
    explicit ListenerHandle(std::function<void()> remove) : _remove(std::move(remove)) {}
    ~ListenerHandle() { reset(); }

    ListenerHandle(ListenerHandle&& other) noexcept : _remove(std::exchange(other._remove, {})) {}
    ListenerHandle& operator=(ListenerHandle&& other) noexcept
    {
        if (this != &other) {
            reset();
            _remove = std::exchange(other._remove, {});
        }
        return *this;
    }
    ListenerHandle(const ListenerHandle&) = delete;
    ListenerHandle& operator=(const ListenerHandle&) = delete;

    // Removes the listener now (once).
    void reset()
    {
        if (auto remove = std::exchange(_remove, {}))
            remove();
    }
    explicit operator bool() const { return static_cast<bool>(_remove); }

private:
    std::function<void()> _remove;
};

} // namespace velmora
