/*
 * Keeps the branch this device is registered to: a code is checked and the branch claimed for the
 * device, the record is stored in preferences and read back at start-up, and a presence watch
 * follows who holds the branch. A released branch is claimed again after growing delays, and the
 * screen is blocked when another device takes it over or the attempts run out. The counters
 * _registration and _watchGeneration are raised by unregister and by each end of a watch, so that
 * a claim answered after them is seen as stale and, if it succeeded, let go again. _unregistering
 * keeps any claim from starting while an unregister runs.
 */
#include "app/vm/venue_vm.h"

#include "app/services/audio_source.h"
#include "app/services/device_identity.h"
#include "platform/platform_context.h"
#include "platform/preferences.h"
#include "support/errors.h"
#include "support/json.h"
#include "support/logging.h"
#include "support/text.h"

#include <QDebug>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace velmora {
namespace {

// The stored record, or none when the text is no JSON map or no branch record. A record
// without its account or branch (missing keys read as empty) names no branch to claim.
std::optional<Venue> parseStoredVenue(const std::string& stored)
{
    // Parsing does not throw: malformed text comes back as a discarded value, which the next line
    // turns into no record.
    const Json value = Json::parse(stored, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    // A field of the wrong type makes fromJson throw TypeError, which is read here as no usable
    // record.
    try {
        Venue venue = Venue::fromJson(value);
        if (venue.userId().empty() || venue.branchId().empty())
            return std::nullopt;
        return venue;
    } catch (const TypeError&) {
        return std::nullopt;
    }
}

// Runs in the constructor's initializer list, so a VenueVm never exists without a store; every
// later use of _preferences dereferences it unchecked.
std::shared_ptr<Preferences> requirePreferences(std::shared_ptr<Preferences> preferences)
{
    if (!preferences)
        throw std::logic_error("VenueVm: no preferences store");
    return preferences;
}

} // namespace

VenueVm::VenueVm(AudioSource& source)
    : VenueVm(source, PlatformContext::current().preferences, [] { return DeviceIdentity::getOrCreate(); },
              PlatformContext::current().clock())
{
}

VenueVm::VenueVm(AudioSource& source, std::shared_ptr<Preferences> preferences, DeviceIdProvider deviceId,
                 Clock& clock)
    : _source(source)
    , _preferences(requirePreferences(std::move(preferences)))
    , _deviceId(std::move(deviceId))
    , _clock(clock)
{
}

// The venue is published before the claim, so the screen names the branch while the claim runs. An
// empty stored string is left in place, but an unparsable one is removed.
QCoro::Task<void> VenueVm::loadPersisted()
{
    const ScopeGuard guard = scope().guard();
    const std::optional<std::string> stored = _preferences->getString(kPreferenceKey);
    if (!stored || stored->empty())
        co_return;
    const std::optional<Venue> venue = parseStoredVenue(*stored);
    if (!venue) {
        qCWarning(lcVm) << "VenueVm: the stored branch record is unusable and is removed";
        co_await _preferences->remove(kPreferenceKey);
        co_return;
    }
    if (!guard)
        co_return;
    _venue = venue;
    notifyListeners();

    // A refused claim already blocks inside _claimOrBlock with the server's message; only a thrown
    // failure reaches the connection-error block below.
    bool claimFailed = false;
    try {
        co_await _claimOrBlock(*venue);
    } catch (const std::exception& failure) {
        qCWarning(lcVm) << "VenueVm: the start-up claim failed:" << failure.what();
        claimFailed = true;
    }
    if (!guard || !claimFailed)
        co_return;
    // The record and the branch stay; "Tekrar Dene" claims again.
    _isBlocked = true;
    _blockedMessage = std::string(kConnectionErrorText);
    notifyListeners();
}

// Returns true only when the code is valid, the claim succeeded and the record was written. If the
// owner goes during any wait, it returns false and touches no field.
QCoro::Task<bool> VenueVm::register_(std::string code)
{
    const ScopeGuard guard = scope().guard();
    const std::string trimmed(text::trim(code));
    if (trimmed.empty()) {
        _error = std::string(kEmptyCodeText);
        notifyListeners();
        co_return false;
    }
    _isBusy = true;
    _error.reset();
    notifyListeners();

    bool registered = false;
    try {
        const std::optional<Venue> found = co_await _source.validateVenueCode(trimmed);
        if (!guard)
            co_return false;
        if (!found) {
            _error = std::string(kInvalidCodeText);
        } else {
            // The device id is fetched only for a valid code, since the claim needs it.
            const std::string deviceId = co_await _deviceId();
            if (!guard)
                co_return false;
            const ClaimResult claim = co_await _source.claimBranch(found->branchId(), deviceId);
            if (!guard)
                co_return false;
            if (!claim.ok()) {
                // The server's refusal text is shown when it gives one, and the connection error
                // text otherwise.
                _error = claim.message().value_or(std::string(kConnectionErrorText));
            } else {
                _venue = *found;
                _isBlocked = false;
                _blockedMessage.reset();
                _watchConnection(*found, deviceId);
                co_await _persist(*found);
                if (!guard)
                    co_return false;
                registered = true;
            }
        }
    } catch (const AudioSourceException& failure) {
        _error = failure.message();
    } catch (const std::exception& failure) {
        qCWarning(lcVm) << "VenueVm: registration failed:" << failure.what();
        _error = std::string(kConnectionErrorText);
    }
    if (!guard)
        co_return false;
    _isBusy = false;
    notifyListeners();
    co_return registered;
}

QCoro::Task<void> VenueVm::retryClaim()
{
    if (_venue)
        co_await _claimOrBlock(*_venue);
}

// The registration number is taken first. If unregister raises it during a wait, the answer is
// stale: say 3 is captured and an unregister makes it 4, then a successful claim is handed to
// _releaseStaleClaim instead of unblocking.
QCoro::Task<void> VenueVm::_claimOrBlock(Venue venue)
{
    const ScopeGuard guard = scope().guard();
    // An unregister under way lets the branch go: a claim now would take it back.
    if (_unregistering > 0)
        co_return;
    const std::uint64_t registration = _registration;
    const std::string deviceId = co_await _deviceId();
    if (!guard || registration != _registration)
        co_return;
    const ClaimResult claim = co_await _source.claimBranch(venue.branchId(), deviceId);
    if (!guard)
        co_return;
    if (registration != _registration) {
        _releaseStaleClaim(claim, venue.branchId(), deviceId);
        co_return;
    }
    // Blocked exactly when the claim was refused; the message may be none.
    _isBlocked = !claim.ok();
    _blockedMessage = claim.ok() ? std::nullopt : claim.message();
    if (claim.ok())
        _watchConnection(venue, deviceId);
    notifyListeners();
}

// Ending the old watch raises the watch generation and drops any pending reclaim, so timers armed
// for the previous watch become stale. Callbacks are guarded by the scope, which also holds the
// subscription.
void VenueVm::_watchConnection(const Venue& venue, const std::string& deviceId)
{
    _endConnectionWatch();
    _cancelReclaim();
    _watchedBranchId = venue.branchId();
    const std::string branchId = venue.branchId();
    _connectionSub = _source.watchConnection(branchId, deviceId)
                         .listen(scope().guarded([this, branchId, deviceId](ConnectionStatus status) {
                             _onConnection(status, branchId, deviceId);
                         }));
    scope().hold(*_connectionSub);
}

// Only a takeover ends the watch without a reclaim; a release only arms one, and a later owned
// report unblocks.
void VenueVm::_onConnection(ConnectionStatus status, const std::string& branchId, const std::string& deviceId)
{
    switch (status) {
    case ConnectionStatus::owned:
        _cancelReclaim();
        if (_isBlocked) {
            _isBlocked = false;
            _blockedMessage.reset();
            notifyListeners();
        }
        return;
    case ConnectionStatus::released:
        _scheduleReclaim(branchId, deviceId);
        return;
    case ConnectionStatus::takenOver:
        _cancelReclaim();
        _endConnectionWatch();
        _block();
        return;
    }
}

// Only one reclaim timer is armed at a time. The delay index is the attempt count clamped to the
// table: with three entries, attempt 5 uses the last one. The captured watch generation marks the
// claim as stale if the watch changed before it fires.
void VenueVm::_scheduleReclaim(const std::string& branchId, const std::string& deviceId)
{
    if (_reclaimTimer)
        return;
    const Duration delay = kReclaimDelays[std::clamp(_reclaimAttempts, 0, int(kReclaimDelays.size()) - 1)];
    const std::uint64_t watch = _watchGeneration;
    _reclaimTimer = _clock.singleShot(delay, scope().guarded([this, branchId, deviceId, watch] {
        _reclaimTimer.reset();
        scope().spawn(_reclaim(branchId, deviceId, watch));
    }));
}

// On success the attempt count is reset, and the watch's owned report does the unblocking.
QCoro::Task<void> VenueVm::_reclaim(std::string branchId, std::string deviceId, std::uint64_t watch)
{
    const ScopeGuard guard = scope().guard();
    const ClaimResult claim = co_await _source.claimBranch(branchId, deviceId);
    if (!guard)
        co_return;
    if (watch != _watchGeneration) {
        _releaseStaleClaim(claim, branchId, deviceId);
        co_return;
    }
    if (claim.ok()) {
        // The watch reports the record back as owned, and that unblocks.
        _reclaimAttempts = 0;
        co_return;
    }
    ++_reclaimAttempts;
    if (_reclaimAttempts < kReclaimAttemptLimit) {
        _scheduleReclaim(branchId, deviceId);
        co_return;
    }
    // A release reported while this claim was answering armed another reclaim: blocked, no
    // claim follows until a retry. The attempts stay counted.
    _reclaimTimer.reset();
    _endConnectionWatch();
    _block();
}

void VenueVm::_cancelReclaim()
{
    _reclaimTimer.reset();
    _reclaimAttempts = 0;
}

// The generation is raised even with no subscription, so pending reclaims go stale either way.
void VenueVm::_endConnectionWatch()
{
    ++_watchGeneration;
    if (!_connectionSub)
        return;
    // Delivery stops at once; the teardown finishes on its own.
    scope().spawn(_connectionSub->cancel());
    _connectionSub.reset();
}

void VenueVm::_block()
{
    _isBlocked = true;
    _blockedMessage = std::string(kDisconnectedText);
    notifyListeners();
}

// Only a successful claim is let go. The release is spawned and not awaited.
void VenueVm::_releaseStaleClaim(const ClaimResult& claim, const std::string& branchId, const std::string& deviceId)
{
    if (!claim.ok())
        return;
    // A newer watch of the same branch holds the record for this device: keep it.
    if (_connectionSub && _watchedBranchId == branchId)
        return;
    scope().spawn(_source.releaseBranch(branchId, deviceId));
}

// The three counters go up before any wait, so claims and reclaims already under way are treated
// as stale, and new claims stay off until the matching decrement. The watch and the reclaim timer
// go before the branch is released, so the release is not answered with a reclaim.
QCoro::Task<void> VenueVm::unregister()
{
    const ScopeGuard guard = scope().guard();
    ++_registration;
    ++_watchGeneration;
    ++_unregistering;
    try {
        if (_connectionSub) {
            Subscription watch = *std::exchange(_connectionSub, std::nullopt);
            co_await watch.cancel();
            if (!guard)
                co_return;
        }
        _cancelReclaim();
        if (_venue) {
            const std::string branchId = _venue->branchId();
            const std::string deviceId = co_await _deviceId();
            if (!guard)
                co_return;
            co_await _source.releaseBranch(branchId, deviceId);
            if (!guard)
                co_return;
        }
        co_await _preferences->remove(kPreferenceKey);
    } catch (...) {
        if (guard)
            --_unregistering;
        throw;
    }
    if (!guard)
        co_return;
    --_unregistering;
    _venue.reset();
    _error.reset();
    _isBlocked = false;
    _blockedMessage.reset();
    notifyListeners();
}

// Writes the JSON text under the key that loadPersisted reads and parses back.
QCoro::Task<void> VenueVm::_persist(Venue venue)
{
    co_await _preferences->setString(kPreferenceKey, venue.toJson().dump());
}

// The reclaim timer is dropped and its attempts reset before the base dispose ends the scope.
void VenueVm::dispose()
{
    _cancelReclaim();
    // The scope cancels the presence watch without waiting for its teardown.
    ChangeNotifier::dispose();
}

} // namespace velmora
