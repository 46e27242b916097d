#pragma once

// The listeners of one client over its Listen streams: shared targets, their linger and
// the memory cache. Pure logic on the event loop, no gRPC: each stream feeds it every
// message and writes the requests it hands out. A target rides on one of `streams`
// streams, the one with the fewest targets when it is made (the emulator answers the
// targets of one stream one after the other).
//
// - Listeners of the same document, the same collection or the same ids of a collection
//   share one target. A listener joining a target that is in step gets the target's
//   result at once.
// - When the last listener of a target goes, the target lingers for `linger` (still
//   listened to on the server) so a listener coming back soon rejoins it in step.
// - The memory cache is what the targets (lingering ones included) hold at their last
//   consistent point, and only while they are in step (ListenState::inStep): nothing is
//   answered from it before the target's stream has answered since it opened, nor for a
//   path a change has arrived for since on any stream. Of the targets in step that know
//   a document, the one with the latest consistent point answers for it. A new listener of a document, or of ids every one of
//   which (present or absent) a target in step holds, gets its first snapshot from it
//   at once, marked as from the cache; its own target's answer raises another snapshot
//   only when the content differs. A collection is answered only by its own target.
// - A target the server refuses ends its listeners with the server's error; nothing of it
//   is kept.
// - When a lingering target goes, the state it reached (its documents and resume token) is
//   kept for `Keep::time` if it was in step with the server then, at most `Keep::targets`
//   of them and `Keep::bytes` in all (ListenState::footprint, which counts each document
//   once; the oldest go first, one larger than the whole budget is not kept). A new
//   listener of the same spec makes the target again from it, added with the token so the
//   server sends only what changed since. The kept result answers the listener, marked as
//   from the cache, once the server has taken the target on again: its first word for the
//   target beyond the ADD, which a refused target gets too (the rules may have changed
//   meanwhile). It answers at once while the target's stream is not open, and when the
//   stream ends before the server answered (the server cannot be reached); a refusal that
//   comes after that ends the listener with the server's error. A snapshot follows when
//   the server's answer differs from the kept one. Nothing is kept across a change of user
//   (forgetAll: neither kept results nor what a target made from one holds answers a new
//   listener) or after the listeners failed.

#include "plugins/firestore/listen_state.h"
#include "plugins/firestore/value_codec.h"

#include "support/clock.h"
#include "support/duration.h"

#include "google/firestore/v1/firestore.pb.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::firestore {

// What a listener watches, in a canonical form (ids sorted, each once): listeners whose
// specs have the same key share a target.
struct TargetSpec {
    enum class Kind { document, collection, documentsById };

    Kind kind = Kind::document;
    // The document's path, or the collection's.
    std::string path;
    // documentsById: the ids, sorted.
    std::vector<std::string> ids;

    static TargetSpec document(std::string path);
    static TargetSpec collection(std::string path);
    static TargetSpec documentsById(std::string collectionPath, std::vector<std::string> ids);

    std::string key() const;
    // Whether the target's result tells if `documentPath` exists.
    bool covers(const std::string& documentPath) const;
    // The target of a Listen request (without target id and resume token).
    google::firestore::v1::Target toTarget(const ResourceNames& names) const;
};

// The bounds of the results QueryViews keeps of targets that went.
struct KeptBounds {
    Duration time = std::chrono::seconds(60);
    std::size_t targets = 100;
    std::size_t bytes = std::size_t(8) << 20;
};

class QueryViews {
public:
    using Keep = KeptBounds;
    using ListenerId = std::uint64_t;

    struct ListenerCallbacks {
        // The documents of the listener's spec; `fromCache` when they came from the memory
        // cache rather than from the listener's own target.
        std::function<void(const DocumentSet& documents, bool fromCache)> onSnapshot;
        // The listener ended with this failure; nothing follows.
        std::function<void(std::exception_ptr)> onError;
    };

    struct Hooks {
        // Writes a request on a stream; only called while that stream is open.
        std::function<void(int stream, google::firestore::v1::ListenRequest)> send;
        // The set of targets of a stream became empty or not empty.
        std::function<void(int stream)> targetsChanged;
    };

    QueryViews(ResourceNames names, Clock& clock, Duration linger, int streams, Hooks hooks, Keep keep = {});
    ~QueryViews();

    QueryViews(const QueryViews&) = delete;
    QueryViews& operator=(const QueryViews&) = delete;

    // Adds a listener. A snapshot available at once is handed to `callbacks` before this
    // returns.
    ListenerId listen(const TargetSpec& spec, ListenerCallbacks callbacks);
    // Removes a listener (nothing more is called on its callbacks). Unknown ids are ignored.
    void unlisten(ListenerId id);

    bool hasTargets() const { return !_targets.empty(); }
    bool hasTargets(int stream) const { return _load.at(stream) > 0; }
    int streams() const { return static_cast<int>(_load.size()); }

    // A stream opened: every target of it is added on it (resuming where it has a token).
    void streamOpened(int stream);
    // The stream ended: none of its targets is current any more.
    void streamClosed(int stream);
    // One message of a stream.
    void apply(int stream, const google::firestore::v1::ListenResponse& response);
    // The signed-in user changed: every target forgets its resume token and its documents
    // as far as new listeners go, nothing kept is answered, and nothing is answered from
    // the cache until the new stream has answered.
    void forgetAll();
    // Ends every listener with `error` and drops every target (of one stream, or all).
    void failAll(std::exception_ptr error);
    void failStream(int stream, std::exception_ptr error);

    // Listen requests that added a target, since the start.
    std::uint64_t targetsAdded() const { return _targetsAdded; }
    // The targets listened to now (lingering ones included), and those of them in step
    // with the server (ListenState::inStep).
    std::size_t targets() const { return _targets.size(); }
    std::size_t targetsInStep() const;
    // The results kept of targets that went, and their footprint.
    std::size_t keptTargets() const { return _kept.size(); }
    std::size_t keptBytes() const { return _keptBytes; }

private:
    struct Member {
        ListenerCallbacks callbacks;
        // The target's version last delivered (0: none yet).
        std::uint64_t delivered = 0;
        // The documents handed from the cache, until the target's own answer.
        std::optional<DocumentSet> fromCache;
        // Joined a target made from a kept result before the server took it on: the kept
        // result is handed once it does (or once its stream ends first).
        bool awaitingKept = false;
        // Cleared when the listener goes: deliveries already collected skip it.
        std::shared_ptr<bool> active = std::make_shared<bool>(true);
    };
    struct Target {
        TargetSpec spec;
        std::string key;
        int stream = 0;
        ListenState state;
        std::map<ListenerId, Member> members;
        // Bumped whenever the committed documents change.
        std::uint64_t version = 0;
        TimerHandle linger;
        // Made from a kept state and not yet answered by the server since.
        bool resumed = false;
        // The server took the target on (ListenState::Outcome::answered) on the current
        // stream.
        bool takenOn = false;
    };
    using Delivery = std::function<void()>;
    // The state a target that went had reached.
    struct Kept {
        ListenState state;
        std::size_t bytes = 0;
        // Its place in _keptOrder.
        std::uint64_t sequence = 0;
        TimerHandle expiry;
    };

    Target& targetFor(const TargetSpec& spec);
    void add(Target& target);
    void remove(Target& target);
    void drop(Target& target);
    void keep(const Target& target);
    void forgetKept(const std::string& key);
    void clearKept();
    std::optional<DocumentSet> fromCache(const TargetSpec& spec) const;
    bool changing(const std::string& path) const;
    void collect(Target& target, std::vector<Delivery>& out);
    void handKept(Target& target, std::vector<Delivery>& out);
    void fail(const std::function<bool(const Target&)>& which, std::exception_ptr error);

    ResourceNames _names;
    Clock& _clock;
    Duration _linger;
    Hooks _hooks;
    Keep _keep;
    std::vector<int> _load;   // targets by stream
    std::vector<bool> _open;  // by stream
    std::int32_t _nextTargetId = 1;
    ListenerId _nextListenerId = 1;
    std::uint64_t _targetsAdded = 0;
    std::map<std::string, std::unique_ptr<Target>> _targets;  // by key
    std::map<std::int32_t, Target*> _byId;                    // by current target id
    std::map<ListenerId, Target*> _byListener;
    std::map<std::string, Kept> _kept;                        // by key
    std::map<std::uint64_t, std::string> _keptOrder;          // keys, oldest first
    std::uint64_t _keptSequence = 0;
    std::size_t _keptBytes = 0;
};

} // namespace velmora::firestore
