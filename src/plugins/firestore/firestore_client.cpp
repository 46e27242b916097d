#include "plugins/firestore/firestore_client.h"

#include "plugins/firestore/connection.h"
#include "plugins/firestore/listener.h"

#include "platform/auth_client.h"
#include "platform/deployment.h"

#include <QCoro/QCoroSignal>

namespace velmora {

namespace v1 = google::firestore::v1;
using firestore::Connection;
using firestore::DocumentSet;
using firestore::Listener;

struct FirestoreClient::Impl {
    std::shared_ptr<Connection> connection;
};

namespace {

// A live listener on `target` whose document sets `convert` turns into values of the
// stream.
template <typename T, typename Convert>
Stream<T> listen(std::shared_ptr<Connection> connection, v1::Target target, Convert convert)
{
    return Stream<T>([connection = std::move(connection), target = std::move(target),
                      convert = std::move(convert)](StreamSink<T> sink) -> Teardown {
        auto listener = std::make_shared<Listener>(
            connection, target,
            Listener::Callbacks{
                [sink, convert](const DocumentSet& documents) { sink.add(convert(documents)); },
                [sink](std::exception_ptr error) {
                    sink.addError(error);
                    sink.close();
                },
            });
        listener->start();
        return [listener]() -> QCoro::Task<void> { co_await listener->stop(); };
    });
}

v1::Target queryTarget(const Connection& connection, const CollectionReference& collection)
{
    v1::Target target;
    auto* query = target.mutable_query();
    const auto parent = collection.parent();
    query->set_parent(parent ? connection.names().name(parent->path()) : connection.names().documentsRoot());
    query->mutable_structured_query()->add_from()->set_collection_id(collection.id());
    return target;
}

QuerySnapshot toQuerySnapshot(const DocumentSet& documents, DocumentDatabase* database)
{
    QuerySnapshot snapshot;
    snapshot.documents.reserve(documents.size());
    for (const auto& [path, document] : documents) {
        try {
            snapshot.documents.emplace_back(DocumentReference::fromPath(path, database), document.data);
        } catch (const DocumentDatabaseError&) {
            // A name this client would not accept cannot be handed on as a reference.
            qWarning("Firestore: skipping a document with an unusable path: %s", path.c_str());
        }
    }
    return snapshot;
}

} // namespace

FirestoreClient::FirestoreClient(FirestoreSettings settings, IdTokenProvider idToken, Clock& clock)
    : _impl(std::make_shared<Impl>())
{
    if (settings.projectId.empty())
        throw DocumentDatabaseError(DocumentDatabaseError::invalidArgument, "The Firestore client needs a project id.");
    _impl->connection = std::make_shared<Connection>(std::move(settings), std::move(idToken), clock);
}

FirestoreClient::~FirestoreClient() = default;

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
        idToken = [auth]() -> QCoro::Task<std::optional<std::string>> {
            if (!auth->currentUser())
                co_return std::nullopt;
            co_return co_await auth->idToken();
        };
    }
    return std::make_shared<FirestoreClient>(std::move(settings), std::move(idToken), clock);
}

Stream<DocumentSnapshot> FirestoreClient::watchDocument(const DocumentReference& document)
{
    auto reference = DocumentReference::fromPath(document.path(), this);
    v1::Target target;
    target.mutable_documents()->add_documents(_impl->connection->names().name(reference.path()));
    return listen<DocumentSnapshot>(_impl->connection, std::move(target), [reference](const DocumentSet& documents) {
        const auto found = documents.find(reference.path());
        return DocumentSnapshot(reference, found == documents.end() ? std::nullopt
                                                                    : std::optional<Json>(found->second.data));
    });
}

Stream<QuerySnapshot> FirestoreClient::watchCollection(const CollectionReference& collection)
{
    return listen<QuerySnapshot>(_impl->connection, queryTarget(*_impl->connection, collection),
                                 [this](const DocumentSet& documents) { return toQuerySnapshot(documents, this); });
}

Stream<QuerySnapshot> FirestoreClient::watchDocumentsById(const CollectionReference& collection,
                                                          const std::vector<std::string>& ids)
{
    checkIdList(ids);
    auto target = queryTarget(*_impl->connection, collection);
    auto* filter = target.mutable_query()->mutable_structured_query()->mutable_where()->mutable_field_filter();
    filter->mutable_field()->set_field_path("__name__");
    filter->set_op(v1::StructuredQuery::FieldFilter::IN);
    auto* values = filter->mutable_value()->mutable_array_value();
    for (const auto& id : ids)
        values->add_values()->set_reference_value(_impl->connection->names().name(collection.doc(id).path()));
    return listen<QuerySnapshot>(_impl->connection, std::move(target),
                                 [this](const DocumentSet& documents) { return toQuerySnapshot(documents, this); });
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
    from->set_all_descendants(true);
    auto* filter = structured->mutable_where()->mutable_field_filter();
    filter->mutable_field()->set_field_path(query.fieldPath);
    filter->set_op(v1::StructuredQuery::FieldFilter::EQUAL);
    *filter->mutable_value() = firestore::toValue(query.equals);
    structured->mutable_limit()->set_value(query.limit);

    const auto metadata = co_await connection->metadata();

    firestore::CallReceiver receiver;
    std::vector<v1::RunQueryResponse> responses;
    grpc::Status status;
    bool finished = false;
    auto call = std::make_unique<firestore::RunQueryCall>(
        &receiver, [&](std::vector<v1::RunQueryResponse> received, grpc::Status result) {
            responses = std::move(received);
            status = std::move(result);
            finished = true;
            Q_EMIT receiver.finished();
        });
    call->start(connection->stub(), metadata, std::move(request),
                std::chrono::duration_cast<std::chrono::milliseconds>(connection->settings().queryTimeout));
    if (!finished)
        co_await qCoro(&receiver, &firestore::CallReceiver::finished);
    call->waitUntilDone();
    call.reset();

    if (!status.ok())
        throw DocumentDatabaseError(status.error_code(), status.error_message());
    QuerySnapshot snapshot;
    for (const auto& response : responses) {
        if (!response.has_document())
            continue;
        const auto path = connection->names().relativePath(response.document().name());
        if (!path)
            continue;
        try {
            snapshot.documents.emplace_back(DocumentReference::fromPath(*path, this),
                                            firestore::toJson(response.document().fields()));
        } catch (const DocumentDatabaseError&) {
            qWarning("Firestore: skipping a query result with an unusable path: %s", path->c_str());
        }
    }
    co_return snapshot;
}

} // namespace velmora
