/*
 * Checks MaintenanceVm against a fake document database. Listeners hear each snapshot of the
 * settings document, and a malformed flag goes to the unhandled-error handler while the last value
 * is kept. After dispose no database listener remains.
 */
#include "app/vm/maintenance_vm.h"

#include "common/fakes/fake_document_database.h"
#include "support/errors.h"
#include "support/unhandled_error.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace velmora::testing {
namespace {

void settle()
{
    // Flushes posted events up to twenty times, so events posted while handling others are
    // delivered too.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::sendPostedEvents();
}

TEST(MaintenanceVmTest, NotifiesOnEverySnapshotAndKeepsTheFlagOnAnError)
{
    std::vector<std::exception_ptr> unhandled;
    const auto previous = setUnhandledErrorHandler([&](std::exception_ptr e) { unhandled.push_back(e); });
    auto firestore = std::make_shared<FakeDocumentDatabase>();
    MaintenanceVm vm{GlobalConfigService(firestore)};
    std::vector<bool> heard;
    ListenerConnection listening = vm.addListener([&] { heard.push_back(vm.isUnderMaintain()); });
    EXPECT_FALSE(vm.isUnderMaintain()); // before the settings document answers

    const char* path = "globalConfig/appSettings";
    settle();
    firestore->set(path, {{"isUnderMaintain", true}});
    settle();
    firestore->set(path, {{"isUnderMaintain", true}, {"other", 1}});
    settle();
    firestore->set(path, {{"isUnderMaintain", "yes"}}); // no flag: an error event
    settle();
    EXPECT_TRUE(vm.isUnderMaintain());
    firestore->remove(path);
    settle();
    // The first settle gives false for the absent document. The two sets give true twice, although
    // the value is unchanged, the bad value adds nothing, and removal gives false.
    EXPECT_EQ(heard, (std::vector<bool>{false, true, true, false}));
    ASSERT_EQ(unhandled.size(), 1u);
    EXPECT_THROW(std::rethrow_exception(unhandled[0]), TypeError);

    vm.dispose();
    settle();
    EXPECT_EQ(firestore->activeListeners(), 0u);
    // Restores the handler that was in place before the test.
    setUnhandledErrorHandler(previous);
}

} // namespace
} // namespace velmora::testing
