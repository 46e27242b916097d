#pragma once

// The backend core: initialising the default app once at start, from the deployment
// settings (data/deployment.json beside the executable, or VELMORA_DEPLOYMENT).

#include "platform/firebase_app.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace velmora::core {

// Loads the deployment settings and makes the default app; a second call returns the app
// the first one made. Throws DeploymentError (naming the file and the key) for missing or
// malformed settings.
QCoro::Task<std::shared_ptr<FirebaseApp>> initializeBackend();

// The service name under which the signed-in user is kept in the OS secret store.
inline constexpr const char* kSecretService = "velmora_client";

} // namespace velmora::core
