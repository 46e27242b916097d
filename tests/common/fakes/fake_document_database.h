#pragma once

// An in-memory document database with live listeners, for unit tests: documents are set
// and removed by the test, and every listener whose target a change touches gets a new
// snapshot (queued on the event loop, as the real client delivers).

#include "platform/document_database.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

class FakeDocumentDatabase final : public DocumentDatabase {
public:
    FakeDocumentDatabase();
    ~FakeDocumentDatabase() override;

    // Writes (or replaces) the document at `path`; listeners hear of it.
    void set(const std::string& path, Json data);
    void remove(const std::string& path);
    std::optional<Json> get(const std::string& path) const;

    // Delivers `error` to every live listener whose target is `path` (a document path, or
    // the collection path of a collection or by-id listener).
    void failListeners(const std::string& path, std::exception_ptr error);
    // Delivers `error` to every live by-id listener on `collectionPath` whose ids hold `id`.
    void failIdListeners(const std::string& collectionPath, const std::string& id, std::exception_ptr error);
    // Makes the next (and every later) by-id listener on `collectionPath` fail at once.
    void failIdQueries(const std::string& collectionPath, std::exception_ptr error);
    // Makes queryCollectionGroup fail with `error` (none: answer again).
    void failGroupQueries(std::exception_ptr error) { _groupQueryError = std::move(error); }

    // Every listener started so far, in order.
    struct Listen {
        enum Kind { document, collection, byId } kind;
        std::string path;
        std::vector<std::string> ids; // byId only
    };
    const std::vector<Listen>& listens() const;
    std::vector<Listen> listensOf(Listen::Kind kind) const;
    // Listeners not yet cancelled.
    std::size_t activeListeners() const;
    int groupQueries() const { return _groupQueries; }

    Stream<DocumentSnapshot> watchDocument(const DocumentReference& document) override;
    Stream<QuerySnapshot> watchCollection(const CollectionReference& collection) override;
    Stream<QuerySnapshot> watchDocumentsById(const CollectionReference& collection,
                                             const std::vector<std::string>& ids) override;
    QCoro::Task<QuerySnapshot> queryCollectionGroup(CollectionGroupQuery query) override;

    struct State;

private:
    std::shared_ptr<State> _state;
    std::map<std::string, std::exception_ptr> _idQueryErrors;
    std::exception_ptr _groupQueryError;
    int _groupQueries = 0;
};

} // namespace velmora::testing
