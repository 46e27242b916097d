// PlayerVm's scheduled engine and what both modes share, in this order:
//   the order of requests and the start sequence  _takeTurn, _startSource, _silencePlayer,
//                                                 _record, _onCompleted (one per load)
//   start and stop                                start, stop, dispose, volume, wake lock
//   re-synchronisation and watchdog               _resyncToServerTime, _playScheduled, ticks
//   the scheduled play request                    _playAt, skips of missing tracks, prefetch,
//                                                 the cache's part in the source
//   completion and silence                        the advance, the wait for the next segment
//   clock and due position                        server time, resolvePlaybackPosition
// The mode switch, programme updates and manual playback are in player_vm_modes.cpp.

#include "app/vm/player_vm.h"

#include "app/vm/player_vm_failure.h"

#include "app/services/audio_source.h"
#include "app/services/device_identity.h"
#include "app/services/server_clock.h"
#include "app/utils/playlist/playlist_time_utils.h"
#include "platform/audio_player.h"
#include "platform/file_cache.h"
#include "platform/platform_context.h"
#include "platform/wake_lock.h"
#include "support/debug_print.h"
#include "support/logging.h"
#include "support/subscription.h"
#include "support/wide_int.h"

#include <cxxabi.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

namespace velmora {
namespace {

constexpr std::int64_t kUsPerSecond = 1'000'000;
constexpr Duration kDay = std::chrono::hours(24);

// Now's time of day on its own wall clock, in microseconds (0 to just under 24 h).
std::int64_t timeOfDay(const DateTime& now)
{
    return ((static_cast<std::int64_t>(now.hour()) * 60 + now.minute()) * 60 + now.second()) * kUsPerSecond
        + now.microsecondOfSecond();
}

Int128 trackLength(const PlaylistMediaItem& item)
{
    return PlaylistTimeUtils::parseDuration(item.duration()).count();
}

// Whether the half-open window [startTime, endTime) of `segment` holds the time of day
// `t`, without forming startTime + duration.
bool windowHolds(const PlaylistSegment& segment, std::int64_t t)
{
    const Int128 start = segment.startTime().count();
    return start <= t && Int128(t) - start < segment.duration().count();
}

// "H:MM:SS.ffffff": hours unbounded, the rest two digits, six digits of microseconds.
std::string offsetText(Duration offset)
{
    std::int64_t us = offset.count();
    std::string sign;
    if (us < 0) {
        sign = "-";
        us = us == INT64_MIN ? INT64_MAX : -us;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s%lld:%02lld:%02lld.%06lld", sign.c_str(),
                  static_cast<long long>(us / (3600 * kUsPerSecond)),
                  static_cast<long long>(us / (60 * kUsPerSecond) % 60),
                  static_cast<long long>(us / kUsPerSecond % 60), static_cast<long long>(us % kUsPerSecond));
    return buffer;
}

std::string demangled(const char* name)
{
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = status == 0 && readable ? readable : name;
    std::free(readable);
    return result;
}

// Failures of work that ends after its owner has gone are nobody's business; the others
// go on to the scope's report.
QCoro::Task<void> unlessGone(QCoro::Task<void> work, ScopeGuard guard)
{
    try {
        co_await std::move(work);
    } catch (...) {
        if (guard)
            throw;
    }
}

QCoro::Task<void> downloadInBackground(std::shared_ptr<FileCache> cache, QString address, QString key)
{
    try {
        co_await cache->download(std::move(address), std::move(key));
    } catch (const std::exception& e) {
        qCDebug(lcPlayer) << "background download failed:" << e.what();
    }
}

QCoro::Task<void> disableWithoutWaiting(std::shared_ptr<WakeLock> wakeLock)
{
    try {
        co_await wakeLock->disable();
    } catch (const std::exception& e) {
        qCDebug(lcPlayer) << "wake lock not released:" << e.what();
    }
}

std::shared_ptr<PlatformContext> requireContext()
{
    auto context = PlatformContext::currentShared();
    if (!context->audioPlayers)
        throw std::logic_error("PlayerVm: the platform context has no audio-player factory");
    return context;
}

} // namespace

namespace detail {

FailureText describeFailure(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return {e.what(), demangled(typeid(e).name())};
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return {"unknown failure", type ? demangled(type->name()) : "unknown type"};
    }
}

} // namespace detail

std::string_view name(PlayerMode mode)
{
    return mode == PlayerMode::manual ? "manual" : "scheduled";
}

std::string toString(PlayerMode mode)
{
    return "PlayerMode." + std::string(name(mode));
}

PlayerVm::PlayerVm(AudioSource& source)
    : PlayerVm(source, requireContext())
{
}

PlayerVm::PlayerVm(AudioSource& source, std::shared_ptr<PlatformContext> context)
    : PlayerVm(source, context->audioPlayers->create(), context->fileCache, context->wakeLock,
               [] { return DeviceIdentity::getOrCreate(); }, context->clock())
{
    _context = std::move(context);
}

PlayerVm::PlayerVm(AudioSource& source, std::unique_ptr<AudioPlayer> player, std::shared_ptr<FileCache> cache,
                   std::shared_ptr<WakeLock> wakeLock, DeviceIdProvider deviceId, Clock& clock)
    : _source(source)
    , _player(std::move(player))
    , _cache(std::move(cache))
    , _clock(clock)
    , _wakeLock(std::move(wakeLock))
    , _deviceId(std::move(deviceId))
{
    if (!_player)
        throw std::logic_error("PlayerVm: no audio player");
    _lastProgressAt = _clock.now();
    _listenToPlayer();
    _order.onIdle([this, guard = scope().guard()] {
        if (!guard)
            return;
        // A request that was starting a track ended without one (a failure shown, the
        // watchdog armed): the screens no longer show it starting.
        if (_nothingScheduledSounds())
            detail::postToEventLoop([this, guard] {
                if (guard)
                    notifyListeners();
            });
        // An end the player reported while a request was under way is answered once the
        // order is idle again, unless that request replaced what was playing.
        if (!_recorded || !_recorded->ended || _recorded->answered)
            return;
        const std::uint64_t load = _recorded->load;
        detail::postToEventLoop([this, guard, load] {
            if (guard)
                _onCompleted(load);
        });
    });
}

PlayerVm::~PlayerVm()
{
    if (!isDisposed())
        PlayerVm::dispose();
}

void PlayerVm::_listenToPlayer()
{
    // The listeners serve both modes for the object's whole life. A position reported
    // while a muted start keeps the volume at 0 is no progress anybody hears.
    _positionSub = _player->onPosition([this](Duration d) {
        _position = d;
        if (!_volumeLowered)
            _lastProgressAt = _clock.now();
        notifyListeners();
    });
    _durationSub = _player->onDuration([this](Duration d) {
        _duration = d;
        notifyListeners();
    });
    // A completion is of the load in the player when it is reported; it is answered from
    // the event loop, once the report has returned.
    _completedSub = _player->onCompleted([this] {
        const std::uint64_t load = _load;
        _endedLoad = load;
        const ScopeGuard guard = scope().guard();
        detail::postToEventLoop([this, guard, load] {
            if (guard)
                _onCompleted(load);
        });
    });
}

bool PlayerVm::isWatchdogArmed() const
{
    return _watchdogTimer && _watchdogTimer->isActive();
}

bool PlayerVm::isSilenceWaitArmed() const
{
    return _silenceTimer && _silenceTimer->isActive();
}

std::function<void()> PlayerVm::_later(std::function<QCoro::Task<void>()> work)
{
    const ScopeGuard guard = scope().guard();
    const std::uint64_t run = _run;
    return [this, guard, run, work = std::move(work)] {
        // Run from the event loop once the timer has returned, so that the work may
        // replace the very timer that called it.
        detail::postToEventLoop([this, guard, run, work] {
            if (!guard || run != _run)
                return;
            scope().spawn(unlessGone(work(), guard));
        });
    };
}

// --- the order of requests and the start sequence -----------------------------------------

RequestOrder::Request PlayerVm::_takeTurn(RequestOrder::Kind kind)
{
    return _order.take(scope().guard(), kind);
}

QCoro::Task<void> PlayerVm::_endRequest(Ticket ticket)
{
    if (ticket.current() && _volumeLowered) {
        try {
            co_await _restoreVolume();
        } catch (const std::exception& e) {
            qCDebug(lcPlayer) << "volume not restored:" << e.what();
        }
    }
}

QCoro::Task<void> PlayerVm::_silencePlayer(Ticket ticket)
{
    ++_load;
    _recorded.reset();
    co_await _player->stop();
    if (!ticket.current())
        co_return;
    try {
        co_await _restoreVolume();
    } catch (const std::exception& e) {
        qCDebug(lcPlayer) << "volume not restored:" << e.what();
    }
}

void PlayerVm::_forgetRecorded()
{
    _recorded.reset();
    _currentItem.reset();
    _playbackPosition.reset();
    if (_mode == PlayerMode::manual)
        _manualPlaying = false;
}

QCoro::Task<PlayerVm::StartResult> PlayerVm::_startSource(Ticket ticket, MediaSource source,
                                                          std::optional<PlaybackPosition> muteUntil, bool wakeLock,
                                                          bool logAsScheduled, bool followSchedule)
{
    // The player's stop fails to the caller: a player that cannot be stopped is no
    // start's business.
    const StartResult overtaken{StartOutcome::overtaken, 0, {}};
    ++_load;
    _recorded.reset();
    co_await _player->stop();
    if (!ticket.current())
        co_return overtaken;
    // What played is silent now: the screens name nothing until this start records.
    if (isStarting())
        notifyListeners();

    const bool muted = muteUntil.has_value();
    std::uint64_t load = 0;
    std::exception_ptr thrown;
    try {
        if (muted) {
            _volumeLowered = true;
            co_await _player->setVolume(0.0);
        } else {
            co_await _restoreVolume();
        }
        if (!ticket.current())
            co_return overtaken;
        if (wakeLock) {
            // On before the first sound, so that nothing is heard with the machine let go.
            co_await _setWakelock(true);
            if (!ticket.current())
                co_return overtaken;
        }
        // The completion of this load is heard from here on, also while the start goes on.
        load = ++_load;
        _endedLoad.reset();
        co_await _player->play(source);
        if (!ticket.current())
            co_return overtaken;
        if (muted) {
            if (!co_await _waitForPlaying()) {
                if (!ticket.current())
                    co_return overtaken;
                debugPrint("[Player] playing state timeout, seek yine de denenecek");
            }
            if (!ticket.current())
                co_return overtaken;
            // The schedule may have moved past this track while it started: the place due
            // now is another track's, and the request starts over from it (still muted).
            const std::optional<PlaybackPosition> live = resolvePlaybackPosition(_serverNow(), _segments);
            if (followSchedule
                && !(live && live->segmentIndex() == muteUntil->segmentIndex()
                     && live->trackIndex() == muteUntil->trackIndex()))
                co_return StartResult{StartOutcome::movedOn, 0, {}};
            co_await _player->seek(_liveOffsetFor(*muteUntil));
            if (!ticket.current())
                co_return overtaken;
        }
        if (logAsScheduled)
            debugPrint("[Player] playback started successfully at offset="
                       + offsetText(muted ? muteUntil->offset() : Duration::zero()));
        if (muted) {
            co_await _restoreVolume();
            if (!ticket.current())
                co_return overtaken;
        }
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown) {
        const detail::FailureText failure = detail::describeFailure(thrown);
        if (logAsScheduled)
            debugPrint("[Player] play() THREW: " + failure.text + "\n" + failure.type);
        if (!ticket.current())
            co_return overtaken;
        // Nothing of this start may go on sounding at a wrong place, nor stay muted.
        try {
            co_await _silencePlayer(ticket);
        } catch (const std::exception& e) {
            qCDebug(lcPlayer) << "player not stopped after a failed start:" << e.what();
        }
        co_return StartResult{StartOutcome::failed, 0, failure.text};
    }
    const StartOutcome outcome = _endedLoad == load ? StartOutcome::endedDuringStart : StartOutcome::started;
    co_return StartResult{outcome, load, {}};
}

void PlayerVm::_record(std::uint64_t load, bool manual, bool endedDuringStart)
{
    _recorded = Recorded{load, manual};
    // A source that ended while it was being started is answered as its completion would
    // have been, once the start has ended.
    if (endedDuringStart) {
        const ScopeGuard guard = scope().guard();
        detail::postToEventLoop([this, guard, load] {
            if (guard)
                _onCompleted(load);
        });
    }
}

void PlayerVm::_onCompleted(std::uint64_t load)
{
    // Only the recorded load's end is answered, once; the end of a load still being
    // started is its start's to hear.
    if (!_recorded || _recorded->load != load || _recorded->answered)
        return;
    if (_endedLoad != load)
        return;
    _recorded->ended = true;
    if (_order.underWay()) {
        // A newer request decides what plays; nothing of this load sounds any more.
        if (isStarting())
            notifyListeners();
        return;
    }
    _recorded->answered = true;
    if (_recorded->manual) {
        scope().spawn(unlessGone(_playNextManual(), scope().guard()));
        return;
    }
    scope().spawn(unlessGone(_onTrackEnded(), scope().guard()));
}

QCoro::Task<void> PlayerVm::_onTrackEnded()
{
    if (!_isRunning)
        co_return;
    RequestOrder::Request request = _takeTurn();
    const Ticket ticket = request.ticket();
    // The track has ended: until the next one starts, the screens name nothing as playing.
    notifyListeners();
    co_await _advanceToNextTrack(ticket);
    co_await _endRequest(ticket);
}

QCoro::Task<void> PlayerVm::_onSilenceOver()
{
    if (!_isRunning)
        co_return;
    RequestOrder::Request request = _takeTurn();
    const Ticket ticket = request.ticket();
    co_await _resyncToServerTime(ticket);
    co_await _endRequest(ticket);
}

// --- start and stop ---------------------------------------------------------------------

QCoro::Task<void> PlayerVm::start(Venue venue, std::vector<PlaylistSegment> segments, std::string planId)
{
    const ScopeGuard guard = scope().guard();
    if (segments.empty()) {
        _error = std::string(kNoTracksText);
        notifyListeners();
        co_return;
    }
    RequestOrder::Request request = _takeTurn(RequestOrder::Kind::start);
    const Ticket ticket = request.ticket();
    ++_run;
    _error.reset();
    notifyListeners();
    if (!guard)
        co_return;
    _venue = std::move(venue);
    _segments = std::move(segments);
    _planId = std::move(planId);

    bool wakeLockOn = false;
    std::optional<std::string> failure;
    try {
        co_await _syncClock();
        if (ticket.current()) {
            _isRunning = true;
            co_await _setWakelock(true);
            wakeLockOn = true;
        }
        if (ticket.current())
            co_await _resyncToServerTime(ticket);
    } catch (const AudioSourceException& e) {
        failure = e.message();
    } catch (...) {
        qCDebug(lcPlayer) << "start failed:" << detail::describeFailure(std::current_exception()).text.c_str();
        failure = std::string(kStartFailedText);
    }
    if (!guard)
        co_return;
    if (failure && ticket.current()) {
        _error = std::move(failure);
        _isRunning = false;
        _isSilent = false;
        _watchdogTimer.reset();
        _silenceTimer.reset();
        _currentItem.reset();
        _playbackPosition.reset();
        _recorded.reset();
        // The start failed: the machine need not be kept awake for it.
        if (wakeLockOn) {
            co_await _setWakelock(false);
            if (!guard)
                co_return;
        }
    }
    co_await _endRequest(ticket);
    if (!guard)
        co_return;
    request.finish();
    notifyListeners();
}

QCoro::Task<void> PlayerVm::stop()
{
    const ScopeGuard guard = scope().guard();
    // The run ends here: nothing scheduled begins or records from now on.
    RequestOrder::Request request = _takeTurn();
    const Ticket ticket = request.ticket();
    ++_run;
    ++_playToken;
    _isRunning = false;
    _isSilent = false;
    _watchdogTimer.reset();
    _silenceTimer.reset();
    co_await _silencePlayer(ticket);
    if (!ticket.current())
        co_return;
    _isRunning = false;
    _isSilent = false;
    _currentItem.reset();
    _playbackPosition.reset();
    _position = Duration::zero();
    _duration = Duration::zero();
    co_await _setWakelock(false);
    if (!guard)
        co_return;
    request.finish();
    notifyListeners();
}

void PlayerVm::dispose()
{
    if (isDisposed())
        return;
    // Guards turn false first: whatever the release below ends finds the object gone.
    RequestOrder::Request request = _takeTurn();
    ++_run;
    ++_playToken;
    _watchdogTimer.reset();
    _silenceTimer.reset();
    _positionSub.disconnect();
    _durationSub.disconnect();
    _completedSub.disconnect();
    ChangeNotifier::dispose();
    _player->release();
    if (_wakeLock)
        disableWithoutWaiting(_wakeLock);
    for (const auto& wait : std::exchange(_playingWaits, {}))
        wait.resolve(false);
    if (_wakeLockTurn)
        _wakeLockTurn->resolve(true);
}

QCoro::Task<void> PlayerVm::_restoreVolume()
{
    if (!_volumeLowered)
        co_return;
    _volumeLowered = false;
    co_await _player->setVolume(1.0);
}

QCoro::Task<void> PlayerVm::_setWakelock(bool on)
{
    if (!_wakeLock)
        co_return;
    const auto wakeLock = _wakeLock;
    // The calls reach the wake lock one after another, in the order they were made: a
    // stop's release that is still on its way must not land after a newer start's hold.
    const std::optional<Deferred<bool>> previous = std::exchange(_wakeLockTurn, Deferred<bool>());
    const Deferred<bool> mine = *_wakeLockTurn;
    if (previous && !previous->isDone())
        co_await *previous;
    try {
        if (on)
            co_await wakeLock->enable();
        else
            co_await wakeLock->disable();
    } catch (const std::exception& e) {
        qCDebug(lcPlayer) << "wake lock failed:" << e.what();
    }
    mine.resolve(true);
}

// --- re-synchronisation and watchdog ---------------------------------------------------

QCoro::Task<void> PlayerVm::_resyncToServerTime(Ticket ticket)
{
    if (!ticket.current() || !_isRunning || !_venue || _segments.empty())
        co_return;
    const DateTime now = _serverNow();
    const std::optional<PlaybackPosition> due = resolvePlaybackPosition(now, _segments);
    _silenceTimer.reset();
    if (!due) {
        co_await _goSilentUntilNextSegment(ticket, now);
        co_return;
    }
    _isSilent = false;
    // A muted start whose track the schedule has left meanwhile starts over from the place
    // due then; the last try seeks where it was asked to, so that a day of tracks shorter
    // than a start still plays.
    for (int attempt = 0; attempt < kScheduleFollowTries; ++attempt) {
        const bool last = attempt + 1 == kScheduleFollowTries;
        const std::optional<PlaybackPosition> target
            = attempt == 0 ? due : resolvePlaybackPosition(_serverNow(), _segments);
        if (!target) {
            co_await _goSilentUntilNextSegment(ticket, _serverNow());
            co_return;
        }
        if (!co_await _playScheduled(ticket, *target, ScheduledRequest::resync, !last) || !ticket.current())
            co_return;
        qCDebug(lcPlayer) << "the schedule moved past the track being started: synchronising again";
    }
}

QCoro::Task<bool> PlayerVm::_playScheduled(Ticket ticket, PlaybackPosition position, ScheduledRequest kind,
                                           bool followSchedule)
{
    const bool restartWatchdog = kind == ScheduledRequest::resync;
    std::optional<std::string> failure;
    std::exception_ptr other;
    bool movedOn = false;
    try {
        movedOn = co_await _playAt(ticket, position, 0, followSchedule);
    } catch (const AudioSourceException& e) {
        failure = e.message();
    } catch (...) {
        other = std::current_exception();
    }
    if (!ticket.current())
        co_return false;
    if (movedOn)
        co_return true;
    if (failure || other) {
        qCDebug(lcPlayer) << (kind == ScheduledRequest::advance ? "advance failed:" : "play request failed:")
                          << (failure ? failure->c_str() : detail::describeFailure(other).text.c_str());
        // What played before is not what is due: nothing sounds until the next try.
        try {
            co_await _silencePlayer(ticket);
        } catch (const std::exception& e) {
            qCDebug(lcPlayer) << "player not stopped after a failed request:" << e.what();
        }
        if (!ticket.current())
            co_return false;
        _forgetRecorded();
        if (failure)
            _error = std::move(failure);
        notifyListeners();
    }
    // The watchdog runs on every path on which playback stays on and is not silent, so
    // that its next tick tries again.
    if (ticket.current() && _isRunning && !_isSilent && (restartWatchdog || !isWatchdogArmed()))
        _startWatchdogTimer();
    if (other)
        std::rethrow_exception(other);
    co_return false;
}

void PlayerVm::_startWatchdogTimer()
{
    _watchdogTimer.reset();
    _watchdogTimer = _clock.periodic(kWatchdogPeriod, _later([this] { return _watchdogTick(); }));
}

QCoro::Task<void> PlayerVm::_watchdogTick()
{
    const ScopeGuard guard = scope().guard();
    if (!_isRunning || _isSilent)
        co_return;
    const std::uint64_t run = _run;

    if (_venue) {
        const std::string branchId = _venue->branchId();
        std::optional<ClaimResult> refused;
        try {
            const std::string deviceId = co_await _deviceId();
            if (!guard || run != _run)
                co_return;
            const ClaimResult result = co_await _source.claimBranch(branchId, deviceId);
            if (!result.ok())
                refused = result;
        } catch (...) {
            qCDebug(lcPlayer) << "claim at the watchdog failed:" << detail::describeFailure(std::current_exception()).text.c_str();
        }
        if (!guard || run != _run)
            co_return;
        if (refused) {
            co_await stop();
            if (!guard)
                co_return;
            _error = refused->message().value_or(std::string());
            notifyListeners();
            co_return;
        }
    }

    try {
        co_await _syncClock();
    } catch (...) {
        qCDebug(lcPlayer) << "clock synchronisation failed:" << detail::describeFailure(std::current_exception()).text.c_str();
    }
    if (!guard || run != _run || !_isRunning)
        co_return;

    if (_clock.now() - _lastProgressAt > kStallLimit) {
        debugPrint("[Player] ilerleme durdu, yeniden konumlanılıyor");
        RequestOrder::Request request = _takeTurn();
        const Ticket ticket = request.ticket();
        co_await _resyncToServerTime(ticket);
        co_await _endRequest(ticket);
    }
}

// --- the scheduled play request ----------------------------------------------------------

QCoro::Task<bool> PlayerVm::_playAt(Ticket ticket, PlaybackPosition p, std::int64_t skipDepth, bool followSchedule)
{
    // A run of tracks the backend does not know is skipped in this loop, one try after
    // another, never by a try awaiting the next (a day of thousands of missing tracks
    // would otherwise nest as deep).
    std::optional<PlaylistMediaItem> playable;
    std::optional<MediaSource> src;
    while (!playable) {
        if (!ticket.current() || !_venue || p.segmentIndex() < 0
            || p.segmentIndex() >= static_cast<std::int64_t>(_segments.size()))
            co_return false;
        const auto& tracks = _segments[static_cast<std::size_t>(p.segmentIndex())].tracks();
        if (p.trackIndex() < 0 || p.trackIndex() >= static_cast<std::int64_t>(tracks.size()))
            co_return false;
        const PlaylistMediaItem item = tracks[static_cast<std::size_t>(p.trackIndex())];
        ++_playToken;

        // Address and source.
        bool notFound = false;
        try {
            const std::string address = co_await _source.getStreamUrl(*_venue, item);
            if (!ticket.current())
                co_return false;
            src = co_await _resolveSource(address, item);
            if (!ticket.current())
                co_return false;
        } catch (const AudioSourceException& e) {
            // An overtaken request ignores every gateway failure.
            if (!ticket.current())
                co_return false;
            if (!e.isNotFound())
                throw;
            notFound = true;
        } catch (...) {
            if (!ticket.current())
                co_return false;
            throw;
        }
        if (!notFound) {
            playable = item;
            break;
        }
        debugPrint("[Player] parça çalınamadı, atlanıyor: " + item.id());
        const std::optional<PlaybackPosition> next = co_await _skipToNextPlayable(ticket, p, item, skipDepth);
        if (!ticket.current() || !next)
            co_return false;
        p = *next;
        ++skipDepth;
    }
    const PlaylistMediaItem item = *playable;
    const bool muted = p.offset() > Duration::zero();
    const StartResult started
        = co_await _startSource(ticket, *src, muted ? std::optional(p) : std::nullopt, false, true, followSchedule);
    if (!ticket.current())
        co_return false;
    switch (started.outcome) {
    case StartOutcome::overtaken:
        co_return false;
    case StartOutcome::movedOn:
        co_return true;
    case StartOutcome::failed:
        _forgetRecorded();
        _error = std::string(kPlayFailedPrefix) + started.failure;
        notifyListeners();
        co_return false;
    case StartOutcome::started:
    case StartOutcome::endedDuringStart:
        break;
    }

    // The list may have changed while the track started: its place is taken in the list
    // as it stands now.
    _currentItem = item;
    _playbackPosition = _placeNow(item, p).value_or(p);
    _lastProgressAt = _clock.now();
    _error.reset();
    _record(started.load, false, started.outcome == StartOutcome::endedDuringStart);
    notifyListeners();
    if (!ticket.current())
        co_return false;
    scope().spawn(_prefetchNext(*_playbackPosition));
    co_return false;
}

std::optional<PlaybackPosition> PlayerVm::_placeNow(const PlaylistMediaItem& item, const PlaybackPosition& p) const
{
    if (p.segmentIndex() >= 0 && p.segmentIndex() < static_cast<std::int64_t>(_segments.size())) {
        const auto& tracks = _segments[static_cast<std::size_t>(p.segmentIndex())].tracks();
        if (p.trackIndex() >= 0 && p.trackIndex() < static_cast<std::int64_t>(tracks.size())
            && tracks[static_cast<std::size_t>(p.trackIndex())].id() == item.id())
            return p;
        for (std::size_t k = 0; k < tracks.size(); ++k)
            if (tracks[k].id() == item.id())
                return PlaybackPosition(p.segmentIndex(), static_cast<std::int64_t>(k), p.offset());
    }
    return std::nullopt;
}

QCoro::Task<bool> PlayerVm::_waitForPlaying()
{
    // Already playing: the report came while the player was starting, before anybody
    // listened; waiting for another would keep the track muted for the whole wait.
    if (_player->isPlaying())
        co_return true;
    const Deferred<bool> outcome;
    std::erase_if(_playingWaits, [](const Deferred<bool>& w) { return w.isDone(); });
    _playingWaits.push_back(outcome);
    ListenerConnection reports = _player->onStateChanged([outcome](PlayerState state) {
        if (state == PlayerState::playing)
            outcome.resolve(true);
    });
    TimerHandle timeout = _clock.singleShot(kPlayingWait, [outcome] { outcome.resolve(false); });
    const bool playing = co_await outcome;
    // Touch nothing of this object here: it may be gone (the caller checks its ticket).
    reports.disconnect();
    timeout.reset();
    co_return playing;
}

QCoro::Task<std::optional<PlaybackPosition>> PlayerVm::_skipToNextPlayable(Ticket ticket, PlaybackPosition p,
                                                                           PlaylistMediaItem failed,
                                                                           std::int64_t skipDepth)
{
    if (p.segmentIndex() < 0 || p.segmentIndex() >= static_cast<std::int64_t>(_segments.size()))
        co_return std::nullopt;
    // The list may have been replaced while the failed request ran.
    const auto& tracks = _segments[static_cast<std::size_t>(p.segmentIndex())].tracks();
    const auto count = static_cast<std::int64_t>(tracks.size());
    if (count == 0 || skipDepth + 1 >= count) {
        debugPrint("[Player] segmentte çalınabilir parça kalmadı, sessize geçiliyor");
        co_await _goSilentUntilNextSegment(ticket, _serverNow());
        co_return std::nullopt;
    }
    std::int64_t next = p.trackIndex() % count;
    for (std::int64_t k = 0; k < count; ++k) {
        if (tracks[static_cast<std::size_t>(k)].id() == failed.id()) {
            next = (k + 1) % count;
            break;
        }
    }
    co_return PlaybackPosition(p.segmentIndex(), next, Duration::zero());
}

QCoro::Task<void> PlayerVm::_prefetchNext(PlaybackPosition p)
{
    const ScopeGuard guard = scope().guard();
    const std::uint64_t run = _run;
    try {
        if (!_venue || !_cache || p.segmentIndex() < 0
            || p.segmentIndex() >= static_cast<std::int64_t>(_segments.size()))
            co_return;
        const auto& tracks = _segments[static_cast<std::size_t>(p.segmentIndex())].tracks();
        if (tracks.empty())
            co_return;
        const auto count = static_cast<std::int64_t>(tracks.size());
        const PlaylistMediaItem next = tracks[static_cast<std::size_t>(((p.trackIndex() + 1) % count + count) % count)];
        const Venue venue = *_venue;
        const QString key = QString::fromStdString(_cacheKey(next));
        const auto cache = _cache;
        if (co_await cache->lookup(key))
            co_return;
        if (!guard || run != _run)
            co_return;
        const std::string address = co_await _source.getStreamUrl(venue, next);
        if (!guard || run != _run)
            co_return;
        co_await cache->download(QString::fromStdString(address), key);
    } catch (const std::exception& e) {
        if (guard)
            qCDebug(lcPlayer) << "prefetch failed:" << e.what();
    }
}

std::string PlayerVm::_cacheKey(const PlaylistMediaItem& item)
{
    return std::string(name(item.type())) + ":" + item.id();
}

QCoro::Task<MediaSource> PlayerVm::_resolveSource(std::string address, PlaylistMediaItem item)
{
    const QString remote = QString::fromStdString(address);
    if (!_cache)
        co_return MediaSource::remote(remote);
    const auto cache = _cache;
    const QString key = QString::fromStdString(_cacheKey(item));
    std::optional<QString> cached;
    try {
        cached = co_await cache->lookup(key);
    } catch (const std::exception& e) {
        qCDebug(lcPlayer) << "cache lookup failed:" << e.what();
        co_return MediaSource::remote(remote);
    }
    if (cached)
        co_return MediaSource::localFile(*cached);
    // Played from its address now; the download is for the next time.
    downloadInBackground(cache, remote, key);
    co_return MediaSource::remote(remote);
}

// --- completion and silence --------------------------------------------------------------

QCoro::Task<void> PlayerVm::_advanceToNextTrack(Ticket ticket)
{
    if (!ticket.current() || !_isRunning || !_currentItem || !_playbackPosition || _segments.empty())
        co_return;
    // The ended item in the list as it stands now; gone, or its segment gone: the
    // position due now.
    const std::optional<PlaybackPosition> place = _placeNow(*_currentItem, *_playbackPosition);
    if (!place) {
        co_await _resyncToServerTime(ticket);
        co_return;
    }
    const PlaylistSegment& segment = _segments[static_cast<std::size_t>(place->segmentIndex())];
    const auto count = static_cast<std::int64_t>(segment.tracks().size());
    if (windowHolds(segment, timeOfDay(_serverNow())))
        co_await _playScheduled(ticket, PlaybackPosition(place->segmentIndex(), (place->trackIndex() + 1) % count, Duration::zero()),
                                ScheduledRequest::advance);
    else
        co_await _resyncToServerTime(ticket);
}

QCoro::Task<void> PlayerVm::_goSilentUntilNextSegment(Ticket ticket, DateTime now)
{
    const ScopeGuard guard = scope().guard();
    // Going silent takes the place of a play request: whichever came last wins.
    ++_playToken;
    co_await _silencePlayer(ticket);
    if (!ticket.current() || !_isRunning)
        co_return;
    _isSilent = true;
    _currentItem.reset();
    _playbackPosition.reset();
    notifyListeners();
    if (!ticket.current() || _segments.empty())
        co_return;

    // Only a start within a day can come: one before midnight or a day or more after it
    // never does (waiting for it would fire at once, again and again, or never).
    const std::int64_t t = timeOfDay(now);
    const auto canStart = [](const PlaylistSegment& segment) {
        return segment.startTime() >= Duration::zero() && segment.startTime() < kDay;
    };
    std::optional<Duration> wait;
    for (const PlaylistSegment& segment : _segments) {
        if (canStart(segment) && segment.startTime().count() > t) {
            wait = segment.startTime() - Duration(t);
            break;
        }
    }
    // Nothing later today: the first segment of the list that can start, tomorrow.
    if (!wait) {
        const auto first = std::find_if(_segments.begin(), _segments.end(), canStart);
        if (first == _segments.end())
            co_return; // silent until the programme or the day changes
        wait = kDay - Duration(t) + first->startTime();
    }
    _silenceTimer = _clock.singleShot(*wait + kSilenceMargin, _later([this] { return _onSilenceOver(); }));
}

// --- clock --------------------------------------------------------------------------------

DateTime PlayerVm::_serverNow() const
{
    return ServerClock::at(_clock.now(), _clockOffset);
}

QCoro::Task<void> PlayerVm::_syncClock()
{
    const ScopeGuard guard = scope().guard();
    const DateTime server = co_await _source.getServerTime();
    if (!guard)
        co_return;
    _clockOffset = ServerClock::offsetOf(server, _clock.now());
}

Duration PlayerVm::_liveOffsetFor(const PlaybackPosition& p) const
{
    const std::optional<PlaybackPosition> live = resolvePlaybackPosition(_serverNow(), _segments);
    if (live && live->segmentIndex() == p.segmentIndex() && live->trackIndex() == p.trackIndex())
        return live->offset();
    return p.offset();
}

// --- due position -----------------------------------------------------------------------

std::optional<PlaybackPosition> PlayerVm::resolvePlaybackPosition(const DateTime& now,
                                                                  const std::vector<PlaylistSegment>& segments)
{
    if (segments.empty())
        return std::nullopt;
    const Int128 t = timeOfDay(now);

    for (std::size_t i = 0; i < segments.size(); ++i) {
        const PlaylistSegment& segment = segments[i];
        const Int128 start = segment.startTime().count();
        // Held when start <= t < start + duration, without forming start + duration.
        if (start > t || t - start >= segment.duration().count())
            continue;
        const auto& tracks = segment.tracks();
        if (tracks.empty())
            continue;

        const auto segmentIndex = static_cast<std::int64_t>(i);
        // Lengths may be negative or near the 64-bit limits: every sum is taken in 128
        // bits, where a realistic number of tracks cannot overflow.
        Int128 total = 0;
        for (const PlaylistMediaItem& item : tracks)
            total += trackLength(item);
        if (total < 1)
            return PlaybackPosition(segmentIndex, 0, Duration::zero());

        // 0 <= elapsed < duration here, so the remainder fits 64 bits as well.
        Int128 offset = (t - start) % total;
        for (std::size_t k = 0; k < tracks.size(); ++k) {
            const Int128 length = trackLength(tracks[k]);
            if (offset < length || k + 1 == tracks.size())
                return PlaybackPosition(segmentIndex, static_cast<std::int64_t>(k), Duration(saturate(offset)));
            offset -= length;
        }
    }
    return std::nullopt;
}

} // namespace velmora
