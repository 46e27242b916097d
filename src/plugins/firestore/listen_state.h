#pragma once

// The client side of one Listen target: what the server's ListenResponse messages mean
// for the documents a listener sees. Pure logic on the event loop, no gRPC: the listener
// feeds it every message of its stream and acts on the outcome.
//
// Changes collect until the stream reaches a consistent point (a global NO_CHANGE with a
// read time while the target is current); only then is a snapshot raised, so a RESET
// and the results that follow it are never seen half-applied. A snapshot is raised for
// the first consistent point and afterwards only when the documents really changed.
//
// One stream carries many targets: every state is fed every message of the stream and
// picks out what concerns its own target id.

#include "platform/document_database.h"
#include "plugins/firestore/value_codec.h"

#include "google/firestore/v1/firestore.pb.h"

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace velmora::firestore {

// One document as a listener holds it. Two states are the same when their content is: a
// document rewritten with the data it had is no change.
struct WatchedDocument {
    Json data;
    // The server's update time, in microseconds since the epoch (0: not given).
    std::int64_t version = 0;

    bool operator==(const WatchedDocument& other) const { return document_value::same(data, other.data); }
};

// Documents by relative path (sorted by path).
using DocumentSet = std::map<std::string, WatchedDocument>;

class ListenState {
public:
    struct Outcome {
        // The documents at a consistent point that differs from the last one raised (or is
        // the first one).
        std::optional<DocumentSet> snapshot;
        // The server removed the target: the listener ends with this error.
        std::exception_ptr error;
        // The client's view is out of step (an existence filter did not match): the target
        // must be added again (under a new id, see retarget) without a resume token.
        bool restartWithoutResume = false;
        // The stream reached a consistent point while the target was current: committed()
        // is the target's result at that point (whether or not `snapshot` is set).
        bool consistent = false;
        // The server sent something for the target beyond its ADD (documents, CURRENT, a
        // RESET…): it took the target on. (A refused target gets its ADD and then its
        // REMOVE with the cause.)
        bool answered = false;
    };

    ListenState(std::int32_t targetId, ResourceNames names);

    std::int32_t targetId() const { return _targetId; }

    // Applies one message of the stream.
    Outcome apply(const google::firestore::v1::ListenResponse& response);

    // A new stream is about to add the target again: the target is no longer current;
    // collected changes stay, since the resume token covers them.
    void streamRestarted();
    // Forgets the resume token and the versions heard of, and treats every committed
    // document as gone until the next consistent point says otherwise (what a RESET does):
    // for a new signed-in user, whose server answers alone count from then on.
    void forget();
    // The target is added again under `targetId` (after an existence-filter mismatch);
    // messages of the old id are no longer ours.
    void retarget(std::int32_t targetId);

    // The token to resume with (empty before the server gave one).
    const std::string& resumeToken() const { return _resumeToken; }
    // The documents of the last snapshot raised.
    const DocumentSet& committed() const { return _committed; }
    bool hasRaisedSnapshot() const { return _raised; }
    // committed() is what the server holds now, as far as this stream knows: the target is
    // current, it reached a consistent point since its stream opened (or since a RESET),
    // and no change has come since.
    bool inStep() const { return _current && _confirmed && _pending.empty(); }
    // The read time of the last consistent point, in microseconds (0: none yet).
    std::int64_t readTime() const { return _readTime; }
    // A change of `path` arrived after the last consistent point.
    bool hasPendingChange(const std::string& path) const { return _pending.count(path) != 0; }
    // Roughly the bytes the state holds, for bounding a cache of states: each document it
    // holds once (committed, pending, or the newest version of one not yet committed), a
    // share for every path it knows, and the token.
    std::size_t footprint() const;

private:
    bool affectsTarget(const google::protobuf::RepeatedField<std::int32_t>& ids) const;
    bool lists(const google::protobuf::RepeatedField<std::int32_t>& ids) const;
    Outcome applyTargetChange(const google::firestore::v1::TargetChange& change);
    void resetDocuments();
    DocumentSet applied() const;
    void markRemoved(const std::string& name, const google::protobuf::Timestamp* readTime);
    void changeDocument(const std::string& path, WatchedDocument document);

    std::int32_t _targetId;
    ResourceNames _names;
    DocumentSet _committed;
    // Pending changes by path: a document, or none for one that left the target.
    std::map<std::string, std::optional<WatchedDocument>> _pending;
    // The newest state of each document this target heard of, as of its version (an
    // update time, or the read time of a deletion): a document re-sent in an older version
    // (the emulator does so after a RESET at times) never replaces a newer one. Once a
    // consistent point has committed that state it is _committed's entry (or its absence)
    // and not held a second time here.
    struct Newest {
        std::int64_t version = 0;
        std::optional<WatchedDocument> document;
        // `document` is not held: the newest state is what _committed holds for the path.
        bool isCommitted = false;
    };
    std::optional<WatchedDocument> newestOf(const std::string& path, const Newest& newest) const;
    void commit(DocumentSet documents);
    std::map<std::string, Newest> _newest;
    std::string _resumeToken;
    bool _current = false;
    bool _raised = false;
    bool _confirmed = false;
    std::int64_t _readTime = 0;
};

} // namespace velmora::firestore
