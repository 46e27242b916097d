#pragma once

// A small push-based stream: cold, one listener, events on the Qt event loop.
//
// Delivery rules, which every stream and combinator here keeps:
// - No event is delivered from inside listen() or from inside a producer call: events a
//   producer adds while it runs are queued and delivered from the event loop afterwards,
//   in order. Outside those calls an event is delivered at once, unless earlier events of
//   the same listening are still queued or its listener is being called right now (then
//   it queues behind them).
// - After Subscription::cancel() nothing more is delivered, not even events already
//   queued.
// - Errors do not end a stream; only close() does. The done callback runs after the
//   producer's teardown has completed, so when a listener hears "done" the work behind
//   the stream has stopped.
// - An exception thrown by a listener's callback is handed to reportUnhandledError() and
//   the stream carries on as if the callback had returned; so is an error event of a
//   listening without an error callback.
// - A producer that throws gives its listener that failure as an error event, then done;
//   except StreamAlreadyListened, which listen() passes on to its caller.
//
// Streams, sinks and subscriptions share their state: any of them may outlive the others.
// A listening that is neither cancelled nor ended keeps its whole pipeline alive, also when
// every handle to it was dropped (it is still delivering): end a pipeline by cancelling it.

#include "support/subscription.h"
#include "support/unhandled_error.h"

#include <QCoro/QCoroTask>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmora {

template <typename T>
class Stream;

// Thrown by listen() on a stream (or a copy of one) that was listened to already, also
// when a combinator's listen reaches such a stream.
class StreamAlreadyListened : public std::logic_error {
public:
    StreamAlreadyListened()
        : std::logic_error("velmora::Stream: a stream can be listened to only once")
    {
    }
};

namespace detail {

struct DoneEvent {};

// What travels from a producer to its listener: a value, an error or the end.
template <typename T>
using Event = std::variant<T, std::exception_ptr, DoneEvent>;

template <typename T>
Event<T> valueEvent(T value)
{
    return Event<T>(std::in_place_index<0>, std::move(value));
}
template <typename T>
Event<T> errorEvent(std::exception_ptr error)
{
    return Event<T>(std::in_place_index<1>, std::move(error));
}
template <typename T>
Event<T> doneEvent()
{
    return Event<T>(std::in_place_index<2>);
}

// One listening of a stream of T: the listener's callbacks and the events queued for it.
template <typename T>
class SinkState final : public SubscriptionCore {
public:
    using Event = detail::Event<T>;

    SinkState(std::function<void(T)> onData, ErrorCallback onError, std::function<void()> onDone)
        : _onData(std::move(onData))
        , _onError(std::move(onError))
        , _onDone(std::move(onDone))
    {
    }

    bool isClosed() const { return _cancelled || _closeRequested || _done; }

    void send(Event event)
    {
        if (isClosed())
            return;
        if (event.index() == 2)
            _closeRequested = true;
        if (_blockDepth > 0 || _delivering || !_queue.empty()) {
            _queue.push_back(std::move(event));
            scheduleFlush();
            return;
        }
        deliver(std::move(event));
    }

    // While a producer runs, every event queues.
    void beginProducer() { ++_blockDepth; }
    void endProducer() { --_blockDepth; }

private:
    void scheduleFlush()
    {
        if (_flushScheduled)
            return;
        _flushScheduled = true;
        auto self = std::static_pointer_cast<SinkState>(shared_from_this());
        postToEventLoop([self] { self->flush(); });
    }

    void flush()
    {
        _flushScheduled = false;
        while (!_queue.empty() && !_cancelled) {
            if (_blockDepth > 0 || _delivering) {
                // A nested event loop inside a callback or a producer: try again later.
                scheduleFlush();
                return;
            }
            Event event = std::move(_queue.front());
            _queue.pop_front();
            deliver(std::move(event));
        }
    }

    void deliver(Event event)
    {
        // A callback may drop every other reference to this state.
        auto keep = shared_from_this();
        _delivering = true;
        if (auto* value = std::get_if<0>(&event)) {
            if (_onData) {
                try {
                    _onData(std::move(*value));
                } catch (...) {
                    reportUnhandledError(std::current_exception());
                }
            }
        } else if (auto* error = std::get_if<1>(&event)) {
            if (_onError) {
                try {
                    _onError(*error);
                } catch (...) {
                    reportUnhandledError(std::current_exception());
                }
            } else {
                reportUnhandledError(*error);
            }
        }
        _delivering = false;
        if (_releasePending)
            releaseCallbacks();
        if (event.index() == 2) {
            _onData = nullptr;
            _onError = nullptr;
            markDone();
        }
    }

    void releaseCallbacks()
    {
        if (_delivering) {
            // Never destroy the callback that is running.
            _releasePending = true;
            return;
        }
        _releasePending = false;
        _onData = nullptr;
        _onError = nullptr;
        _onDone = nullptr;
    }

    void dropDelivery() override
    {
        _queue.clear();
        releaseCallbacks();
    }

    void deliverDone() override
    {
        auto onDone = std::exchange(_onDone, nullptr);
        if (!onDone)
            return;
        try {
            onDone();
        } catch (...) {
            reportUnhandledError(std::current_exception());
        }
    }

    std::function<void(T)> _onData;
    ErrorCallback _onError;
    std::function<void()> _onDone;
    std::deque<Event> _queue;
    int _blockDepth = 0;
    bool _delivering = false;
    bool _releasePending = false;
    bool _flushScheduled = false;
    bool _closeRequested = false;
};

template <typename S>
struct StreamValue;
template <typename R>
struct StreamValue<Stream<R>> {
    using type = R;
};

} // namespace detail

// Handed to a producer: the way it feeds its listener. Cheap to copy; every copy feeds the
// same listening. Calls after the listener cancelled or after close() do nothing.
template <typename T>
class StreamSink {
public:
    StreamSink() = default; // inert: closed, drops everything
    explicit StreamSink(std::shared_ptr<detail::SinkState<T>> state)
        : _state(std::move(state))
    {
    }

    void add(T value) const
    {
        if (_state)
            _state->send(detail::valueEvent<T>(std::move(value)));
    }
    void addError(std::exception_ptr error) const
    {
        if (_state)
            _state->send(detail::errorEvent<T>(std::move(error)));
    }
    void close() const
    {
        if (_state)
            _state->send(detail::doneEvent<T>());
    }
    // The listener cancelled, or the stream was closed.
    bool isClosed() const { return !_state || _state->isClosed(); }

private:
    std::shared_ptr<detail::SinkState<T>> _state;
};

// A cold stream for a single listener: nothing happens until listen(), which calls the
// producer once. Copies share the one listening: a stream, or any copy of it, can be
// listened to once (combinators listen to their input when they are listened to).
template <typename T>
class Stream {
public:
    using value_type = T;
    using Producer = std::function<Teardown(StreamSink<T>)>;

    // A stream that ends at once, delivering nothing.
    Stream()
        : Stream([](StreamSink<T> sink) {
            sink.close();
            return Teardown{};
        })
    {
    }

    explicit Stream(Producer producer)
        : _core(std::make_shared<Core>())
    {
        _core->producer = std::move(producer);
    }

    // Starts the stream. A second listen (on this stream or a copy) throws StreamAlreadyListened.
    Subscription listen(std::function<void(T)> onData, ErrorCallback onError = {},
                        std::function<void()> onDone = {}) const
    {
        if (_core->listened)
            throw StreamAlreadyListened();
        _core->listened = true;
        Producer producer = std::exchange(_core->producer, nullptr);
        auto state = std::make_shared<detail::SinkState<T>>(std::move(onData), std::move(onError),
                                                            std::move(onDone));
        Teardown teardown;
        state->beginProducer();
        try {
            if (producer)
                teardown = producer(StreamSink<T>(state));
            else
                state->send(detail::doneEvent<T>());
        } catch (const StreamAlreadyListened&) {
            state->endProducer();
            throw;
        } catch (...) {
            state->send(detail::errorEvent<T>(std::current_exception()));
            state->send(detail::doneEvent<T>());
        }
        state->endProducer();
        producer = nullptr;
        state->setTeardown(std::move(teardown));
        return Subscription(state);
    }

    bool isListened() const { return _core->listened; }

    // One value, then done.
    static Stream value(T v)
    {
        return Stream([v = std::move(v)](StreamSink<T> sink) {
            sink.add(v);
            sink.close();
            return Teardown{};
        });
    }

    // One error event, then done.
    static Stream error(std::exception_ptr e)
    {
        return Stream([e](StreamSink<T> sink) {
            sink.addError(e);
            sink.close();
            return Teardown{};
        });
    }

    // Starts `start` when listened to and delivers its result as one value, or its failure
    // as one error event, then done. A task cannot be stopped: cancelling drops the result
    // when it comes and the teardown completes at once.
    static Stream fromTask(std::function<QCoro::Task<T>()> start)
    {
        return Stream([start = std::move(start)](StreamSink<T> sink) {
            runTask(start, sink);
            return Teardown{};
        });
    }

    // Converts each value with `f`. A throw in `f` becomes an error event; later values are
    // converted as usual. Errors and the end pass through.
    template <class F>
    auto map(F f) const
    {
        using R = std::decay_t<std::invoke_result_t<F&, T>>;
        Stream self = *this;
        return Stream<R>([self, f = std::move(f)](StreamSink<R> out) mutable -> Teardown {
            Subscription input = self.listen(
                [out, f](T value) mutable {
                    try {
                        out.add(f(std::move(value)));
                    } catch (...) {
                        out.addError(std::current_exception());
                    }
                },
                [out](std::exception_ptr e) { out.addError(e); }, [out] { out.close(); });
            return [input]() mutable { return input.cancel(); };
        });
    }

    // Switches to the latest: for each value, `f` makes an inner stream (a throw in `f` is
    // an error event and the current inner stream keeps running); the current inner stream
    // is cancelled and the source is held back until that cancellation has completed (its
    // events wait in order, none is lost), then the new inner stream is listened to.
    // Values and errors of the current inner stream and errors of the source pass on. The
    // output ends when the source and the current inner stream have both ended.
    // Cancelling the output cancels both and completes when both teardowns have completed.
    template <class F>
    auto switchMap(F f) const
    {
        using Inner = std::decay_t<std::invoke_result_t<F&, T>>;
        using R = typename detail::StreamValue<Inner>::type;
        using State = SwitchState<R, F>;
        Stream self = *this;
        return Stream<R>([self, f = std::move(f)](StreamSink<R> out) -> Teardown {
            auto state = std::make_shared<State>(out, f);
            state->selfRef = state;
            state->source = self.listen(
                [state](T value) { state->onSource(detail::valueEvent<T>(std::move(value))); },
                [state](std::exception_ptr e) { state->onSource(detail::errorEvent<T>(e)); },
                [state] { state->onSource(detail::doneEvent<T>()); });
            return [state] { return State::teardown(state); };
        });
    }

    // Delivers `fallback` in place of each error. Values and the end pass through.
    Stream replaceError(T fallback) const
    {
        Stream self = *this;
        // Shared, so that listening copies no large fallback; it is copied when delivered.
        auto shared = std::make_shared<const T>(std::move(fallback));
        return Stream([self, shared](StreamSink<T> out) -> Teardown {
            Subscription input = self.listen([out](T value) { out.add(std::move(value)); },
                                             [out, shared](std::exception_ptr) { out.add(*shared); },
                                             [out] { out.close(); });
            return [input]() mutable { return input.cancel(); };
        });
    }

private:
    template <typename>
    friend class Stream;

    struct Core {
        Producer producer;
        bool listened = false;
    };

    static QCoro::Task<void> runTask(std::function<QCoro::Task<T>()> start, StreamSink<T> sink)
    {
        try {
            T result = co_await start();
            sink.add(std::move(result));
        } catch (...) {
            sink.addError(std::current_exception());
        }
        sink.close();
    }

    template <typename R, typename F>
    struct SwitchState {
        using SourceEvent = detail::Event<T>;

        SwitchState(StreamSink<R> out, F f)
            : out(std::move(out))
            , f(std::move(f))
        {
        }

        void onSource(SourceEvent event)
        {
            if (stopped)
                return;
            if (switching || !held.empty()) {
                held.push_back(std::move(event));
                return;
            }
            handle(std::move(event));
            maybeClose();
        }

        void handle(SourceEvent event)
        {
            if (auto* value = std::get_if<0>(&event)) {
                startInner(std::move(*value));
            } else if (auto* error = std::get_if<1>(&event)) {
                out.addError(*error);
            } else {
                sourceDone = true;
            }
        }

        void startInner(T value)
        {
            std::optional<Stream<R>> next;
            try {
                next.emplace(f(std::move(value)));
            } catch (...) {
                out.addError(std::current_exception());
                return;
            }
            switching = true;
            switchTo(self(), inner, std::move(*next));
        }

        static QCoro::Task<void> switchTo(std::shared_ptr<SwitchState> state, Subscription previous,
                                          Stream<R> next)
        {
            co_await previous.cancel();
            if (state->stopped)
                co_return;
            state->innerLive = false;
            state->switching = false;
            state->listenInner(std::move(next));
            state->drain();
        }

        void listenInner(Stream<R> next)
        {
            const std::uint64_t generation = ++innerGeneration;
            auto state = self();
            try {
                innerLive = true;
                inner = next.listen(
                    [state, generation](R value) {
                        if (state->innerGeneration == generation)
                            state->out.add(std::move(value));
                    },
                    [state, generation](std::exception_ptr e) {
                        if (state->innerGeneration == generation)
                            state->out.addError(e);
                    },
                    [state, generation] {
                        if (state->innerGeneration != generation)
                            return;
                        state->innerLive = false;
                        state->maybeClose();
                    });
            } catch (...) {
                innerLive = false;
                inner = Subscription();
                out.addError(std::current_exception());
            }
        }

        void drain()
        {
            while (!stopped && !switching && !held.empty()) {
                SourceEvent event = std::move(held.front());
                held.pop_front();
                handle(std::move(event));
            }
            maybeClose();
        }

        void maybeClose()
        {
            if (!stopped && sourceDone && !innerLive && !switching && held.empty())
                out.close();
        }

        static QCoro::Task<void> teardown(std::shared_ptr<SwitchState> state)
        {
            state->stopped = true;
            state->held.clear();
            std::vector<Subscription> both;
            both.push_back(state->source);
            both.push_back(state->inner);
            co_await cancelAll(std::move(both));
        }

        std::shared_ptr<SwitchState> self() { return selfRef.lock(); }

        StreamSink<R> out;
        F f;
        Subscription source;
        Subscription inner; // the current inner stream, or the one being cancelled
        std::uint64_t innerGeneration = 0;
        bool innerLive = false;
        bool sourceDone = false;
        bool switching = false;
        bool stopped = false;
        std::deque<SourceEvent> held;
        std::weak_ptr<SwitchState> selfRef;
    };

    std::shared_ptr<Core> _core;
};

// Combines the latest values of all `inputs`: nothing until every input has delivered a
// value, then on each value of any input the latest value of every input, in input order.
// Errors of the inputs pass on. Ends when all inputs have ended; an input that ends without
// a value therefore means the output delivers no value (errors still pass on). An empty
// list gives one empty vector, then done. Cancelling cancels every input.
template <class T>
Stream<std::vector<T>> combineLatest(std::vector<Stream<T>> inputs)
{
    struct State {
        explicit State(StreamSink<std::vector<T>> out, std::size_t n)
            : out(std::move(out))
            , latest(n)
        {
        }
        void onValue(std::size_t i, T value)
        {
            if (!latest[i])
                ++have;
            latest[i] = std::move(value);
            if (have < latest.size())
                return;
            std::vector<T> values;
            values.reserve(latest.size());
            for (const auto& v : latest)
                values.push_back(*v);
            out.add(std::move(values));
        }
        void onDone()
        {
            if (++ended == latest.size())
                out.close();
        }
        StreamSink<std::vector<T>> out;
        std::vector<std::optional<T>> latest;
        std::size_t have = 0;
        std::size_t ended = 0;
        std::vector<Subscription> subscriptions;
    };
    return Stream<std::vector<T>>([inputs = std::move(inputs)](StreamSink<std::vector<T>> out) -> Teardown {
        if (inputs.empty()) {
            out.add({});
            out.close();
            return {};
        }
        auto state = std::make_shared<State>(out, inputs.size());
        try {
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                state->subscriptions.push_back(inputs[i].listen(
                    [state, i](T value) { state->onValue(i, std::move(value)); },
                    [state](std::exception_ptr e) { state->out.addError(e); }, [state] { state->onDone(); }));
            }
        } catch (...) {
            cancelAll(state->subscriptions);
            throw;
        }
        return [state] { return cancelAll(state->subscriptions); };
    });
}

// Combines the latest values of `a` and `b` through `combine(a, b)`: nothing until both have
// delivered a value, then a combined value on each value of either. Errors of the inputs
// and throws of `combine` are error events. Ends when both inputs have ended.
template <class A, class B, class F>
auto combineLatest(Stream<A> a, Stream<B> b, F combine)
{
    using R = std::decay_t<std::invoke_result_t<F&, const A&, const B&>>;
    struct State {
        State(StreamSink<R> out, F combine)
            : out(std::move(out))
            , combine(std::move(combine))
        {
        }
        void sendCombined()
        {
            if (!latestA || !latestB)
                return;
            try {
                out.add(combine(*latestA, *latestB));
            } catch (...) {
                out.addError(std::current_exception());
            }
        }
        void onDone()
        {
            if (++ended == 2)
                out.close();
        }
        StreamSink<R> out;
        F combine;
        std::optional<A> latestA;
        std::optional<B> latestB;
        int ended = 0;
        Subscription subA;
        Subscription subB;
    };
    return Stream<R>([a = std::move(a), b = std::move(b), combine = std::move(combine)](StreamSink<R> out) -> Teardown {
        auto state = std::make_shared<State>(out, combine);
        auto onError = [state](std::exception_ptr e) { state->out.addError(e); };
        state->subA = a.listen(
            [state](A value) {
                state->latestA = std::move(value);
                state->sendCombined();
            },
            onError, [state] { state->onDone(); });
        try {
            state->subB = b.listen(
                [state](B value) {
                    state->latestB = std::move(value);
                    state->sendCombined();
                },
                onError, [state] { state->onDone(); });
        } catch (...) {
            state->subA.cancel();
            throw;
        }
        return [state] { return cancelAll({state->subA, state->subB}); };
    });
}

// A hot source fed by calls, for producers that wrap callback-style listeners. Events added
// before the stream is listened to are buffered and delivered (queued) on listen. When the
// listener cancels, or after the stream has ended, `onCancel` runs (once) and later calls
// do nothing. `onListen` runs when the stream is listened to.
template <class T>
class StreamController {
public:
    explicit StreamController(std::function<void()> onListen = {}, Teardown onCancel = {})
        : _state(std::make_shared<State>())
    {
        _state->onListen = std::move(onListen);
        _state->onCancel = std::move(onCancel);
        std::weak_ptr<State> weak = _state;
        _state->stream = Stream<T>([weak](StreamSink<T> sink) -> Teardown {
            auto state = weak.lock();
            if (!state) {
                sink.close();
                return {};
            }
            state->sink = sink;
            for (auto& event : state->pending) {
                if (auto* value = std::get_if<0>(&event))
                    sink.add(std::move(*value));
                else if (auto* error = std::get_if<1>(&event))
                    sink.addError(*error);
                else
                    sink.close();
            }
            state->pending.clear();
            if (state->onListen)
                state->onListen();
            return [weak]() -> QCoro::Task<void> {
                auto state = weak.lock();
                if (!state)
                    return detail::readyTask();
                state->sink = StreamSink<T>();
                state->gone = true;
                return detail::invokeKept(std::exchange(state->onCancel, nullptr));
            };
        });
    }

    // The one stream of this controller (every call returns a copy of the same stream).
    Stream<T> stream() const { return _state->stream; }

    void add(T value) const
    {
        if (accepting())
            feed(detail::valueEvent<T>(std::move(value)));
    }
    void addError(std::exception_ptr error) const
    {
        if (accepting())
            feed(detail::errorEvent<T>(std::move(error)));
    }
    void close() const
    {
        if (!accepting())
            return;
        _state->closed = true;
        feed(detail::doneEvent<T>());
    }

    // Listened to, and the listener neither cancelled nor received the end.
    bool hasListener() const { return _state->stream.isListened() && !_state->gone && !_state->sink.isClosed(); }
    bool isClosed() const { return _state->closed; }

private:
    struct State {
        Stream<T> stream;
        StreamSink<T> sink;
        std::vector<detail::Event<T>> pending;
        std::function<void()> onListen;
        Teardown onCancel;
        bool closed = false;
        bool gone = false;
    };

    bool accepting() const { return !_state->closed && !_state->gone; }

    void feed(detail::Event<T> event) const
    {
        if (!_state->stream.isListened()) {
            _state->pending.push_back(std::move(event));
            return;
        }
        if (auto* value = std::get_if<0>(&event))
            _state->sink.add(std::move(*value));
        else if (auto* error = std::get_if<1>(&event))
            _state->sink.addError(*error);
        else
            _state->sink.close();
    }

    std::shared_ptr<State> _state;
};

} // namespace velmora
