#pragma once

#include "app/services/global_config_service.h"
#include "support/change_notifier.h"
#include "support/subscription.h"

namespace velmora {

// The backend's global maintenance flag as a changing state. Notifies on every snapshot
// of the settings document, also when the flag keeps its value; reads false until the
// first snapshot. An error of the settings stream goes to the report of unhandled errors
// and the flag keeps its last value.
class MaintenanceVm : public ChangeNotifier {
public:
    // A GlobalConfigService over the current platform context's document database.
    MaintenanceVm();
    explicit MaintenanceVm(GlobalConfigService configService);

    bool isUnderMaintain() const { return _isUnderMaintain; }

private:
    GlobalConfigService _configService;
    Subscription _configSub;
    bool _isUnderMaintain = false;
};

} // namespace velmora
