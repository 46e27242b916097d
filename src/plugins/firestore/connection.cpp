#include "plugins/firestore/connection.h"

#include "support/logging.h"

#include <QDebug>
#include <QFile>
#include <QUrl>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace velmora::firestore {

namespace {

// The system's trusted roots, as Debian and friends keep them.
std::string systemRootCertificates()
{
    for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                             "/etc/ssl/cert.pem"}) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly))
            return file.readAll().toStdString();
    }
    return {}; // gRPC's own default roots
}

// A channel argument in whole milliseconds, at least 1.
int milliseconds(Duration duration)
{
    return static_cast<int>(std::clamp<std::int64_t>(wholeMilliseconds(duration), 1, std::numeric_limits<int>::max()));
}

std::shared_ptr<grpc::Channel> makeChannel(const FirestoreSettings& settings)
{
    grpc::ChannelArguments args;
    // A restarted server is found again quickly; our own back-off paces the listeners.
    // (The minimum reconnect back-off is also gRPC's connect time-out: left at its default,
    // so that a busy server still gets time to answer a new connection.)
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 250);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
    // Notice a dead connection under an idle listener: pings at the settings' pace, and
    // on and on without data (gRPC stops after two unless told otherwise, which leaves a
    // quiet listener on a dead connection for good).
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, milliseconds(settings.keepAliveTime));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, milliseconds(settings.keepAliveTimeout));
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    if (!settings.emulatorHost.empty())
        return grpc::CreateCustomChannel(settings.emulatorHost, grpc::InsecureChannelCredentials(), args);
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = systemRootCertificates();
    return grpc::CreateCustomChannel(settings.productionHost, grpc::SslCredentials(tls), args);
}

} // namespace

Connection::Connection(FirestoreSettings settings, IdTokenProvider idToken, Clock& clock)
    : _settings(std::move(settings))
    , _idToken(std::move(idToken))
    , _clock(clock)
    , _names(_settings.projectId, _settings.databaseId)
    , _channel(makeChannel(_settings))
    , _stub(google::firestore::v1::Firestore::NewStub(_channel))
{
}

QCoro::Task<Metadata> Connection::metadata()
{
    Metadata metadata;
    metadata.emplace_back("google-cloud-resource-prefix", _names.database());
    metadata.emplace_back(
        "x-goog-request-params",
        "database=" + QUrl::toPercentEncoding(QString::fromStdString(_names.database())).toStdString());
    if (_settings.emulatorHost.empty()) {
        if (!_settings.apiKey.empty())
            metadata.emplace_back("x-goog-api-key", _settings.apiKey);
        if (!_settings.appId.empty())
            metadata.emplace_back("x-firebase-gmpid", _settings.appId);
    }
    if (_idToken) {
        std::optional<std::string> token;
        try {
            token = co_await _idToken();
        } catch (const std::exception& error) {
            // Reads work without a user: go on unauthenticated rather than not at all.
            qCWarning(lcFirestore, "no ID token for this call: %s", error.what());
        } catch (...) {
            qCWarning(lcFirestore, "no ID token for this call");
        }
        if (token && !token->empty())
            metadata.emplace_back("authorization", "Bearer " + *token);
    }
    co_return metadata;
}

} // namespace velmora::firestore
