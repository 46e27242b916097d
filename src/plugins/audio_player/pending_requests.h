#pragma once

// PendingRequests: the requests the player has sent to libmpv that wait for its reply, by
// reply id. Each has the completion its caller awaits and, optionally, what to do once
// libmpv has accepted it (by default the completion finishes). No libmpv types here.

#include "plugins/audio_player/completion.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::audio {

class PendingRequests {
public:
    // Run when libmpv has accepted the request, given the request's completion to settle.
    // It may touch the player: it runs only from the player's handling of the reply.
    using OnSuccess = std::function<void(const CompletionPtr&)>;

    // The id of the next request; never 0, which libmpv's replies carry for requests
    // nobody waits for.
    std::uint64_t nextId() { return ++_lastId; }

    // Request `id` has been sent; the completion waits for its reply.
    CompletionPtr add(std::uint64_t id, OnSuccess onSuccess = {})
    {
        auto completion = std::make_shared<Completion>();
        _waiting.emplace(id, Waiting{completion, std::move(onSuccess)});
        return completion;
    }

    // libmpv's reply to `id`: none (success) or its error. A reply to no waiting request
    // is ignored.
    void reply(std::uint64_t id, std::optional<std::string> error)
    {
        auto node = _waiting.extract(id);
        if (node.empty())
            return;
        Waiting& waiting = node.mapped();
        if (error)
            waiting.completion->fail(std::move(*error));
        else if (waiting.onSuccess)
            waiting.onSuccess(waiting.completion);
        else
            waiting.completion->finish();
    }

    // Every request still waiting, in the order sent, taken out; what they would have
    // done on success is dropped (the player is going).
    std::vector<CompletionPtr> takeAll()
    {
        std::vector<CompletionPtr> open;
        for (auto& [id, waiting] : std::exchange(_waiting, {}))
            open.push_back(std::move(waiting.completion));
        return open;
    }

private:
    struct Waiting {
        CompletionPtr completion;
        OnSuccess onSuccess;
    };
    std::uint64_t _lastId = 0;
    std::map<std::uint64_t, Waiting> _waiting;
};

} // namespace velmora::audio
