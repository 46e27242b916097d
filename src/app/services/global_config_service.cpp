/*
 * Turns the global settings document into a stream of the maintenance flag, with one document
 * listener for each stream.
 */
#include "app/services/global_config_service.h"

#include "platform/document_database.h"
#include "platform/platform_context.h"
#include "support/json.h"

#include <stdexcept>
#include <utility>

namespace velmora {

GlobalConfigService::GlobalConfigService()
    : GlobalConfigService(PlatformContext::current())
{
}

GlobalConfigService::GlobalConfigService(const PlatformContext& context)
    : GlobalConfigService(context.documentDatabase)
{
}

GlobalConfigService::GlobalConfigService(std::shared_ptr<DocumentDatabase> firestore)
    : firestore(std::move(firestore))
{
    // Every stream is built from this client, so a null one is refused up front.
    if (!this->firestore)
        throw std::logic_error("GlobalConfigService: no document database");
}

Stream<bool> GlobalConfigService::watchMaintenanceMode() const
{
    // The stream keeps the client alive for as long as it listens.
    auto db = firestore;
    return db->doc("globalConfig/appSettings").snapshots().map([db](const DocumentSnapshot& snapshot) {
        // A document that does not exist reads as maintenance off, as does a missing key.
        if (!snapshot.exists())
            return false;
        return json::readBool(snapshot.data(), "isUnderMaintain", false);
    });
}

} // namespace velmora
