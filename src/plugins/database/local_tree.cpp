/*
 * Keeps a local copy of realtime-database data: the server's data, a list of pending local writes
 * layered over it in the order added, and views at listened paths whose listeners hear the merged
 * value. Server updates, added writes and finished writes all end in refreshViews, which compares
 * each view's merged value with the last one delivered and calls listeners only on a change. A
 * view is released once it has no listeners and no transaction pins it, and cached server data
 * under a path is dropped once no view overlaps it. A transaction pins its path's view, runs a
 * handler over the visible value and keeps the proposal as a pending write.
 */
#include "plugins/database/local_tree.h"

#include <algorithm>
#include <utility>

namespace velmora::database {
namespace {

using wire::Path;
using wire::isPrefix;

// Symmetric, so /a and /a/b overlap while /a/b and /a/c do not.
bool overlaps(const Path& a, const Path& b)
{
    return isPrefix(a, b) || isPrefix(b, a);
}

// Drops the first `from` segments, which must not exceed the path's size; tail(/a/b/c, 1) is /b/c.
Path tail(const Path& path, std::size_t from)
{
    return Path(path.begin() + static_cast<std::ptrdiff_t>(from), path.end());
}

} // namespace

std::exception_ptr databaseError(const std::string& code, const std::string& message)
{
    return std::make_exception_ptr(RealtimeDatabaseError(code, message));
}

LocalTree::LocalTree(std::function<DateTime()> serverNow)
    : _serverNow(std::move(serverNow))
{
}

// --- the server's data ------------------------------------------------------------------

void LocalTree::serverSet(const Path& path, const Json& value)
{
    _server.set(path, value);
    // Pending writes overlapping the new data are flagged as echoed, so finishWrite will not later
    // copy their own value over what the server sent.
    markEchoed(path);
    refreshViews();
}

wire::Status<> LocalTree::serverMerge(const Path& path, const Json& children)
{
    if (auto merged = _server.merge(path, children); !merged)
        return merged;
    markEchoed(path);
    refreshViews();
    return {};
}

void LocalTree::serverRemoved(const std::vector<Path>& paths)
{
    for (const auto& path : paths)
        _server.set(path, nullptr);
    // Views refresh only when something was removed.
    if (!paths.empty())
        refreshViews();
}

std::string LocalTree::serverHash(const Path& path) const
{
    return _server.hash(path);
}

void LocalTree::markEchoed(const Path& path)
{
    for (auto& write : _writes)
        if (overlaps(write.path, path))
            write.echoed = true;
}

// --- pending writes -----------------------------------------------------------------------

std::uint64_t LocalTree::addWrite(const Path& path, const Json& value)
{
    PendingWrite write;
    write.id = _nextWriteId++;
    write.path = path;
    // Server-value placeholders are resolved with the server time at the moment the write is
    // added.
    write.value = wire::DataTree(wire::resolveServerValues(value, _serverNow()));
    _writes.push_back(std::move(write));
    // Read back from the list because `write` was moved into it.
    const std::uint64_t id = _writes.back().id;
    refreshViews();
    return id;
}

// When the server accepted the write and has not pushed the data back to us, its value
// goes into our copy of the server's data.
void LocalTree::finishWrite(std::uint64_t id, bool accepted)
{
    for (auto it = _writes.begin(); it != _writes.end(); ++it) {
        if (it->id != id)
            continue;
        // A rejected write is just dropped. An accepted one is cached only when the server has not
        // sent the data back and some view still overlaps the path, because pruneCache drops data
        // that no view overlaps.
        if (accepted && !it->echoed && listened(it->path))
            _server.set(it->path, it->value);
        _writes.erase(it);
        break;
    }
    refreshViews();
}

// Later writes win. A write at or above the path replaces the whole value with its matching
// subtree, and a write below the path is set into it. Example: with server /a = {x:1}, a write
// /a/y = 2 gives visible(/a) = {x:1, y:2}, and a later write /a = 5 makes it 5. `except` leaves
// one write out.
Json LocalTree::visible(const Path& path, std::uint64_t except) const
{
    wire::DataTree value = _server.subtree(path);
    for (const auto& write : _writes) {
        if (write.id == except)
            continue;
        if (isPrefix(write.path, path))
            value = write.value.subtree(tail(path, write.path.size()));
        else if (isPrefix(path, write.path))
            value.set(tail(write.path, path.size()), write.value);
    }
    return value.get();
}

// True when a complete view sits at or above the path.
bool LocalTree::holdsComplete(const Path& path) const
{
    return std::any_of(_views.begin(), _views.end(),
                       [&](const auto& entry) { return entry.second.complete && isPrefix(entry.first, path); });
}

bool LocalTree::coveredByWrite(const Path& path) const
{
    return std::any_of(_writes.begin(), _writes.end(), [&](const PendingWrite& w) { return isPrefix(w.path, path); });
}

bool LocalTree::listened(const Path& path) const
{
    return std::any_of(_views.begin(), _views.end(), [&](const auto& entry) { return overlaps(entry.first, path); });
}

// --- views --------------------------------------------------------------------------------

bool LocalTree::openView(const Path& path)
{
    // True only when the view did not exist before.
    return _views.try_emplace(path).second;
}

std::uint64_t LocalTree::addListener(const Path& path, ViewListener listener)
{
    View& view = _views[path];
    const std::uint64_t id = _nextListenerId++;
    view.listeners.emplace(id, listener);
    // A listener joining a view that has already delivered gets that value at once.
    if (view.lastValue && listener.onValue)
        listener.onValue(*view.lastValue);
    return id;
}

bool LocalTree::removeListener(const Path& path, std::uint64_t id)
{
    auto it = _views.find(path);
    if (it == _views.end())
        return false;
    it->second.listeners.erase(id);
    // Returns whether the view, and possibly its cached data, was released.
    return releaseIfUnused(path);
}

void LocalTree::listenAccepted(const Path& path)
{
    auto it = _views.find(path);
    if (it == _views.end())
        return;
    it->second.complete = true;
    refreshView(path);
}

void LocalTree::failView(const Path& path, const std::string& code, const std::string& message)
{
    auto it = _views.find(path);
    if (it == _views.end())
        return;
    // Moved out and erased before the errors go out, so a listener that opens or removes views
    // does not touch the view being failed.
    View view = std::move(it->second);
    _views.erase(it);
    pruneCache(path);
    for (auto& [id, listener] : view.listeners)
        if (listener.onError)
            listener.onError(databaseError(code, message));
}

void LocalTree::failAll(const std::string& reason)
{
    auto views = std::exchange(_views, {});
    for (auto& [path, view] : views)
        for (auto& [id, listener] : view.listeners)
            if (listener.onError)
                listener.onError(databaseError("disconnected", reason));
}

std::vector<Path> LocalTree::viewPaths() const
{
    std::vector<Path> paths;
    for (const auto& [path, _] : _views)
        paths.push_back(path);
    return paths;
}

void LocalTree::refreshViews()
{
    for (const auto& path : viewPaths())
        refreshView(path);
}

void LocalTree::refreshView(const Path& path)
{
    auto it = _views.find(path);
    if (it == _views.end())
        return;
    View& view = it->second;
    // An incomplete view still fires when a pending write covers its whole path, since its visible
    // value then comes entirely from that write.
    if (!view.complete && !coveredByWrite(path))
        return;
    Json value = visible(path);
    if (view.lastValue && *view.lastValue == value)
        return;
    view.lastValue = value;
    // Ids are copied and each is looked up again, because a callback may remove listeners or the
    // view itself; a vanished view ends the loop.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, _] : view.listeners)
        ids.push_back(id);
    for (auto id : ids) {
        auto v = _views.find(path);
        if (v == _views.end())
            return;
        auto l = v->second.listeners.find(id);
        if (l != v->second.listeners.end() && l->second.onValue) {
            auto callback = l->second.onValue;
            callback(value);
        }
    }
}

bool LocalTree::releaseIfUnused(const Path& path)
{
    auto it = _views.find(path);
    if (it == _views.end() || !it->second.listeners.empty() || it->second.internalUses > 0)
        return false;
    _views.erase(it);
    pruneCache(path);
    return true;
}

void LocalTree::pruneCache(const Path& path)
{
    // Data is kept while another view overlaps the path: closing /a/b keeps it when /a is still
    // open.
    if (!listened(path))
        _server.set(path, nullptr);
}

// --- transactions ---------------------------------------------------------------------------

void LocalTree::beginTransaction(const Transaction& transaction)
{
    // Creates the view if needed and pins it, so releaseIfUnused keeps it while the transaction
    // runs.
    ++_views[transaction.path].internalUses;
}

LocalTree::Run LocalTree::runTransaction(Transaction& transaction, const TransactionHandler& handler)
{
    Run run;
    // The transaction's own earlier proposal is left out, so a rerun sees the data beneath it
    // rather than its previous guess.
    run.current = visible(transaction.path, transaction.writeId);
    std::optional<Json> proposed;
    try {
        proposed = handler(run.current);
    } catch (...) {
        // A throwing handler fails the run and carries its exception; no write is added or
        // changed.
        run.outcome = Run::Outcome::fail;
        run.error = std::current_exception();
        return run;
    }
    if (!proposed) {
        run.outcome = Run::Outcome::abort;
        return run;
    }
    if (auto valid = wire::validateNode(*proposed, transaction.path); !valid) {
        run.outcome = Run::Outcome::fail;
        run.error = databaseError("invalid_value", valid.error().message);
        return run;
    }
    // A rerun rewrites its existing pending write in place, keeping its position among writes, and
    // clears echoed so an accepted value can be cached again.
    if (transaction.writeId) {
        for (auto& write : _writes)
            if (write.id == transaction.writeId) {
                write.value = wire::DataTree(wire::resolveServerValues(*proposed, _serverNow()));
                write.echoed = false;
            }
        refreshViews();
    } else {
        transaction.writeId = addWrite(transaction.path, *proposed);
    }
    run.outcome = Run::Outcome::propose;
    // The hash of the value the proposal was based on.
    run.hash = wire::nodeHash(run.current);
    run.proposed = std::move(*proposed);
    return run;
}

Json LocalTree::commitTransaction(Transaction& transaction)
{
    // Read before the write is finished, so the committed value still includes the proposal.
    Json committed = visible(transaction.path);
    // writeId is zeroed, so endTransaction does not finish this write a second time.
    finishWrite(std::exchange(transaction.writeId, 0), true);
    return committed;
}

bool LocalTree::endTransaction(Transaction& transaction)
{
    // An uncommitted proposal is dropped as not accepted, so it is never cached.
    if (transaction.writeId)
        finishWrite(std::exchange(transaction.writeId, 0), false);
    auto it = _views.find(transaction.path);
    if (it == _views.end())
        return false;
    // Unpins the view; it is released when nothing else uses it.
    --it->second.internalUses;
    return releaseIfUnused(transaction.path);
}

} // namespace velmora::database
