// Two devices registering to one branch through the local stack: each device has its own
// platform context (backend app, signed-in user, realtime connection), gateway, preferences
// file and device id.

#include "app/services/firebase_audio_source.h"
#include "app/vm/venue_vm.h"
#include "common/local_stack.h"
#include "common/run_task.h"
#include "platform/platform_context.h"
#include "support/clock.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace velmora {
namespace {

using testing::runTask;
using testing::waitUntil;

class VenueVmIntegrationTest : public testing::LocalStackTest {
public:
    struct Device {
        std::shared_ptr<PlatformContext> context;
        std::unique_ptr<FirebaseAudioSource> gateway;
        std::unique_ptr<VenueVm> vm;
        std::string id;

        // The view-model first, then the gateway, then the clients: the device's
        // connection closes as when its process ends.
        void goAway()
        {
            vm.reset();
            gateway.reset();
            context.reset();
        }
    };

    // `clock` drives the view-model's reclaim timers (the real clock when none).
    Device device(const std::string& name, Clock* clock = nullptr)
    {
        PlatformContextOptions options;
        options.appName = name + "-" + std::to_string(++devices);
        options.useSecretStore = false;
        options.preferencesFile =
            (preferencesDir.path() + "/" + QString::fromStdString(options.appName) + ".conf").toStdString();
        Device d;
        d.context = runTask(createPlatformContextFromFile(stack().deploymentFile().toStdString(), options));
        d.gateway = std::make_unique<FirebaseAudioSource>(d.context);
        d.id = std::string(32 - name.size(), '0') + name;
        const std::string id = d.id;
        d.vm = std::make_unique<VenueVm>(
            *d.gateway, d.context->preferences, [id]() -> QCoro::Task<std::string> { co_return id; },
            clock ? *clock : d.context->clock());
        return d;
    }

    static void seedBranch()
    {
        seed(Json{{"documents",
                   {{{"path", "users/u1/branches/B-1"},
                     {"data", {{"id", "B-1"}, {"name", "Kadıköy"}, {"planId", "p1"}, {"canChangePlaylistSongs", true}}}}}}});
    }

    static Json presence() { return stack().readRealtime("/presence/B-1"); }

    // Registers `d` with the code, trying again while the attempt fails for a reason other
    // than the branch being held (a loaded machine's emulator may be slow to take the first
    // connection). True when registered, false once refused as held by another device.
    static bool registerDevice(Device& d, const std::string& code = "B-1")
    {
        const auto held = ClaimResult::heldByAnotherDevice().message();
        bool registered = false;
        int failures = 0;
        const bool answered = waitUntil(
            [&] {
                registered = runTask(d.vm->register_(code));
                if (!registered && d.vm->error() != held && failures++ == 0)
                    std::fprintf(stderr, "register %s failed, trying again: %s\n", d.id.c_str(),
                                 d.vm->error().value_or("").c_str());
                return registered || d.vm->error() == held;
            },
            std::chrono::seconds(60));
        EXPECT_TRUE(answered) << d.vm->error().value_or("");
        return registered;
    }

    QTemporaryDir preferencesDir;
    static inline int devices = 0;
};

TEST_F(VenueVmIntegrationTest, TheSecondDeviceClaimsOnceTheFirstHasGone)
{
    seedBranch();
    Device a = device("a");
    Device b = device("b");
    ASSERT_TRUE(registerDevice(a));
    EXPECT_EQ(presence()["deviceId"], a.id);

    EXPECT_FALSE(registerDevice(b, " B-1 "));
    EXPECT_EQ(b.vm->error(), ClaimResult::heldByAnotherDevice().message());
    EXPECT_FALSE(b.vm->venue());

    // The first device's process ends: its connection closes and the database drops its
    // record.
    a.goAway();
    ASSERT_TRUE(waitUntil([] { return presence().is_null(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(registerDevice(b));
    EXPECT_EQ(presence()["deviceId"], b.id);
    EXPECT_FALSE(b.vm->isBlocked());

    // Its stored record brings it back at the next start, holding the branch.
    b.vm = std::make_unique<VenueVm>(
        *b.gateway, b.context->preferences, [id = b.id]() -> QCoro::Task<std::string> {
            std::string copy = id;
            co_return copy;
        },
        b.context->clock());
    runTask(b.vm->loadPersisted());
    ASSERT_TRUE(b.vm->venue());
    EXPECT_EQ(b.vm->venue()->branchName(), "Kadıköy");
    EXPECT_FALSE(b.vm->isBlocked());
}

TEST_F(VenueVmIntegrationTest, ATakeoverDuringTheReclaimDelayBlocksTheFirstDevice)
{
    seedBranch();
    FakeClock reclaimClock; // the first device's reclaim waits until this test lets it
    Device a = device("a", &reclaimClock);
    Device b = device("b");
    ASSERT_TRUE(registerDevice(a));

    // The record goes (as when the first device's connection drops for a moment); the
    // first device waits to reclaim, and the second one claims meanwhile.
    stack().writeRealtime("/presence/B-1", nullptr);
    ASSERT_TRUE(waitUntil([&] { return a.vm->isReclaimPending(); }));
    ASSERT_TRUE(registerDevice(b));

    ASSERT_TRUE(waitUntil([&] { return a.vm->isBlocked(); }));
    EXPECT_EQ(a.vm->blockedMessage(), std::string(VenueVm::kDisconnectedText));
    EXPECT_FALSE(a.vm->isReclaimPending());
    reclaimClock.advance(std::chrono::seconds(60));
    EXPECT_EQ(presence()["deviceId"], b.id);

    // Its retry is refused while the second device holds the branch.
    runTask(a.vm->retryClaim());
    EXPECT_TRUE(a.vm->isBlocked());
    EXPECT_EQ(a.vm->blockedMessage(), ClaimResult::heldByAnotherDevice().message());

    // Unregistering the second device releases the branch; the first one's retry claims.
    runTask(b.vm->unregister());
    ASSERT_TRUE(waitUntil([] { return presence().is_null(); }));
    EXPECT_TRUE(waitUntil([&] {
        runTask(a.vm->retryClaim());
        return !a.vm->isBlocked();
    }));
    EXPECT_EQ(presence()["deviceId"], a.id);
}

} // namespace
} // namespace velmora
