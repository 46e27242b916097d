#pragma once

// switchByKey: for each value of a source, the inner streams of the keys it names, switched
// only where a key is new. A combinator beside those of stream.h, whose delivery rules it
// keeps; with one key to each value it is a switch to the latest only when the key changes.
//
// - For each source value, `keysOf(value)` gives the keys in force, in order. A key that is
//   new, or whose inner stream has ended, gets a new inner stream, `make(value, key)`; a key
//   the previous value named too keeps its inner stream and that stream's latest value; the
//   inner stream of a key no longer named is cancelled. Such a cancellation runs on its own:
//   neither the source nor the other keys' inner streams wait for it (keys are independent).
// - Output: a KeyedLatest, the source value in force with the latest value of each key's
//   inner stream in key order, once every key in force has delivered a value (a value with
//   no keys is delivered at once): on the source value, on each later source value and on
//   each value of an inner stream in force. A key named twice is one inner stream, its
//   value standing twice.
// - Errors of the source and of the inner streams in force pass on. A throw in `keysOf` or
//   `make` is an error event and leaves the previous value, keys and inner streams in force.
// - Ends when the source has ended and every inner stream in force has ended. Cancelling the
//   output cancels the source and every inner stream, and completes when all their
//   teardowns, those of replaced inner streams included, have completed.
//
// Keys are compared with == and hashed with std::hash<K>.

#include "support/stream.h"

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora {

template <typename T, typename R>
struct KeyedLatest {
    // The source value in force.
    T source;
    // The latest value of each key's inner stream, in the order of the source value's keys.
    std::vector<R> latest;
};

namespace detail {

template <typename T, typename K, typename R, typename KeysOf, typename Make>
class KeyedSwitchState : public std::enable_shared_from_this<KeyedSwitchState<T, K, R, KeysOf, Make>> {
public:
    using Output = KeyedLatest<T, R>;

    KeyedSwitchState(StreamSink<Output> out, KeysOf keysOf, Make make)
        : _out(std::move(out))
        , _keysOf(std::move(keysOf))
        , _make(std::move(make))
    {
    }

    void listenSource(const Stream<T>& source)
    {
        auto self = this->shared_from_this();
        _source = source.listen([self](T value) { self->onSource(std::move(value)); },
                                [self](std::exception_ptr e) { self->_out.addError(e); },
                                [self] {
                                    self->_sourceDone = true;
                                    self->maybeClose();
                                });
    }

    static QCoro::Task<void> teardown(std::shared_ptr<KeyedSwitchState> state)
    {
        state->_stopped = true;
        std::vector<Subscription> all;
        all.reserve(state->_current.size() + state->_cancelling.size() + 1);
        all.push_back(state->_source);
        for (const auto& slot : state->_current)
            all.push_back(slot->subscription);
        for (const auto& entry : state->_cancelling)
            all.push_back(entry.second);
        co_await cancelAll(std::move(all));
    }

private:
    // One key's inner stream and what it delivered.
    struct Slot {
        explicit Slot(K k)
            : key(std::move(k))
        {
        }
        K key;
        Subscription subscription;
        std::optional<R> latest;
        bool ended = false;
        // Still in force: a replaced slot's late events are dropped.
        bool live = true;
    };
    using SlotPtr = std::shared_ptr<Slot>;

    void onSource(T value)
    {
        if (_stopped)
            return;
        std::vector<K> keys;
        std::vector<SlotPtr> next;
        std::unordered_map<K, SlotPtr> nextByKey;
        std::vector<std::pair<SlotPtr, Stream<R>>> fresh;
        try {
            keys = _keysOf(static_cast<const T&>(value));
            if (_value && keys == _keys
                && std::none_of(_current.begin(), _current.end(), [](const SlotPtr& slot) { return slot->ended; })) {
                // The same keys: every inner stream stays.
                _value.emplace(std::move(value));
                emitIfReady();
                return;
            }
            next.reserve(keys.size());
            nextByKey.reserve(keys.size());
            for (const K& key : keys) {
                if (const auto twice = nextByKey.find(key); twice != nextByKey.end()) {
                    next.push_back(twice->second);
                    continue;
                }
                SlotPtr slot;
                if (const auto kept = _byKey.find(key); kept != _byKey.end() && !kept->second->ended) {
                    slot = kept->second;
                } else {
                    slot = std::make_shared<Slot>(key);
                    fresh.emplace_back(slot, _make(static_cast<const T&>(value), key));
                }
                nextByKey.emplace(key, slot);
                next.push_back(slot);
            }
        } catch (...) {
            _out.addError(std::current_exception());
            return;
        }
        // Replaced slots go first, so that a key's old and new inner streams never both run
        // for long.
        for (const auto& [key, slot] : _byKey) {
            const auto kept = nextByKey.find(key);
            if (kept == nextByKey.end() || kept->second != slot)
                retire(*slot);
        }
        _byKey = std::move(nextByKey);
        _current = std::move(next);
        _keys = std::move(keys);
        _value.emplace(std::move(value));
        for (auto& [slot, stream] : fresh)
            listenInner(slot, std::move(stream));
        emitIfReady();
        maybeClose();
    }

    void listenInner(const SlotPtr& slot, Stream<R> stream)
    {
        auto self = this->shared_from_this();
        const std::weak_ptr<Slot> weak = slot;
        try {
            slot->subscription = stream.listen(
                [self, weak](R value) {
                    const auto s = weak.lock();
                    if (!s || !s->live || self->_stopped)
                        return;
                    s->latest = std::move(value);
                    self->emitIfReady();
                },
                [self, weak](std::exception_ptr e) {
                    const auto s = weak.lock();
                    if (s && s->live)
                        self->_out.addError(e);
                },
                [self, weak] {
                    const auto s = weak.lock();
                    if (!s || !s->live)
                        return;
                    s->ended = true;
                    self->maybeClose();
                });
        } catch (...) {
            slot->ended = true;
            _out.addError(std::current_exception());
        }
    }

    void retire(Slot& slot)
    {
        slot.live = false;
        if (!slot.subscription.isActive())
            return;
        const std::uint64_t number = ++_cancelCount;
        _cancelling.emplace(number, slot.subscription);
        finishCancel(this->weak_from_this(), slot.subscription, number);
    }

    static QCoro::Task<void> finishCancel(std::weak_ptr<KeyedSwitchState> weak, Subscription subscription,
                                          std::uint64_t number)
    {
        co_await subscription.cancel();
        if (auto self = weak.lock())
            self->_cancelling.erase(number);
    }

    void emitIfReady()
    {
        if (!_value || _stopped)
            return;
        std::vector<R> latest;
        latest.reserve(_current.size());
        for (const auto& slot : _current) {
            if (!slot->latest)
                return;
            latest.push_back(*slot->latest);
        }
        _out.add(Output{*_value, std::move(latest)});
    }

    void maybeClose()
    {
        if (!_sourceDone || _stopped)
            return;
        for (const auto& slot : _current)
            if (!slot->ended)
                return;
        _out.close();
    }

    StreamSink<Output> _out;
    KeysOf _keysOf;
    Make _make;
    Subscription _source;
    bool _sourceDone = false;
    bool _stopped = false;
    std::optional<T> _value;
    // The keys of the value in force, their slots in that order, and the same by key.
    std::vector<K> _keys;
    std::vector<SlotPtr> _current;
    std::unordered_map<K, SlotPtr> _byKey;
    // Replaced inner streams whose teardown has not completed yet.
    std::map<std::uint64_t, Subscription> _cancelling;
    std::uint64_t _cancelCount = 0;
};

} // namespace detail

// See the top of this file. `keysOf(const T&)` returns a std::vector<K>; `make(const T&,
// const K&)` returns a Stream<R>.
template <typename T, typename KeysOf, typename Make>
auto switchByKey(Stream<T> source, KeysOf keysOf, Make make)
{
    using Keys = std::decay_t<std::invoke_result_t<KeysOf&, const T&>>;
    using K = typename Keys::value_type;
    using Inner = std::decay_t<std::invoke_result_t<Make&, const T&, const K&>>;
    using R = typename detail::StreamValue<Inner>::type;
    using State = detail::KeyedSwitchState<T, K, R, KeysOf, Make>;
    using Output = KeyedLatest<T, R>;
    return Stream<Output>([source = std::move(source), keysOf = std::move(keysOf),
                           make = std::move(make)](StreamSink<Output> out) -> Teardown {
        auto state = std::make_shared<State>(out, keysOf, make);
        state->listenSource(source);
        return [state] { return State::teardown(state); };
    });
}

} // namespace velmora
