/*
 * Checks that watchMaintenanceMode turns the isUnderMaintain field of globalConfig/appSettings
 * into a stream of flags. A missing document, a missing field or null reads as false. A
 * non-boolean value is reported as a TypeError without ending the stream. The stream holds exactly
 * one document listener, which cancelling removes.
 */
#include "app/services/global_config_service.h"

#include "gateway_fixture.h"
#include "support/errors.h"

namespace velmora::testing {
namespace {

TEST(GlobalConfigServiceTest, MaintenanceFlagFollowsTheSettingsDocument)
{
    auto firestore = std::make_shared<FakeDocumentDatabase>();
    GlobalConfigService service(firestore);
    StreamRecorder<bool> recorder;
    recorder.listen(service.watchMaintenanceMode());
    settle();
    const char* path = "globalConfig/appSettings";
    firestore->set(path, {{"other", true}});
    settle();
    firestore->set(path, {{"isUnderMaintain", nullptr}});
    settle();
    firestore->set(path, {{"isUnderMaintain", true}});
    settle();
    firestore->set(path, {{"isUnderMaintain", "on"}});
    settle();
    firestore->set(path, {{"isUnderMaintain", false}});
    settle();
    // Five values for six states: none yet, a field missing, null, true, and false. The "on"
    // document gives the error checked next instead of a value.
    EXPECT_EQ(recorder.values(), (std::vector<bool>{false, false, false, true, false}));
    ASSERT_EQ(recorder.errors().size(), 1u);
    EXPECT_THROW(std::rethrow_exception(recorder.errors()[0]), TypeError);
    // One listener while subscribed; the cancel below must remove it.
    EXPECT_EQ(firestore->activeListeners(), 1u);
    runTask(recorder.cancel());
    EXPECT_EQ(firestore->activeListeners(), 0u);
}

} // namespace
} // namespace velmora::testing
