#pragma once

// Result<T, E>: the outcome of decoding or checking wire input, either a value or an
// error. Bad input from the network is an expected failure, so wire functions return
// one of these instead of throwing.
//
//   Result<int> r = …;
//   if (!r) log(r.error().message);
//   else use(*r);
//
// Reading the value of a failed result (or the error of a good one) is a programming
// error and throws std::logic_error.

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace velmora::wire {

// The plain error of most wire functions: a text fit for a log or a protocol reply.
struct WireError {
    std::string message;
};

template <typename T, typename E = WireError>
class [[nodiscard]] Result {
public:
    Result(T value) : _state(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : _state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return _state.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T& value() const&
    {
        requireValue();
        return std::get<0>(_state);
    }
    T& value() &
    {
        requireValue();
        return std::get<0>(_state);
    }
    T&& value() &&
    {
        requireValue();
        return std::get<0>(std::move(_state));
    }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }

    const E& error() const
    {
        if (ok())
            throw std::logic_error("wire::Result: no error in a good result");
        return std::get<1>(_state);
    }

private:
    void requireValue() const
    {
        if (!ok())
            throw std::logic_error("wire::Result: no value in a failed result");
    }

    std::variant<T, E> _state;
};

// A result without a value: success, or an error.
template <typename E = WireError>
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(E error) : _error(std::move(error)), _failed(true) {}

    bool ok() const { return !_failed; }
    explicit operator bool() const { return ok(); }
    const E& error() const
    {
        if (!_failed)
            throw std::logic_error("wire::Status: no error in a good status");
        return _error;
    }

private:
    E _error{};
    bool _failed = false;
};

} // namespace velmora::wire
