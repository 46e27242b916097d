#pragma once

// The backend's app: the options and deployment settings every client of one backend
// shares, and the addresses each client derives from them. The process has at most one
// default app (initialised once, at start); tests that simulate several devices make
// further named apps, one per device.

#include "platform/deployment.h"

#include <QUrl>

#include <memory>
#include <string>

namespace velmora {

class FirebaseApp {
public:
    static constexpr const char* kDefaultName = "[DEFAULT]";

    // A named app (not the default one). `name` keys what the app persists (the signed-in
    // user), so two apps of one process must have different names.
    static std::shared_ptr<FirebaseApp> create(std::string name, DeploymentSettings settings);

    // Makes the default app. Throws std::logic_error when it already exists.
    static std::shared_ptr<FirebaseApp> initializeDefault(DeploymentSettings settings);
    // The default app; throws std::logic_error before initializeDefault.
    static std::shared_ptr<FirebaseApp> defaultApp();
    static bool hasDefaultApp();

    const std::string& name() const { return _name; }
    const BackendOptions& options() const { return _settings.backend; }
    const DeploymentSettings& settings() const { return _settings; }

    // Addresses of the services, production or emulator as the settings say.
    // Identity toolkit method, e.g. "accounts:signUp" (key query included).
    QUrl identityToolkitUrl(const std::string& method) const;
    // Secure-token refresh endpoint (key query included).
    QUrl secureTokenUrl() const;
    // Base of callable functions in `region`; a function's address is base + "/" + name.
    QUrl functionsBaseUrl(const std::string& region) const;
    // First WebSocket address of the realtime database (v=5, ns=, p= when appId is set).
    QUrl databaseWebSocketUrl() const;
    // Whether the realtime database is reached over TLS (false for an emulator).
    bool databaseSecure() const;

    FirebaseApp(std::string name, DeploymentSettings settings); // use create()

private:
    std::string _name;
    DeploymentSettings _settings;
};

} // namespace velmora
