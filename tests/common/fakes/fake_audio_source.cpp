/*
 * Scripts the audio gateway for tests. Each request method records its arguments in a public list
 * and waits its delay through FakeDelays on the injected clock, or the delay chooseDelay picks. It
 * then throws the scripted error or returns the scripted answer. Presence and broadcast watches
 * are streams that register a shared record when listened to. The emit and fail methods feed every
 * record not yet cancelled.
 */
#include "common/fakes/fake_audio_source.h"

#include "app/services/firebase_audio_source.h"

#include "support/text.h"

#include <algorithm>

namespace velmora::testing {

FakeAudioSource::FakeAudioSource(Clock& clock)
    : _clock(clock)
    , _waits(clock)
{
}

FakeAudioSource::~FakeAudioSource() = default;

QCoro::Task<std::optional<Venue>> FakeAudioSource::validateVenueCode(std::string code)
{
    // Recorded before the wait, so a call that is still pending already shows in lookups.
    lookups.push_back(code);
    const std::string trimmed(text::trim(code));
    // The error is taken before the wait, so setting or clearing lookupError while the call is
    // pending does not change this call's outcome.
    const std::exception_ptr error = lookupError;
    co_await _waits.wait(chosenDelay(chooseDelay, "lookup " + code, lookupDelay));
    if (error)
        std::rethrow_exception(error);
    // The map is read after the wait, so branches added while the call is pending are found.
    const auto found = venuesByCode.find(trimmed);
    if (found == venuesByCode.end())
        co_return std::nullopt;
    Venue venue = found->second;
    co_return venue;
}

QCoro::Task<ClaimResult> FakeAudioSource::claimBranch(std::string branchId, std::string deviceId)
{
    claims.push_back({branchId, deviceId});
    ClaimAnswer answer{defaultClaim, claimDelay, nullptr};
    // Answers come off the queue when the claim is made, not when it completes: with two queued
    // answers, the first call gets the first answer even if its delay is longer.
    if (!claimAnswers.empty()) {
        answer = claimAnswers.front();
        claimAnswers.pop_front();
    }
    co_await _waits.wait(chosenDelay(chooseDelay, "claim", answer.delay));
    if (answer.error)
        std::rethrow_exception(answer.error);
    co_return answer.result;
}

QCoro::Task<void> FakeAudioSource::releaseBranch(std::string branchId, std::string deviceId)
{
    releases.push_back({std::move(branchId), std::move(deviceId)});
    co_await _waits.wait(chosenDelay(chooseDelay, "release", releaseDelay));
}

Stream<ConnectionStatus> FakeAudioSource::watchConnection(std::string branchId, std::string deviceId)
{
    // The record is shared by the listen callback and the teardown, and stays alive in
    // _connectionWatches after teardown.
    auto watch = std::make_shared<ConnectionWatch>(ConnectionWatch{std::move(branchId), std::move(deviceId), {}, false});
    // Recorded when listened to: a stream that is never listened to is no watch.
    return Stream<ConnectionStatus>([this, watch](StreamSink<ConnectionStatus> sink) -> Teardown {
        watch->sink = sink;
        _connectionWatches.push_back(watch);
        // Teardown only flags the record and never removes it, which is why the emit and fail
        // methods skip cancelled records.
        return syncTeardown([watch] { watch->cancelled = true; });
    });
}

std::size_t FakeAudioSource::activeConnectionWatches() const
{
    return static_cast<std::size_t>(std::count_if(_connectionWatches.begin(), _connectionWatches.end(),
                                                  [](const auto& w) { return !w->cancelled && !w->sink.isClosed(); }));
}

void FakeAudioSource::emitConnection(ConnectionStatus status, const std::optional<std::string>& branchId)
{
    // Iterates a copy, so a listener reached by add that listens to a new watch grows only the
    // member vector, not the one being looped over.
    const auto watches = _connectionWatches;
    for (const auto& watch : watches) {
        // With a branch id only watches of that branch are fed: emitConnection(status, "b1") skips
        // a watch on "b2". Without one, every uncancelled watch is fed.
        if (!watch->cancelled && (!branchId || watch->branchId == *branchId))
            watch->sink.add(status);
    }
}

void FakeAudioSource::failConnectionWatches(std::exception_ptr error)
{
    const auto watches = _connectionWatches;
    for (const auto& watch : watches) {
        if (!watch->cancelled)
            watch->sink.addError(error);
    }
}

Stream<PlaybackStateUpdate> FakeAudioSource::watchPlaybackState(Venue venue, DateTime day)
{
    if (watchPlaybackError)
        std::rethrow_exception(watchPlaybackError);
    auto watch = std::make_shared<PlaybackWatch>(PlaybackWatch{std::move(venue), day, {}, false});
    return Stream<PlaybackStateUpdate>([this, watch](StreamSink<PlaybackStateUpdate> sink) -> Teardown {
        watch->sink = sink;
        _playbackWatches.push_back(watch);
        return syncTeardown([watch] { watch->cancelled = true; });
    });
}

std::size_t FakeAudioSource::activePlaybackWatches() const
{
    return static_cast<std::size_t>(std::count_if(_playbackWatches.begin(), _playbackWatches.end(),
                                                  [](const auto& w) { return !w->cancelled && !w->sink.isClosed(); }));
}

void FakeAudioSource::emitPlayback(const PlaybackStateUpdate& update)
{
    const auto watches = _playbackWatches;
    for (const auto& watch : watches) {
        if (!watch->cancelled)
            watch->sink.add(update);
    }
}

void FakeAudioSource::failPlaybackWatches(std::exception_ptr error)
{
    const auto watches = _playbackWatches;
    for (const auto& watch : watches) {
        if (!watch->cancelled)
            watch->sink.addError(error);
    }
}

void FakeAudioSource::refuseAsNotFound(const std::string& itemId, Duration delay)
{
    // Assigning replaces any earlier answer for the item, and the answer is never consumed, so
    // every later request of the item fails the same way.
    urlAnswers[itemId] = UrlAnswer{
        std::nullopt, delay,
        std::make_exception_ptr(AudioSourceException("Çalınabilir medya bulunamadı.", true))};
}

void FakeAudioSource::failUrl(const std::string& itemId, std::string message, Duration delay)
{
    urlAnswers[itemId]
        = UrlAnswer{std::nullopt, delay, std::make_exception_ptr(AudioSourceException(std::move(message), false))};
}

std::string FakeAudioSource::defaultAddress(const PlaylistMediaItem& item)
{
    return "https://media.test/" + std::string(name(item.type())) + "/" + item.id();
}

QCoro::Task<std::string> FakeAudioSource::getStreamUrl(Venue venue, PlaylistMediaItem item)
{
    urlRequests.push_back({venue.branchId(), item.id()});
    UrlAnswer answer{std::nullopt, streamUrlDelay, nullptr};
    if (const auto found = urlAnswers.find(item.id()); found != urlAnswers.end())
        answer = found->second;
    co_await _waits.wait(chosenDelay(chooseDelay, "url " + item.id(), answer.delay));
    if (answer.error)
        std::rethrow_exception(answer.error);
    co_return answer.address.value_or(defaultAddress(item));
}

QCoro::Task<DateTime> FakeAudioSource::getServerTime()
{
    // Counted before the wait and before any error, so failed and pending calls are included.
    ++serverTimeRequests;
    const std::exception_ptr error = serverTimeError;
    co_await _waits.wait(chosenDelay(chooseDelay, "time", serverTimeDelay));
    if (error)
        std::rethrow_exception(error);
    if (wallClockServerTime) {
        // The current UTC instant, moved three hours and by serverOffset, is turned into a local
        // date-time by FirebaseAudioSource's own conversion.
        const DateTime time = FirebaseAudioSource::_asWallClock(_clock.now().toUtc() + std::chrono::hours(3) + serverOffset);
        co_return time;
    }
    // A clock at 12:00 with a serverOffset of five minutes answers 12:05.
    co_return _clock.now() + serverOffset;
}

} // namespace velmora::testing
