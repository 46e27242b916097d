/*
 * Stands in for the audio gateway through public fields that a test fills in before a call and
 * reads afterwards. Each call first records its arguments, and claims and releases also record the
 * fake clock's time; the call then answers from the scripted map, queue or default. Claims can
 * wait on the fake clock, so the test decides when an answer lands by moving the clock. Presence
 * and playback streams come back as shared records: the test pushes into their sink once the
 * stream is subscribed, and reads their cancelled flag after teardown. Server time is derived from
 * the same clock.
 */
#pragma once

// A scripted AudioSource on the fake clock, for the view-models' tests.

#include "app/services/audio_source.h"
#include "support/clock.h"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

class ScriptedAudioSource final : public AudioSource {
public:
    explicit ScriptedAudioSource(FakeClock& clock)
        : clock(clock)
    {
    }

    // Held by reference, so the clock must outlive this source; claim times, claim delays and
    // server time all read it.
    FakeClock& clock;

    // Lookups: code to branch; a code not listed finds none. `lookupFailure` throws instead.
    std::map<std::string, Venue> venues;
    // Called after the code is recorded in `lookups` but before the map is searched, so a throwing
    // function fails the lookup even for a listed code.
    std::function<void()> lookupFailure;
    std::vector<std::string> lookups;

    // Claims answer after `claimDelay` of fake time with the next scripted result, or
    // `defaultClaim` when none is left.
    struct Claim {
        std::string branchId;
        std::string deviceId;
        DateTime at;
    };
    // A claim is recorded when it starts, before any delay, so a test can count a claim whose
    // answer is still pending.
    std::vector<Claim> claims;
    std::deque<ClaimResult> claimResults;
    ClaimResult defaultClaim = ClaimResult::claimed();
    // Zero or negative answers without sleeping on the clock.
    Duration claimDelay{0};
    // Reuses Claim's fields: branch, device and the time the release was made.
    std::vector<Claim> releases;

    // Presence watches and broadcasts, one controllable stream each.
    struct ConnectionWatch {
        std::string branchId;
        std::string deviceId;
        // Left default until the returned stream is subscribed; the test emits through it
        // afterwards.
        StreamSink<ConnectionStatus> sink;
        bool cancelled = false;
    };
    // Shared with the subscribe and teardown lambdas, so a record outlives its stream and
    // `cancelled` stays readable after teardown.
    std::vector<std::shared_ptr<ConnectionWatch>> connectionWatches;
    struct Broadcast {
        std::string branchId;
        DateTime day;
        StreamSink<PlaybackStateUpdate> sink;
        bool cancelled = false;
    };
    std::vector<std::shared_ptr<Broadcast>> broadcasts;
    // When set, watchPlaybackState throws it at once.
    std::function<void()> broadcastFailure;

    // The server clock: the fake clock shifted by `serverOffset`, on local fields.
    Duration serverOffset{0};
    // Counts calls to getServerTime.
    int serverTimeQueries = 0;

    QCoro::Task<std::optional<Venue>> validateVenueCode(std::string code) override
    {
        lookups.push_back(code);
        if (lookupFailure)
            lookupFailure();
        const auto found = venues.find(code);
        if (found == venues.end())
            co_return std::nullopt;
        co_return found->second;
    }

    QCoro::Task<ClaimResult> claimBranch(std::string branchId, std::string deviceId) override
    {
        claims.push_back({branchId, deviceId, clock.now()});
        if (claimDelay > Duration::zero())
            co_await clock.sleep(claimDelay);
        if (claimResults.empty())
            co_return defaultClaim;
        // Scripted results are used in order, one per claim, and each is removed once used.
        ClaimResult result = claimResults.front();
        claimResults.pop_front();
        co_return result;
    }

    QCoro::Task<void> releaseBranch(std::string branchId, std::string deviceId) override
    {
        releases.push_back({branchId, deviceId, clock.now()});
        co_return;
    }

    Stream<ConnectionStatus> watchConnection(std::string branchId, std::string deviceId) override
    {
        auto watch = std::make_shared<ConnectionWatch>();
        watch->branchId = branchId;
        watch->deviceId = deviceId;
        connectionWatches.push_back(watch);
        // The record is listed when this is called, but its sink is set only when the stream is
        // subscribed, and `cancelled` is set only by that subscription's teardown.
        return Stream<ConnectionStatus>([watch](StreamSink<ConnectionStatus> sink) -> Teardown {
            watch->sink = sink;
            return syncTeardown([watch] { watch->cancelled = true; });
        });
    }

    Stream<PlaybackStateUpdate> watchPlaybackState(Venue venue, DateTime day) override
    {
        // Runs before anything is recorded, so a call that throws leaves no entry in `broadcasts`.
        if (broadcastFailure)
            broadcastFailure();
        auto broadcast = std::make_shared<Broadcast>();
        broadcast->branchId = venue.branchId();
        broadcast->day = day;
        broadcasts.push_back(broadcast);
        return Stream<PlaybackStateUpdate>([broadcast](StreamSink<PlaybackStateUpdate> sink) -> Teardown {
            broadcast->sink = sink;
            return syncTeardown([broadcast] { broadcast->cancelled = true; });
        });
    }

    QCoro::Task<std::string> getStreamUrl(Venue, PlaylistMediaItem item) override
    {
        co_return "https://media/" + item.id();
    }

    QCoro::Task<DateTime> getServerTime() override
    {
        ++serverTimeQueries;
        // With the clock at 10:00:00 and an offset of +2 s, this answers 10:00:02.
        co_return clock.now() + serverOffset;
    }

    // The live (listened, not cancelled) presence watches.
    std::size_t liveConnectionWatches() const
    {
        std::size_t live = 0;
        for (const auto& watch : connectionWatches)
            live += !watch->cancelled && !watch->sink.isClosed();
        return live;
    }
};

} // namespace velmora::testing
