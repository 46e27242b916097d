/*
 * Checks how VenueVm registers a code, stores and reloads its branch, claims it for this device,
 * and reclaims it after presence changes, all against a fake gateway, fake preferences and the
 * fake clock. Each test gets a fixture that owns these fakes and a view-model, and counts the
 * view-model's change notifications. Helpers register a code, push presence statuses and step the
 * clock to the exact microsecond at which a claim is due. Table-driven tests build a fresh fixture
 * per row, so rows share no state. The reclaim tests script claim delays and refusals to pin down
 * the backoff schedule, the block after five refusals, and late answers racing takeovers,
 * unregistering and disposal.
 */
#include "app/vm/venue_vm.h"

#include "common/fakes/fake_backend_clients.h"
#include "common/run_task.h"
#include "common/fakes/fake_audio_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The id the device-id coroutine returns; the tests check it against recorded claims and releases.
constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";
const char* const kKey = VenueVm::kPreferenceKey;

// Every field but the branch id is fixed, so two records made here with the same id compare equal
// as JSON.
Venue branch(const std::string& id = "branch-1")
{
    return Venue("ABC123", "user-1", id, "Kadıköy", "plan-1", "Hafta içi", true);
}

// One view-model on a scripted gateway, fake preferences and the fake clock.
struct VenueVmFixture {
    FakeClock clock;
    FakeAudioSource source{clock};
    std::shared_ptr<FakePreferences> preferences = std::make_shared<FakePreferences>();
    // Read on each call of the device-id coroutine, so a test can flip it between calls.
    bool deviceIdFails = false;
    // Members initialise in declaration order: the clock, source, preferences and flag exist
    // before `makeVm` uses them, and the listener is added only after the view-model is built.
    std::unique_ptr<VenueVm> vm = makeVm();
    int notifications = 0;
    ListenerConnection listening = vm->addListener([this] { ++notifications; });

    // Maps "ABC123" to branch-1, so a registration succeeds unless a test scripts otherwise.
    VenueVmFixture() { source.venuesByCode.emplace("ABC123", branch()); }
    ~VenueVmFixture()
    {
        // End what the fake gateway still has under way (a claim answering later than the
        // test looked), so every coroutine waiting for it finishes.
        vm.reset();
        // Delivering posted events last lets whatever failing the pending calls queued run while
        // the source and clock still exist.
        source.failPending();
        FakeClock::deliverPostedEvents();
    }

    std::unique_ptr<VenueVm> makeVm()
    {
        return std::make_unique<VenueVm>(
            source, preferences,
            [this]() -> QCoro::Task<std::string> {
                if (deviceIdFails)
                    throw std::runtime_error("the preferences store cannot be read");
                co_return kDevice;
            },
            clock);
    }

    // runTask drives register_ to completion and returns its result.
    bool registerCode(const std::string& code) { return runTask(vm->register_(code)); }
    // Registered, holding, with the presence watch reporting the record as owned.
    void holding()
    {
        ASSERT_TRUE(registerCode("ABC123"));
        report(ConnectionStatus::owned);
        // Zeroing here means later counts cover only what the test itself does after holding.
        notifications = 0;
        source.claims.clear();
    }
    void report(ConnectionStatus status)
    {
        // An ASSERT here only returns from this helper, so the test carries on after the failure
        // is recorded.
        ASSERT_GT(source.activeConnectionWatches(), 0u);
        source.emitConnection(status);
        // The emitted status reaches the view-model only once posted events are delivered.
        FakeClock::deliverPostedEvents();
    }
    // Moves the clock to just before `due` and to `due`: the claim count goes from
    // `before` to one more exactly then.
    void expectClaimAt(DateTime due, std::size_t before)
    {
        // For a claim due 1 s after a release, the count must still be `before` at 0.999999 s and
        // one higher at 1 s.
        clock.advanceTo(due - std::chrono::microseconds(1));
        EXPECT_EQ(source.claims.size(), before);
        clock.advanceTo(due);
        EXPECT_EQ(source.claims.size(), before + 1);
    }
};

class VenueVmTest : public ::testing::Test, public VenueVmFixture {};

TEST_F(VenueVmTest, RegistrationOutcomes)
{
    struct Case {
        const char* name;
        std::string code;
        std::function<void(VenueVmFixture&)> arrange;
        bool registered;
        std::optional<std::string> error;
        std::vector<std::string> lookups;
        std::size_t claims;
        // Expected notification count after the register call; a blank code ends with one
        // notification, every other row with two.
        int notifications;
    };
    // Taken from ClaimResult itself, so the row follows whatever text that refusal carries.
    const std::string held = *ClaimResult::heldByAnotherDevice().message();
    const std::vector<Case> cases = {
        {"only blanks", " \t ", {}, false, std::string(VenueVm::kEmptyCodeText), {}, 0, 1},
        {"trimmed", " ABC123 ", {}, true, std::nullopt, {"ABC123"}, 1, 2},
        {"unknown code", "NOPE", {}, false, std::string(VenueVm::kInvalidCodeText), {"NOPE"}, 0, 2},
        {"held elsewhere", "ABC123",
         [](VenueVmFixture& t) { t.source.queueClaim(ClaimResult::heldByAnotherDevice()); }, false, held,
         {"ABC123"}, 1, 2},
        {"gateway failure", "ABC123",
         [](VenueVmFixture& t) { t.source.lookupError = std::make_exception_ptr(AudioSourceException("Firebase hatası oluştu.")); },
         false, "Firebase hatası oluştu.", {"ABC123"}, 0, 2},
        {"other failure", "ABC123",
         [](VenueVmFixture& t) { t.source.lookupError = std::make_exception_ptr(std::runtime_error("socket")); }, false,
         std::string(VenueVm::kConnectionErrorText), {"ABC123"}, 0, 2},
        {"device id unreadable", "ABC123", [](VenueVmFixture& t) { t.deviceIdFails = true; }, false,
         std::string(VenueVm::kConnectionErrorText), {"ABC123"}, 0, 2},
    };
    // Each row builds its own fixture; the fixture the test itself inherits is left unused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VenueVmFixture t;
        if (c.arrange)
            c.arrange(t);
        EXPECT_EQ(t.registerCode(c.code), c.registered);
        EXPECT_EQ(t.vm->error(), c.error);
        EXPECT_FALSE(t.vm->isBusy());
        EXPECT_EQ(t.source.lookups, c.lookups);
        EXPECT_EQ(t.source.claims.size(), c.claims);
        EXPECT_EQ(t.notifications, c.notifications);
        EXPECT_EQ(t.vm->venue().has_value(), c.registered);
        EXPECT_EQ(t.preferences->values.count(kKey), c.registered ? 1u : 0u);
        EXPECT_EQ(t.vm->isWatchingConnection(), c.registered);
    }
}

TEST_F(VenueVmTest, TheStoredRecordComesBackAtTheNextStart)
{
    ASSERT_TRUE(registerCode("ABC123"));
    EXPECT_EQ(source.claims.at(0).branchId, "branch-1");
    EXPECT_EQ(source.claims.at(0).deviceId, kDevice);
    // The stored text parses to the same JSON as the branch record.
    EXPECT_EQ(Json::parse(preferences->values.at(kKey)), branch().toJson());

    // A new view-model on the same preferences and source acts as the next start; its load makes
    // the second claim.
    vm = makeVm();
    runTask(vm->loadPersisted());
    ASSERT_TRUE(vm->venue());
    EXPECT_EQ(vm->venue()->toJson(), branch().toJson());
    EXPECT_EQ(source.claims.size(), 2u);
    EXPECT_FALSE(vm->isBlocked());
    EXPECT_TRUE(vm->isWatchingConnection());
}

TEST_F(VenueVmTest, AFailureWhileStoringKeepsTheBranchForThisRun)
{
    // A failed write makes registration return false with the connection text, yet the branch
    // stays held and watched.
    preferences->failWrites = true;
    EXPECT_FALSE(registerCode("ABC123"));
    EXPECT_EQ(vm->error(), std::string(VenueVm::kConnectionErrorText));
    EXPECT_TRUE(vm->venue());
    EXPECT_TRUE(vm->isWatchingConnection());
    EXPECT_EQ(preferences->values.count(kKey), 0u);
}

TEST_F(VenueVmTest, StoredRecordsAtStart)
{
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        // False where loadPersisted erases the stored text; only the empty text and a whole branch
        // record keep the key.
        bool keyKept;
        bool registered;
    };
    const std::vector<Case> cases = {
        {"none", std::nullopt, false, false},
        {"empty text", "", true, false},
        {"not JSON", "{kadıköy", false, false},
        {"not a map", "[1, 2]", false, false},
        {"a flag of the wrong type", R"({"branchId": "b", "canChangePlaylistSongs": 1})", false, false},
        // Without its account or branch a record names nothing to claim.
        {"an empty map", "{}", false, false},
        {"no branch id", R"({"code": "ABC123", "userId": "user-1"})", false, false},
        {"an empty branch id", Venue("ABC123", "user-1", "", "Kadıköy", "plan-1", "Hafta içi", true).toJson().dump(),
         false, false},
        {"no user id", R"({"code": "ABC123", "branchId": "branch-1"})", false, false},
        {"a branch record", branch().toJson().dump(), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VenueVmFixture t;
        if (c.stored)
            t.preferences->values[kKey] = *c.stored;
        runTask(t.vm->loadPersisted());
        EXPECT_EQ(t.preferences->values.count(kKey), c.keyKept ? 1u : 0u);
        EXPECT_EQ(t.vm->venue().has_value(), c.registered);
        EXPECT_EQ(t.source.claims.size(), c.registered ? 1u : 0u);
        EXPECT_FALSE(t.vm->isBlocked());
    }
}

TEST_F(VenueVmTest, AStartUpClaimThatCannotBeMadeBlocksWithARetry)
{
    preferences->values[kKey] = branch().toJson().dump();
    deviceIdFails = true;
    runTask(vm->loadPersisted());
    EXPECT_TRUE(vm->venue());
    EXPECT_TRUE(vm->isBlocked());
    EXPECT_EQ(vm->blockedMessage(), std::string(VenueVm::kConnectionErrorText));
    EXPECT_EQ(preferences->values.count(kKey), 1u);
    // Two notifications for a load that ends blocked.
    EXPECT_EQ(notifications, 2);

    // A retry that still cannot read the id passes the failure on and changes nothing.
    EXPECT_THROW(runTask(vm->retryClaim()), std::runtime_error);
    EXPECT_TRUE(vm->isBlocked());

    deviceIdFails = false;
    runTask(vm->retryClaim());
    EXPECT_FALSE(vm->isBlocked());
    EXPECT_FALSE(vm->blockedMessage());
    EXPECT_TRUE(vm->isWatchingConnection());
}

TEST_F(VenueVmTest, AStartUpClaimRefusedShowsTheRefusal)
{
    preferences->values[kKey] = branch().toJson().dump();
    source.queueClaim(ClaimResult::unreachable());
    runTask(vm->loadPersisted());
    EXPECT_TRUE(vm->isBlocked());
    EXPECT_EQ(vm->blockedMessage(), ClaimResult::unreachable().message());
    EXPECT_FALSE(vm->isWatchingConnection());
}

TEST_F(VenueVmTest, AReleaseNothingCuresEndsInTheBlockedViewAfterFiveClaims)
{
    holding();
    source.claimDelay = milliseconds(100);
    source.defaultClaim = ClaimResult::heldByAnotherDevice();
    const DateTime released = clock.now();
    report(ConnectionStatus::released);

    // Each delay counts from the previous answer: 1, 2, 4, 8, 15 s plus 0.1 s per answer.
    const std::vector<Duration> due = {milliseconds(1000), milliseconds(3100), milliseconds(7200),
                                       milliseconds(15300), milliseconds(30400)};
    // Each claim is due at the last answer plus the next delay; for the third, the second claim
    // made at 3.1 s answers at 3.2 s, and 3.2 + 4 gives 7.2 s.
    for (std::size_t i = 0; i < due.size(); ++i) {
        SCOPED_TRACE(i);
        expectClaimAt(released + due[i], i);
    }
    EXPECT_FALSE(vm->isBlocked()); // until the fifth refusal arrives
    // The fifth claim answers at 30.5 s, and no sixth claim follows in the next 120 s.
    clock.advance(seconds(120));
    EXPECT_EQ(source.claims.size(), 5u);
    EXPECT_TRUE(vm->isBlocked());
    EXPECT_EQ(vm->blockedMessage(), std::string(VenueVm::kDisconnectedText));
    // One notification only, for the block, because holding zeroed the count.
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(vm->reclaimAttempts(), 5);
    EXPECT_FALSE(vm->isWatchingConnection());
    // The watch's teardown is seen only after posted events are delivered.
    FakeClock::deliverPostedEvents();
    EXPECT_EQ(source.activeConnectionWatches(), 0u);

    // Only a retry claims again: it clears the block and watches anew.
    source.defaultClaim = ClaimResult::claimed();
    source.claimDelay = Duration::zero();
    runTask(vm->retryClaim());
    EXPECT_FALSE(vm->isBlocked());
    EXPECT_EQ(vm->reclaimAttempts(), 0);
    EXPECT_TRUE(vm->isWatchingConnection());
    EXPECT_EQ(source.activeConnectionWatches(), 1u);
}

// Each claim answers 0.1 s after it is made; the fifth refusal blocks.
TEST_F(VenueVmTest, AReleaseWhileTheFifthClaimAnswersArmsNothingOnceBlocked)
{
    holding();
    source.claimDelay = milliseconds(100);
    source.defaultClaim = ClaimResult::heldByAnotherDevice();
    const DateTime released = clock.now();
    report(ConnectionStatus::released);
    // 30.45 s falls between the fifth claim at 30.4 s and its answer at 30.5 s.
    clock.advanceTo(released + milliseconds(30'450)); // the fifth claim is answering
    ASSERT_EQ(source.claims.size(), 5u);
    // A second release arrives while the fifth, refused answer is still pending.
    report(ConnectionStatus::released);
    clock.advance(seconds(120));
    EXPECT_TRUE(vm->isBlocked());
    EXPECT_FALSE(vm->isReclaimPending());
    EXPECT_EQ(source.claims.size(), 5u);
    EXPECT_EQ(vm->reclaimAttempts(), 5);
}

// The release finds no pending timer and arms one at the attempts counted so far; the
// refusal that follows finds it pending and arms nothing more.
TEST_F(VenueVmTest, AReleaseWhileAClaimAnswersArmsOneReclaim)
{
    holding();
    source.claimDelay = milliseconds(500);
    source.defaultClaim = ClaimResult::heldByAnotherDevice();
    const DateTime first = clock.now();
    report(ConnectionStatus::released);
    // The first claim is made at 1 s and answers at 1.5 s, so at 1.2 s it is still pending.
    clock.advanceTo(first + milliseconds(1200)); // the first claim answers at 1.5 s
    ASSERT_EQ(source.claims.size(), 1u);
    const DateTime second = clock.now();
    report(ConnectionStatus::released);
    // No attempt has answered yet, so the release arms the shortest delay: a claim at 2.2 s.
    expectClaimAt(second + seconds(1), 1);
    EXPECT_EQ(vm->reclaimAttempts(), 1);
    // Refused at 2.7 s: the next delay is the third, 4 s.
    expectClaimAt(second + seconds(1) + milliseconds(500) + seconds(4), 2);
}

TEST_F(VenueVmTest, ARetryDuringUnregisterLeavesTheBranchLetGo)
{
    holding();
    report(ConnectionStatus::takenOver); // the blocked view's retry is live
    notifications = 0;
    const std::size_t claims = source.claims.size();
    // Keeps the unregister's release pending, so a retry can start inside it.
    source.releaseDelay = milliseconds(500);
    auto unregistering = startTask(vm->unregister());
    clock.advance(milliseconds(100)); // the release is under way
    auto retrying = startTask(vm->retryClaim());
    clock.advance(seconds(2));
    ASSERT_TRUE(unregistering->succeeded());
    ASSERT_TRUE(retrying->succeeded());

    EXPECT_FALSE(vm->venue());
    EXPECT_FALSE(vm->isBlocked());
    EXPECT_FALSE(vm->isWatchingConnection());
    FakeClock::deliverPostedEvents();
    EXPECT_EQ(source.activeConnectionWatches(), 0u);
    EXPECT_EQ(notifications, 1);
    // Whatever the retry claimed went back: one release for the unregister, one for
    // each claim since.
    EXPECT_EQ(source.releases.size(), 1 + (source.claims.size() - claims));
    clock.advance(seconds(60));
    // No claim is left standing: after 60 s more, every claim made since the test's start is
    // matched by a release beyond the unregister's own.
    EXPECT_EQ(source.claims.size(), claims + (source.releases.size() - 1));
}

TEST_F(VenueVmTest, ARefusedRetryShowsTheRefusalsOwnText)
{
    holding();
    report(ConnectionStatus::takenOver);
    source.queueClaim(ClaimResult::heldByAnotherDevice());
    runTask(vm->retryClaim());
    EXPECT_TRUE(vm->isBlocked());
    EXPECT_EQ(vm->blockedMessage(), ClaimResult::heldByAnotherDevice().message());
}

TEST_F(VenueVmTest, AReclaimThatSucceedsStartsTheNextReleaseFromTheShortestDelay)
{
    holding();
    // With no claim delay, claims go out at 1, 3 and 7 s after the release (delays 1, 2 and 4 s);
    // the third is granted.
    source.queueClaim(ClaimResult::heldByAnotherDevice());
    source.queueClaim(ClaimResult::heldByAnotherDevice());
    source.queueClaim(ClaimResult::claimed());
    report(ConnectionStatus::released);
    clock.advance(seconds(7));
    ASSERT_EQ(source.claims.size(), 3u);
    // A granted reclaim resets the attempt count and leaves no timer armed.
    EXPECT_EQ(vm->reclaimAttempts(), 0);
    EXPECT_FALSE(vm->isReclaimPending());
    // Owned while not blocked changes nothing visible, so no notification.
    report(ConnectionStatus::owned);
    EXPECT_EQ(notifications, 0);

    const DateTime released = clock.now();
    report(ConnectionStatus::released);
    // The count restarts, so this release's first claim is due after the shortest delay, 1 s.
    expectClaimAt(released + seconds(1), 3);
}

TEST_F(VenueVmTest, TakenOverWhileAReclaimIsPendingBlocksAtOnce)
{
    holding();
    // The release arms a reclaim timer, which the takeover then cancels.
    report(ConnectionStatus::released);
    EXPECT_TRUE(vm->isReclaimPending());
    report(ConnectionStatus::takenOver);
    EXPECT_FALSE(vm->isReclaimPending());
    EXPECT_TRUE(vm->isBlocked());
    EXPECT_EQ(vm->blockedMessage(), std::string(VenueVm::kDisconnectedText));
    EXPECT_EQ(notifications, 1);
    clock.advance(seconds(60));
    // Claims were cleared in holding, so empty means the cancelled timer never fired.
    EXPECT_TRUE(source.claims.empty());
}

TEST_F(VenueVmTest, OwnedWhileNotBlockedNotifiesNobody)
{
    holding();
    report(ConnectionStatus::owned);
    report(ConnectionStatus::owned);
    EXPECT_EQ(notifications, 0);
}

TEST_F(VenueVmTest, RetryWithoutABranchDoesNothing)
{
    // With no branch, the retry neither claims nor notifies.
    runTask(vm->retryClaim());
    EXPECT_TRUE(source.claims.empty());
    EXPECT_EQ(notifications, 0);
}

TEST_F(VenueVmTest, UnregisterReleasesAndForgetsWithOneNotification)
{
    holding();
    report(ConnectionStatus::takenOver);
    notifications = 0;
    // A single notification covers forgetting the branch, the block and the stored key together.
    runTask(vm->unregister());
    EXPECT_EQ(notifications, 1);
    EXPECT_FALSE(vm->venue());
    EXPECT_FALSE(vm->isBlocked());
    EXPECT_FALSE(vm->blockedMessage());
    EXPECT_FALSE(vm->error());
    EXPECT_EQ(preferences->values.count(kKey), 0u);
    ASSERT_EQ(source.releases.size(), 1u);
    EXPECT_EQ(source.releases[0].branchId, "branch-1");
    EXPECT_EQ(source.releases[0].deviceId, kDevice);
}

TEST_F(VenueVmTest, AReclaimAnsweringAfterUnregisterGivesTheRecordBack)
{
    holding();
    source.claimDelay = milliseconds(500);
    // The reclaim's claim goes out at 1 s and answers at 1.5 s.
    report(ConnectionStatus::released);
    clock.advance(seconds(1)); // the reclaim's claim is now answering
    ASSERT_EQ(source.claims.size(), 1u);
    runTask(vm->unregister());
    EXPECT_EQ(source.releases.size(), 1u);
    notifications = 0;

    // The late grant is released at once and restores neither the branch nor the watch.
    clock.advance(seconds(1)); // it answers: claimed
    EXPECT_EQ(notifications, 0);
    EXPECT_FALSE(vm->venue());
    EXPECT_FALSE(vm->isWatchingConnection());
    EXPECT_FALSE(vm->isReclaimPending());
    EXPECT_EQ(source.releases.size(), 2u);
}

TEST_F(VenueVmTest, AReclaimAnsweringAfterATakeoverNeitherRearmsNorHoldsTheRecord)
{
    struct Case {
        const char* name;
        ClaimResult answer;
        std::size_t releases;
    };
    const std::vector<Case> cases = {
        {"refused", ClaimResult::heldByAnotherDevice(), 0},
        {"claimed", ClaimResult::claimed(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VenueVmFixture t;
        t.holding();
        // The reclaim at 1 s answers at 1.5 s, after the takeover reported at 1 s. A refusal needs
        // no release, and a grant is given back once.
        t.source.queueClaim(c.answer, milliseconds(500));
        t.report(ConnectionStatus::released);
        t.clock.advance(seconds(1));
        t.report(ConnectionStatus::takenOver);
        t.clock.advance(seconds(60));
        // Only the pending claim was ever made; the takeover armed no further reclaim.
        EXPECT_EQ(t.source.claims.size(), 1u);
        EXPECT_TRUE(t.vm->isBlocked());
        EXPECT_EQ(t.notifications, 1);
        EXPECT_EQ(t.source.releases.size(), c.releases);
    }
}

TEST_F(VenueVmTest, DisposeEndsTheWatchAndThePendingReclaim)
{
    holding();
    report(ConnectionStatus::released);
    // Disposing with a reclaim armed; the watch's teardown shows after posted events and no claim
    // follows in the next 60 s.
    vm->dispose();
    FakeClock::deliverPostedEvents();
    EXPECT_EQ(source.activeConnectionWatches(), 0u);
    clock.advance(seconds(60));
    EXPECT_TRUE(source.claims.empty());
}

} // namespace
} // namespace velmora::testing
