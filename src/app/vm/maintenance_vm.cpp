#include "app/vm/maintenance_vm.h"

#include <utility>

namespace velmora {

MaintenanceVm::MaintenanceVm()
    : MaintenanceVm(GlobalConfigService())
{
}

MaintenanceVm::MaintenanceVm(GlobalConfigService configService)
    : _configService(std::move(configService))
{
    _configSub = _configService.watchMaintenanceMode().listen(scope().guarded([this](bool underMaintain) {
        _isUnderMaintain = underMaintain;
        notifyListeners();
    }));
    // Cancelled (without waiting for its teardown) when the view-model is disposed.
    scope().hold(_configSub);
}

} // namespace velmora
