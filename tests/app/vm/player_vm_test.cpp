// The scheduled playback engine on fakes and the fake clock (10:07:30 on 10 March 2026,
// server time equal to local time unless a case says otherwise).

#include "player_vm_fixture.h"

#include <gmock/gmock.h>

#include <QLoggingCategory>

namespace velmora::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// 10:00 to 12:00: a (3:00) and b (2:00); at 10:07:30, a is due 150 s in.
std::vector<PlaylistSegment> morning()
{
    // segmentAt takes the start hour, the minute and the window in minutes; the two tracks repeat
    // every 300 s, so 10:07:30 is 450 mod 300 = 150 s into a.
    return {segmentAt(10, 0, 120, {song("a", "3:00"), song("b", "2:00")})};
}

// --- starting ---------------------------------------------------------------------------

struct MutedStartCase {
    const char* label;
    // The fake player's behaviour.
    std::optional<Duration> playingAfter; // none: never reported
    // Text of an error the fake throws on the next seek.
    std::optional<std::string> seekFailure;
    // Text of a load failure scripted for the next play.
    std::optional<std::string> loadFailure;
    // What the engine does.
    std::vector<std::string> calls;
    // Lines written under the player tag, compared in full.
    std::vector<std::string> lines;
    // The text shown afterwards; empty when the start plays.
    std::optional<std::string> error;
};

// Names each case by its label in googletest output.
void PrintTo(const MutedStartCase& c, std::ostream* os)
{
    *os << c.label;
}

// The fixture supplies the fakes, the fake clock and start(); the parameter adds the case.
class MutedStart : public PlayerVmTest, public ::testing::WithParamInterface<MutedStartCase> {};

// The address and the start take 1 s together; the seek goes to where the schedule stands
// when it is made; the volume is back at 1.0 on every way out.
TEST_P(MutedStart, seeksToTheLiveOffsetAndRestoresTheVolume)
{
    const auto& c = GetParam();
    // 500 ms for the address and 500 ms for play(): the second that lies between the resolved 150
    // s and the seek.
    source.streamUrlDelay = milliseconds(500);
    player->delays[Op::play] = milliseconds(500);
    // How long after play() the fake reports the playing state; empty means never, so the engine
    // waits out its 3 s time-out.
    player->playingDelay = c.playingAfter;
    if (c.seekFailure)
        player->failNext(Op::seek, *c.seekFailure);
    if (c.loadFailure)
        player->playScripts.push_back({std::nullopt, c.loadFailure, std::nullopt});

    auto started = start(morning(), seconds(5));

    ASSERT_TRUE(started->succeeded());
    EXPECT_EQ(player->callTexts(), c.calls);
    EXPECT_EQ(playerLines(), c.lines);
    // Checked on every way out, failures included: the volume lowered before the load must end at
    // 1.0.
    EXPECT_EQ(player->volume(), 1.0);
    EXPECT_EQ(vm->error(), c.error);
    EXPECT_TRUE(vm->isRunning());
    EXPECT_FALSE(vm->isBusy());
    EXPECT_TRUE(vm->isWatchdogArmed());
    // On failure the engine keeps no current track, no position and no completion listener. On
    // success it keeps a at the resolved 150 s, not at the sought offset.
    if (c.error) {
        EXPECT_EQ(currentId(), "(none)");
        EXPECT_FALSE(vm->playbackPosition());
        EXPECT_FALSE(vm->hasCompletionListener());
    } else {
        EXPECT_EQ(currentId(), "a");
        ASSERT_TRUE(vm->playbackPosition());
        EXPECT_EQ(vm->playbackPosition()->offset(), seconds(150));
        EXPECT_TRUE(vm->hasCompletionListener());
    }
    EXPECT_THAT(unhandled, IsEmpty());
}

// The call text the fake writes when a is played from its remote address.
const std::string kPlayA = "play remote " + addressOf("a");

// Seek offsets trace as the resolved 150 s plus the time since: 150 + 1 (address and play) + 3
// (time-out) = 154 s; 150 + 1 + 0.2 = 151.2 s; with the playing state reported before play()
// returned, 150 + 1 = 151 s. The started line keeps the resolved 0:02:30 in each successful case.
// A failing seek or load adds a stop before the volume comes back, and the error text is shown
// instead.
INSTANTIATE_TEST_SUITE_P(
    PlayerVm, MutedStart,
    ::testing::Values(
        MutedStartCase{"playing never reported: time-out after 3 s, seek to 154 s",
                       std::nullopt,
                       std::nullopt,
                       std::nullopt,
                       {"stop", "volume 0", kPlayA, "seek 154000ms", "volume 1"},
                       {"[Player] playing state timeout, seek yine de denenecek",
                        "[Player] playback started successfully at offset=0:02:30.000000"},
                       std::nullopt},
        MutedStartCase{"playing after 200 ms: seek to 151.2 s",
                       milliseconds(200),
                       std::nullopt,
                       std::nullopt,
                       {"stop", "volume 0", kPlayA, "seek 151200ms", "volume 1"},
                       {"[Player] playback started successfully at offset=0:02:30.000000"},
                       std::nullopt},
        MutedStartCase{"playing reported before play() returned: no wait, seek to 151 s",
                       microseconds(-1),
                       std::nullopt,
                       std::nullopt,
                       {"stop", "volume 0", kPlayA, "seek 151000ms", "volume 1"},
                       {"[Player] playback started successfully at offset=0:02:30.000000"},
                       std::nullopt},
        MutedStartCase{"the seek fails: stopped, so nothing is heard at a wrong place",
                       milliseconds(200),
                       std::string("seek refused"),
                       std::nullopt,
                       {"stop", "volume 0", kPlayA, "seek 151200ms", "stop", "volume 1"},
                       {"[Player] play() THREW: seek refused\nvelmora::AudioPlayerError"},
                       std::string("Çalma hatası: seek refused")},
        MutedStartCase{"the source does not load",
                       milliseconds(200),
                       std::nullopt,
                       std::string("no such file"),
                       {"stop", "volume 0", kPlayA, "stop", "volume 1"},
                       {"[Player] play() THREW: no such file\nvelmora::AudioPlayerError"},
                       std::string("Çalma hatası: no such file")}));

TEST_F(PlayerVmTest, aTrackDueFromItsBeginningIsNeitherMutedNorSought)
{
    // At 10:05 300 s have passed and 300 mod 300 = 0, so a is due from 0 and no volume or seek
    // calls are made.
    clock.setNow(DateTime::local(2026, 3, 10, 10, 5, 0)); // a ends at 10:03, b at 10:05: a again
    auto started = start(morning());
    ASSERT_TRUE(started->succeeded());
    EXPECT_THAT(player->callTexts(), ElementsAre("stop", kPlayA));
    EXPECT_THAT(playerLines(), ElementsAre("[Player] playback started successfully at offset=0:00:00.000000"));
    EXPECT_EQ(currentId(), "a");
    // The wake lock is enabled once when playback starts.
    EXPECT_THAT(wakeLock->calls, ElementsAre("enable"));
    EXPECT_TRUE(wakeLock->isEnabled());
    EXPECT_EQ(vm->error(), std::nullopt);
}

TEST_F(PlayerVmTest, startNotifiesWhenBusyAndAtItsEnd)
{
    std::vector<std::pair<bool, bool>> seen; // isBusy, isRunning at each notification
    auto recording = vm->addListener([&] { seen.emplace_back(vm->isBusy(), vm->isRunning()); });
    clock.setNow(DateTime::local(2026, 3, 10, 10, 5, 0));
    auto started = start(morning());
    ASSERT_TRUE(started->succeeded());
    // Busy first (not yet running), not busy at the end; the play request and the
    // player's reports notify in between.
    ASSERT_GE(seen.size(), 3u);
    // The first notification must come before running is set, and the last after busy is cleared.
    EXPECT_EQ(seen.front(), std::pair(true, false));
    EXPECT_EQ(seen.back(), std::pair(false, true));
}

struct FailedStartCase {
    const char* label;
    std::vector<PlaylistSegment> segments;
    // Breaks one fake before the start; may be empty.
    std::function<void(PlayerVmTest&)> arrange;
    std::string error;
    // Expected state afterwards: whether the engine counts as running, whether the watchdog is
    // armed and whether the wake lock is held.
    bool running;
    bool watchdog;
    bool wakeLockOn;
};

void PrintTo(const FailedStartCase& c, std::ostream* os)
{
    *os << c.label;
}

class FailedStart : public PlayerVmTest, public ::testing::WithParamInterface<FailedStartCase> {};

TEST_P(FailedStart, showsTheTextAndEndsNotBusy)
{
    const auto& c = GetParam();
    if (c.arrange)
        c.arrange(*this);
    auto started = start(c.segments);
    ASSERT_TRUE(started->succeeded()) << "start never fails itself";
    EXPECT_EQ(vm->error(), c.error);
    EXPECT_EQ(vm->isRunning(), c.running);
    EXPECT_FALSE(vm->isBusy());
    // No case leaves a current item.
    EXPECT_FALSE(vm->currentItem());
    EXPECT_EQ(vm->isWatchdogArmed(), c.watchdog);
    EXPECT_EQ(wakeLock->isEnabled(), c.wakeLockOn);
    EXPECT_THAT(unhandled, IsEmpty());
}

// Two outcomes appear. An address or play failure leaves the engine running, with its watchdog
// armed and the wake lock held, so a later tick can try again. A failing clock or a player that
// cannot be stopped ends the start with everything off. The stop failure shows a generic text
// rather than the fake's "stuck".
INSTANTIATE_TEST_SUITE_P(
    PlayerVm, FailedStart,
    ::testing::Values(
        FailedStartCase{"an address that cannot be fetched: running without a track, the watchdog to try again",
                        morning(), [](PlayerVmTest& t) { t.source.failUrl("a", "Oynatma linki alınamadı."); },
                        "Oynatma linki alınamadı.", true, true, true},
        FailedStartCase{"a gateway failure of the clock", morning(),
                        [](PlayerVmTest& t) {
                            // The server time read throws this exception, as a failing gateway
                            // would.
                            t.source.serverTimeError
                                = std::make_exception_ptr(AudioSourceException("Sunucu saati alınamadı."));
                        },
                        "Sunucu saati alınamadı.", false, false, false},
        FailedStartCase{"a player that cannot be stopped: the wake lock goes off again", morning(),
                        [](PlayerVmTest& t) { t.player->failNext(Op::stop, "stuck"); }, "Oynatma başlatılamadı.",
                        false, false, false},
        FailedStartCase{"the player fails while starting: running without a track, watchdog armed", morning(),
                        [](PlayerVmTest& t) { t.player->failNext(Op::play, "refused source"); },
                        "Çalma hatası: refused source", true, true, true}));

// An empty programme is turned away before anything is touched: no player or wake lock calls, no
// venue, no plan id, and exactly one notification, for the error text.
TEST_F(PlayerVmTest, startWithAnEmptyListOnlyShowsTheText)
{
    auto started = start({});
    ASSERT_TRUE(started->succeeded());
    EXPECT_EQ(vm->error(), "Çalınacak parça bulunamadı.");
    EXPECT_EQ(notifications, 1);
    EXPECT_FALSE(vm->isBusy());
    EXPECT_FALSE(vm->isRunning());
    EXPECT_FALSE(vm->venue());
    EXPECT_TRUE(vm->segments().empty());
    EXPECT_EQ(vm->planId(), "");
    EXPECT_THAT(player->calls, IsEmpty());
    EXPECT_THAT(wakeLock->calls, IsEmpty());
}

// --- silence between segments ------------------------------------------------------------

struct SilenceCase {
    const char* label;
    DateTime now;
    std::vector<PlaylistSegment> segments;
    // Time from now until playback begins: the gap to the next start plus 250 ms.
    Duration wait;
};

void PrintTo(const SilenceCase& c, std::ostream* os)
{
    *os << c.label;
}

class SilenceWait : public PlayerVmTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceWait, endsAQuarterSecondAfterTheNextSegmentStarts)
{
    const auto& c = GetParam();
    clock.setNow(c.now);
    auto started = start(c.segments, Duration::zero());
    // Runs the events the start posted before the state is checked.
    FakeClock::deliverPostedEvents();
    ASSERT_TRUE(started->succeeded());
    EXPECT_TRUE(vm->isRunning());
    EXPECT_TRUE(vm->isSilent());
    EXPECT_FALSE(vm->currentItem());
    // While silent the watchdog is off and only the silence wait is armed.
    EXPECT_FALSE(vm->isWatchdogArmed());
    EXPECT_TRUE(vm->isSilenceWaitArmed());
    // The machine stays awake: it has to wake the next segment on time.
    EXPECT_TRUE(wakeLock->isEnabled());
    EXPECT_THAT(player->callTexts(), ElementsAre("stop"));

    // One microsecond before the wait ends nothing plays; at its exact end one play is made.
    advance(c.wait - microseconds(1));
    EXPECT_TRUE(vm->isSilent());
    EXPECT_EQ(player->count(Op::play), 0u);
    advance(microseconds(1));
    EXPECT_FALSE(vm->isSilent());
    EXPECT_EQ(player->count(Op::play), 1u);
    EXPECT_TRUE(vm->currentItem());
    EXPECT_TRUE(vm->isWatchdogArmed());
}

// Waits trace as follows: 13:59 to 14:00 is 60 s; 23:30 to the next day's 08:00 is 8 h 30 min; a
// segment over at 23:20 comes round again the next day at 23:00, 23 h 30 min away; each adds 250
// ms. Starts a day before midnight or a thousand years ahead are ignored, so the wait is for the
// nearest start within a day.
INSTANTIATE_TEST_SUITE_P(
    PlayerVm, SilenceWait,
    ::testing::Values(
        SilenceCase{"13:59 before a segment at 14:00", DateTime::local(2026, 3, 10, 13, 59, 0),
                    {segmentAt(8, 0, 60, {song("x")}), segmentAt(14, 0, 60, {song("y")})}, milliseconds(60'250)},
        SilenceCase{"23:30, nothing later today, the first segment at 08:00",
                    DateTime::local(2026, 3, 10, 23, 30, 0),
                    {segmentAt(8, 0, 60, {song("x")}), segmentAt(14, 0, 60, {song("y")})},
                    hours(8) + minutes(30) + milliseconds(250)},
        SilenceCase{"23:30, the only segment started at 23:00 and is over", DateTime::local(2026, 3, 10, 23, 30, 0),
                    {segmentAt(23, 0, 20, {song("x")})}, hours(23) + minutes(30) + milliseconds(250)},
        // Starts that cannot come within a day are not waited for (they once fired the wait
        // at once, again and again).
        SilenceCase{"13:59, a segment starting a day before midnight and one at 14:00",
                    DateTime::local(2026, 3, 10, 13, 59, 0),
                    {PlaylistSegment(-hours(24), minutes(60), {song("x")}), segmentAt(14, 0, 60, {song("y")})},
                    milliseconds(60'250)},
        SilenceCase{"23:30, a segment starting in a thousand years and the first one at 08:00",
                    DateTime::local(2026, 3, 10, 23, 30, 0),
                    {segmentAt(8, 0, 60, {song("x")}), PlaylistSegment(hours(24 * 365'000), minutes(60), {song("z")})},
                    hours(8) + minutes(30) + milliseconds(250)}));

TEST_F(PlayerVmTest, noWaitWhenNoSegmentCanStartWithinADay)
{
    // Starts of −24 h, exactly 24 h and the largest Duration are all outside a day from now. No
    // wait is armed, 30 h later nothing has played, and the server time was read only once, at the
    // start.
    clock.setNow(DateTime::local(2026, 3, 10, 13, 59, 0));
    auto started = start({PlaylistSegment(-hours(24), minutes(60), {song("x")}),
                          PlaylistSegment(hours(24), minutes(60), {song("y")}),
                          PlaylistSegment(Duration::max(), minutes(60), {song("z")})});
    FakeClock::deliverPostedEvents();
    ASSERT_TRUE(started->succeeded());
    EXPECT_TRUE(vm->isSilent());
    EXPECT_FALSE(vm->isSilenceWaitArmed());
    advance(hours(30));
    EXPECT_THAT(player->callTexts(), ElementsAre("stop"));
    EXPECT_TRUE(vm->isSilent());
    EXPECT_EQ(source.serverTimeRequests, 1);
}

TEST_F(PlayerVmTest, aTickWhileSilentDoesNothing)
{
    // Playing at first, then the segment ends and nothing is due: silent.
    clock.setNow(DateTime::local(2026, 3, 10, 11, 59, 0));
    // At 11:59, 7140 s into the window, 7140 mod 180 = 120, so a plays from 120 s. At 12:00:01 its
    // end report finds the window over and the next start at 14:00, so playback goes silent.
    auto started = start({segmentAt(10, 0, 120, {song("a", "3:00")}), segmentAt(14, 0, 60, {song("y")})});
    ASSERT_TRUE(vm->isWatchdogArmed());
    advance(seconds(61)); // 12:00:01
    player->complete();
    advance(milliseconds(10));
    ASSERT_TRUE(vm->isSilent());
    // Snapshot of the claims and clock reads, to show that the tick at 12:04, five minutes after
    // the start, adds neither.
    const auto claims = source.claims.size();
    const auto clockReads = source.serverTimeRequests;
    advance(seconds(300)); // the watchdog ticks at 12:04
    EXPECT_EQ(source.claims.size(), claims);
    EXPECT_EQ(source.serverTimeRequests, clockReads);
    EXPECT_TRUE(vm->isSilent());
    EXPECT_THAT(playerLines(), ::testing::Not(::testing::Contains("[Player] ilerleme durdu, yeniden konumlanılıyor")));
}

// --- not-found tracks -----------------------------------------------------------------------

TEST_F(PlayerVmTest, aSegmentWithoutPlayableTracksGoesSilentUntilTheNextOne)
{
    clock.setNow(DateTime::local(2026, 3, 10, 10, 0, 0));
    // All three tracks of the 10:00 segment are refused as not found; d waits in the segment at
    // 11:00.
    for (const char* id : {"a", "b", "c"})
        source.refuseAsNotFound(id);
    auto started = start({segmentAt(10, 0, 60, {song("a"), song("b"), song("c")}), segmentAt(11, 0, 60, {song("d")})});
    ASSERT_TRUE(started->succeeded());
    EXPECT_THAT(playerLines(), ElementsAre("[Player] parça çalınamadı, atlanıyor: a",
                                           "[Player] parça çalınamadı, atlanıyor: b",
                                           "[Player] parça çalınamadı, atlanıyor: c",
                                           "[Player] segmentte çalınabilir parça kalmadı, sessize geçiliyor"));
    // Each address is asked for once, and then the segment is given up.
    ASSERT_EQ(source.urlRequests.size(), 3u);
    EXPECT_TRUE(vm->isSilent());
    EXPECT_EQ(vm->error(), std::nullopt);
    EXPECT_EQ(player->count(Op::play), 0u);

    // 11:00 plus the 250 ms every silence wait adds.
    advance(hours(1) + milliseconds(250));
    EXPECT_EQ(currentId(), "d");
}

TEST_F(PlayerVmTest, aOneTrackSegmentWhoseTrackIsNotFoundGoesSilentAtOnce)
{
    clock.setNow(DateTime::local(2026, 3, 10, 10, 0, 0));
    source.refuseAsNotFound("a");
    auto started = start({segmentAt(10, 0, 60, {song("a")})});
    EXPECT_THAT(playerLines(), ElementsAre("[Player] parça çalınamadı, atlanıyor: a",
                                           "[Player] segmentte çalınabilir parça kalmadı, sessize geçiliyor"));
    EXPECT_TRUE(vm->isSilent());
    // The single track is tried once, not again and again.
    EXPECT_EQ(source.urlRequests.size(), 1u);
}

TEST_F(PlayerVmTest, aLongRunOfMissingTracksIsSkippedWithoutNesting)
{
    // Each missing track used to start the next request from inside its own: the stack
    // overflowed after about 50,000 of them. One id throughout keeps each skip's search for
    // the failed track short; every one of them is still tried once.
    constexpr std::size_t kMissing = 80'000;
    clock.setNow(DateTime::local(2026, 3, 10, 10, 0, 0));
    source.refuseAsNotFound("gone");
    // 80,000 copies of the same one-second item, each refused.
    auto started = start({segmentAt(10, 0, 600, std::vector<PlaylistMediaItem>(kMissing, song("gone", "0:01")))});
    // Lets all queued work run so every skip is processed before the checks.
    FakeClock::deliverPostedEvents();
    ASSERT_TRUE(started->succeeded());
    // Each copy is requested exactly once.
    EXPECT_EQ(source.urlRequests.size(), kMissing);
    EXPECT_TRUE(vm->isSilent());
    EXPECT_EQ(playerLines().back(), "[Player] segmentte çalınabilir parça kalmadı, sessize geçiliyor");
}

// --- overlapping requests ---------------------------------------------------------------

// a (6:00) plays from 10:00 without position reports; it ends early at 10:01:40 and the
// next track's address takes long; meanwhile the watchdog at 10:05 finds no progress and
// re-synchronises to a at 300 s. Only that newer request records its track.
TEST_F(PlayerVmTest, onlyTheNewerOfTwoOverlappingRequestsRecordsItsTrack)
{
    clock.setNow(DateTime::local(2026, 3, 10, 10, 0, 0));
    auto started = start({segmentAt(10, 0, 60, {song("a", "6:00"), song("b", "3:00")})});
    ASSERT_EQ(currentId(), "a");
    // b's address arrives only after 250 s: asked for at 10:01:40, it comes at 10:05:50.
    source.urlAnswers["b"] = {std::nullopt, seconds(250), nullptr};
    advance(seconds(100));
    player->complete();
    // At 10:05 a is 300 s into its 6:00 and no position was reported since the start, so the tick
    // plays a again at 300 s.
    advance(seconds(200)); // 10:05:00: the tick; b's address is still on its way
    EXPECT_THAT(playerLines(), ::testing::Contains("[Player] ilerleme durdu, yeniden konumlanılıyor"));
    advance(seconds(60)); // b's address arrives at 10:05:50
    // The late answer for b is dropped: a stays current at track 0, 300 s.
    EXPECT_EQ(currentId(), "a");
    ASSERT_TRUE(vm->playbackPosition());
    EXPECT_EQ(vm->playbackPosition()->trackIndex(), 0);
    EXPECT_EQ(vm->playbackPosition()->offset(), seconds(300));
    EXPECT_EQ(player->count(Op::play), 2u) << "b was never played";
    // Downloaded when it was first played.
    EXPECT_EQ(player->current(), MediaSource::localFile(FakeFileCache::pathFor("song:a")));
    EXPECT_TRUE(vm->hasCompletionListener());
    EXPECT_EQ(vm->error(), std::nullopt);
}

// --- completion ---------------------------------------------------------------------------

struct CompletionCase {
    const char* label;
    // When the fake reports the end of b.
    DateTime completedAt;
    // Id current afterwards; "(none)" for silence.
    std::string next;
};

void PrintTo(const CompletionCase& c, std::ostream* os)
{
    *os << c.label;
}

class Completion : public PlayerVmTest, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(Completion, movesOnAsTheScheduleSays)
{
    const auto& c = GetParam();
    // b is due at 10:03:10 (10 s in); the segment ends at 10:04, the next starts at 10:05.
    clock.setNow(DateTime::local(2026, 3, 10, 10, 3, 10));
    auto started = start({segmentAt(10, 0, 4, {song("a", "3:00"), song("b", "2:00")}),
                          segmentAt(10, 5, 30, {song("z", "3:00")})});
    ASSERT_EQ(currentId(), "b");
    clock.advanceTo(c.completedAt);
    player->complete();
    // Gives the engine time to handle the end report.
    advance(milliseconds(10));
    EXPECT_EQ(currentId(), c.next);
}

// Inside the window the next track follows in list order: after b, the last, comes a again, even
// though the schedule at 10:03:59 (239 s in) would name b. Outside the window the schedule
// decides: silence until 10:05, then z, which at 10:05:10 is 10 s in.
INSTANTIATE_TEST_SUITE_P(
    PlayerVm, Completion,
    ::testing::Values(CompletionCase{"the last track inside the window: the first one again",
                                     DateTime::local(2026, 3, 10, 10, 3, 59), "a"},
                      CompletionCase{"after the window with nothing due: silence",
                                     DateTime::local(2026, 3, 10, 10, 4, 0), "(none)"},
                      CompletionCase{"after the window inside the next segment: its due track",
                                     DateTime::local(2026, 3, 10, 10, 5, 10), "z"}));

// A track started so near its end that it plays out before the start is done (here the
// volume's return takes longer than what is left of it): the end is not lost, the next
// track follows from its beginning, not five minutes later at the watchdog's tick.
TEST_F(PlayerVmTest, aTrackThatEndsBeforeItsStartIsDoneIsFollowedByTheNext)
{
    clock.setNow(DateTime::local(2026, 3, 10, 10, 7, 59)); // a is due 179 s in
    // The fake reports completion by itself when playback reaches the file's end.
    player->completeAtEnd = true;
    // The file ends 800 ms past the 179 s due point; with each volume change taking 500 ms, the
    // lowering and restoring alone take longer, so the file plays out while the start is still
    // under way.
    player->lengths[QString::fromStdString(addressOf("a"))] = milliseconds(179'800); // the file is a little short
    player->delays[Op::setVolume] = milliseconds(500);
    auto started = start(morning(), seconds(1));
    ASSERT_TRUE(started->succeeded());
    advance(milliseconds(100));
    // 100 ms later b is already current; the end that came during the start was not dropped.
    EXPECT_EQ(currentId(), "b");
    // From its beginning: played (from the cache the prefetch filled), neither muted nor sought.
    EXPECT_EQ(player->callTexts().back(), "play file /cache/song:b");
    EXPECT_TRUE(vm->hasCompletionListener());
}

// --- the watchdog -------------------------------------------------------------------------

struct StallCase {
    const char* label;
    // How long before the tick at 10:05 the last position report came.
    Duration lastReportBeforeTick;
    bool resyncs;
};

void PrintTo(const StallCase& c, std::ostream* os)
{
    *os << c.label;
}

class StallCheck : public PlayerVmTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallCheck, resynchronisesOnlyAfterMoreThanThirtySecondsWithoutProgress)
{
    const auto& c = GetParam();
    clock.setNow(DateTime::local(2026, 3, 10, 10, 0, 0));
    auto started = start({segmentAt(10, 0, 60, {song("a", "30:00")})});
    ASSERT_EQ(player->count(Op::play), 1u);
    // Reports once at 300 s minus that gap, then reaches the tick, so the tick sees exactly that
    // gap without progress.
    advance(seconds(300) - c.lastReportBeforeTick);
    player->emitPosition();
    advance(c.lastReportBeforeTick);
    const auto stallLines = std::count(lines.begin(), lines.end(), "[Player] ilerleme durdu, yeniden konumlanılıyor");
    EXPECT_EQ(stallLines, c.resyncs ? 1 : 0);
    // A re-synchronisation plays a again, counted as a second play.
    EXPECT_EQ(player->count(Op::play), c.resyncs ? 2u : 1u);
    // The tick claims in every case, whether it re-synchronises or not.
    EXPECT_EQ(source.claims.size(), 1u);
    EXPECT_EQ(currentId(), "a");
}

// The bound is strict: exactly 30 s does not re-synchronise, 31 s does.
INSTANTIATE_TEST_SUITE_P(PlayerVm, StallCheck,
                         ::testing::Values(StallCase{"29 s", seconds(29), false},
                                           StallCase{"exactly 30 s", seconds(30), false},
                                           StallCase{"31 s", seconds(31), true}));

struct RefusedClaimCase {
    const char* label;
    ClaimResult result;
};

void PrintTo(const RefusedClaimCase& c, std::ostream* os)
{
    *os << c.label;
}

class RefusedClaim : public PlayerVmTest, public ::testing::WithParamInterface<RefusedClaimCase> {};

TEST_P(RefusedClaim, stopsPlaybackAndShowsTheResultsText)
{
    const auto& c = GetParam();
    auto started = start(morning(), seconds(5));
    ASSERT_EQ(currentId(), "a");
    // A fresh report at 200 s keeps the stall check quiet, so only the claim result acts at the
    // tick.
    player->emitPosition(seconds(200));
    source.queueClaim(c.result);
    advance(seconds(300));
    ASSERT_EQ(source.claims.size(), 1u);
    // The claim carries the fixture's branch and device ids.
    EXPECT_EQ(source.claims[0].branchId, "branch-1");
    EXPECT_EQ(source.claims[0].deviceId, "device-1");
    // The shown text is the result's own message.
    EXPECT_EQ(vm->error(), c.result.message());
    EXPECT_FALSE(vm->isRunning());
    EXPECT_FALSE(vm->currentItem());
    // Everything is reset: zero position and duration, wake lock and watchdog off, and the
    // player's last call is a stop.
    EXPECT_EQ(vm->position(), Duration::zero());
    EXPECT_EQ(vm->duration(), Duration::zero());
    EXPECT_FALSE(wakeLock->isEnabled());
    EXPECT_FALSE(vm->isWatchdogArmed());
    EXPECT_EQ(player->callTexts().back(), "stop");
}

INSTANTIATE_TEST_SUITE_P(PlayerVm, RefusedClaim,
                         ::testing::Values(RefusedClaimCase{"held by another device", ClaimResult::heldByAnotherDevice()},
                                           RefusedClaimCase{"backend unreachable", ClaimResult::unreachable()}));

TEST_F(PlayerVmTest, aFailingClaimOrClockIsIgnoredAtATick)
{
    auto started = start(morning(), seconds(5));
    // The next claim answer throws instead of returning its result.
    source.claimAnswers.push_back({ClaimResult::claimed(), Duration::zero(),
                                   std::make_exception_ptr(std::runtime_error("no device id"))});
    source.serverTimeError = std::make_exception_ptr(std::runtime_error("no time"));
    advance(seconds(300));
    EXPECT_TRUE(vm->isRunning());
    EXPECT_EQ(vm->error(), std::nullopt);
    // No progress was reported since the start: the stall check went on and re-synchronised.
    EXPECT_EQ(player->count(Op::play), 2u);
    EXPECT_THAT(unhandled, IsEmpty());
}

TEST_F(PlayerVmTest, stopKeepsTheErrorShown)
{
    player->failNext(Op::play, "refused source");
    auto started = start(morning(), seconds(5));
    ASSERT_EQ(vm->error(), "Çalma hatası: refused source");
    // stop() leaves a start error in place instead of clearing it.
    runOnClock(clock, vm->stop());
    EXPECT_EQ(vm->error(), "Çalma hatası: refused source");
    EXPECT_FALSE(vm->isRunning());
}

// --- cache key and source ---------------------------------------------------------------

struct SourceCase {
    const char* label;
    PlaylistMediaItem item;
    // Prepares the fake cache; may be empty.
    std::function<void(FakeFileCache&)> arrange;
    std::string played;
    // Keys the cache was asked to download, in order.
    std::vector<std::string> downloadedKeys;
};

void PrintTo(const SourceCase& c, std::ostream* os)
{
    *os << c.label;
}

class SourceChoice : public PlayerVmTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(SourceChoice, prefersTheCachedFileUnderTheItemsKey)
{
    const auto& c = GetParam();
    if (c.arrange)
        c.arrange(*cache);
    clock.setNow(DateTime::local(2026, 3, 10, 10, 0, 0));
    auto started = start({segmentAt(10, 0, 60, {c.item})});
    ASSERT_TRUE(vm->currentItem());
    // Index 1, because the first call of these starts is the stop.
    EXPECT_EQ(player->callTexts().at(1), c.played);
    std::vector<std::string> keys;
    for (const auto& d : cache->downloads)
        keys.push_back(d.key.toStdString());
    EXPECT_EQ(keys, c.downloadedKeys);
}

// Cache keys join the item kind and id with a colon, so a song and an announcement with the same
// id do not share a file. A failing lookup falls back to the remote address and downloads nothing.
INSTANTIATE_TEST_SUITE_P(
    PlayerVm, SourceChoice,
    ::testing::Values(
        SourceCase{"a cached song", song("abc"),
                   [](FakeFileCache& cache) { cache.files["song:abc"] = "/tracks/1"; }, "play file /tracks/1", {}},
        SourceCase{"a cached announcement", announcement("abc"),
                   [](FakeFileCache& cache) { cache.files["announcement:abc"] = "/tracks/2"; },
                   "play file /tracks/2", {}},
        // Not cached: played from its address and downloaded beside it (the prefetch of
        // the one-track segment then finds it stored).
        SourceCase{"a song not cached", song("abc"), nullptr, "play remote https://media.test/song/abc",
                   {"song:abc"}},
        SourceCase{"a failing cache", song("abc"), [](FakeFileCache& cache) { cache.failLookups = true; },
                   "play remote https://media.test/song/abc", {}}));

TEST_F(PlayerVmTest, prefetchesTheSegmentsNextTrack)
{
    // a is cached, so the only download is the prefetch of b, under its song key and with its
    // address.
    cache->files["song:a"] = "/tracks/a";
    auto started = start(morning(), seconds(5));
    ASSERT_EQ(currentId(), "a");
    ASSERT_EQ(cache->downloads.size(), 1u);
    EXPECT_EQ(cache->downloads[0].key, "song:b");
    EXPECT_EQ(cache->downloads[0].address.toStdString(), addressOf("b"));
}

// --- stop and dispose while a request is under way ---------------------------------------

enum class Stage { address, stopPlayer, lowerVolume, load, playingWait, seek, restoreVolume };

struct InterruptCase {
    const char* label;
    Stage stage;
};

void PrintTo(const InterruptCase& c, std::ostream* os)
{
    *os << c.label;
}

// Stage values follow the order of the muted start's awaits, so a value times 1 s is when that
// stage begins.
class Interrupted : public PlayerVmTest, public ::testing::WithParamInterface<InterruptCase> {
protected:
    // Every await of the muted start takes 1 s (the playing state comes 1 s after the
    // load); the interruption comes half-way through the given one.
    void arrange()
    {
        source.streamUrlDelay = seconds(1);
        player->delays = {{Op::stop, seconds(1)}, {Op::setVolume, seconds(1)}, {Op::play, seconds(1)},
                          {Op::seek, seconds(1)}};
        player->playingDelay = seconds(1);
    }
    // Stage value in seconds plus 500 ms; Stage::seek (5) gives 5.5 s, the middle of the seek's
    // second.
    Duration halfway(Stage stage) const { return seconds(static_cast<int>(stage)) + milliseconds(500); }
};

TEST_P(Interrupted, aStopLeavesNothingPlayingOrArmed)
{
    const auto& c = GetParam();
    arrange();
    auto started = start(morning(), halfway(c.stage));
    // The start must still be pending for the interruption to land inside it.
    ASSERT_FALSE(started->done);
    // The stop runs as its own task beside the pending start.
    auto stopping = startTask(vm->stop());
    advance(seconds(10));
    ASSERT_TRUE(stopping->succeeded());
    ASSERT_TRUE(started->succeeded());
    EXPECT_FALSE(vm->isRunning());
    EXPECT_FALSE(vm->isBusy());
    EXPECT_FALSE(vm->currentItem());
    EXPECT_FALSE(vm->hasCompletionListener());
    EXPECT_FALSE(vm->isWatchdogArmed());
    EXPECT_EQ(vm->error(), std::nullopt);
    EXPECT_FALSE(wakeLock->isEnabled());
    EXPECT_EQ(player->volume(), 1.0);
    // After the stop the player is only ever given its volume back.
    const auto calls = player->callTexts();
    // Walks back from the end to the last stop; each call after it must be the volume being
    // restored.
    const auto stopAt = std::find(calls.rbegin(), calls.rend(), "stop");
    for (auto it = calls.rbegin(); it != stopAt; ++it)
        EXPECT_EQ(*it, "volume 1");
    EXPECT_EQ(player->current(), std::nullopt);

    // Twenty further minutes bring no player call and no claim, so nothing stays scheduled after
    // the stop.
    const auto callsBefore = player->calls.size();
    advance(minutes(20));
    EXPECT_EQ(player->calls.size(), callsBefore);
    EXPECT_THAT(source.claims, IsEmpty());
    EXPECT_THAT(unhandled, IsEmpty());
}

TEST_P(Interrupted, disposeEndsEverythingAndNothingTouchesTheObjectAgain)
{
    const auto& c = GetParam();
    arrange();
    auto started = start(morning(), halfway(c.stage));
    ASSERT_FALSE(started->done);
    const auto callsBefore = player->calls.size();
    const int notificationsBefore = notifications;
    // Called directly while the start is still pending.
    vm->dispose();
    EXPECT_TRUE(player->isReleased());
    advance(minutes(20));
    EXPECT_EQ(player->calls.size(), callsBefore);
    EXPECT_EQ(notifications, notificationsBefore);
    // Exactly one enable and one disable.
    EXPECT_THAT(wakeLock->calls, ElementsAre("enable", "disable"));
    EXPECT_THAT(source.claims, IsEmpty());
    EXPECT_THAT(unhandled, IsEmpty());
    // The object goes while its start still waits; the start never resumes into it.
    vm.reset();
    advance(seconds(10));
    EXPECT_THAT(unhandled, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(PlayerVm, Interrupted,
                         ::testing::Values(InterruptCase{"fetching the address", Stage::address},
                                           InterruptCase{"stopping the player", Stage::stopPlayer},
                                           InterruptCase{"lowering the volume", Stage::lowerVolume},
                                           InterruptCase{"loading the source", Stage::load},
                                           InterruptCase{"waiting for the playing state", Stage::playingWait},
                                           InterruptCase{"seeking", Stage::seek},
                                           InterruptCase{"restoring the volume", Stage::restoreVolume}));

// --- going silent among the play requests ------------------------------------------------

// Nothing is due under this programme before 14:00.
std::vector<PlaylistSegment> afternoonOnly()
{
    return {segmentAt(14, 0, 60, {song("z")})};
}

struct SilenceOrderCase {
    const char* label;
    DateTime now;
    // Arranged before the start; `afterStart` once it has run for 2 s.
    std::function<void(PlayerVmTest&)> arrange;
    std::function<void(PlayerVmTest&)> afterStart;
    // Programme updates handed over one right after the other, none awaited.
    std::vector<std::vector<PlaylistSegment>> updates;
    // What plays in the end; "(none)" for silence.
    std::string playing;
};

void PrintTo(const SilenceOrderCase& c, std::ostream* os)
{
    *os << c.label;
}

class SilenceOrder : public PlayerVmTest, public ::testing::WithParamInterface<SilenceOrderCase> {};

// Going silent and playing are settled by their order: the later one wins, the earlier
// one neither plays, nor seeks, nor marks playback silent.
TEST_P(SilenceOrder, theLaterOfSilenceAndAPlayRequestWins)
{
    const auto& c = GetParam();
    clock.setNow(c.now);
    if (c.arrange)
        c.arrange(*this);
    auto started = start(morning(), seconds(2));
    if (c.afterStart)
        c.afterStart(*this);
    for (const auto& update : c.updates)
        startTask(vm->updateSegments(update, "plan-1"));
    advance(seconds(10));

    ASSERT_TRUE(started->succeeded());
    // "(none)" marks the cases that end silent.
    const bool silent = c.playing == "(none)";
    EXPECT_EQ(currentId(), c.playing);
    EXPECT_EQ(vm->isSilent(), silent);
    EXPECT_EQ(vm->error(), std::nullopt);
    EXPECT_EQ(player->volume(), 1.0);
    // A silent end must neither have sought nor leave a source loaded.
    if (silent) {
        EXPECT_EQ(player->count(Op::seek), 0u);
        EXPECT_EQ(player->current(), std::nullopt);
    }
    // The watchdog claims while something plays, and only then.
    advance(seconds(300));
    EXPECT_EQ(source.claims.size(), silent ? 0u : 1u);
    EXPECT_THAT(unhandled, IsEmpty());
}

// In the first case b is due from its start at 10:03 (180 s in), but its address takes 5 s and the
// update silences playback first. In the second, the muted start of a at 150 s is still waiting
// for a playing report that never comes. In the third, a is due at 10:05 with a 1 s stop, and the
// second update, which makes c due, comes after the silence and wins.
INSTANTIATE_TEST_SUITE_P(
    PlayerVm, SilenceOrder,
    ::testing::Values(
        SilenceOrderCase{"nothing due while b's address is on its way", DateTime::local(2026, 3, 10, 10, 3, 0),
                         [](PlayerVmTest& t) { t.source.urlAnswers["b"] = {std::nullopt, seconds(5), nullptr}; },
                         nullptr,
                         {afternoonOnly()},
                         "(none)"},
        SilenceOrderCase{"nothing due while a muted start waits for the playing state",
                         DateTime::local(2026, 3, 10, 10, 7, 30),
                         [](PlayerVmTest& t) { t.player->playingDelay = std::nullopt; },
                         nullptr,
                         {afternoonOnly()},
                         "(none)"},
        SilenceOrderCase{"nothing due, then c due, with a slow player stop", DateTime::local(2026, 3, 10, 10, 5, 0),
                         nullptr,
                         [](PlayerVmTest& t) { t.player->delays[Op::stop] = seconds(1); },
                         {afternoonOnly(), {segmentAt(10, 0, 120, {song("c")})}},
                         "c"}));

// --- the volume of a superseded muted start ------------------------------------------------

struct OvertakenMuteCase {
    const char* label;
    // Makes a newer muted start of a while the first one waits for the playing state.
    std::function<void(PlayerVmTest&)> overtake;
};

void PrintTo(const OvertakenMuteCase& c, std::ostream* os)
{
    *os << c.label;
}

class OvertakenMute : public PlayerVmTest, public ::testing::WithParamInterface<OvertakenMuteCase> {};

// The playing state is never reported, so each muted start waits its 3 s; the older one
// gives up first and leaves the volume to the newer one, which stays muted until its seek.
TEST_P(OvertakenMute, onlyTheNewestRequestTurnsTheVolumeUp)
{
    // Never reported, so every muted start waits its full 3 s.
    player->playingDelay = std::nullopt;
    auto started = start(morning(), seconds(1));
    GetParam().overtake(*this);
    advance(seconds(10));

    const auto calls = player->callTexts();
    // Finds the newest "volume 0" from the back; base() − 1 turns the reverse iterator into a
    // forward one at the same element, so the slice starts with it.
    const auto lowered = std::find(calls.rbegin(), calls.rend(), "volume 0");
    ASSERT_NE(lowered, calls.rend());
    const std::vector<std::string> fromNewest(lowered.base() - 1, calls.end());
    // Exactly the newest start's four calls, with no volume change from the older start after
    // them.
    ASSERT_EQ(fromNewest.size(), 4u) << ::testing::PrintToString(calls);
    EXPECT_EQ(fromNewest[0], "volume 0");
    EXPECT_EQ(fromNewest[1].rfind("play ", 0), 0u);
    EXPECT_EQ(fromNewest[2].rfind("seek ", 0), 0u);
    EXPECT_EQ(fromNewest[3], "volume 1");
    EXPECT_EQ(player->volume(), 1.0);
    EXPECT_EQ(currentId(), "a");
    EXPECT_EQ(vm->error(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    PlayerVm, OvertakenMute,
    ::testing::Values(OvertakenMuteCase{"a programme update under another plan",
                                        [](PlayerVmTest& t) { startTask(t.vm->updateSegments(morning(), "plan-2")); }},
                      OvertakenMuteCase{"stop and start again", [](PlayerVmTest& t) {
                                            // The stop runs to its end before the new start is
                                            // launched.
                                            runOnClock(t.clock, t.vm->stop());
                                            startTask(t.vm->start(branch(), morning(), "plan-1"));
                                        }}));

// --- the seek of a muted start ---------------------------------------------------------------

struct LiveOffsetCase {
    const char* label;
    std::vector<PlaylistSegment> segments;
    std::string seek;
};

void PrintTo(const LiveOffsetCase& c, std::ostream* os)
{
    *os << c.label;
}

class LiveOffset : public PlayerVmTest, public ::testing::WithParamInterface<LiveOffsetCase> {};

// a is due 178 s in at 10:02:58; the playing state never comes, so the seek is made 3 s
// later, when a's place in the schedule has passed: the requested offset is sought.
TEST_P(LiveOffset, fallsBackToTheRequestedOffsetWhenTheScheduleHasMovedOn)
{
    const auto& c = GetParam();
    // 178 s into a, two seconds short of its 3:00.
    clock.setNow(DateTime::local(2026, 3, 10, 10, 2, 58));
    player->playingDelay = std::nullopt;
    auto started = start(c.segments, seconds(5));
    ASSERT_TRUE(started->succeeded());
    EXPECT_EQ(currentId(), "a");
    EXPECT_EQ(player->count(Op::seek), 1u);
    EXPECT_THAT(player->callTexts(), ::testing::Contains(c.seek));
}

// Both cases seek to 178 s: by 10:03:01 the schedule names b, or the three-minute window has
// closed, so the requested offset is used.
INSTANTIATE_TEST_SUITE_P(
    PlayerVm, LiveOffset,
    ::testing::Values(LiveOffsetCase{"b is due by then", morning(), "seek 178000ms"},
                      LiveOffsetCase{"the segment is over by then",
                                     {segmentAt(10, 0, 3, {song("a", "3:00"), song("b", "2:00")})},
                                     "seek 178000ms"}));

// --- the watchdog period ----------------------------------------------------------------------

struct WatchdogRestartCase {
    const char* label;
    DateTime startAt;
    std::vector<PlaylistSegment> segments;
    // Leads to a re-synchronisation that plays at `resyncAt`.
    std::function<void(PlayerVmTest&)> resync;
    // Fake time at which the re-synchronisation plays.
    DateTime resyncAt;
};

void PrintTo(const WatchdogRestartCase& c, std::ostream* os)
{
    *os << c.label;
}

class WatchdogRestart : public PlayerVmTest, public ::testing::WithParamInterface<WatchdogRestartCase> {};

TEST_P(WatchdogRestart, aResynchronisationThatPlaysStartsTheWatchdogPeriodAgain)
{
    const auto& c = GetParam();
    clock.setNow(c.startAt);
    auto started = start(c.segments);
    ASSERT_TRUE(vm->isWatchdogArmed());
    c.resync(*this);
    // Confirms the play landed exactly at resyncAt.
    ASSERT_EQ(clock.now(), c.resyncAt);
    ASSERT_TRUE(vm->currentItem());
    const auto claims = source.claims.size();
    // The period counts from the re-synchronisation: no claim one microsecond before 300 s, one
    // claim at 300 s.
    clock.advanceTo(c.resyncAt + seconds(300) - microseconds(1));
    EXPECT_EQ(source.claims.size(), claims) << "a tick of the earlier period";
    clock.advanceTo(c.resyncAt + seconds(300));
    EXPECT_EQ(source.claims.size(), claims + 1);
}

// Cases: an update at 10:02 under plan-2; a completion at 10:02, when the two-minute window ends
// and b's segment begins; a completion at 9:59 that leaves silence until 10:00, so b plays at
// 10:00:00.250, after the silence wait's 250 ms.
INSTANTIATE_TEST_SUITE_P(
    PlayerVm, WatchdogRestart,
    ::testing::Values(
        WatchdogRestartCase{"a programme update under another plan", DateTime::local(2026, 3, 10, 10, 0, 0),
                            {segmentAt(10, 0, 60, {song("a", "30:00")})},
                            [](PlayerVmTest& t) {
                                t.advance(seconds(120));
                                startTask(t.vm->updateSegments({segmentAt(10, 0, 60, {song("a", "30:00")})}, "plan-2"));
                                t.advance(Duration::zero());
                            },
                            DateTime::local(2026, 3, 10, 10, 2, 0)},
        WatchdogRestartCase{"a completion after the segment's window", DateTime::local(2026, 3, 10, 10, 0, 0),
                            {segmentAt(10, 0, 2, {song("a", "2:00")}), segmentAt(10, 2, 60, {song("b", "30:00")})},
                            [](PlayerVmTest& t) {
                                t.advance(seconds(120));
                                t.player->complete();
                                t.advance(Duration::zero());
                            },
                            DateTime::local(2026, 3, 10, 10, 2, 0)},
        WatchdogRestartCase{"the end of a silence", DateTime::local(2026, 3, 10, 9, 58, 0),
                            {segmentAt(9, 58, 1, {song("a", "1:00")}), segmentAt(10, 0, 60, {song("b", "30:00")})},
                            [](PlayerVmTest& t) {
                                t.advance(seconds(60));
                                t.player->complete();
                                t.advance(Duration::zero());
                                ASSERT_TRUE(t.vm->isSilent());
                                t.clock.advanceTo(DateTime::local(2026, 3, 10, 10, 0, 0) + milliseconds(250));
                            },
                            DateTime::local(2026, 3, 10, 10, 0, 0) + milliseconds(250)}));

// --- logging -------------------------------------------------------------------------------

// The messages of the velmora.player category while it lives, its debug output on.
class PlayerCategoryLog {
public:
    // One captured message: its Qt type and text.
    struct Message {
        QtMsgType type;
        std::string text;
    };

    PlayerCategoryLog()
    {
        // Empties the shared store first, so messages from an earlier instance do not reach this
        // one's checks.
        messages().clear();
        // Enables debug output for the velmora.player category.
        QLoggingCategory::setFilterRules(QStringLiteral("velmora.player.debug=true"));
        // The handler is a lambda without captures, so it converts to the plain function pointer
        // Qt takes; that is why the messages live in a static store rather than in this object.
        // The handler it replaces is kept for the destructor.
        _previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            // Keeps only messages of the velmora.player category; the category pointer is checked
            // before use.
            if (context.category && std::string(context.category) == "velmora.player")
                messages().push_back({type, text.toStdString()});
        });
    }
    ~PlayerCategoryLog()
    {
        // Puts the earlier handler back and clears the filter rules again.
        qInstallMessageHandler(_previous);
        QLoggingCategory::setFilterRules(QString());
    }

    static std::vector<Message>& messages()
    {
        // Function-local static, created on first use and shared by every instance and by the
        // handler.
        static std::vector<Message> all;
        return all;
    }

private:
    QtMessageHandler _previous = nullptr;
};

TEST_F(PlayerVmTest, anUnexpectedStartFailureIsADebugLineOfThePlayerCategory)
{
    const PlayerCategoryLog log;
    // A stop that fails makes the start fail in an unexpected way, which shows the generic text.
    player->failNext(Op::stop, "stuck");
    auto started = start(morning());
    ASSERT_TRUE(started->succeeded());
    ASSERT_EQ(vm->error(), "Oynatma başlatılamadı.");
    const auto& messages = PlayerCategoryLog::messages();
    // Looks for the start-failure line; it must be at debug level and carry the fake's error text.
    const auto line = std::find_if(messages.begin(), messages.end(), [](const auto& m) {
        return m.text.find("start failed") != std::string::npos;
    });
    ASSERT_NE(line, messages.end());
    EXPECT_EQ(line->type, QtDebugMsg);
    EXPECT_NE(line->text.find("stuck"), std::string::npos);
}

TEST(PlayerMode, hasItsTextForm)
{
    // The text forms carry the enum's type name as a prefix.
    EXPECT_EQ(toString(PlayerMode::scheduled), "PlayerMode.scheduled");
    EXPECT_EQ(toString(PlayerMode::manual), "PlayerMode.manual");
}

} // namespace
} // namespace velmora::testing
