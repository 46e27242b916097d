#pragma once

// The realtime client's local data, as pure logic: no socket, no timer, no request. It
// holds the server's data of the paths listened to, the client's own writes the server
// has not answered yet, and one view per listened path with its listeners.
//
// What a listener sees is the server's data with every pending write laid over it, in
// the order the writes were made. A view shows it once the server has answered the
// listen (or once a pending write covers the whole path), and afterwards only when the
// value changes. A write the server accepted and did not push back goes into the
// server's data where a view still needs it; the server's data of a path no view covers
// any more is dropped.
//
// Transactions run here as far as they are local: the handler is given what the client
// sees without the transaction's own write, and its proposal becomes that write.
//
// The connection (realtime_session.h) and the requests (request_queue.h) tell the tree
// what the server said; websocket_database.cpp ties the three together. Listener
// callbacks are called from inside the tree's operations and may call back into it:
// after each call the views and listeners are looked up again.

#include "platform/realtime_database.h"
#include "support/date_time.h"
#include "support/json.h"
#include "wire/rtdb_hash.h"
#include "wire/rtdb_tree.h"
#include "wire/result.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::database {

// The RealtimeDatabaseError the client's calls and listeners end with.
std::exception_ptr databaseError(const std::string& code, const std::string& message);

struct ViewListener {
    std::function<void(const Json&)> onValue;
    std::function<void(std::exception_ptr)> onError; // the listening ends after it
};

class LocalTree {
public:
    // `serverNow` is the estimated server time, which resolves the server-time
    // placeholders of a pending write.
    explicit LocalTree(std::function<DateTime()> serverNow);

    // --- the server's data --------------------------------------------------------

    // A set the server pushed.
    void serverSet(const wire::Path& path, const Json& value);
    // A merge the server pushed; fails, changing nothing, when it is no valid merge.
    wire::Status<> serverMerge(const wire::Path& path, const Json& children);
    // The server removed these nodes (our on-disconnect removals, when the connection went).
    void serverRemoved(const std::vector<wire::Path>& paths);
    // The hash of the server's data at `path`, as a listen sends it.
    std::string serverHash(const wire::Path& path) const;

    // --- pending writes ---------------------------------------------------------------

    // A write of ours, until the server answers it. Returns its id.
    std::uint64_t addWrite(const wire::Path& path, const Json& value);
    // The server answered the write: it leaves the pending writes.
    void finishWrite(std::uint64_t id, bool accepted);

    // The value at `path` as this client sees it (with all pending writes but `except`).
    Json visible(const wire::Path& path, std::uint64_t except = 0) const;
    // Whether a view of `path` or above has the server's answer to its listen: the client
    // then knows the value without asking.
    bool holdsComplete(const wire::Path& path) const;

    // --- views ------------------------------------------------------------------------

    // Opens the view of `path` when there is none; true when it is new (the server is to
    // be asked to listen).
    bool openView(const wire::Path& path);
    // Adds a listener to the view of `path`; it is given the view's last value at once,
    // when there is one. Returns its id.
    std::uint64_t addListener(const wire::Path& path, ViewListener listener);
    // Ends a listener; true when its view went with it (the server is to be told).
    bool removeListener(const wire::Path& path, std::uint64_t id);
    // The server accepted the listen of `path`: the view has the server's data.
    void listenAccepted(const wire::Path& path);
    // The view of `path` ends: each of its listeners gets the error.
    void failView(const wire::Path& path, const std::string& code, const std::string& message);
    // Every view ends with "disconnected" and `reason`.
    void failAll(const std::string& reason);
    std::vector<wire::Path> viewPaths() const;

    // --- transactions -----------------------------------------------------------------

    // One transaction's hold on the tree: the view of its path stays open while it runs,
    // and its proposed value is a pending write like any other.
    struct Transaction {
        wire::Path path;
        std::uint64_t writeId = 0;
    };
    // What one run of a transaction's handler came to.
    struct Run {
        enum class Outcome { propose, abort, fail };
        Outcome outcome = Outcome::abort;
        Json current;             // the value the handler was given
        Json proposed;            // propose: the value to send
        std::string hash;         // propose: the hash of `current`, which the server checks
        std::exception_ptr error; // fail: the handler's exception, or the refusal of its value
    };

    // Opens (when needed) and holds the view of the transaction's path.
    void beginTransaction(const Transaction& transaction);
    // Runs the handler against what the client sees; a proposal replaces the
    // transaction's pending write (or becomes its first).
    Run runTransaction(Transaction& transaction, const TransactionHandler& handler);
    // The server accepted the proposal: returns the committed value, the write leaves
    // the pending writes.
    Json commitTransaction(Transaction& transaction);
    // Drops the transaction's pending write, if any, and its hold on the view; true when
    // the view went with it (the server is to be told).
    bool endTransaction(Transaction& transaction);

private:
    struct PendingWrite {
        std::uint64_t id = 0;
        wire::Path path;
        wire::DataTree value; // placeholders resolved with the estimated server time
        bool echoed = false;  // the server pushed data here since the write went out
    };
    struct View {
        std::map<std::uint64_t, ViewListener> listeners;
        int internalUses = 0; // transactions that need the data
        bool complete = false;
        std::optional<Json> lastValue;
    };

    void markEchoed(const wire::Path& path);
    bool coveredByWrite(const wire::Path& path) const;
    bool listened(const wire::Path& path) const;
    void refreshViews();
    void refreshView(const wire::Path& path);
    bool releaseIfUnused(const wire::Path& path);
    void pruneCache(const wire::Path& path);

    std::function<DateTime()> _serverNow;
    wire::DataTree _server;
    std::list<PendingWrite> _writes; // in the order they were made
    std::uint64_t _nextWriteId = 1;
    std::map<wire::Path, View> _views;
    std::uint64_t _nextListenerId = 1;
};

} // namespace velmora::database
