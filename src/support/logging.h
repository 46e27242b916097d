#pragma once

// The logging categories of the code base, one per component, so that a user can turn
// one component's debug output on with QT_LOGGING_RULES (for example
// QT_LOGGING_RULES="velmora.realtime.debug=true"). Debug output is off by default;
// information and warnings are on.

#include <QLoggingCategory>

namespace velmora {

Q_DECLARE_LOGGING_CATEGORY(lcRealtime)  // velmora.realtime: the realtime-database client
Q_DECLARE_LOGGING_CATEGORY(lcFirestore) // velmora.firestore: the document-database client
Q_DECLARE_LOGGING_CATEGORY(lcAuth)      // velmora.auth: sign-in, tokens, the secret store
Q_DECLARE_LOGGING_CATEGORY(lcFunctions) // velmora.functions: callable functions
Q_DECLARE_LOGGING_CATEGORY(lcNtp)       // velmora.ntp: network time
Q_DECLARE_LOGGING_CATEGORY(lcDeployment) // velmora.deployment: the deployment settings
Q_DECLARE_LOGGING_CATEGORY(lcGateway)   // velmora.gateway: the backend gateway
Q_DECLARE_LOGGING_CATEGORY(lcPlayer)    // velmora.player: the playback engine
Q_DECLARE_LOGGING_CATEGORY(lcAudio)     // velmora.audio: the audio player plug-in
Q_DECLARE_LOGGING_CATEGORY(lcCache)     // velmora.cache: the track file cache
Q_DECLARE_LOGGING_CATEGORY(lcVm)        // velmora.vm: the other view-models
Q_DECLARE_LOGGING_CATEGORY(lcApp)       // velmora.app: start-up, router, screens
Q_DECLARE_LOGGING_CATEGORY(lcEngine)    // velmora.engine: the UI engine and plug-in registry
Q_DECLARE_LOGGING_CATEGORY(lcSupport)   // velmora.support: unhandled failures and the like

} // namespace velmora
