// The fakes keep the audio player's contract that the playback tests rely on.

#include "common/fakes/fake_audio_source.h"
#include "common/fakes/fake_playback.h"
#include "common/run_task.h"
#include "common/stream_recorder.h"

#include <gtest/gtest.h>

namespace velmora::testing {
namespace {

using Op = FakeAudioPlayer::Op;

// Shorthand for startTask on a void task. The returned handle's done, failed() and succeeded() are
// read as the fake clock advances.
auto start(QCoro::Task<void> task)
{
    return startTask(std::move(task));
}

TEST(FakeAudioPlayer, anOvertakenPlayFailsAndTheNewerOneLoads)
{
    FakeClock clock;
    FakeAudioPlayer player(clock);
    // With a one-second play delay: the second play starts at 500 ms and makes the first fail
    // within 10 ms. It completes itself at 1500 ms, and the clock reaches 1510 ms.
    player.delays[Op::play] = 1s;
    auto first = start(player.play(MediaSource::remote("https://a")));
    clock.advance(500ms);
    auto second = start(player.play(MediaSource::remote("https://b")));
    clock.advance(10ms);
    ASSERT_TRUE(first->done);
    EXPECT_TRUE(first->failed());
    EXPECT_FALSE(second->done);
    clock.advance(1s);
    EXPECT_TRUE(second->succeeded());
    EXPECT_EQ(player.current(), MediaSource::remote("https://b"));
    EXPECT_EQ(player.playsOvertaken(), 1u);

    auto third = start(player.play(MediaSource::remote("https://c")));
    // A stop also overtakes a pending play: the play fails and the stop succeeds.
    auto stopping = start(player.stop());
    clock.advance(10ms);
    EXPECT_TRUE(third->failed());
    EXPECT_TRUE(stopping->succeeded());
}

TEST(FakeAudioPlayer, playingIsReportedAfterPlayHasReturnedAndThePositionFollowsTheClock)
{
    FakeClock clock;
    FakeAudioPlayer player(clock);
    std::vector<PlayerState> states;
    auto connection = player.onStateChanged([&](PlayerState s) { states.push_back(s); });
    // With no play delay, play() is done at once having reported only loading. The playing state
    // is posted and arrives on deliverPostedEvents.
    auto playing = start(player.play(MediaSource::localFile("/cache/song:a")));
    ASSERT_TRUE(playing->done);
    EXPECT_EQ(states, std::vector<PlayerState>{PlayerState::loading});
    FakeClock::deliverPostedEvents();
    EXPECT_EQ(states, (std::vector<PlayerState>{PlayerState::loading, PlayerState::playing}));

    clock.advance(2s);
    EXPECT_EQ(player.currentPosition(), 2s);
    // The position follows the clock from the seek target: 150 s plus 1 s gives 151 s. callTexts
    // records the seek in milliseconds.
    auto seeking = start(player.seek(150s));
    ASSERT_TRUE(seeking->done);
    clock.advance(1s);
    EXPECT_EQ(player.currentPosition(), 151s);
    EXPECT_EQ(player.callTexts(), (std::vector<std::string>{"play file /cache/song:a", "seek 150000ms"}));
}

TEST(FakeAudioPlayer, destroyingItFailsWhatIsPending)
{
    FakeClock clock;
    auto player = std::make_unique<FakeAudioPlayer>(clock);
    player->delays[Op::seek] = 1s;
    player->playingDelay.reset();
    auto playing = start(player->play(MediaSource::remote("https://a")));
    // The seek is held by its one-second delay, so it is still pending when the player is
    // destroyed. Its task fails once the posted events are delivered.
    auto seeking = start(player->seek(10s));
    player.reset();
    FakeClock::deliverPostedEvents();
    EXPECT_TRUE(seeking->failed());
}

TEST(FakeAudioSource, answersClaimsInOrderAfterTheirDelaysAndFeedsItsWatches)
{
    FakeClock clock;
    FakeAudioSource source(clock);
    // The queued answer arrives only after its two seconds. A claim with nothing queued answers
    // claimed() at once, and claims records both claims.
    source.queueClaim(ClaimResult::heldByAnotherDevice(), 2s);
    auto refused = startTask(source.claimBranch("b1", "d1"));
    clock.advance(1s);
    EXPECT_FALSE(refused->done);
    clock.advance(1s);
    ASSERT_TRUE(refused->succeeded());
    EXPECT_TRUE(*refused->result == ClaimResult::heldByAnotherDevice());
    EXPECT_TRUE(runOnClock(clock, source.claimBranch("b1", "d1")) == ClaimResult::claimed());
    ASSERT_EQ(source.claims.size(), 2u);

    StreamRecorder<ConnectionStatus> connection(source.watchConnection("b1", "d1"));
    source.emitConnection(ConnectionStatus::owned);
    // The recorder gets only owned, and the watch stays counted as active until cancel().
    source.emitConnection(ConnectionStatus::takenOver, "other-branch");
    FakeClock::deliverPostedEvents();
    EXPECT_EQ(connection.values(), std::vector<ConnectionStatus>{ConnectionStatus::owned});
    EXPECT_EQ(source.activeConnectionWatches(), 1u);
    runOnClock(clock, connection.cancel());
    EXPECT_EQ(source.activeConnectionWatches(), 0u);

    // Items refused this way make getStreamUrl throw an AudioSourceException whose isNotFound() is
    // true.
    source.refuseAsNotFound("gone");
    const PlaylistMediaItem gone("gone", "Gone", "3:00");
    const Venue venue("C", "u", "b1", "Branch", "p", "Plan", true);
    try {
        runOnClock(clock, source.getStreamUrl(venue, gone));
        ADD_FAILURE() << "a refused item has no address";
    } catch (const AudioSourceException& e) {
        EXPECT_TRUE(e.isNotFound());
    }
}

} // namespace
} // namespace velmora::testing
