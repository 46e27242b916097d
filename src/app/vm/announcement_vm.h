#pragma once

#include "support/change_notifier.h"

namespace velmora {

// The announcements' place beside the player route's other view-models; it holds no
// state of its own yet.
class AnnouncementVm : public ChangeNotifier {
public:
    AnnouncementVm();
};

} // namespace velmora
