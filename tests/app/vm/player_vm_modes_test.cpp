// The mode switch, programme updates and manual playback of PlayerVm on fakes and the
// fake clock (10:00:00 on 10 March 2026 unless a case says otherwise).

#include "player_vm_fixture.h"

#include <gmock/gmock.h>

namespace velmora::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Schedules at 10:00 a day, with a second segment at 14:00, for the mode switch, programme update
// and manual queue tests.
class PlayerModesTest : public PlayerVmTest {
public:
    void SetUp() override
    {
        // The base SetUp builds the view-model first; resetting the clock to 10:00 afterwards puts
        // each test at the start of the 10:00 segment that day builds.
        PlayerVmTest::SetUp();
        clock.setNow(DateTime::local(2026, 3, 10, 10, 0, 0));
    }

    // Starts scheduled playback of `segments`; a is due from its beginning at 10:00.
    void play(std::vector<PlaylistSegment> segments)
    {
        auto started = start(std::move(segments));
        // Fatal assertions in a helper only return from the helper, so the test goes on after a
        // failed start; the failure is still reported.
        ASSERT_TRUE(started->succeeded());
        ASSERT_TRUE(vm->currentItem());
    }

    std::shared_ptr<StartedTask<void>> update(std::vector<PlaylistSegment> segments, std::string planId = "plan-1")
    {
        auto updating = startTask(vm->updateSegments(std::move(segments), std::move(planId)));
        // Advancing by zero runs work that is already due, so an update that needs no waiting has
        // finished when the helper returns.
        advance(Duration::zero());
        return updating;
    }
};

std::vector<PlaylistSegment> day(std::vector<PlaylistMediaItem> tracks)
{
    // The first segment runs from 10:00 to 11:00 with the given tracks, and z waits at 14:00, so
    // nothing is due between 11:00 and 14:00.
    return {segmentAt(10, 0, 60, std::move(tracks)), segmentAt(14, 0, 60, {song("z")})};
}

// --- mode switch --------------------------------------------------------------------------

TEST_F(PlayerModesTest, setModeToTheCurrentModeDoesNothing)
{
    play(day({song("a"), song("b")}));
    const int before = notifications;
    // Counts player calls before the call, so the check proves that no new call was made.
    const auto calls = player->calls.size();
    runOnClock(clock, vm->setMode(PlayerMode::scheduled));
    EXPECT_EQ(notifications, before);
    EXPECT_EQ(player->calls.size(), calls);
    EXPECT_TRUE(vm->isRunning());
}

TEST_F(PlayerModesTest, switchingToManualStopsScheduledPlaybackFirst)
{
    play(day({song("a"), song("b")}));
    std::vector<std::pair<bool, PlayerMode>> seen; // isRunning, mode at each notification
    auto recording = vm->addListener([&] { seen.emplace_back(vm->isRunning(), vm->mode()); });
    runOnClock(clock, vm->setMode(PlayerMode::manual));
    // The first notification already shows playback stopped while the mode is still scheduled;
    // only the second shows manual.
    EXPECT_THAT(seen, ElementsAre(std::pair(false, PlayerMode::scheduled), std::pair(false, PlayerMode::manual)));
    EXPECT_FALSE(vm->currentItem());
    EXPECT_FALSE(wakeLock->isEnabled());
    EXPECT_EQ(vm->position(), Duration::zero());
    EXPECT_EQ(player->callTexts().back(), "stop");

    // Back to scheduled: manual playback is what stops now.
    runOnClock(clock, vm->setMode(PlayerMode::scheduled));
    EXPECT_EQ(vm->mode(), PlayerMode::scheduled);
}

// --- programme updates --------------------------------------------------------------------

TEST_F(PlayerModesTest, anUpdateWhileNotRunningIsNotKept)
{
    // Before any start, an update succeeds but keeps no segments and does not notify.
    auto updating = update(day({song("a")}));
    EXPECT_TRUE(updating->succeeded());
    EXPECT_TRUE(vm->segments().empty());
    EXPECT_EQ(notifications, 0);
}

// One row of the programme update table: the new programme, its plan id, and the expected outcome.
struct UpdateCase {
    const char* label;
    std::vector<PlaylistSegment> next;
    std::string planId;
    // What follows: "plays on" (no player call, no notification), or the id now playing
    // after a new play request, "(none)" for silence.
    std::string outcome;
    // The track that follows the playing one at its end ("" when not checked).
    std::string afterCompletion;
};

// Lets gtest name each parameter row by its label in test output.
void PrintTo(const UpdateCase& c, std::ostream* os)
{
    *os << c.label;
}

class ProgrammeUpdate : public PlayerModesTest, public ::testing::WithParamInterface<UpdateCase> {};

// b plays (due 10:03 to 10:06 in a, b, c of 3:00 each) when the update comes.
TEST_P(ProgrammeUpdate, keepsPlayingWhatItCanAndResynchronisesOtherwise)
{
    const auto& c = GetParam();
    // Three tracks of 3:00 from 10:00 put a at 10:00 to 10:03 and b at 10:03 to 10:06, so b is due
    // at 10:03.
    clock.setNow(DateTime::local(2026, 3, 10, 10, 3, 0));
    play(day({song("a"), song("b"), song("c")}));
    ASSERT_EQ(currentId(), "b");
    // Play count and notification count before the update, so "plays on" can show that the update
    // made neither.
    const auto plays = player->count(Op::play);
    const int before = notifications;

    auto updating = update(c.next, c.planId);
    ASSERT_TRUE(updating->succeeded());
    EXPECT_EQ(vm->planId(), c.planId);
    if (c.outcome == "plays on") {
        EXPECT_EQ(player->count(Op::play), plays);
        EXPECT_EQ(notifications, before);
        EXPECT_EQ(currentId(), "b");
    } else {
        EXPECT_EQ(currentId(), c.outcome);
    }
    if (!c.afterCompletion.empty()) {
        // Ends the current item; ten milliseconds let the follow-up request reach the player.
        player->complete();
        advance(milliseconds(10));
        EXPECT_EQ(currentId(), c.afterCompletion);
    }
}

// Small edits keep b playing and choose the successor from the new list. With only a and b, a
// follows b. A removed b gives way to c from its start, and losing both b and c re-synchronises to
// a. A new plan re-synchronises to b, which is due at 10:03, and losing the 10:00 segment leaves
// nothing due.
INSTANTIATE_TEST_SUITE_P(
    PlayerVm, ProgrammeUpdate,
    ::testing::Values(
        UpdateCase{"the same programme and plan", day({song("a"), song("b"), song("c")}), "plan-1", "plays on", "c"},
        UpdateCase{"a track that is not playing switched off", day({song("a"), song("b")}), "plan-1", "plays on",
                   "a"},
        UpdateCase{"a track switched on after the playing one", day({song("a"), song("b"), song("x"), song("c")}),
                   "plan-1", "plays on", "x"},
        UpdateCase{"the playing track switched off: its successor from its beginning",
                   day({song("a"), song("c")}), "plan-1", "c", ""},
        UpdateCase{"the playing track and its successor switched off: re-synchronised", day({song("a")}), "plan-1",
                   "a", ""},
        UpdateCase{"the same programme under another plan: re-synchronised", day({song("a"), song("b"), song("c")}),
                   "plan-2", "b", ""},
        UpdateCase{"the segment's only tracks gone: the schedule changed, nothing due",
                   {segmentAt(14, 0, 60, {song("z")})}, "plan-1", "(none)", ""}));

TEST_F(PlayerModesTest, anUnchangedProgrammeNeitherPlaysNorNotifies)
{
    play(day({song("a"), song("b")}));
    const int before = notifications;
    const auto calls = player->calls.size();
    // The same tracks in the same order under the same plan cause no player call and no
    // notification.
    update(day({song("a"), song("b")}));
    EXPECT_EQ(notifications, before);
    EXPECT_EQ(player->calls.size(), calls);
}

TEST_F(PlayerModesTest, anEmptyProgrammeStopsWithItsText)
{
    play(day({song("a"), song("b")}));
    auto updating = update({});
    ASSERT_TRUE(updating->succeeded());
    // An update with no segments stops playback with its own error text and releases the wake
    // lock.
    EXPECT_EQ(vm->error(), "Çalınacak parça bulunamadı.");
    EXPECT_FALSE(vm->isRunning());
    EXPECT_FALSE(vm->currentItem());
    EXPECT_FALSE(wakeLock->isEnabled());
}

TEST_F(PlayerModesTest, aChangeWhileSilentStaysSilent)
{
    // At 12:00 no segment is due, so the start is silent.
    clock.setNow(DateTime::local(2026, 3, 10, 12, 0, 0));
    auto started = start(day({song("a"), song("b")}));
    ASSERT_TRUE(vm->isSilent());
    update(day({song("a")}));
    EXPECT_TRUE(vm->isSilent());
    // The update keeps the silence and its wait for the next segment armed, and starts nothing.
    EXPECT_TRUE(vm->isSilenceWaitArmed());
    EXPECT_EQ(player->count(Op::play), 0u);
}

// --- manual playback ------------------------------------------------------------------------

std::vector<PlaylistMediaItem> queue()
{
    return {song("m1"), song("m2"), song("m3")};
}

TEST_F(PlayerModesTest, aManualStartEndsScheduledPlaybackAndPlaysFromTheBeginning)
{
    play(day({song("a"), song("b")}));
    // Clears the earlier calls so only the manual start's calls are listed: a stop of scheduled
    // playback, then the address of m2.
    player->clearCalls();
    auto playing = startTask(vm->playManualAt(branch(), queue(), 1));
    advance(Duration::zero());
    ASSERT_TRUE(playing->succeeded());
    EXPECT_THAT(player->callTexts(), ElementsAre("stop", "play remote " + addressOf("m2")));
    EXPECT_FALSE(vm->isRunning());
    // Manual playback takes over: the scheduled engine no longer runs, and its watchdog is
    // disarmed.
    EXPECT_FALSE(vm->isWatchdogArmed());
    EXPECT_EQ(currentId(), "m2");
    EXPECT_TRUE(vm->manualPlaying());
    EXPECT_FALSE(vm->isBusy());
    EXPECT_TRUE(wakeLock->isEnabled());

    // The scheduled engine's completion listener and watchdog are gone: a completion
    // moves the queue on, a watchdog period claims nothing.
    player->complete();
    // Six minutes cover a watchdog period; no claims are recorded.
    advance(minutes(6));
    EXPECT_EQ(currentId(), "m3");
    EXPECT_THAT(source.claims, IsEmpty());
}

// The machine is kept awake before an item sounds: a slow wake lock delays the start, and
// an item that ends soon after is followed by the next all the same.
TEST_F(PlayerModesTest, aSlowWakeLockComesBeforeTheSoundAndTheQueueMovesOn)
{
    player->completeAtEnd = true;
    // m1 lasts 300 ms and ends by itself, while the wake lock needs 500 ms.
    player->lengths[QString::fromStdString(addressOf("m1"))] = milliseconds(300);
    wakeLock->delay = milliseconds(500);
    auto playing = startTask(vm->playManualAt(branch(), queue(), 0));
    // At 400 ms the wake lock is still pending, so nothing may sound yet.
    advance(milliseconds(400));
    EXPECT_EQ(player->current(), std::nullopt) << "no sound before the wake lock is on";
    advance(milliseconds(200));
    ASSERT_TRUE(playing->succeeded());
    EXPECT_TRUE(wakeLock->isEnabled());
    // m1 started at about 500 ms and ends 300 ms later, so by 1,500 ms m2 is playing.
    advance(milliseconds(900));
    EXPECT_EQ(currentId(), "m2");
    EXPECT_TRUE(vm->manualPlaying());
}

TEST_F(PlayerModesTest, aManualStartSupersedesAScheduledRequestUnderWay)
{
    // The address for a arrives only after two seconds, so the scheduled start is still under way
    // when the manual start comes.
    source.urlAnswers["a"] = {std::nullopt, seconds(2), nullptr};
    auto started = start(day({song("a"), song("b")}));
    auto playing = startTask(vm->playManualAt(branch(), queue(), 0));
    advance(seconds(5));
    ASSERT_TRUE(playing->succeeded());
    ASSERT_TRUE(started->succeeded());
    EXPECT_EQ(currentId(), "m1");
    // One play request in all: the scheduled request resolves its address late but never reaches
    // the player.
    EXPECT_EQ(player->count(Op::play), 1u);
    EXPECT_FALSE(vm->isRunning());
    EXPECT_FALSE(vm->isWatchdogArmed());
}

TEST_F(PlayerModesTest, theQueueEndsAfterItsLastItemWithoutWrapping)
{
    // Starting at the last item, m3, leaves nothing to follow it.
    runOnClock(clock, vm->playManualAt(branch(), queue(), 2));
    player->complete();
    advance(milliseconds(10));
    EXPECT_FALSE(vm->manualPlaying());
    EXPECT_FALSE(vm->currentItem());
    // The screen still names m3 and the wake lock is held, although nothing is current and nothing
    // plays.
    ASSERT_TRUE(vm->manualNowPlaying());
    EXPECT_EQ(vm->manualNowPlaying()->id(), "m3");
    EXPECT_TRUE(wakeLock->isEnabled());
    const auto calls = player->calls.size();
    // manualNext past the end makes no player call.
    runOnClock(clock, vm->manualNext());
    EXPECT_EQ(player->calls.size(), calls);

    // Play/pause after the end resumes the player but names no current item.
    runOnClock(clock, vm->manualPlayPause());
    EXPECT_TRUE(vm->manualPlaying());
    EXPECT_EQ(player->callTexts().back(), "resume");
    EXPECT_FALSE(vm->currentItem());
}

// start is the tapped index, playing the id expected to play, and ended whether the queue is over.
struct SkipCase {
    const char* label;
    std::int64_t start;
    std::string playing;
    bool ended;
};

void PrintTo(const SkipCase& c, std::ostream* os)
{
    *os << c.label;
}

class ManualSkip : public PlayerModesTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(ManualSkip, aNotFoundItemGivesWayToTheNext)
{
    const auto& c = GetParam();
    // In the queue m1 m2 m4 m3, m2 and m3 are missing. From index 1, m2 is skipped to m4; from
    // index 3, the last item is missing, so the queue ends with no error.
    source.refuseAsNotFound("m2");
    source.refuseAsNotFound("m3");
    runOnClock(clock, vm->playManualAt(branch(), {song("m1"), song("m2"), song("m4"), song("m3")}, c.start));
    EXPECT_EQ(currentId(), c.playing);
    EXPECT_EQ(vm->manualPlaying(), !c.ended);
    EXPECT_FALSE(vm->isBusy());
    EXPECT_EQ(vm->error(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(PlayerVm, ManualSkip,
                         ::testing::Values(SkipCase{"in the middle: the next item plays", 1, "m4", false},
                                           SkipCase{"the last item: the queue has ended", 3, "(none)", true}));

TEST_F(PlayerModesTest, aLongRunOfMissingItemsIsSkippedWithoutNesting)
{
    // Each missing item used to start the next one from inside its own start: the stack
    // overflowed after about 30,000 of them.
    constexpr int kMissing = 60'000;
    // 60,000 missing items followed by one that plays, so the skips must run one after another
    // rather than each inside the last.
    std::vector<PlaylistMediaItem> items;
    for (int i = 0; i < kMissing; ++i) {
        items.push_back(song("n" + std::to_string(i)));
        source.refuseAsNotFound(items.back().id());
    }
    items.push_back(song("last"));
    runOnClock(clock, vm->playManualAt(branch(), items, 0));
    EXPECT_EQ(currentId(), "last");
    // manualIndex ends at kMissing, the index of "last".
    EXPECT_EQ(vm->manualIndex(), kMissing);
    EXPECT_TRUE(vm->manualPlaying());
    EXPECT_FALSE(vm->isBusy());
}

// The tapped item and everything after it are missing: the queue has ended, and what
// played before stops with it, so that nothing is heard that the screen does not name.
TEST_F(PlayerModesTest, aNotFoundLastItemEndsTheQueueAndWhatPlayedBefore)
{
    // m1 plays first, so the test shows that the failed request also stops it.
    runOnClock(clock, vm->playManualAt(branch(), queue(), 0));
    source.refuseAsNotFound("m2");
    runOnClock(clock, vm->playManualAt(branch(), {song("m1"), song("m2")}, 1));
    EXPECT_FALSE(vm->currentItem());
    EXPECT_FALSE(vm->manualPlaying());
    // The player is left with no source; its volume reads 1.0.
    EXPECT_EQ(player->current(), std::nullopt);
    EXPECT_EQ(player->volume(), 1.0);
}

TEST_F(PlayerModesTest, manualFailuresAreShown)
{
    // An address failure shows the source's message unchanged; a refused play shows the player's
    // message after a fixed prefix.
    source.failUrl("m1", "Oynatma linki alınamadı.");
    runOnClock(clock, vm->playManualAt(branch(), queue(), 0));
    EXPECT_EQ(vm->error(), "Oynatma linki alınamadı.");
    EXPECT_FALSE(vm->manualPlaying());
    // The next play call on the fake player fails with this message.
    player->failNext(Op::play, "refused source");
    runOnClock(clock, vm->playManualAt(branch(), queue(), 1));
    EXPECT_EQ(vm->error(), "Çalma hatası: refused source");
    EXPECT_FALSE(vm->isBusy());
}

TEST_F(PlayerModesTest, theNewerOfTwoManualRequestsIsHeard)
{
    // m1's address is slow, so the second request, for m3, overtakes the first.
    source.urlAnswers["m1"] = {std::nullopt, seconds(2), nullptr};
    auto first = startTask(vm->playManualAt(branch(), queue(), 0));
    advance(milliseconds(500));
    auto second = startTask(vm->playManualAt(branch(), queue(), 2));
    advance(milliseconds(10));
    // The newer one plays at once; the older one still waits for its address, busy no more.
    ASSERT_TRUE(second->succeeded());
    EXPECT_FALSE(first->done);
    EXPECT_FALSE(vm->isBusy());
    advance(seconds(5));
    ASSERT_TRUE(first->succeeded());
    ASSERT_TRUE(second->succeeded());
    EXPECT_EQ(currentId(), "m3");
    EXPECT_EQ(vm->manualIndex(), 2);
    // One play request in all: the first request's late address is not played.
    EXPECT_EQ(player->count(Op::play), 1u);
    EXPECT_FALSE(vm->isBusy());
}

TEST_F(PlayerModesTest, theQueueFollowsThePlayingItem)
{
    runOnClock(clock, vm->playManualAt(branch(), queue(), 1));
    // The playing m2 moves to the front, so the index follows it to 0.
    vm->updateManualQueue({song("m2"), song("m1"), song("m3")});
    EXPECT_EQ(vm->manualIndex(), 0);
    // Without m2 in the queue the index has nothing to point at.
    vm->updateManualQueue({song("m1"), song("m3")});
    EXPECT_EQ(vm->manualIndex(), std::nullopt);
    // The item plays to its end, and nothing follows it: nothing is shown playing any
    // more and the machine may sleep.
    const int before = notifications;
    player->complete();
    advance(milliseconds(10));
    EXPECT_EQ(player->count(Op::play), 1u);
    EXPECT_FALSE(vm->currentItem());
    EXPECT_FALSE(vm->manualPlaying());
    EXPECT_FALSE(wakeLock->isEnabled());
    // Completion plays nothing, releases the wake lock and notifies, because the playing item has
    // no place in the queue.
    EXPECT_GT(notifications, before);
}

struct KeptQueueCase {
    const char* label;
    // Requests made while m1 plays, ending with one for m3 that fails.
    std::function<void(PlayerModesTest&)> requests;
};

void PrintTo(const KeptQueueCase& c, std::ostream* os)
{
    *os << c.label;
}

class KeptQueue : public PlayerModesTest, public ::testing::WithParamInterface<KeptQueueCase> {};

// The item playing before a start that never reached the player plays on, is what the
// screen names again, and is followed by the item after it.
TEST_P(KeptQueue, aStartThatNeverReachedThePlayerLeavesTheQueueGoing)
{
    // Four items with m1 playing; the failing m3 sits beyond m2, so the expected successor is m2.
    const std::vector<PlaylistMediaItem> four = {song("m1"), song("m2"), song("m3"), song("m4")};
    runOnClock(clock, vm->playManualAt(branch(), four, 0));
    source.failUrl("m3", "Oynatma linki alınamadı.");
    GetParam().requests(*this);
    advance(seconds(5));
    EXPECT_EQ(vm->error(), "Oynatma linki alınamadı.");
    // After the failed start the index, the screen and the one play request still belong to m1.
    EXPECT_EQ(vm->manualIndex(), 0);
    EXPECT_EQ(currentId(), "m1");
    EXPECT_TRUE(vm->manualPlaying());
    EXPECT_EQ(player->count(Op::play), 1u);

    player->complete();
    advance(seconds(3)); // m2's address may be a slow one
    EXPECT_EQ(currentId(), "m2");
    EXPECT_TRUE(vm->manualPlaying());
    EXPECT_EQ(player->current(), MediaSource::remote(QString::fromStdString(addressOf("m2"))));
}

INSTANTIATE_TEST_SUITE_P(
    PlayerVm, KeptQueue,
    ::testing::Values(KeptQueueCase{"a start whose address fails",
                                    [](PlayerModesTest& t) {
                                        // The task is left running; the test's five seconds let it
                                        // finish.
                                        startTask(t.vm->playManualAt(branch(), t.vm->manualQueue(), 2));
                                    }},
                      KeptQueueCase{"a slow start superseded by one whose address fails",
                                    [](PlayerModesTest& t) {
                                        // m2's address takes two seconds, and 500 ms later a
                                        // request for m3 supersedes it, so m2 never plays before
                                        // the completion.
                                        t.source.urlAnswers["m2"] = {std::nullopt, seconds(2), nullptr};
                                        startTask(t.vm->playManualAt(branch(), t.vm->manualQueue(), 1));
                                        t.advance(milliseconds(500));
                                        startTask(t.vm->playManualAt(branch(), t.vm->manualQueue(), 2));
                                    }}));

TEST_F(PlayerModesTest, nextAndPreviousStopAtTheEndsOfTheQueue)
{
    runOnClock(clock, vm->playManualAt(branch(), queue(), 0));
    const auto plays = player->count(Op::play);
    // At the first item, manualPrevious does not play anything.
    runOnClock(clock, vm->manualPrevious());
    EXPECT_EQ(player->count(Op::play), plays);
    runOnClock(clock, vm->manualNext());
    EXPECT_EQ(currentId(), "m2");
    runOnClock(clock, vm->manualPrevious());
    EXPECT_EQ(currentId(), "m1");
}

TEST_F(PlayerModesTest, stopManualKeepsTheQueue)
{
    runOnClock(clock, vm->playManualAt(branch(), queue(), 1));
    // A position of 20 s is reported, so the stop has a position to reset to zero.
    player->emitPosition(seconds(20));
    runOnClock(clock, vm->stopManual());
    EXPECT_EQ(vm->manualQueue().size(), 3u);
    EXPECT_FALSE(vm->manualNowPlaying());
    EXPECT_FALSE(vm->currentItem());
    EXPECT_EQ(vm->position(), Duration::zero());
    EXPECT_FALSE(wakeLock->isEnabled());
    // Nothing follows a stopped item.
    const auto calls = player->calls.size();
    // Ten minutes with no player call: a stopped item is not followed by the next.
    advance(minutes(10));
    EXPECT_EQ(player->calls.size(), calls);
}

TEST_F(PlayerModesTest, pauseAndResumeHoldTheWakeLockAccordingly)
{
    runOnClock(clock, vm->playManualAt(branch(), queue(), 0));
    runOnClock(clock, vm->manualPlayPause());
    EXPECT_FALSE(vm->manualPlaying());
    EXPECT_FALSE(wakeLock->isEnabled());
    runOnClock(clock, vm->manualPlayPause());
    EXPECT_TRUE(vm->manualPlaying());
    EXPECT_TRUE(wakeLock->isEnabled());
    // The first stop comes from the manual start itself; pause and resume each turn the wake lock
    // off and on with the playing state.
    EXPECT_THAT(player->callTexts(), ElementsAre("stop", "play remote " + addressOf("m1"), "pause", "resume"));
}

} // namespace
} // namespace velmora::testing
