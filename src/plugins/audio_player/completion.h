#pragma once

// Completion: one awaited libmpv operation, finished by libmpv's reply or event, or failed
// with a reason; awaiting a failed one throws AudioPlayerError. Shared between the player
// (which settles it) and the one coroutine that awaits it.
//
// Not the code base's Deferred: that resumes its waiters from a queued call, and the
// awaiting play() must have returned before the player tells the next event (the playing
// state), so that whoever listens once play() returns hears it. A Completion resumes its
// one waiter at once, from inside finish() or fail().

#include "platform/audio_player.h"

#include <QCoro/QCoroTask>

#include <coroutine>
#include <memory>
#include <string>
#include <utility>

namespace velmora::audio {

struct Completion {
    bool done = false;
    bool failed = false;
    std::string error;
    std::coroutine_handle<> waiter;

    // Settling twice keeps the first outcome.
    void finish() { settle(false, {}); }
    void fail(std::string reason) { settle(true, std::move(reason)); }

private:
    void settle(bool failure, std::string reason)
    {
        if (done)
            return;
        done = true;
        failed = failure;
        error = std::move(reason);
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }
};
using CompletionPtr = std::shared_ptr<Completion>;

struct CompletionAwaiter {
    CompletionPtr completion;
    bool await_ready() const noexcept { return completion->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { completion->waiter = h; }
    void await_resume() const
    {
        if (completion->failed)
            throw AudioPlayerError(completion->error);
    }
};

inline QCoro::Task<void> awaitCompletion(CompletionPtr completion)
{
    // A named awaiter: g++ 12 destroys temporaries inside co_await operands twice.
    CompletionAwaiter awaiter{std::move(completion)};
    co_await awaiter;
}

// A task that fails with `message` when awaited.
inline QCoro::Task<void> failedTask(std::string message)
{
    throw AudioPlayerError(message);
    co_return;
}

} // namespace velmora::audio
