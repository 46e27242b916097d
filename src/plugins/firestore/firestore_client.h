#pragma once

// The Cloud Firestore client of the document-database plug-in: Listen and RunQuery of the
// public google.firestore.v1 API over gRPC. TLS with the system's root certificates to
// production, cleartext to an emulator address. gRPC stays behind this header.
//
// The listeners of a client ride on a few Listen streams, each kept open for `streamIdle`
// after its last target went. Listeners of the same document,
// collection or ids share one server target, and a target lingers for `targetLinger`
// after its last listener went; a new listener gets its first snapshot at once when the
// targets in step with the server already hold its answer; when a target of the same
// spec went less than `streamIdle` ago, it gets that target's kept result as soon as the
// server took the target on again (at once while the server cannot be reached), then the
// server's (see query_views.h).
//
// A listener or a query that outlives its client ends with an error event (cancelled,
// "The Firestore client was closed.") and touches nothing of the client.

#include "platform/document_database.h"
#include "support/clock.h"
#include "support/duration.h"

#include <QCoro/QCoroTask>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class AuthClient;
struct DeploymentSettings;

struct FirestoreSettings {
    std::string projectId;
    std::string databaseId = "(default)";
    // "HOST:PORT" of a Cloud Firestore emulator, spoken to in cleartext; empty for
    // production.
    std::string emulatorHost;
    // Production only: the service address (TLS), and the project's API key and app id
    // sent with every call.
    std::string productionHost = "firestore.googleapis.com:443";
    std::string apiKey;
    std::string appId;
    // Re-opening a broken listen stream: the first wait, growth factor and cap.
    Duration initialBackoff = std::chrono::seconds(1);
    double backoffFactor = 1.5;
    Duration maxBackoff = std::chrono::seconds(60);
    // Time-out of a one-shot query.
    Duration queryTimeout = std::chrono::seconds(60);
    // How long a target stays listened to after its last listener went.
    Duration targetLinger = std::chrono::seconds(5);
    // How long a Listen stream stays open without targets: a listener coming within it
    // adds its target to the open stream instead of waiting for a new one. It is also how
    // long the last result of a target that went (after its linger) is kept: a listener of
    // the same document or query within it gets that result, marked as from the cache,
    // once the server took the target on again (at once while the server cannot be
    // reached), and then the server's answer.
    Duration streamIdle = std::chrono::seconds(60);
    // The most results of targets that went kept at a time, and their bytes in all
    // (roughly); the oldest go first.
    std::size_t keptTargets = 100;
    std::size_t keptBytes = std::size_t(8) << 20;
    // Listen streams the targets are spread over (the emulator answers the targets of one
    // stream one after the other).
    int listenStreams = 8;
    // Keep-alive pings while a call is open, data or not: one every `keepAliveTime`, and the
    // connection (every listen stream on it) is given up, to be opened again, when a ping
    // is not answered within `keepAliveTimeout`. gRPC servers turn away a client that pings
    // more often than they permit without data (five minutes by default, in gRPC's C core
    // and Java servers alike) with a GOAWAY ("too_many_pings") that breaks every stream;
    // the default stays above that with a margin, and finds a connection that died under a
    // quiet listener within about six and a half minutes.
    Duration keepAliveTime = std::chrono::minutes(6);
    Duration keepAliveTimeout = std::chrono::seconds(20);
};

// The signed-in user's ID token for a new call, or none when nobody is signed in. Asked
// before every stream (and every re-opened one) and every query, so a refreshed token is
// picked up without touching the listeners.
using IdTokenProvider = std::function<QCoro::Task<std::optional<std::string>>()>;

class FirestoreClient final : public DocumentDatabase {
public:
    explicit FirestoreClient(FirestoreSettings settings, IdTokenProvider idToken = {},
                             Clock& clock = Clock::system());
    ~FirestoreClient() override;

    // The client of a deployment: its project, API key and app id, cleartext to the
    // Firestore emulator its settings name (TLS to production otherwise), and the
    // signed-in user's ID token from `auth` (none while nobody is signed in).
    static std::shared_ptr<FirestoreClient> fromDeployment(const DeploymentSettings& deployment,
                                                           std::shared_ptr<AuthClient> auth,
                                                           Clock& clock = Clock::system());

    FirestoreClient(const FirestoreClient&) = delete;
    FirestoreClient& operator=(const FirestoreClient&) = delete;

    Stream<DocumentSnapshot> watchDocument(const DocumentReference& document) override;
    Stream<QuerySnapshot> watchCollection(const CollectionReference& collection) override;
    Stream<QuerySnapshot> watchDocumentsById(const CollectionReference& collection,
                                             const std::vector<std::string>& ids) override;
    QCoro::Task<QuerySnapshot> queryCollectionGroup(CollectionGroupQuery query) override;

    // The signed-in user's token changed (none: signed out). For another user than the
    // Listen stream presented, the memory cache is emptied and every target listened to
    // afresh with the new credentials. A client made by fromDeployment hears this from
    // its auth client by itself.
    void credentialsChanged(const std::optional<std::string>& idToken);

    struct ListenStatistics {
        std::uint64_t streamsOpened = 0;
        // Listen requests that added a target (a new one, or one added again on a new
        // stream or after the server lost track).
        std::uint64_t targetsAdded = 0;
        // The targets listened to now (lingering ones included), and those of them whose
        // result is the server's as far as their stream knows: their stream has answered
        // them since it opened and no change is on its way.
        std::size_t targets = 0;
        std::size_t targetsInStep = 0;
    };
    ListenStatistics listenStatistics() const;

    struct Impl;

private:
    std::shared_ptr<Impl> _impl;
};

} // namespace velmora
