/*
 * Defines the component logging categories that logging.h declares, giving each its category name
 * string and the lowest message level it has enabled by default.
 */
#include "support/logging.h"

namespace velmora {

// The name string is what logging rules match, so renaming it breaks existing rules; QtInfoMsg is
// the lowest level enabled at start.
Q_LOGGING_CATEGORY(lcRealtime, "velmora.realtime", QtInfoMsg)
Q_LOGGING_CATEGORY(lcFirestore, "velmora.firestore", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAuth, "velmora.auth", QtInfoMsg)
Q_LOGGING_CATEGORY(lcFunctions, "velmora.functions", QtInfoMsg)
Q_LOGGING_CATEGORY(lcNtp, "velmora.ntp", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDeployment, "velmora.deployment", QtInfoMsg)
Q_LOGGING_CATEGORY(lcGateway, "velmora.gateway", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPlayer, "velmora.player", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAudio, "velmora.audio", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCache, "velmora.cache", QtInfoMsg)
Q_LOGGING_CATEGORY(lcVm, "velmora.vm", QtInfoMsg)
Q_LOGGING_CATEGORY(lcApp, "velmora.app", QtInfoMsg)
Q_LOGGING_CATEGORY(lcEngine, "velmora.engine", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSupport, "velmora.support", QtInfoMsg)

} // namespace velmora
