/*
 * Turns the document-database calls into Firestore work: listeners of a document, a collection or
 * a list of ids become targets of a shared WatchStream, and a collection-group query becomes one
 * RunQuery call. Impl holds the connection, the watch stream, the queries in flight and a Scope.
 * Disposing the scope, which the destructor does, cancels those queries and closes the watch
 * stream with the "client was closed" error. Each callback and coroutine that may outlive the
 * client holds a guard of that scope and checks it before touching Impl, which it reaches through
 * a raw pointer. Server documents are turned back into references of this client, and one whose
 * path those references reject is logged and left out.
 */
#include "plugins/firestore/firestore_client.h"

#include "plugins/firestore/connection.h"
#include "plugins/firestore/query_views.h"
#include "plugins/firestore/watch_stream.h"

#include "platform/auth_client.h"
#include "platform/deployment.h"
#include "support/logging.h"
#include "support/scope.h"

#include <QCoro/QCoroSignal>

#include <set>

namespace velmora {

namespace v1 = google::firestore::v1;
using firestore::Connection;
using firestore::DocumentSet;
using firestore::QueryViews;
using firestore::TargetSpec;
using firestore::WatchStream;

struct FirestoreClient::Impl {
    std::shared_ptr<Connection> connection;
    std::unique_ptr<WatchStream> watch;
    // Queries on their way, cancelled when the client goes.
    std::set<firestore::RunQueryCall*> queries;
    // Its disposal runs the clean-up registered in the constructor, and its guards tell late
    // callbacks and coroutines whether the client is still there.
    Scope scope;
};

namespace {

// The error a listener or query gets when the client went before or while it ran; a fresh
// exception_ptr on each call.
std::exception_ptr closedError()
{
    return std::make_exception_ptr(
        DocumentDatabaseError(DocumentDatabaseError::cancelled, "The Firestore client was closed."));
}

// A live listener on `spec` whose document sets `convert` turns into values of the
// stream. Neither the producer nor the teardown touches the client once it is gone.
template <typename T, typename Convert>
Stream<T> listen(FirestoreClient::Impl& impl, TargetSpec spec, Convert convert)
{
    // The producer runs when the stream is listened to, which may be after the client went, so it
    // keeps a raw Impl pointer and a guard instead of owning anything.
    return Stream<T>([impl = &impl, guard = impl.scope.guard(), spec = std::move(spec),
                      convert = std::move(convert)](StreamSink<T> sink) -> Teardown {
        // Client already disposed: the stream ends at once with the closed error and has nothing
        // to tear down.
        if (!guard) {
            sink.addError(closedError());
            sink.close();
            return {};
        }
        const auto id = impl->watch->listen(
            spec, QueryViews::ListenerCallbacks{
                      [sink, convert](const DocumentSet& documents, bool fromCache) {
                          sink.add(convert(documents, fromCache));
                      },
                      [sink](std::exception_ptr error) {
                          // An error from the watch stream ends the listening, so the sink is
                          // closed right after it.
                          sink.addError(error);
                          sink.close();
                      },
                  });
        // Guarded so that ending a stream after the client went does not call into the freed watch
        // stream.
        return syncTeardown(impl->scope.guarded([impl, id] { impl->watch->unlisten(id); }));
    });
}

// The documents of a collection's listener, with references made by `collection`'s
// database.
QuerySnapshot toQuerySnapshot(const DocumentSet& documents, const CollectionReference& collection, bool fromCache)
{
    QuerySnapshot snapshot;
    snapshot.fromCache = fromCache;
    snapshot.documents.reserve(documents.size());
    for (const auto& [path, document] : documents) {
        // Only direct children count: for collection "rooms", "rooms/abc" splits into "rooms" and
        // "abc" and is kept, while "rooms/abc/msgs/1" has parent "rooms/abc/msgs" and is skipped.
        const auto slash = path.rfind('/');
        try {
            if (slash == std::string::npos || std::string_view(path).substr(0, slash) != collection.path())
                throw DocumentDatabaseError(DocumentDatabaseError::invalidArgument, "not in the collection");
            snapshot.documents.emplace_back(collection.doc(std::string_view(path).substr(slash + 1)), document.data,
                                            fromCache);
        } catch (const DocumentDatabaseError&) {
            // A name this client would not accept cannot be handed on as a reference.
            qCWarning(lcFirestore, "skipping a document with an unusable path: %s", path.c_str());
        }
    }
    return snapshot;
}

} // namespace

FirestoreClient::FirestoreClient(FirestoreSettings settings, IdTokenProvider idToken, Clock& clock)
    : _impl(std::make_shared<Impl>())
{
    // Refused before any channel or stream is made.
    if (settings.projectId.empty())
        throw DocumentDatabaseError(DocumentDatabaseError::invalidArgument, "The Firestore client needs a project id.");
    // The watch stream shares the connection, so the connection must exist first.
    _impl->connection = std::make_shared<Connection>(std::move(settings), std::move(idToken), clock);
    _impl->watch = std::make_unique<WatchStream>(_impl->connection);
    // Runs once, on disposal: queries still running are cancelled and every listener of the watch
    // stream gets the closed error.
    _impl->scope.onDispose([impl = _impl.get()] {
        for (auto* query : impl->queries)
            query->cancel();
        impl->watch->close(closedError());
    });
}

FirestoreClient::~FirestoreClient()
{
    detachReferences();
    _impl->scope.dispose();
}

std::shared_ptr<FirestoreClient> FirestoreClient::fromDeployment(const DeploymentSettings& deployment,
                                                                 std::shared_ptr<AuthClient> auth, Clock& clock)
{
    FirestoreSettings settings;
    settings.projectId = deployment.backend.projectId;
    settings.apiKey = deployment.backend.apiKey;
    settings.appId = deployment.backend.appId;
    if (deployment.emulators.firestore)
        settings.emulatorHost = deployment.emulators.firestore->toString();
    IdTokenProvider idToken;
    if (auth) {
        // Asked for each call; with nobody signed in it yields no token, and the call goes out
        // without a bearer rather than failing.
        idToken = [auth]() -> QCoro::Task<std::optional<std::string>> {
            if (!auth->currentUser())
                co_return std::nullopt;
            co_return co_await auth->idToken();
        };
    }
    auto client = std::make_shared<FirestoreClient>(std::move(settings), std::move(idToken), clock);
    if (auth) {
        // Ended with the client's scope.
        client->_impl->scope.hold(auth->addTokenListener(
            [impl = client->_impl.get()](const std::optional<std::string>& token) { impl->watch->credentialsChanged(token); }));
    }
    return client;
}

void FirestoreClient::credentialsChanged(const std::optional<std::string>& idToken)
{
    _impl->watch->credentialsChanged(idToken);
}

FirestoreClient::ListenStatistics FirestoreClient::listenStatistics() const
{
    const auto& watch = *_impl->watch;
    return {watch.streamsOpened(), watch.targetsAdded(), watch.targets(), watch.targetsInStep()};
}

Stream<DocumentSnapshot> FirestoreClient::watchDocument(const DocumentReference& document)
{
    // Rebuilt from the path with this client, so the snapshots carry references of this client
    // whichever database the given reference came from.
    auto reference = DocumentReference::fromPath(document.path(), this);
    return listen<DocumentSnapshot>(*_impl, TargetSpec::document(reference.path()),
                                    [reference](const DocumentSet& documents, bool fromCache) {
                                        // A document missing from the set gives a snapshot without
                                        // data, which is how an absent or deleted document shows.
                                        const auto found = documents.find(reference.path());
                                        return DocumentSnapshot(reference,
                                                                found == documents.end()
                                                                    ? std::nullopt
                                                                    : std::optional<Json>(found->second.data),
                                                                fromCache);
                                    });
}

Stream<QuerySnapshot> FirestoreClient::watchCollection(const CollectionReference& collection)
{
    auto reference = CollectionReference::fromPath(collection.path(), this);
    return listen<QuerySnapshot>(*_impl, TargetSpec::collection(reference.path()),
                                 [reference](const DocumentSet& documents, bool fromCache) {
                                     return toQuerySnapshot(documents, reference, fromCache);
                                 });
}

Stream<QuerySnapshot> FirestoreClient::watchDocumentsById(const CollectionReference& collection,
                                                          const std::vector<std::string>& ids)
{
    // The ids are checked here, when the stream is made, not when it is listened to.
    checkIdList(ids);
    auto reference = CollectionReference::fromPath(collection.path(), this);
    return listen<QuerySnapshot>(*_impl, TargetSpec::documentsById(reference.path(), ids),
                                 [reference](const DocumentSet& documents, bool fromCache) {
                                     return toQuerySnapshot(documents, reference, fromCache);
                                 });
}

QCoro::Task<QuerySnapshot> FirestoreClient::queryCollectionGroup(CollectionGroupQuery query)
{
    // Checked before anything is sent.
    document_path::checkId(query.collectionId);
    if (query.fieldPath.empty())
        throw DocumentDatabaseError(DocumentDatabaseError::invalidArgument, "A query filter needs a field path.");
    if (query.limit < 0)
        throw DocumentDatabaseError(DocumentDatabaseError::invalidArgument, "A query limit must not be negative.");

    auto connection = _impl->connection;
    v1::RunQueryRequest request;
    request.set_parent(connection->names().documentsRoot());
    auto* structured = request.mutable_structured_query();
    auto* from = structured->add_from();
    from->set_collection_id(query.collectionId);
    // Makes this a collection-group query: each collection with this id, at any depth below the
    // documents root, is searched.
    from->set_all_descendants(true);
    auto* filter = structured->mutable_where()->mutable_field_filter();
    filter->mutable_field()->set_field_path(query.fieldPath);
    filter->set_op(v1::StructuredQuery::FieldFilter::EQUAL);
    *filter->mutable_value() = firestore::toValue(query.equals);
    // Sent as it stands, zero included; a negative limit was refused above.
    structured->mutable_limit()->set_value(query.limit);

    // Taken before the first suspension: the client may be destroyed while the token is fetched,
    // and after that neither this nor _impl may be touched, hence the raw impl pointer kept next
    // to the guard.
    const auto guard = _impl->scope.guard();
    auto* impl = _impl.get();
    const auto metadata = co_await connection->metadata();
    if (!guard)
        std::rethrow_exception(closedError());

    firestore::CallReceiver receiver;
    std::vector<v1::RunQueryResponse> responses;
    grpc::Status status;
    bool finished = false;
    // The completion callback writes into this coroutine's locals by reference and emits finished
    // to wake it.
    auto call = std::make_unique<firestore::RunQueryCall>(
        &receiver, [&](std::vector<v1::RunQueryResponse> received, grpc::Status result) {
            responses = std::move(received);
            status = std::move(result);
            finished = true;
            Q_EMIT receiver.finished();
        });
    call->start(connection->stub(), metadata, std::move(request),
                std::chrono::duration_cast<std::chrono::milliseconds>(connection->settings().queryTimeout));
    // Registered so that disposal of the client can cancel it while it runs.
    impl->queries.insert(call.get());
    // The callback may already have run inside start; awaiting the signal then would wait for one
    // already emitted, so the flag is checked first.
    if (!finished)
        co_await qCoro(&receiver, &firestore::CallReceiver::finished);
    // With the client gone the set no longer exists, and disposal has already dealt with the call.
    if (guard)
        impl->queries.erase(call.get());
    // The callback refers to locals of this frame, so the call must be fully done before it is
    // destroyed.
    call->waitUntilDone();
    call.reset();
    // A closed client wins over any result the call brought.
    if (!guard)
        std::rethrow_exception(closedError());

    // The gRPC status code and message are handed on as the database error.
    if (!status.ok())
        throw DocumentDatabaseError(status.error_code(), status.error_message());
    QuerySnapshot snapshot;
    for (const auto& response : responses) {
        // RunQuery answers may come without a document; those are passed over.
        if (!response.has_document())
            continue;
        // A name outside this client's database gives no relative path and is skipped.
        const auto path = connection->names().relativePath(response.document().name());
        if (!path)
            continue;
        try {
            snapshot.documents.emplace_back(DocumentReference::fromPath(*path, this),
                                            firestore::toJson(response.document().fields()));
        } catch (const DocumentDatabaseError&) {
            qCWarning(lcFirestore, "skipping a query result with an unusable path: %s", path->c_str());
        }
    }
    co_return snapshot;
}

} // namespace velmora
