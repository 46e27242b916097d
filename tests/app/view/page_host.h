#pragma once

// A page inside a themed window that offers VenueVm, as the root component has it.

#include "app/view/provider.h"
#include "app/view/theme.h"
#include "app/vm/venue_vm.h"
#include "common/screen_harness.h"

#include <QVBoxLayout>

#include <memory>

namespace velmora::testing {

template <typename Page>
struct PageHost {
    std::unique_ptr<ProviderScope> window = std::make_unique<ProviderScope>();
    Page* page = nullptr;

    explicit PageHost(VenueVm* venueVm)
    {
        if (venueVm)
            window->offer<VenueVm>(*venueVm);
        applyTheme(*window);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        page = new Page(window.get());
        layout->addWidget(page);
    }
    void showAt(int width, int height) { testing::showAt(*window, width, height); }
    QWidget& operator*() { return *window; }
};

} // namespace velmora::testing
