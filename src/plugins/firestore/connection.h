#pragma once

// What every call of one client shares: the channel, the stub, resource names, the
// settings and the credentials of new calls.

#include "plugins/firestore/firestore_client.h"
#include "plugins/firestore/grpc_calls.h"
#include "plugins/firestore/value_codec.h"

#include <grpcpp/grpcpp.h>

#include <memory>

namespace velmora::firestore {

class Connection {
public:
    Connection(FirestoreSettings settings, IdTokenProvider idToken, Clock& clock);

    const FirestoreSettings& settings() const { return _settings; }
    const ResourceNames& names() const { return _names; }
    google::firestore::v1::Firestore::Stub& stub() { return *_stub; }
    Clock& clock() { return _clock; }

    // The metadata of a new call: resource prefix, routing, the current ID token as a
    // bearer (when somebody is signed in), and in production the API key and app id.
    QCoro::Task<Metadata> metadata();

private:
    FirestoreSettings _settings;
    IdTokenProvider _idToken;
    Clock& _clock;
    ResourceNames _names;
    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<google::firestore::v1::Firestore::Stub> _stub;
};

} // namespace velmora::firestore
