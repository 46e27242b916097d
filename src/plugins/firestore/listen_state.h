#pragma once

// The client side of one Listen target: what the server's ListenResponse messages mean
// for the documents a listener sees. Pure logic on the event loop, no gRPC: the listener
// feeds it every message of its stream and acts on the outcome.
//
// Changes collect until the stream reaches a consistent point (a global NO_CHANGE with a
// read time while the target is current); only then is a snapshot raised, so a RESET
// and the results that follow it are never seen half-applied. A snapshot is raised for
// the first consistent point and afterwards only when the documents really changed.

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
        // The client's view is out of step (an existence filter did not match): the stream
        // must be re-opened and the target added again without a resume token.
        bool restartWithoutResume = false;
    };

    ListenState(std::int32_t targetId, ResourceNames names);

    std::int32_t targetId() const { return _targetId; }

    // Applies one message of the stream.
    Outcome apply(const google::firestore::v1::ListenResponse& response);

    // A new stream is about to add the target again: the target is no longer current;
    // collected changes stay, since the resume token covers them.
    void streamRestarted();

    // The token to resume with (empty before the server gave one).
    const std::string& resumeToken() const { return _resumeToken; }
    // The documents of the last snapshot raised.
    const DocumentSet& committed() const { return _committed; }
    bool hasRaisedSnapshot() const { return _raised; }

private:
    bool affectsTarget(const google::protobuf::RepeatedField<std::int32_t>& ids) const;
    bool lists(const google::protobuf::RepeatedField<std::int32_t>& ids) const;
    Outcome applyTargetChange(const google::firestore::v1::TargetChange& change);
    void resetDocuments();
    DocumentSet applied() const;
    void markRemoved(const std::string& name);

    std::int32_t _targetId;
    ResourceNames _names;
    DocumentSet _committed;
    // Pending changes by path: a document, or none for one that left the target.
    std::map<std::string, std::optional<WatchedDocument>> _pending;
    std::string _resumeToken;
    bool _current = false;
    bool _raised = false;
};

} // namespace velmora::firestore
