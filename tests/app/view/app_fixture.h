#pragma once

// The long-lived objects of the application on fakes: a scripted gateway, fake
// preferences, the fake clock and a fake document database holding the maintenance flag.

#include "app/services/global_config_service.h"
#include "app/vm/maintenance_vm.h"
#include "app/vm/venue_vm.h"
#include "common/fakes/fake_audio_source.h"
#include "common/fakes/fake_backend_clients.h"
#include "common/fakes/fake_document_database.h"
#include "common/fakes/fake_playback.h"
#include "common/screen_harness.h"
#include "platform/platform_context.h"

#include <memory>
#include <string>

namespace velmora::testing {

inline constexpr const char* kTestDevice = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kSettingsPath = "globalConfig/appSettings";

inline Venue testBranch()
{
    return Venue("ABC123", "user-1", "branch-1", "Kadıköy", "plan-1", "Hafta içi", true);
}

struct AppFixture {
    FakeClock clock;
    FakeAudioSource source{clock};
    std::shared_ptr<FakePreferences> preferences = std::make_shared<FakePreferences>();
    std::shared_ptr<FakeDocumentDatabase> firestore = std::make_shared<FakeDocumentDatabase>();

    std::shared_ptr<PlatformContext> previousContext =
        PlatformContext::hasCurrent() ? PlatformContext::currentShared() : nullptr;

    // The current platform context holds the fakes (the view-models that take no services
    // read it).
    AppFixture()
    {
        source.venuesByCode.emplace("ABC123", testBranch());
        auto context = std::make_shared<PlatformContext>();
        context->preferences = preferences;
        context->documentDatabase = firestore;
        context->secureRandom = std::make_shared<FakeSecureRandom>();
        context->audioPlayers = std::make_shared<FakeAudioPlayerFactory>(clock);
        context->setClock(std::shared_ptr<Clock>(&clock, [](Clock*) {}));
        PlatformContext::setCurrent(context);
    }
    ~AppFixture() { PlatformContext::setCurrent(previousContext); }

    std::unique_ptr<VenueVm> makeVenueVm()
    {
        return std::make_unique<VenueVm>(
            source, preferences, []() -> QCoro::Task<std::string> { co_return kTestDevice; }, clock);
    }
    std::unique_ptr<MaintenanceVm> makeMaintenanceVm()
    {
        return std::make_unique<MaintenanceVm>(GlobalConfigService(firestore));
    }
    void storeBranch() { preferences->values[VenueVm::kPreferenceKey] = testBranch().toJson().dump(); }
    // Sets the flag and lets its snapshot arrive.
    void setMaintenance(bool on)
    {
        firestore->set(kSettingsPath, {{"isUnderMaintain", on}});
        deliver();
    }
    static void deliver()
    {
        settle();
        FakeClock::deliverPostedEvents();
        settle();
    }
};

} // namespace velmora::testing
