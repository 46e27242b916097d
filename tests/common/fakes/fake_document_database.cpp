/*
 * Keeps documents in a map keyed by full path and serves them to live streams and one-shot
 * collection-group queries. The shared State holds the documents, every listen ever started and
 * the listeners still live. Each write or removal goes through set or remove into State::changed,
 * which pushes a fresh snapshot to every live listener whose target the path touches. Streams hold
 * State through a shared_ptr, while listener callbacks and teardowns hold only a weak_ptr. Error
 * hooks either fail live listeners at once or make later by-id streams fail as soon as they start.
 */
#include "common/fakes/fake_document_database.h"

#include <algorithm>
#include <functional>

namespace velmora::testing {

namespace {

// The collection path of a document path ("users/u1/branches/b1" -> "users/u1/branches").
std::string collectionOf(const std::string& documentPath)
{
    // With no '/' rfind gives npos, so substr(0, npos) returns the whole path unchanged.
    return documentPath.substr(0, documentPath.rfind('/'));
}

// The last path segment: "users/u1/branches/b1" -> "b1"; a path without '/' comes back whole,
// since npos + 1 wraps to 0.
std::string idOf(const std::string& documentPath)
{
    return documentPath.substr(documentPath.rfind('/') + 1);
}

} // namespace

// Shared by the database and every stream it hands out, so a stream can outlive the database
// object and still read the documents.
struct FakeDocumentDatabase::State {
    struct Listener {
        std::string path; // document path, or collection path
        bool isDocument = false;
        // Set only for by-id listeners; a collection listener leaves it empty and matches every
        // id.
        std::optional<std::vector<std::string>> ids;
        std::function<void()> push;
        std::function<void(std::exception_ptr)> fail;
    };

    // Passed into each DocumentReference built here; the destructor sets it to null, so snapshots
    // made later carry no database.
    DocumentDatabase* owner = nullptr;
    std::vector<FakeDocumentDatabase::Listen> listens;
    std::map<std::string, Json> documents;
    // Keyed by an id from nextId, so teardown can erase exactly its own entry even when several
    // listeners share a path.
    std::map<int, Listener> listeners;
    int nextId = 0;

    DocumentSnapshot snapshot(const std::string& path) const
    {
        const auto found = documents.find(path);
        return DocumentSnapshot(DocumentReference::fromPath(path, owner),
                                found == documents.end() ? std::nullopt : std::optional<Json>(found->second));
    }

    // Answers both collection and by-id listeners; with ids set, the result holds only ids that
    // exist, without duplicates.
    QuerySnapshot query(const std::string& collectionPath, const std::optional<std::vector<std::string>>& ids) const
    {
        QuerySnapshot result;
        if (ids) {
            // By id: each looked up, in document order as the server answers, so a day's
            // many chunk queries cost their ids and not the whole collection each.
            std::vector<std::map<std::string, Json>::const_iterator> found;
            found.reserve(ids->size());
            std::string path = collectionPath + "/";
            const std::size_t prefix = path.size();
            for (const auto& id : *ids) {
                path.resize(prefix);
                path += id;
                const auto document = documents.find(path);
                if (document != documents.end())
                    found.push_back(document);
            }
            // Sorting by path gives the same order as a whole-collection scan of the map, whatever
            // order the ids came in.
            const auto byPath = [](const auto& a, const auto& b) { return a->first < b->first; };
            std::sort(found.begin(), found.end(), byPath);
            // A repeated id finds the same map entry, so its iterators compare equal and, once
            // sorted together, unique drops the copies.
            found.erase(std::unique(found.begin(), found.end()), found.end());
            result.documents.reserve(found.size());
            for (const auto& document : found)
                result.documents.emplace_back(DocumentReference::fromPath(document->first, owner), document->second);
            return result;
        }
        // Scans every document and keeps those whose parent collection is exactly this path, so
        // documents in subcollections below it are left out.
        for (const auto& [path, data] : documents) {
            if (collectionOf(path) != collectionPath)
                continue;
            if (ids && std::find(ids->begin(), ids->end(), idOf(path)) == ids->end())
                continue;
            result.documents.emplace_back(DocumentReference::fromPath(path, owner), data);
        }
        return result;
    }

    // The document listener with this exact path matches, and so does a collection listener on its
    // parent, or a by-id listener there holding its id. Example: "users/u1/branches/b1" reaches a
    // by-id listener on "users/u1/branches" only if its ids include "b1".
    void changed(const std::string& documentPath)
    {
        // Copy: a push may start or end listeners.
        std::vector<std::function<void()>> pushes;
        for (const auto& [id, listener] : listeners) {
            if (listener.isDocument ? listener.path == documentPath
                                    : listener.path == collectionOf(documentPath)
                                          && (!listener.ids
                                              || std::find(listener.ids->begin(), listener.ids->end(),
                                                           idOf(documentPath))
                                                     != listener.ids->end()))
                pushes.push_back(listener.push);
        }
        for (auto& push : pushes)
            push();
    }
};

FakeDocumentDatabase::FakeDocumentDatabase()
    : _state(std::make_shared<State>())
{
    // The database is the owner written into references it builds.
    _state->owner = this;
}

FakeDocumentDatabase::~FakeDocumentDatabase()
{
    _state->owner = nullptr;
}

void FakeDocumentDatabase::set(const std::string& path, Json data)
{
    DocumentReference::fromPath(path); // checks the path
    _state->documents[path] = std::move(data);
    _state->changed(path);
}

void FakeDocumentDatabase::remove(const std::string& path)
{
    // Removing a path that holds no document changes nothing and wakes no listener.
    if (_state->documents.erase(path) > 0)
        _state->changed(path);
}

std::optional<Json> FakeDocumentDatabase::get(const std::string& path) const
{
    const auto found = _state->documents.find(path);
    return found == _state->documents.end() ? std::nullopt : std::optional<Json>(found->second);
}

// Matches on the path alone, so a document listener on `path` is hit, and so is any collection or
// by-id listener on it. The callbacks are copied first, since one may cancel its listener and
// change the map.
void FakeDocumentDatabase::failListeners(const std::string& path, std::exception_ptr error)
{
    std::vector<std::function<void(std::exception_ptr)>> fails;
    for (const auto& [id, listener] : _state->listeners)
        if (listener.path == path)
            fails.push_back(listener.fail);
    for (auto& fail : fails)
        fail(error);
}

void FakeDocumentDatabase::failIdListeners(const std::string& collectionPath, const std::string& id,
                                           std::exception_ptr error)
{
    std::vector<std::function<void(std::exception_ptr)>> fails;
    for (const auto& [number, listener] : _state->listeners)
        if (listener.path == collectionPath && listener.ids
            && std::find(listener.ids->begin(), listener.ids->end(), id) != listener.ids->end())
            fails.push_back(listener.fail);
    for (auto& fail : fails)
        fail(error);
}

// The error is read when watchDocumentsById builds a stream, so only streams made after this call
// fail, and the error stays until replaced.
void FakeDocumentDatabase::failIdQueries(const std::string& collectionPath, std::exception_ptr error)
{
    _idQueryErrors[collectionPath] = std::move(error);
}

const std::vector<FakeDocumentDatabase::Listen>& FakeDocumentDatabase::listens() const
{
    return _state->listens;
}

std::vector<FakeDocumentDatabase::Listen> FakeDocumentDatabase::listensOf(Listen::Kind kind) const
{
    std::vector<Listen> result;
    for (const auto& listen : _state->listens)
        if (listen.kind == kind)
            result.push_back(listen);
    return result;
}

std::size_t FakeDocumentDatabase::activeListeners() const
{
    return _state->listeners.size();
}

namespace {

// The start function records the listen, then fails at once without registering anything, or
// registers a listener and sends the current state straight away. Its teardown removes that
// listener.
template <typename T>
Stream<T> liveStream(std::shared_ptr<FakeDocumentDatabase::State> state, FakeDocumentDatabase::Listen listen,
                     FakeDocumentDatabase::State::Listener shape,
                     std::function<T(const FakeDocumentDatabase::State&)> read, std::exception_ptr failAtOnce)
{
    return Stream<T>([state, listen, shape, read, failAtOnce](StreamSink<T> sink) -> Teardown {
        state->listens.push_back(listen);
        if (failAtOnce) {
            sink.addError(failAtOnce);
            return {};
        }
        const int id = state->nextId++;
        FakeDocumentDatabase::State::Listener listener = shape;
        // The listener lives inside State, so capturing State strongly there would make State own
        // itself; the weak pointer breaks that cycle.
        std::weak_ptr<FakeDocumentDatabase::State> weak = state;
        listener.push = [weak, sink, read] {
            if (auto s = weak.lock())
                sink.add(read(*s));
        };
        listener.fail = [sink](std::exception_ptr e) { sink.addError(e); };
        state->listeners.emplace(id, listener);
        // The first snapshot comes before any change, so a subscriber always starts from the
        // current state.
        sink.add(read(*state));
        return syncTeardown([weak, id] {
            if (auto s = weak.lock())
                s->listeners.erase(id);
        });
    });
}

} // namespace

Stream<DocumentSnapshot> FakeDocumentDatabase::watchDocument(const DocumentReference& document)
{
    const std::string path = document.path();
    State::Listener shape;
    shape.path = path;
    shape.isDocument = true;
    return liveStream<DocumentSnapshot>(
        _state, {Listen::document, path, {}}, shape, [path](const State& s) { return s.snapshot(path); }, nullptr);
}

Stream<QuerySnapshot> FakeDocumentDatabase::watchCollection(const CollectionReference& collection)
{
    const std::string path = collection.path();
    State::Listener shape;
    shape.path = path;
    return liveStream<QuerySnapshot>(
        _state, {Listen::collection, path, {}}, shape,
        [path](const State& s) { return s.query(path, std::nullopt); }, nullptr);
}

Stream<QuerySnapshot> FakeDocumentDatabase::watchDocumentsById(const CollectionReference& collection,
                                                               const std::vector<std::string>& ids)
{
    checkIdList(ids);
    const std::string path = collection.path();
    State::Listener shape;
    shape.path = path;
    shape.ids = ids;
    const auto error = _idQueryErrors.find(path);
    return liveStream<QuerySnapshot>(
        _state, {Listen::byId, path, ids}, shape, [path, ids](const State& s) { return s.query(path, ids); },
        error == _idQueryErrors.end() ? nullptr : error->second);
}

// Counts every call, failing ones too, then returns documents whose parent collection's last
// segment is query.collectionId. Example: "users/u1/branches/b1" is in group "branches". The data
// must be a JSON object whose top-level key fieldPath equals query.equals. Results stop at
// query.limit, in path order.
QCoro::Task<QuerySnapshot> FakeDocumentDatabase::queryCollectionGroup(CollectionGroupQuery query)
{
    ++_groupQueries;
    if (_groupQueryError)
        std::rethrow_exception(_groupQueryError);
    QuerySnapshot result;
    for (const auto& [path, data] : _state->documents) {
        const std::string collection = collectionOf(path);
        const std::string collectionId = collection.substr(collection.rfind('/') + 1);
        if (collectionId != query.collectionId || !data.is_object())
            continue;
        const auto field = data.find(query.fieldPath);
        if (field == data.end() || *field != query.equals)
            continue;
        result.documents.emplace_back(DocumentReference::fromPath(path, this), data);
        if (std::int32_t(result.documents.size()) >= query.limit)
            break;
    }
    co_return result;
}

} // namespace velmora::testing
