/*
 * Turns each ListenResponse of a shared stream into the documents that one target's listeners see.
 * apply() routes a message by type: document changes and removals go into _pending through
 * changeDocument and markRemoved, target changes go to applyTargetChange, and an existence filter
 * is checked against applied(). At a global consistent point, applied() overlays _pending on
 * _committed and commit() replaces _committed. Meanwhile _newest keeps the latest version heard of
 * for each path, so an older re-send cannot undo a newer state. resetDocuments() and retarget()
 * put the state back behind the server when the stream or the target starts over.
 */
#include "plugins/firestore/listen_state.h"

#include "platform/document_database.h"
#include "support/logging.h"

#include <QDebug>

#include <algorithm>

namespace velmora::firestore {

namespace v1 = google::firestore::v1;

ListenState::ListenState(std::int32_t targetId, ResourceNames names)
    : _targetId(targetId)
    , _names(std::move(names))
{
}

bool ListenState::lists(const google::protobuf::RepeatedField<std::int32_t>& ids) const
{
    // Only an explicit mention of our id counts here; an empty list never matches.
    return std::find(ids.begin(), ids.end(), _targetId) != ids.end();
}

bool ListenState::affectsTarget(const google::protobuf::RepeatedField<std::int32_t>& ids) const
{
    // An empty id list counts as every target of the stream, so a delete or remove without ids
    // reaches all states fed this message.
    return ids.empty() || lists(ids);
}

void ListenState::streamRestarted()
{
    // Neither flag comes back before the new stream sends CURRENT and then a global consistent
    // point, so inStep() stays false meanwhile; _pending, _committed and the token are untouched.
    _current = false;
    _confirmed = false;
}

void ListenState::forget()
{
    // resetDocuments() leaves _newest in place; clearing it here lets documents of any version in
    // again.
    resetDocuments();
    _newest.clear();
}

void ListenState::retarget(std::int32_t targetId)
{
    // From now on, messages that still name the old id fail lists() and the filter's id
    // comparison, so they are ignored.
    _targetId = targetId;
    _current = false;
    _confirmed = false;
}

void ListenState::resetDocuments()
{
    // Every committed path is queued as a removal, so the next consistent point commits only what
    // the server sends after this; the token goes too, since it would resume from the old view.
    _pending.clear();
    for (const auto& [path, document] : _committed)
        _pending[path] = std::nullopt;
    _resumeToken.clear();
    _current = false;
    _confirmed = false;
}

std::size_t ListenState::footprint() const
{
    // Per entry: the path, the content as JSON text, and a guess at the map's own overhead.
    constexpr std::size_t perEntry = 96;
    // Each document is sized by the length of its JSON text from dump(), not by its memory layout.
    std::size_t bytes = sizeof(ListenState) + _resumeToken.size();
    for (const auto& [path, document] : _committed)
        bytes += perEntry + path.size() + document.data.dump().size();
    for (const auto& [path, newest] : _newest)
        bytes += perEntry + path.size() + (newest.document ? newest.document->data.dump().size() : 0);
    // (A committed newest state holds no document of its own: it was counted above.)
    for (const auto& [path, change] : _pending)
        bytes += perEntry + path.size() + (change ? change->data.dump().size() : 0);
    return bytes;
}

DocumentSet ListenState::applied() const
{
    // A null pending entry erases the path, so a document removed and not sent again is absent
    // from the result.
    DocumentSet documents = _committed;
    for (const auto& [path, change] : _pending) {
        if (change)
            documents[path] = *change;
        else
            documents.erase(path);
    }
    return documents;
}

namespace {

std::int64_t microsOf(const google::protobuf::Timestamp& time)
{
    // Example: 5 s and 2 500 ns give 5 000 002 µs; nanoseconds below a microsecond are truncated.
    return time.seconds() * 1'000'000 + time.nanos() / 1000;
}

} // namespace

std::optional<WatchedDocument> ListenState::newestOf(const std::string& path, const Newest& newest) const
{
    // A newest state marked committed holds no copy, so it is read from _committed; no entry there
    // means the newest state is that the document is absent.
    if (!newest.isCommitted)
        return newest.document;
    const auto committed = _committed.find(path);
    return committed == _committed.end() ? std::nullopt : std::optional<WatchedDocument>(committed->second);
}

void ListenState::changeDocument(const std::string& path, WatchedDocument document)
{
    auto& newest = _newest[path];
    // Only a strictly greater stored version wins, so equal versions, or 0 on both sides, let the
    // new document in. Example: newest 200, incoming 150 → _pending gets the version-200 state,
    // which is empty if a deletion at 200 was recorded.
    if (newest.version > document.version) {
        _pending[path] = newestOf(path, newest); // an older version than one already heard of
        return;
    }
    newest = {document.version, document, false};
    _pending[path] = std::move(document);
}

namespace {

bool sameState(const std::optional<WatchedDocument>& a, const DocumentSet& documents, const std::string& path)
{
    const auto found = documents.find(path);
    if (found == documents.end())
        return !a;
    return a && *a == found->second;
}

} // namespace

void ListenState::commit(DocumentSet documents)
{
    // Only the paths with pending changes can differ from the last committed documents.
    // A newest state that lived in _committed and is about to leave it is held again on
    // its own; one the new documents hold is dropped, so each is held once.
    for (const auto& [path, change] : _pending) {
        // First pass: a newest state that lives only in _committed would be lost when _committed
        // is replaced, so where the new documents differ at that path the old state is copied back
        // into _newest.
        const auto newest = _newest.find(path);
        if (newest == _newest.end() || !newest->second.isCommitted)
            continue;
        auto before = newestOf(path, newest->second);
        if (!sameState(before, documents, path)) {
            newest->second.document = std::move(before);
            newest->second.isCommitted = false;
        }
    }
    _committed = std::move(documents);
    // Second pass, after the swap: a separately held newest state equal to what _committed now
    // holds is dropped and marked committed again.
    for (const auto& [path, change] : _pending) {
        const auto newest = _newest.find(path);
        if (newest != _newest.end() && !newest->second.isCommitted
            && sameState(newest->second.document, _committed, path)) {
            newest->second.document.reset();
            newest->second.isCommitted = true;
        }
    }
    _pending.clear();
}

void ListenState::markRemoved(const std::string& name, const google::protobuf::Timestamp* readTime)
{
    const auto path = _names.relativePath(name);
    if (!path)
        return;
    // With a read time, the removal is remembered as a version, so a document re-sent with an
    // older update time stays removed; max keeps a newer version already heard of.
    if (readTime) {
        auto& newest = _newest[*path];
        newest.version = std::max(newest.version, microsOf(*readTime));
        newest.document.reset();
        newest.isCommitted = false;
    } else {
        // Without a read time no version is known, so the path's history is dropped and the next
        // change of any version is accepted.
        _newest.erase(*path);
    }
    _pending[*path] = std::nullopt;
}

ListenState::Outcome ListenState::apply(const v1::ListenResponse& response)
{
    Outcome outcome;
    switch (response.response_type_case()) {
    case v1::ListenResponse::kTargetChange:
        return applyTargetChange(response.target_change());
    case v1::ListenResponse::kDocumentChange: {
        const auto& change = response.document_change();
        // A change without a document, or with a name relativePath() cannot map, is ignored.
        if (!change.has_document())
            break;
        const auto path = _names.relativePath(change.document().name());
        if (!path)
            break;
        // A change that lists our id updates the document; one that names us only among the
        // removed ids takes it out of our target without a read time.
        if (lists(change.target_ids())) {
            WatchedDocument document;
            document.data = toJson(change.document().fields());
            if (change.document().has_update_time())
                document.version = microsOf(change.document().update_time());
            changeDocument(*path, std::move(document));
            outcome.answered = true;
        } else if (lists(change.removed_target_ids())) {
            markRemoved(change.document().name(), nullptr);
            outcome.answered = true;
        }
        break;
    }
    case v1::ListenResponse::kDocumentDelete:
        // Every affected state applies the removal, but only an explicit id counts as an answer,
        // since an empty list addresses every target.
        if (affectsTarget(response.document_delete().removed_target_ids())) {
            markRemoved(response.document_delete().document(), response.document_delete().has_read_time()
                                                                   ? &response.document_delete().read_time()
                                                                   : nullptr);
            outcome.answered = lists(response.document_delete().removed_target_ids());
        }
        break;
    case v1::ListenResponse::kDocumentRemove:
        if (affectsTarget(response.document_remove().removed_target_ids())) {
            markRemoved(response.document_remove().document(), response.document_remove().has_read_time()
                                                                   ? &response.document_remove().read_time()
                                                                   : nullptr);
            outcome.answered = lists(response.document_remove().removed_target_ids());
        }
        break;
    case v1::ListenResponse::kFilter: {
        const auto& filter = response.filter();
        if (filter.target_id() != _targetId)
            break;
        // A negative count is taken as 0. The count is compared with applied(), which includes
        // changes not yet committed; on a mismatch the documents are reset and the caller must add
        // the target again without its token.
        const auto expected = static_cast<std::size_t>(std::max(filter.count(), 0));
        if (applied().size() != expected) {
            resetDocuments();
            outcome.restartWithoutResume = true;
            return outcome;
        }
        outcome.answered = true;
        break;
    }
    case v1::ListenResponse::RESPONSE_TYPE_NOT_SET:
        break;
    }
    return outcome;
}

ListenState::Outcome ListenState::applyTargetChange(const v1::TargetChange& change)
{
    Outcome outcome;
    const bool ours = affectsTarget(change.target_ids());
    switch (static_cast<int>(change.target_change_type())) {
    case v1::TargetChange::NO_CHANGE:
        outcome.answered = lists(change.target_ids());
        // Only a NO_CHANGE with no ids and a read time is stream-wide, and it counts only once
        // CURRENT has arrived for this target.
        if (change.target_ids().empty() && change.has_read_time() && _current) {
            // A consistent point of the whole stream.
            _confirmed = true;
            _readTime = microsOf(change.read_time());
            outcome.consistent = true;
            if (_pending.empty() && _raised)
                break; // nothing changed since the last snapshot
            auto documents = applied();
            // A snapshot is raised the first time, then only when the content differs; commit
            // still runs to absorb pending changes that net to nothing.
            const bool raise = !_raised || documents != _committed;
            commit(std::move(documents));
            if (raise) {
                _raised = true;
                outcome.snapshot = _committed;
            }
        }
        break;
    case v1::TargetChange::ADD:
        break;
    case v1::TargetChange::REMOVE:
        if (ours) {
            int code = DocumentDatabaseError::internal;
            std::string message = "The server removed the listen target.";
            // A cause code of 0 is treated as no cause and keeps internal; an empty cause message
            // keeps the default text.
            if (change.has_cause() && change.cause().code() != 0) {
                code = change.cause().code();
                if (!change.cause().message().empty())
                    message = change.cause().message();
            }
            outcome.error = std::make_exception_ptr(DocumentDatabaseError(code, message));
            return outcome;
        }
        break;
    case v1::TargetChange::CURRENT:
        if (ours)
            _current = true;
        outcome.answered = lists(change.target_ids());
        break;
    case v1::TargetChange::RESET:
        if (ours)
            resetDocuments();
        outcome.answered = lists(change.target_ids());
        break;
    // Unknown types return before the resume-token update below.
    default:
        qCWarning(lcFirestore, "listen: ignoring a target change of unknown type %d",
                 static_cast<int>(change.target_change_type()));
        return outcome;
    }
    // The token is taken after every handled type except our REMOVE; a global change (empty ids)
    // counts as ours and updates it too.
    if (ours && !change.resume_token().empty())
        _resumeToken = change.resume_token();
    return outcome;
}

} // namespace velmora::firestore
