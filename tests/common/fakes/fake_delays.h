#pragma once

// Waits that the fakes take on a clock (the fake clock in tests), so a scripted call can
// answer after a given span of virtual time.

#include "support/deferred.h"
#include "support/clock.h"
#include "support/duration.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace velmora::testing {

// Chooses the delay of one call of a fake, given what the call is ("url m3", "play",
// "seek", "lookup song:a", …) and the delay the fake's own script gives it; returns the
// delay to take. A test that explores the orders of events sets one on every fake.
using DelayChooser = std::function<Duration(const std::string& call, Duration scripted)>;

inline Duration chosenDelay(const DelayChooser& chooser, const std::string& call, Duration scripted)
{
    return chooser ? chooser(call, scripted) : scripted;
}

// What a pending wait of a fake fails with when the fake goes away first.
class FakeGone : public std::runtime_error {
public:
    FakeGone() : std::runtime_error("the fake went away while the call was pending") {}
};

// The pending waits of one fake. A wait of zero or less completes at once; a longer one
// completes when the clock reaches its end. When the owner is destroyed, every wait
// still pending fails with FakeGone (from the event loop), so no awaiting coroutine is
// left suspended for ever.
class FakeDelays {
public:
    explicit FakeDelays(Clock& clock) : _clock(clock), _pending(std::make_shared<Map>()) {}
    ~FakeDelays() { failAll(std::make_exception_ptr(FakeGone())); }
    FakeDelays(const FakeDelays&) = delete;
    FakeDelays& operator=(const FakeDelays&) = delete;

    QCoro::Task<void> wait(Duration delay)
    {
        if (delay <= Duration::zero())
            co_return;
        const std::uint64_t id = _nextId++;
        DeferredSignal done;
        std::weak_ptr<Map> pending = _pending;
        auto timer = _clock.singleShot(delay, [pending, id] {
            if (auto map = pending.lock()) {
                auto found = map->find(id);
                if (found == map->end())
                    return;
                auto signal = found->second.done;
                map->erase(found);
                signal.resolve(Done{});
            }
        });
        _pending->emplace(id, Entry{done, std::move(timer)});
        co_await done;
    }

    // Fails every pending wait with `error`.
    void failAll(std::exception_ptr error)
    {
        auto entries = std::exchange(*_pending, {});
        for (auto& [id, entry] : entries)
            entry.done.reject(error);
    }

    std::size_t pendingCount() const { return _pending->size(); }

private:
    struct Entry {
        DeferredSignal done;
        TimerHandle timer;
    };
    using Map = std::map<std::uint64_t, Entry>;
    Clock& _clock;
    std::shared_ptr<Map> _pending;
    std::uint64_t _nextId = 1;
};

} // namespace velmora::testing
