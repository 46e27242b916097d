#pragma once

#include "support/stream.h"

#include <memory>

namespace velmora {

class DocumentDatabase;
class PlatformContext;

// Follows the backend's global settings document, `globalConfig/appSettings`.
class GlobalConfigService {
public:
    // The document database of the current platform context.
    GlobalConfigService();
    explicit GlobalConfigService(const PlatformContext& context);
    explicit GlobalConfigService(std::shared_ptr<DocumentDatabase> firestore);

    // True while maintenance is on ("isUnderMaintain"): false for a missing document, key
    // or null value; an error event for a value that is no flag. Each stream opens its own
    // document listener when listened to and closes it when cancelled.
    Stream<bool> watchMaintenanceMode() const;

private:
    std::shared_ptr<DocumentDatabase> firestore;
};

} // namespace velmora
