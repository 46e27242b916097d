/*
 * Defines the default constructor of the announcements view-model.
 */
#include "app/vm/announcement_vm.h"

namespace velmora {

AnnouncementVm::AnnouncementVm() = default;

} // namespace velmora
