/*
 * Builds backend apps and the service addresses each one derives from its deployment settings. The
 * process-wide default app sits in one static slot: initializeDefault fills it once, and
 * defaultApp and hasDefaultApp read it. Apps from create are handed back and never stored. Each
 * address method picks, per service, the emulator form (plain http or ws to the configured host
 * and port) when the settings name an emulator for that service, and the production host over TLS
 * otherwise.
 */
#include "platform/firebase_app.h"

#include <QUrlQuery>

#include <stdexcept>

namespace velmora {
namespace {

// A function-local static, built on first use. Only initializeDefault ever assigns it, and nothing
// here clears it, so a second default app can never be made.
std::shared_ptr<FirebaseApp>& defaultSlot()
{
    static std::shared_ptr<FirebaseApp> app;
    return app;
}

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

QUrl googleApi(const std::optional<HostPort>& emulator, const std::string& host, const std::string& path,
               const std::string& apiKey)
{
    QUrl url;
    if (emulator) {
        url.setScheme(QStringLiteral("http"));
        url.setHost(q(emulator->host));
        url.setPort(emulator->port);
        url.setPath(q("/" + host + path));
    } else {
        url.setScheme(QStringLiteral("https"));
        url.setHost(q(host));
        url.setPath(q(path));
    }
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("key"), q(apiKey));
    url.setQuery(query);
    return url;
}

} // namespace

FirebaseApp::FirebaseApp(std::string name, DeploymentSettings settings)
    : _name(std::move(name)), _settings(std::move(settings))
{
}

std::shared_ptr<FirebaseApp> FirebaseApp::create(std::string name, DeploymentSettings settings)
{
    // The default name is kept for initializeDefault, so a named app can never share the default
    // app's name.
    if (name.empty() || name == kDefaultName)
        throw std::invalid_argument("FirebaseApp::create: a named app needs its own name");
    return std::make_shared<FirebaseApp>(std::move(name), std::move(settings));
}

std::shared_ptr<FirebaseApp> FirebaseApp::initializeDefault(DeploymentSettings settings)
{
    auto& slot = defaultSlot();
    if (slot)
        throw std::logic_error("the default backend app is already initialised");
    slot = std::make_shared<FirebaseApp>(kDefaultName, std::move(settings));
    return slot;
}

std::shared_ptr<FirebaseApp> FirebaseApp::defaultApp()
{
    auto& slot = defaultSlot();
    if (!slot)
        throw std::logic_error("the default backend app is not initialised");
    return slot;
}

bool FirebaseApp::hasDefaultApp()
{
    return static_cast<bool>(defaultSlot());
}

QUrl FirebaseApp::identityToolkitUrl(const std::string& method) const
{
    return googleApi(_settings.emulators.auth, "identitytoolkit.googleapis.com", "/v1/" + method, options().apiKey);
}

QUrl FirebaseApp::secureTokenUrl() const
{
    return googleApi(_settings.emulators.auth, "securetoken.googleapis.com", "/v1/token", options().apiKey);
}

QUrl FirebaseApp::functionsBaseUrl(const std::string& region) const
{
    QUrl url;
    if (const auto& emulator = _settings.emulators.functions) {
        url.setScheme(QStringLiteral("http"));
        url.setHost(q(emulator->host));
        url.setPort(emulator->port);
        url.setPath(q("/" + options().projectId + "/" + region));
    } else {
        url.setScheme(QStringLiteral("https"));
        url.setHost(q(region + "-" + options().projectId + ".cloudfunctions.net"));
    }
    return url;
}

QUrl FirebaseApp::databaseWebSocketUrl() const
{
    QUrl url;
    if (const auto& emulator = _settings.emulators.database) {
        url.setScheme(QStringLiteral("ws"));
        url.setHost(q(emulator->host));
        url.setPort(emulator->port);
    } else {
        // Only the host and any explicit port of databaseURL are kept; its scheme and path are
        // replaced by wss and /.ws.
        const QUrl configured(q(options().databaseURL));
        url.setScheme(QStringLiteral("wss"));
        url.setHost(configured.host());
        // QUrl::port() is -1 when the address names no port, so only a port written in databaseURL
        // is carried over.
        if (configured.port() > 0)
            url.setPort(configured.port());
    }
    url.setPath(QStringLiteral("/.ws"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("v"), QStringLiteral("5"));
    query.addQueryItem(QStringLiteral("ns"), q(_settings.databaseNamespace()));
    if (!options().appId.empty())
        query.addQueryItem(QStringLiteral("p"), q(options().appId));
    url.setQuery(query);
    return url;
}

// Makes the same choice as databaseWebSocketUrl: ws for an emulator, wss otherwise.
bool FirebaseApp::databaseSecure() const
{
    return !_settings.emulators.database.has_value();
}

} // namespace velmora
