#pragma once

// A scripted backend gateway for the view-models' tests, on a clock: branch lookups by
// code, claims answered from a queue, releases recorded, the presence and broadcast
// watches as streams the test feeds, playback addresses with delays and failures, and a
// server time that follows the clock with an offset.

#include "app/services/audio_source.h"
#include "common/fakes/fake_delays.h"
#include "support/clock.h"
#include "support/stream.h"

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

class FakeAudioSource final : public AudioSource {
public:
    explicit FakeAudioSource(Clock& clock);
    ~FakeAudioSource() override;

    // --- branch lookup ----------------------------------------------------------------
    // Branches by code (the code asked for is trimmed of surrounding white space first).
    std::map<std::string, Venue> venuesByCode;
    Duration lookupDelay = Duration::zero();
    // When set, lookups fail with it (after the delay).
    std::exception_ptr lookupError;
    std::vector<std::string> lookups; // the codes asked for, as given

    // --- claims and releases ----------------------------------------------------------
    // Answers for the next claims, in order; `defaultClaim` when the queue is empty.
    struct ClaimAnswer {
        ClaimResult result;
        Duration delay = Duration::zero();
        // Thrown in place of an answer (the real gateway never fails; a view-model must
        // survive it anyway).
        std::exception_ptr error = nullptr;
    };
    std::deque<ClaimAnswer> claimAnswers;
    ClaimResult defaultClaim = ClaimResult::claimed();
    Duration claimDelay = Duration::zero();
    struct Claim {
        std::string branchId;
        std::string deviceId;
    };
    std::vector<Claim> claims;     // every claim, when it was made
    std::vector<Claim> releases;   // every release, when it was made
    Duration releaseDelay = Duration::zero();
    void queueClaim(ClaimResult result, Duration delay = Duration::zero())
    {
        claimAnswers.push_back({result, delay, nullptr});
    }

    // --- presence watch ---------------------------------------------------------------
    struct ConnectionWatch {
        std::string branchId;
        std::string deviceId;
        StreamSink<ConnectionStatus> sink;
        bool cancelled = false;
    };
    // Every presence watch listened to, in order.
    const std::vector<std::shared_ptr<ConnectionWatch>>& connectionWatches() const { return _connectionWatches; }
    // The watches still listened to.
    std::size_t activeConnectionWatches() const;
    // Feeds every active presence watch (of `branchId`, when given).
    void emitConnection(ConnectionStatus status, const std::optional<std::string>& branchId = std::nullopt);
    void failConnectionWatches(std::exception_ptr error);

    // --- broadcast watch --------------------------------------------------------------
    struct PlaybackWatch {
        Venue venue;
        DateTime day;
        StreamSink<PlaybackStateUpdate> sink;
        bool cancelled = false;
    };
    const std::vector<std::shared_ptr<PlaybackWatch>>& playbackWatches() const { return _playbackWatches; }
    std::size_t activePlaybackWatches() const;
    // Feeds every active broadcast watch.
    void emitPlayback(const PlaybackStateUpdate& update);
    void failPlaybackWatches(std::exception_ptr error);
    // When set, watchPlaybackState throws it at once, before any stream exists.
    std::exception_ptr watchPlaybackError;

    // --- playback addresses -----------------------------------------------------------
    // How the address of one item is answered.
    struct UrlAnswer {
        std::optional<std::string> address; // none: the default address
        Duration delay = Duration::zero();
        std::exception_ptr error = nullptr;
    };
    // Answers by item id, used for every request of that item; otherwise the default
    // address "https://media.test/<type>/<id>" after `streamUrlDelay`.
    std::map<std::string, UrlAnswer> urlAnswers;
    Duration streamUrlDelay = Duration::zero();
    // The item is refused as not found ("Çalınabilir medya bulunamadı." with isNotFound).
    void refuseAsNotFound(const std::string& itemId, Duration delay = Duration::zero());
    // The item's address fails with an AudioSourceException of `message`.
    void failUrl(const std::string& itemId, std::string message, Duration delay = Duration::zero());
    struct UrlRequest {
        std::string branchId;
        std::string itemId;
    };
    std::vector<UrlRequest> urlRequests;
    static std::string defaultAddress(const PlaylistMediaItem& item);

    // --- server time ------------------------------------------------------------------
    // The server time is the clock's local time plus this offset.
    Duration serverOffset = Duration::zero();
    // The server time as the real gateway gives it instead: a local date-time whose fields
    // are the UTC+3 wall clock (plus serverOffset), so that its instant moves with the
    // machine zone's offset, across a daylight-saving change too.
    bool wallClockServerTime = false;
    Duration serverTimeDelay = Duration::zero();
    // When set, getServerTime fails with it (the real gateway never fails; a caller must
    // survive it anyway).
    std::exception_ptr serverTimeError;
    int serverTimeRequests = 0;

    // --- AudioSource ------------------------------------------------------------------
    QCoro::Task<std::optional<Venue>> validateVenueCode(std::string code) override;
    QCoro::Task<ClaimResult> claimBranch(std::string branchId, std::string deviceId) override;
    QCoro::Task<void> releaseBranch(std::string branchId, std::string deviceId) override;
    Stream<ConnectionStatus> watchConnection(std::string branchId, std::string deviceId) override;
    Stream<PlaybackStateUpdate> watchPlaybackState(Venue venue, DateTime day) override;
    QCoro::Task<std::string> getStreamUrl(Venue venue, PlaylistMediaItem item) override;
    QCoro::Task<DateTime> getServerTime() override;

    // Fails the calls under way with FakeGone (a test's end).
    void failPending() { _waits.failAll(std::make_exception_ptr(FakeGone())); }

    // When set, chooses the delay of every call: "lookup <code>", "claim", "release",
    // "url <item id>", "time".
    DelayChooser chooseDelay;
    // Calls still waiting for their answer.
    std::size_t pendingCalls() const { return _waits.pendingCount(); }

private:
    Clock& _clock;
    FakeDelays _waits;
    std::vector<std::shared_ptr<ConnectionWatch>> _connectionWatches;
    std::vector<std::shared_ptr<PlaybackWatch>> _playbackWatches;
};

} // namespace velmora::testing
