#pragma once

// The one recorder of stream events for tests: it listens to a stream and keeps every
// value, error and the end in the order heard. Going away it cancels its listening (a
// listening left running keeps its whole pipeline alive) and lets the teardown finish.

#include "common/run_task.h"
#include "support/stream.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace velmora::testing {

template <typename T>
class StreamRecorder {
public:
    enum class Event { value, error, done };

    StreamRecorder() = default;
    explicit StreamRecorder(Stream<T> stream) { listen(std::move(stream)); }
    StreamRecorder(StreamRecorder&&) noexcept = default;
    StreamRecorder& operator=(StreamRecorder&&) = delete;
    ~StreamRecorder() { stop(); }

    // Listens to `stream` (once per recorder).
    void listen(Stream<T> stream)
    {
        auto heard = _heard;
        _subscription = stream.listen(
            [heard](T value) {
                heard->values.push_back(std::move(value));
                heard->order.push_back(Event::value);
            },
            [heard](std::exception_ptr error) {
                heard->errors.push_back(std::move(error));
                heard->order.push_back(Event::error);
            },
            [heard] {
                heard->done = true;
                heard->order.push_back(Event::done);
            });
    }

    const std::vector<T>& values() const { return _heard->values; }
    const std::vector<std::exception_ptr>& errors() const { return _heard->errors; }
    bool done() const { return _heard->done; }
    // Every event in the order heard; the n-th `value` is values()[n], likewise for errors.
    const std::vector<Event>& order() const { return _heard->order; }
    std::size_t eventCount() const { return _heard->order.size(); }

    Subscription& subscription() { return _subscription; }
    bool isActive() const { return _subscription.isActive(); }
    // Ends the listening; completes when the stream's teardown has.
    QCoro::Task<void> cancel() { return _subscription.cancel(); }

    bool waitForValues(std::size_t count, const Wait& wait = Wait::realTime()) const
    {
        return wait.until([this, count] { return values().size() >= count; });
    }
    bool waitForErrors(std::size_t count = 1, const Wait& wait = Wait::realTime()) const
    {
        return wait.until([this, count] { return errors().size() >= count; });
    }
    bool waitForDone(const Wait& wait = Wait::realTime()) const
    {
        return wait.until([this] { return done(); });
    }
    // Until the latest value satisfies `condition`.
    bool waitForLatest(std::function<bool(const T&)> condition, const Wait& wait = Wait::realTime()) const
    {
        return wait.until([this, &condition] { return !values().empty() && condition(values().back()); });
    }

private:
    struct Heard {
        std::vector<T> values;
        std::vector<std::exception_ptr> errors;
        std::vector<Event> order;
        bool done = false;
    };

    // Cancels a listening still running and lets its teardown finish (within a bound, so
    // a teardown a test keeps blocked cannot hang the run; it then finishes later).
    void stop()
    {
        if (!_subscription.isActive())
            return;
        auto finished = std::make_shared<bool>(false);
        auto cancelling = [](Subscription subscription, std::shared_ptr<bool> finished) -> QCoro::Task<void> {
            co_await subscription.cancel();
            *finished = true;
        }(_subscription, finished);
        waitUntil([&] { return *finished; }, std::chrono::seconds(5));
    }

    std::shared_ptr<Heard> _heard = std::make_shared<Heard>();
    Subscription _subscription;
};

} // namespace velmora::testing
