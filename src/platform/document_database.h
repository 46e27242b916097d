#pragma once

// The document database (Cloud Firestore) as the app sees it: references by path, live
// listeners on a document or a collection, and a one-shot collection-group query.
//
// Document data is a `Json` map. Integers and doubles stay distinct; Firestore's own kinds
// (bytes, timestamps, references, geo points) are nlohmann binary values whose subtype is
// a `DocumentKind` (support/json.h), so a record reader takes them for a wrong type.
//
// Ids and paths are checked when a reference is made: a refused id or a malformed path
// throws `DocumentDatabaseError` (code 3, invalid argument) at once, before any stream or
// call exists.
//
// References never outlive their database's object: once the database is destroyed,
// database() is null and a listener made through the reference is a stream whose one
// event is an error (cancelled).

#include "support/json.h"
#include "support/stream.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class DocumentDatabase;
class CollectionReference;
class DocumentSnapshot;
struct QuerySnapshot;

// A failure of the document-database client. `code` is the gRPC status code the server
// (or the client itself, for refused arguments) reported; `message` is its text.
class DocumentDatabaseError : public std::runtime_error {
public:
    enum Code : int {
        ok = 0,
        cancelled = 1,
        unknown = 2,
        invalidArgument = 3,
        deadlineExceeded = 4,
        notFound = 5,
        alreadyExists = 6,
        permissionDenied = 7,
        resourceExhausted = 8,
        failedPrecondition = 9,
        aborted = 10,
        outOfRange = 11,
        unimplemented = 12,
        internal = 13,
        unavailable = 14,
        dataLoss = 15,
        unauthenticated = 16,
    };

    DocumentDatabaseError(int code, std::string message);

    int code() const { return _code; }
    const std::string& message() const { return _message; }
    // The code as Firebase names it: "permission-denied", "unavailable", …
    std::string codeName() const;

private:
    int _code;
    std::string _message;
};

// Values of Firestore's own kinds, as binary Json values with a DocumentKind subtype.
namespace document_value {
Json bytes(std::string_view bytes);
// 12 bytes: seconds (int64), nanoseconds (int32), both big-endian.
Json timestamp(std::int64_t seconds, std::int32_t nanos);
// The document's resource name, "projects/P/databases/D/documents/<path>".
Json reference(std::string_view resourceName);
// 16 bytes: latitude, longitude (IEEE-754 doubles, big-endian).
Json geoPoint(double latitude, double longitude);
// Same kind and same content all the way down (unlike Json's ==, an integer 1 and a
// double 1.0 differ, and so do binary values of different kinds).
bool same(const Json& a, const Json& b);
} // namespace document_value

// The most ids a by-id collection listener takes (the server's limit for IN filters).
inline constexpr std::size_t maxIdsPerQuery = 30;

namespace document_path {
// Whether `id` can name a document or a collection: not empty, no "/", not "." or "..",
// not of the reserved form "__…__".
bool isValidId(std::string_view id);
// Throws DocumentDatabaseError unless isValidId(id).
void checkId(std::string_view id);
// Splits a slash-separated relative path ("users/u1/branches") into checked ids; a
// leading or trailing slash, an empty segment or a refused id throws.
std::vector<std::string> split(std::string_view path);
} // namespace document_path

// A document by its path relative to the database root ("users/u1/branches/b1"). A
// reference made by a database can listen through it; one made from a path alone
// (`fromPath`) is a plain value.
class DocumentReference {
public:
    // Throws DocumentDatabaseError unless `path` has an even, non-zero number of ids.
    static DocumentReference fromPath(std::string_view path, DocumentDatabase* database = nullptr);

    const std::string& id() const { return _segments.back(); }
    const std::string& path() const { return _path; }
    CollectionReference parent() const;
    CollectionReference collection(std::string_view id) const;

    // The live listener on this document (see DocumentDatabase::watchDocument).
    Stream<DocumentSnapshot> snapshots() const;

    // The database that made this reference; null for a plain value and once that
    // database was destroyed.
    DocumentDatabase* database() const;
    bool operator==(const DocumentReference& other) const { return _path == other._path; }

private:
    friend class CollectionReference;
    DocumentReference(std::vector<std::string> segments, std::weak_ptr<DocumentDatabase* const> database);

    std::vector<std::string> _segments;
    std::string _path;
    std::weak_ptr<DocumentDatabase* const> _database;
};

// A collection by its path relative to the database root ("songs", "users/u1/branches").
class CollectionReference {
public:
    // Throws DocumentDatabaseError unless `path` has an odd number of ids.
    static CollectionReference fromPath(std::string_view path, DocumentDatabase* database = nullptr);

    const std::string& id() const { return _segments.back(); }
    const std::string& path() const { return _path; }
    // The document holding this collection; none for a root collection.
    std::optional<DocumentReference> parent() const;
    // Throws DocumentDatabaseError for a refused id.
    DocumentReference doc(std::string_view id) const;

    // The live listener on the whole collection (see DocumentDatabase::watchCollection).
    Stream<QuerySnapshot> snapshots() const;
    // The live listener on the documents whose id is one of `ids` (at most 30; each
    // checked). Throws DocumentDatabaseError at once for a refused id or too many ids.
    Stream<QuerySnapshot> whereIdIn(const std::vector<std::string>& ids) const;

    // As DocumentReference::database().
    DocumentDatabase* database() const;
    bool operator==(const CollectionReference& other) const { return _path == other._path; }

private:
    friend class DocumentReference;
    CollectionReference(std::vector<std::string> segments, std::weak_ptr<DocumentDatabase* const> database);

    std::vector<std::string> _segments;
    std::string _path;
    std::weak_ptr<DocumentDatabase* const> _database;
};

// One state of one document.
class DocumentSnapshot {
public:
    DocumentSnapshot(DocumentReference reference, std::optional<Json> data, bool fromCache = false);

    const DocumentReference& reference() const { return _reference; }
    const std::string& id() const { return _reference.id(); }
    bool exists() const { return _data.has_value(); }
    // The data map, or null when the document does not exist.
    const Json& data() const;
    // Handed from the client's memory cache before the server answered this listener
    // (the content is what another listener's server answer holds). Not compared by ==.
    bool fromCache() const { return _fromCache; }

    bool operator==(const DocumentSnapshot& other) const
    {
        return _reference == other._reference && _data == other._data;
    }

private:
    DocumentReference _reference;
    std::optional<Json> _data;
    bool _fromCache = false;
};

// The documents matching a listener or a query, ordered by path.
struct QuerySnapshot {
    std::vector<DocumentSnapshot> documents;
    // As DocumentSnapshot::fromCache(); not compared by ==.
    bool fromCache = false;

    bool empty() const { return documents.empty(); }
    std::size_t size() const { return documents.size(); }
    bool operator==(const QuerySnapshot& other) const { return documents == other.documents; }
};

// Every collection named `collectionId`, anywhere in the database, filtered on one field
// equal to a value, at most `limit` documents.
struct CollectionGroupQuery {
    std::string collectionId;
    std::string fieldPath;
    Json equals;
    std::int32_t limit = 1;
};

class DocumentDatabase {
public:
    DocumentDatabase();
    virtual ~DocumentDatabase();

    DocumentDatabase(const DocumentDatabase&) = delete;
    DocumentDatabase& operator=(const DocumentDatabase&) = delete;

    // References made by this database (checked at once; see DocumentReference).
    CollectionReference collection(std::string_view path);
    DocumentReference doc(std::string_view path);

    // The current snapshot first, then one per change of content (existence or data).
    // Failures are error events carrying the server's code and message; after a
    // failure reported by the server (a refused permission, for one) nothing follows.
    virtual Stream<DocumentSnapshot> watchDocument(const DocumentReference& document) = 0;
    // The whole collection: its documents with id and data, again on each change.
    virtual Stream<QuerySnapshot> watchCollection(const CollectionReference& collection) = 0;
    // The documents of `collection` whose id is one of `ids` (1 to 30 ids; checked at
    // once: a refused id or more than 30 throws DocumentDatabaseError). Missing ids are
    // simply absent from the results.
    virtual Stream<QuerySnapshot> watchDocumentsById(const CollectionReference& collection,
                                                     const std::vector<std::string>& ids) = 0;
    // Read once. Fails with DocumentDatabaseError.
    virtual QCoro::Task<QuerySnapshot> queryCollectionGroup(CollectionGroupQuery query) = 0;

protected:
    // From now on the references this database made see no database (see
    // DocumentReference::database()): an implementation calls it first in its destructor.
    void detachReferences() { _self.reset(); }

private:
    friend class DocumentReference;
    friend class CollectionReference;

    std::shared_ptr<DocumentDatabase* const> _self;
};

// Checks `ids` for watchDocumentsById: 1 to 30 ids, each accepted by checkId.
void checkIdList(const std::vector<std::string>& ids);

} // namespace velmora
