#pragma once

// The one order of the requests that drive the audio player: each request takes its
// place when it begins, and only the newest may act after any of its waits.

#include "support/scope.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace velmora {

class RequestOrder {
    struct State {
        std::uint64_t newest = 0;
        // The newest request has not ended yet.
        bool underWay = false;
        // The newest request is a start the user waits for (the screens' "busy").
        bool newestIsStart = false;
        // Called whenever the newest request ends.
        std::function<void()> idle;
    };

public:
    // A request's place in the order, to check after every wait. Copies are cheap and
    // stay valid after the order and its owner have gone (they are then never current).
    class Ticket {
    public:
        // Whether this request is still the newest and its owner lives.
        bool current() const { return _guard && _state->newest == _number; }
        std::uint64_t number() const { return _number; }

    private:
        friend class RequestOrder;
        Ticket(std::shared_ptr<const State> state, std::uint64_t number, ScopeGuard guard)
            : _state(std::move(state))
            , _number(number)
            , _guard(std::move(guard))
        {
        }
        std::shared_ptr<const State> _state;
        std::uint64_t _number;
        ScopeGuard _guard;
    };

    // The place a request holds while it runs; its end (finish() or destruction, also by
    // a failure or by the owner going) marks the order idle when it is still the newest.
    class Request {
    public:
        Request(Request&& other) noexcept
            : _state(std::move(other._state))
            , _ticket(std::move(other._ticket))
        {
        }
        Request& operator=(Request&&) = delete;
        ~Request() { finish(); }

        const Ticket& ticket() const { return _ticket; }
        bool current() const { return _ticket.current(); }
        void finish()
        {
            const std::shared_ptr<State> state = std::move(_state);
            if (state && state->newest == _ticket.number() && state->underWay) {
                state->underWay = false;
                if (state->idle)
                    state->idle();
            }
        }

    private:
        friend class RequestOrder;
        Request(std::shared_ptr<State> state, Ticket ticket)
            : _state(std::move(state))
            , _ticket(std::move(ticket))
        {
        }
        std::shared_ptr<State> _state;
        Ticket _ticket;
    };

    enum class Kind { start, other };

    // A new newest request: every request before it gives way at its next check.
    Request take(ScopeGuard guard, Kind kind = Kind::other)
    {
        ++_state->newest;
        _state->underWay = true;
        _state->newestIsStart = kind == Kind::start;
        return Request(_state, Ticket(_state, _state->newest, std::move(guard)));
    }

    // The newest place without taking one: for work that does not drive the player
    // (a pause, the watchdog's claim) and acts after a wait only if nothing came since.
    Ticket newest(ScopeGuard guard) const { return Ticket(_state, _state->newest, std::move(guard)); }

    // Called whenever the newest request ends (not when an overtaken one does).
    void onIdle(std::function<void()> handler) { _state->idle = std::move(handler); }

    // A request is under way: one that takes the player's end as its own cue waits for it.
    bool underWay() const { return _state->underWay; }
    // The newest request is a start that has not ended.
    bool startUnderWay() const { return _state->underWay && _state->newestIsStart; }

private:
    std::shared_ptr<State> _state = std::make_shared<State>();
};

} // namespace velmora
