/*
 * Shares Listen targets among listeners. targetFor() looks a spec up by key() or creates a target
 * on the least-loaded stream, and listen()/unlisten() attach and detach members. apply() feeds
 * each stream message to every ListenState on that stream, bumps a target's version when a
 * snapshot is raised and hands each member the committed documents it has not yet received. A
 * target left without members lingers, then may go into a bounded cache of states so that a later
 * listen of the same spec resumes with its token. fromCache() and kept results answer new
 * listeners before the server does.
 */
#include "plugins/firestore/query_views.h"

#include "support/subscription.h"

#include <algorithm>
#include <utility>

namespace velmora::firestore {

namespace v1 = google::firestore::v1;

namespace {

// The collection holding `documentPath` ("a/b/c/d" → "a/b/c").
std::string_view parentOf(std::string_view documentPath)
{
    // A path without a slash has no parent: "a" → "".
    const auto slash = documentPath.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : documentPath.substr(0, slash);
}

std::string_view lastSegment(std::string_view path)
{
    const auto slash = path.rfind('/');
    // "a/b/c" → "c"; a path without a slash is returned whole.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

// ---- TargetSpec

TargetSpec TargetSpec::document(std::string path)
{
    TargetSpec spec;
    spec.kind = Kind::document;
    spec.path = std::move(path);
    return spec;
}

TargetSpec TargetSpec::collection(std::string path)
{
    TargetSpec spec;
    spec.kind = Kind::collection;
    spec.path = std::move(path);
    return spec;
}

TargetSpec TargetSpec::documentsById(std::string collectionPath, std::vector<std::string> ids)
{
    TargetSpec spec;
    spec.kind = Kind::documentsById;
    spec.path = std::move(collectionPath);
    // Sorting and removing duplicates makes the key independent of id order and lets covers() use
    // binary_search: {"b","a","b"} → {"a","b"}.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    spec.ids = std::move(ids);
    return spec;
}

std::string TargetSpec::key() const
{
    // Paths and ids never hold a newline.
    switch (kind) {
    // Equal keys mean equal specs, so targetFor() shares one target between them; the kind prefix
    // keeps a document and a collection with the same path apart.
    case Kind::document:
        return "document\n" + path;
    case Kind::collection:
        return "collection\n" + path;
    case Kind::documentsById: {
        std::string key = "ids\n" + path;
        for (const auto& id : ids)
            key += "\n" + id;
        return key;
    }
    }
    return {};
}

bool TargetSpec::covers(const std::string& documentPath) const
{
    switch (kind) {
    case Kind::document:
        return documentPath == path;
    case Kind::collection:
        // Only direct children count: "a/b/c/d" is covered by collection "a/b/c", while
        // "a/b/c/d/e/f" is not.
        return parentOf(documentPath) == path;
    case Kind::documentsById:
        return parentOf(documentPath) == path
               && std::binary_search(ids.begin(), ids.end(), std::string(lastSegment(documentPath)));
    }
    return false;
}

v1::Target TargetSpec::toTarget(const ResourceNames& names) const
{
    v1::Target target;
    if (kind == Kind::document) {
        target.mutable_documents()->add_documents(names.name(path));
        return target;
    }
    auto* query = target.mutable_query();
    const auto parent = parentOf(path);
    // A top-level collection has no parent document, so its query is rooted at the documents root.
    // Example: "rooms/r1/msgs" → parent is the name of "rooms/r1", collection id "msgs".
    query->set_parent(parent.empty() ? names.documentsRoot() : names.name(parent));
    auto* structured = query->mutable_structured_query();
    structured->add_from()->set_collection_id(std::string(lastSegment(path)));
    if (kind == Kind::documentsById) {
        // The ids become a __name__ IN filter of full document references; id "x" under
        // "rooms/r1/msgs" becomes the name of "rooms/r1/msgs/x".
        auto* filter = structured->mutable_where()->mutable_field_filter();
        filter->mutable_field()->set_field_path("__name__");
        filter->set_op(v1::StructuredQuery::FieldFilter::IN);
        auto* values = filter->mutable_value()->mutable_array_value();
        for (const auto& id : ids)
            values->add_values()->set_reference_value(names.name(path + "/" + id));
    }
    return target;
}

// ---- QueryViews

QueryViews::QueryViews(ResourceNames names, Clock& clock, Duration linger, int streams, Hooks hooks, Keep keep)
    : _names(std::move(names))
    , _clock(clock)
    , _linger(linger)
    , _hooks(std::move(hooks))
    , _keep(keep)
    , _load(static_cast<std::size_t>(std::max(streams, 1)), 0)
    , _open(_load.size(), false)
{
}

QueryViews::~QueryViews()
{
    // Deliveries still queued (streamClosed) reach nobody.
    for (const auto& [key, target] : _targets)
        for (const auto& [id, member] : target->members)
            *member.active = false;
}

QueryViews::Target& QueryViews::targetFor(const TargetSpec& spec)
{
    auto key = spec.key();
    if (auto found = _targets.find(key); found != _targets.end())
        return *found->second;
    const auto id = _nextTargetId++;
    // The stream with the fewest targets; on a tie, min_element picks the lowest index.
    const int stream = static_cast<int>(std::min_element(_load.begin(), _load.end()) - _load.begin());
    auto target = std::make_unique<Target>(Target{spec, key, stream, ListenState(id, _names), {}, 0, {}, false});
    if (auto kept = _kept.find(key); kept != _kept.end()) {
        // Where the last target of this spec stopped: added again with its token.
        target->state = std::move(kept->second.state);
        // The fresh id replaces the kept state's old id, which drop() took out of _byId.
        target->state.retarget(id);
        target->resumed = true;
        // The kept result counts as a first delivery: a listener that did not get it hears
        // the server's answer even where that is the same.
        target->version = 1;
        forgetKept(key);
    }
    auto& added = *target;
    // first means the stream had no targets; targetsChanged fires on this 0→1 step and on the 1→0
    // step in drop().
    const bool first = _load[stream]++ == 0;
    _targets.emplace(std::move(key), std::move(target));
    _byId[id] = &added;
    // On a closed stream the add waits for streamOpened(), which adds every target of that stream.
    if (_open[stream])
        add(added);
    if (first && _hooks.targetsChanged)
        _hooks.targetsChanged(stream);
    return added;
}

void QueryViews::add(Target& target)
{
    v1::ListenRequest request;
    request.set_database(_names.database());
    auto* added = request.mutable_add_target();
    *added = target.spec.toTarget(_names);
    added->set_target_id(target.state.targetId());
    if (!target.state.resumeToken().empty())
        added->set_resume_token(target.state.resumeToken());
    ++_targetsAdded;
    if (_hooks.send)
        _hooks.send(target.stream, std::move(request));
}

void QueryViews::remove(Target& target)
{
    // A closed stream holds no server-side target, so only the local entry is dropped.
    if (_open[target.stream] && _hooks.send) {
        v1::ListenRequest request;
        request.set_database(_names.database());
        request.set_remove_target(target.state.targetId());
        _hooks.send(target.stream, std::move(request));
    }
    drop(target);
}

void QueryViews::drop(Target& target)
{
    // Deactivated members make any delivery already queued for them do nothing.
    for (const auto& [id, member] : target.members) {
        *member.active = false;
        _byListener.erase(id);
    }
    _byId.erase(target.state.targetId());
    const int stream = target.stream;
    _targets.erase(target.key); // destroys `target`
    if (--_load[stream] == 0 && _hooks.targetsChanged)
        _hooks.targetsChanged(stream);
}

QueryViews::ListenerId QueryViews::listen(const TargetSpec& spec, ListenerCallbacks callbacks)
{
    auto& target = targetFor(spec);
    // Any pending linger removal is called off; its timer also rechecks for members before it
    // removes anything.
    target.linger.reset();
    const auto id = _nextListenerId++;
    Member member;
    member.callbacks = std::move(callbacks);
    std::optional<std::pair<DocumentSet, bool>> now;
    // Three ways to answer at once. An in-step target gives its committed result as server data
    // and marks this version delivered, so collect() skips it. A resumed target gives its kept
    // result once the server has taken it on again or its stream is closed; otherwise the member
    // waits in awaitingKept for handKept(). Any other spec tries fromCache(). The member's
    // fromCache copy lets collect() skip a later server result with the same content.
    if (target.state.inStep()) {
        member.delivered = target.version;
        now.emplace(target.state.committed(), false);
    } else if (target.resumed) {
        if (target.takenOn || !_open[target.stream]) {
            member.fromCache = target.state.committed();
            now.emplace(target.state.committed(), true);
        } else {
            member.awaitingKept = true; // until the server took the target on again
        }
    } else if (auto cached = fromCache(spec)) {
        member.fromCache = *cached;
        now.emplace(std::move(*cached), true);
    }
    auto onSnapshot = member.callbacks.onSnapshot;
    target.members.emplace(id, std::move(member));
    _byListener[id] = &target;
    // The callback runs only after the member is registered, so it may call listen or unlisten.
    if (now && onSnapshot)
        onSnapshot(now->first, now->second);
    return id;
}

void QueryViews::unlisten(ListenerId id)
{
    const auto found = _byListener.find(id);
    // Unknown ids are ignored, including those of members already dropped by a failure, since
    // drop() erases them from _byListener.
    if (found == _byListener.end())
        return;
    auto& target = *found->second;
    _byListener.erase(found);
    if (auto member = target.members.find(id); member != target.members.end()) {
        *member->second.active = false;
        target.members.erase(member);
    }
    if (!target.members.empty())
        return;
    // The target outlives its last member for _linger; the timer looks it up by key, because it
    // may have been dropped or listened to again in the meantime.
    target.linger = _clock.singleShot(_linger, [this, key = target.key] {
        const auto lingering = _targets.find(key);
        if (lingering == _targets.end() || !lingering->second->members.empty())
            return;
        // The timer that is calling us goes once its call has returned.
        detail::postToEventLoop([timer = std::shared_ptr<Timer>(std::move(lingering->second->linger))] {});
        // keep() runs before remove(), which destroys the target.
        keep(*lingering->second);
        remove(*lingering->second);
    });
}

void QueryViews::keep(const Target& target)
{
    // Only an in-step state is kept, and keeping is off when no targets or no time are allowed; a
    // state larger than the whole byte budget is not kept.
    if (!target.state.inStep() || _keep.targets == 0 || _keep.time <= Duration::zero())
        return;
    const auto bytes = target.state.footprint();
    if (bytes > _keep.bytes)
        return;
    // An older copy under the same key goes first, so its bytes are not counted twice.
    forgetKept(target.key);
    // The oldest entries, by sequence, go first until both the count limit and the byte limit
    // leave room. Example: limit 2 with A (1) and B (2) kept; keeping C evicts A.
    while (!_keptOrder.empty() && (_kept.size() >= _keep.targets || _keptBytes + bytes > _keep.bytes))
        forgetKept(_keptOrder.begin()->second);
    const auto sequence = ++_keptSequence;
    auto expiry = _clock.singleShot(_keep.time, [this, key = target.key, sequence] {
        const auto kept = _kept.find(key);
        // The sequence check makes a timer left from an earlier keep of the same key do nothing.
        if (kept == _kept.end() || kept->second.sequence != sequence)
            return;
        // The timer that is calling us goes once its call has returned.
        detail::postToEventLoop([timer = std::shared_ptr<Timer>(std::move(kept->second.expiry))] {});
        forgetKept(key);
    });
    _kept.emplace(target.key, Kept{target.state, bytes, sequence, std::move(expiry)});
    _keptOrder.emplace(sequence, target.key);
    _keptBytes += bytes;
}

void QueryViews::forgetKept(const std::string& key)
{
    const auto kept = _kept.find(key);
    if (kept == _kept.end())
        return;
    _keptBytes -= kept->second.bytes;
    _keptOrder.erase(kept->second.sequence);
    _kept.erase(kept);
}

void QueryViews::clearKept()
{
    _kept.clear();
    _keptOrder.clear();
    _keptBytes = 0;
}

void QueryViews::streamOpened(int stream)
{
    // at() throws for a stream index outside the range set up by the constructor. Each target of
    // the stream is then added, with its token where it has one.
    _open.at(stream) = true;
    for (auto& [key, target] : _targets)
        if (target->stream == stream)
            add(*target);
}

void QueryViews::streamClosed(int stream)
{
    _open.at(stream) = false;
    std::vector<Delivery> deliveries;
    for (auto& [key, target] : _targets) {
        if (target->stream != stream)
            continue;
        // Each target stops being current and counts as not taken on until the stream is open
        // again and the server answers.
        target->state.streamRestarted();
        target->takenOn = false;
        // The server could not be asked: the kept result answers until it can.
        if (target->resumed)
            handKept(*target, deliveries);
    }
    // After the caller is done with the stream that ended.
    if (!deliveries.empty())
        detail::postToEventLoop([deliveries = std::move(deliveries)] {
            for (const auto& delivery : deliveries)
                delivery();
        });
}

std::size_t QueryViews::targetsInStep() const
{
    return static_cast<std::size_t>(std::count_if(_targets.begin(), _targets.end(),
                                                  [](const auto& entry) { return entry.second->state.inStep(); }));
}

bool QueryViews::changing(const std::string& path) const
{
    // A pending change of path in any target means a committed result elsewhere may already be
    // stale for it.
    return std::any_of(_targets.begin(), _targets.end(),
                       [&](const auto& entry) { return entry.second->state.hasPendingChange(path); });
}

std::optional<DocumentSet> QueryViews::fromCache(const TargetSpec& spec) const
{
    std::vector<std::string> paths;
    switch (spec.kind) {
    case TargetSpec::Kind::document:
        paths.push_back(spec.path);
        break;
    case TargetSpec::Kind::documentsById:
        for (const auto& id : spec.ids)
            paths.push_back(spec.path + "/" + id);
        break;
    case TargetSpec::Kind::collection:
        return std::nullopt; // only its own target knows every document of a collection
    }
    DocumentSet documents;
    for (const auto& path : paths) {
        // A single path with a change pending anywhere makes the whole answer unavailable.
        if (changing(path))
            return std::nullopt;
        const Target* newest = nullptr;
        // Among in-step targets covering the path, the one with the latest read time wins; a path
        // that no such target covers makes the whole answer unavailable.
        for (const auto& [key, target] : _targets) {
            if (target->state.inStep() && target->spec.covers(path)
                && (!newest || target->state.readTime() > newest->state.readTime()))
                newest = target.get();
        }
        if (!newest)
            return std::nullopt;
        const auto& committed = newest->state.committed();
        // A path missing from that target's committed result is left out, since the document does
        // not exist there.
        if (auto found = committed.find(path); found != committed.end())
            documents.emplace(path, found->second);
    }
    return documents;
}

void QueryViews::handKept(Target& target, std::vector<Delivery>& out)
{
    const auto& committed = target.state.committed();
    for (auto& [id, member] : target.members) {
        // Only members still waiting for the kept result get it; exchange clears the flag, so each
        // is handed it once.
        if (!std::exchange(member.awaitingKept, false))
            continue;
        // Remembered so that collect() can skip the server's result when it has the same content.
        member.fromCache = committed;
        out.push_back([active = member.active, onSnapshot = member.callbacks.onSnapshot, committed] {
            if (*active && onSnapshot)
                onSnapshot(committed, true);
        });
    }
}

void QueryViews::collect(Target& target, std::vector<Delivery>& out)
{
    const auto& committed = target.state.committed();
    for (auto& [id, member] : target.members) {
        // Each member gets each version once; a server result equal to the cached one the member
        // already got is not delivered again, though it now counts as delivered.
        if (member.delivered == target.version)
            continue;
        member.delivered = target.version;
        member.awaitingKept = false;
        const auto cached = std::exchange(member.fromCache, std::nullopt);
        if (cached && *cached == committed)
            continue; // the server confirmed what the cache gave: no new content
        out.push_back([active = member.active, onSnapshot = member.callbacks.onSnapshot, committed] {
            if (*active && onSnapshot)
                onSnapshot(committed, false);
        });
    }
}

void QueryViews::apply(int stream, const v1::ListenResponse& response)
{
    std::vector<Delivery> deliveries;
    std::vector<std::pair<Target*, std::exception_ptr>> failed;
    std::vector<Target*> readd;
    for (auto& [key, target] : _targets) {
        if (target->stream != stream)
            continue;
        auto outcome = target->state.apply(response);
        // Failures and re-adds are only noted here, because drop() erases from _targets, which
        // this loop is walking.
        if (outcome.error) {
            failed.emplace_back(target.get(), outcome.error);
            continue;
        }
        if (outcome.restartWithoutResume) {
            readd.push_back(target.get());
            continue;
        }
        // Once the server answers for a resumed target, members waiting for the kept result
        // receive it.
        if (outcome.answered) {
            target->takenOn = true;
            if (target->resumed)
                handKept(*target, deliveries);
        }
        if (outcome.snapshot)
            ++target->version;
        // resumed ends at the first consistent point; collect() then hands out the current version
        // even if no new snapshot was raised.
        if (outcome.consistent) {
            target->resumed = false;
            collect(*target, deliveries);
        }
    }
    for (auto* target : readd) {
        // Out of step with the server: the same target again under a new id, from scratch;
        // its last consistent result stays until the next consistent point.
        if (_open[target->stream] && _hooks.send) {
            v1::ListenRequest request;
            request.set_database(_names.database());
            request.set_remove_target(target->state.targetId());
            _hooks.send(target->stream, std::move(request));
        }
        // The old id leaves _byId, so messages still naming it no longer match; the new add
        // carries no token, because the state dropped it.
        _byId.erase(target->state.targetId());
        const auto id = _nextTargetId++;
        target->state.retarget(id);
        target->takenOn = false;
        _byId[id] = target;
        if (_open[target->stream])
            add(*target);
    }
    for (auto& [target, error] : failed) {
        for (auto& [id, member] : target->members)
            deliveries.push_back([onError = member.callbacks.onError, error = error] {
                if (onError)
                    onError(error);
            });
        // Error callbacks were copied above, before drop() destroys the target and its members.
        drop(*target);
    }
    // Callbacks last: they may listen, unlisten or destroy this object.
    for (auto& delivery : deliveries)
        delivery();
}

void QueryViews::forgetAll()
{
    // Kept states belong to the previous user and all go.
    clearKept();
    for (auto& [key, target] : _targets) {
        // The targets stay on their streams; only what they learned is dropped.
        target->state.forget();
        // What a target made from a kept result holds was the last user's as well.
        target->resumed = false;
        for (auto& [id, member] : target->members)
            member.awaitingKept = false;
    }
}

void QueryViews::failAll(std::exception_ptr error)
{
    clearKept();
    // Unlike failStream, failing everything also empties the kept states.
    fail([](const Target&) { return true; }, std::move(error));
}

void QueryViews::failStream(int stream, std::exception_ptr error)
{
    fail([stream](const Target& target) { return target.stream == stream; }, std::move(error));
}

void QueryViews::fail(const std::function<bool(const Target&)>& which, std::exception_ptr error)
{
    std::vector<std::function<void(std::exception_ptr)>> callbacks;
    std::vector<Target*> failing;
    // Callbacks are copied and targets collected before any drop(), since drop() erases from
    // _targets; the callbacks run last, so they may re-enter listen or unlisten.
    for (auto& [key, target] : _targets) {
        if (!which(*target))
            continue;
        failing.push_back(target.get());
        for (auto& [id, member] : target->members)
            callbacks.push_back(member.callbacks.onError);
    }
    for (auto* target : failing)
        drop(*target);
    for (auto& onError : callbacks)
        if (onError)
            onError(error);
}

} // namespace velmora::firestore
