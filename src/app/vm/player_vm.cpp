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
}

PlayerVm::~PlayerVm()
{
    if (!isDisposed())
        PlayerVm::dispose();
}

void PlayerVm::_listenToPlayer()
{
    // Both listeners serve both modes for the object's whole life.
    _positionSub = _player->onPosition([this](Duration d) {
        _position = d;
        _lastProgressAt = _clock.now();
        notifyListeners();
    });
    _durationSub = _player->onDuration([this](Duration d) {
        _duration = d;
        notifyListeners();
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
    return _later(_stops, std::move(work));
}

std::function<void()> PlayerVm::_later(const std::uint64_t& generation, std::function<QCoro::Task<void>()> work)
{
    const ScopeGuard guard = scope().guard();
    const std::uint64_t made = generation;
    const std::uint64_t* live = &generation;
    return [this, guard, made, live, work = std::move(work)] {
        // Run from the event loop once the timer or the report has returned, so that the
        // work may replace the very timer or listener that called it.
        detail::postToEventLoop([this, guard, made, live, work] {
            if (!guard || made != *live)
                return;
            scope().spawn(unlessGone(work(), guard));
        });
    };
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
    _isBusy = true;
    _error.reset();
    notifyListeners();
    if (!guard)
        co_return;
    _venue = std::move(venue);
    _segments = std::move(segments);
    _planId = std::move(planId);

    // A stop while the start is under way ends the start: nothing of it goes on playing.
    const std::uint64_t stops = _stops;
    const auto stillWanted = [&] { return guard && stops == _stops; };
    bool wakeLockOn = false;
    std::optional<std::string> failure;
    try {
        co_await _syncClock();
        if (stillWanted()) {
            _isRunning = true;
            co_await _setWakelock(true);
            wakeLockOn = true;
        }
        if (stillWanted())
            co_await _resyncToServerTime();
    } catch (const AudioSourceException& e) {
        failure = e.message();
    } catch (...) {
        qCDebug(lcPlayer) << "start failed:" << detail::describeFailure(std::current_exception()).text.c_str();
        failure = std::string(kStartFailedText);
    }
    if (!guard)
        co_return;
    if (failure && stops == _stops) {
        _error = std::move(failure);
        _isRunning = false;
        _currentItem.reset();
        // The start failed: the machine need not be kept awake for it.
        if (wakeLockOn) {
            co_await _setWakelock(false);
            if (!guard)
                co_return;
        }
    }
    _isBusy = false;
    notifyListeners();
}

QCoro::Task<void> PlayerVm::stop()
{
    const ScopeGuard guard = scope().guard();
    // Requests, re-synchronisations and prefetches under way give up at their next check.
    ++_stops;
    const std::int64_t n = ++_playToken;
    _watchdogTimer.reset();
    _silenceTimer.reset();
    _completeSub.disconnect();
    co_await _player->stop();
    if (!guard)
        co_return;
    // A muted start this stop ended left the volume to it.
    if (_playToken == n) {
        co_await _restoreVolume();
        if (!guard)
            co_return;
    }
    _isRunning = false;
    _isSilent = false;
    _currentItem.reset();
    _playbackPosition.reset();
    _position = Duration::zero();
    _duration = Duration::zero();
    co_await _setWakelock(false);
    if (!guard)
        co_return;
    notifyListeners();
}

void PlayerVm::dispose()
{
    if (isDisposed())
        return;
    ++_stops;
    ++_playToken;
    _watchdogTimer.reset();
    _silenceTimer.reset();
    _completeSub.disconnect();
    _endManualCompletion();
    _positionSub.disconnect();
    _durationSub.disconnect();
    // Guards turn false first: whatever the release below ends finds the object gone.
    ChangeNotifier::dispose();
    _player->release();
    if (_wakeLock)
        disableWithoutWaiting(_wakeLock);
    for (const auto& wait : std::exchange(_playingWaits, {}))
        wait.resolve(false);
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
    try {
        if (on)
            co_await wakeLock->enable();
        else
            co_await wakeLock->disable();
    } catch (const std::exception& e) {
        qCDebug(lcPlayer) << "wake lock failed:" << e.what();
    }
}

// --- re-synchronisation and watchdog ---------------------------------------------------

QCoro::Task<void> PlayerVm::_resyncToServerTime()
{
    const ScopeGuard guard = scope().guard();
    if (!_isRunning || !_venue || _segments.empty())
        co_return;
    const std::uint64_t stops = _stops;
    std::optional<std::string> failure;
    try {
        const DateTime now = _serverNow();
        const std::optional<PlaybackPosition> due = resolvePlaybackPosition(now, _segments);
        _silenceTimer.reset();
        if (!due) {
            co_await _goSilentUntilNextSegment(now);
            co_return;
        }
        _isSilent = false;
        co_await _playAt(*due);
        // A stop meanwhile arms nothing.
        if (guard && stops == _stops)
            _startWatchdogTimer();
    } catch (const AudioSourceException& e) {
        failure = e.message();
    }
    if (!guard || !failure)
        co_return;
    _error = std::move(failure);
    notifyListeners();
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
    const std::uint64_t stops = _stops;

    if (_venue) {
        const std::string branchId = _venue->branchId();
        std::optional<ClaimResult> refused;
        try {
            const std::string deviceId = co_await _deviceId();
            if (!guard || stops != _stops)
                co_return;
            const ClaimResult result = co_await _source.claimBranch(branchId, deviceId);
            if (!result.ok())
                refused = result;
        } catch (...) {
            qCDebug(lcPlayer) << "claim at the watchdog failed:" << detail::describeFailure(std::current_exception()).text.c_str();
        }
        if (!guard || stops != _stops)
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
    if (!guard || stops != _stops)
        co_return;

    if (_clock.now() - _lastProgressAt > kStallLimit) {
        debugPrint("[Player] ilerleme durdu, yeniden konumlanılıyor");
        co_await _resyncToServerTime();
    }
}

// --- the scheduled play request ----------------------------------------------------------

QCoro::Task<void> PlayerVm::_playAt(PlaybackPosition p, std::int64_t skipDepth)
{
    const ScopeGuard guard = scope().guard();
    // A run of tracks the backend does not know is skipped in this loop, one request after
    // another, never by a request awaiting the next (a day of thousands of missing tracks
    // would otherwise nest as deep).
    std::optional<PlaylistMediaItem> playable;
    std::optional<MediaSource> src;
    std::int64_t n = 0;
    while (!playable) {
        if (!_venue || p.segmentIndex() < 0 || p.segmentIndex() >= static_cast<std::int64_t>(_segments.size()))
            co_return;
        const auto& tracks = _segments[static_cast<std::size_t>(p.segmentIndex())].tracks();
        if (p.trackIndex() < 0 || p.trackIndex() >= static_cast<std::int64_t>(tracks.size()))
            co_return;
        const PlaylistMediaItem item = tracks[static_cast<std::size_t>(p.trackIndex())];
        n = ++_playToken;

        // Address and source.
        bool notFound = false;
        try {
            const std::string address = co_await _source.getStreamUrl(*_venue, item);
            if (!guard || _playToken != n)
                co_return;
            src = co_await _resolveSource(address, item);
            if (!guard || _playToken != n)
                co_return;
        } catch (const AudioSourceException& e) {
            // A superseded request ignores every gateway failure.
            if (!guard || _playToken != n)
                co_return;
            if (!e.isNotFound())
                throw;
            notFound = true;
        } catch (...) {
            if (!guard)
                co_return;
            throw;
        }
        if (!notFound) {
            playable = item;
            break;
        }
        debugPrint("[Player] parça çalınamadı, atlanıyor: " + item.id());
        const std::optional<PlaybackPosition> next = co_await _skipToNextPlayable(p, item, skipDepth);
        if (!guard || !next)
            co_return;
        p = *next;
        ++skipDepth;
    }
    const PlaylistMediaItem item = *playable;
    const auto current = [&] { return guard && _playToken == n; };

    _completeSub.disconnect();
    co_await _player->stop();
    if (!current())
        co_return;
    // The source may play to its end before its start is done here (started near its
    // end, a short item, a slow machine): its completion is heard from its load on, and
    // answered once the start has recorded the track.
    bool endedDuringStart = false;
    const ListenerConnection endWatch = _player->onCompleted([&endedDuringStart] { endedDuringStart = true; });

    const bool muted = p.offset() > Duration::zero();
    std::exception_ptr playFailure;
    bool superseded = false;
    try {
        if (muted) {
            _volumeLowered = true;
            co_await _player->setVolume(0.0);
            if (!guard)
                co_return;
            // A stop or a newer request meanwhile: starting this source now would leave
            // it playing after the stop, or overtake the newer request's start.
            superseded = _playToken != n;
        } else {
            // An older muted start gave way without turning the volume up again.
            co_await _restoreVolume();
            if (!guard)
                co_return;
            superseded = _playToken != n;
        }
        if (!superseded) {
            co_await _player->play(*src);
            if (!guard)
                co_return;
            superseded = _playToken != n;
        }
        if (!superseded && muted) {
            if (!co_await _waitForPlaying()) {
                if (!guard)
                    co_return;
                debugPrint("[Player] playing state timeout, seek yine de denenecek");
            }
            if (!guard)
                co_return;
            // A newer request owns the player now: seeking it to this request's place
            // would move the newer track.
            superseded = _playToken != n;
            if (!superseded) {
                co_await _player->seek(_liveOffsetFor(p));
                if (!guard)
                    co_return;
            }
        }
        if (!superseded)
            debugPrint("[Player] playback started successfully at offset=" + offsetText(p.offset()));
    } catch (...) {
        playFailure = std::current_exception();
    }
    if (!guard)
        co_return;
    if (playFailure) {
        const detail::FailureText failure = detail::describeFailure(playFailure);
        debugPrint("[Player] play() THREW: " + failure.text + "\n" + failure.type);
        if (_playToken == n) {
            _error = std::string(kPlayFailedPrefix) + failure.text;
            notifyListeners();
            if (!guard)
                co_return;
        }
    }
    // Only the newest request turns the volume up: a newer muted start has lowered it for
    // its own track, and any other newer owner of the player restores it itself.
    if (muted && _playToken == n) {
        co_await _restoreVolume();
        if (!guard)
            co_return;
    }
    if (playFailure || superseded || _playToken != n)
        co_return;

    _currentItem = item;
    _playbackPosition = p;
    _lastProgressAt = _clock.now();
    _error.reset();
    notifyListeners();
    if (!current())
        co_return;
    scope().spawn(_prefetchNext(p));
    auto advance = _later([this] { return _advanceToNextTrack(); });
    if (endedDuringStart)
        advance();
    else
        _completeSub = _player->onCompleted(std::move(advance));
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
    // Touch nothing of this object here: it may be gone (the caller checks its guard).
    reports.disconnect();
    timeout.reset();
    co_return playing;
}

QCoro::Task<std::optional<PlaybackPosition>> PlayerVm::_skipToNextPlayable(PlaybackPosition p, PlaylistMediaItem failed,
                                                                           std::int64_t skipDepth)
{
    if (p.segmentIndex() < 0 || p.segmentIndex() >= static_cast<std::int64_t>(_segments.size()))
        co_return std::nullopt;
    // The list may have been replaced while the failed request ran.
    const auto& tracks = _segments[static_cast<std::size_t>(p.segmentIndex())].tracks();
    const auto count = static_cast<std::int64_t>(tracks.size());
    if (count == 0 || skipDepth + 1 >= count) {
        debugPrint("[Player] segmentte çalınabilir parça kalmadı, sessize geçiliyor");
        co_await _goSilentUntilNextSegment(_serverNow());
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
    const std::uint64_t stops = _stops;
    try {
        if (!_venue || !_cache || p.segmentIndex() < 0
            || p.segmentIndex() >= static_cast<std::int64_t>(_segments.size()))
            co_return;
        const auto& tracks = _segments[static_cast<std::size_t>(p.segmentIndex())].tracks();
        if (tracks.empty())
            co_return;
        const auto count = static_cast<std::int64_t>(tracks.size());
        const PlaylistMediaItem next = tracks[static_cast<std::size_t>(((p.trackIndex() + 1) % count + count) % count)];
        const QString key = QString::fromStdString(_cacheKey(next));
        const auto cache = _cache;
        if (cache->lookup(key))
            co_return;
        const std::string address = co_await _source.getStreamUrl(*_venue, next);
        if (!guard || stops != _stops)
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
    const QString key = QString::fromStdString(_cacheKey(item));
    std::optional<QString> cached;
    try {
        cached = _cache->lookup(key);
    } catch (const std::exception& e) {
        qCDebug(lcPlayer) << "cache lookup failed:" << e.what();
        co_return MediaSource::remote(remote);
    }
    if (cached)
        co_return MediaSource::localFile(*cached);
    // Played from its address now; the download is for the next time.
    downloadInBackground(_cache, remote, key);
    co_return MediaSource::remote(remote);
}

// --- completion and silence --------------------------------------------------------------

QCoro::Task<void> PlayerVm::_advanceToNextTrack()
{
    if (!_isRunning || !_playbackPosition || _segments.empty())
        co_return;
    const PlaybackPosition p = *_playbackPosition;
    if (p.segmentIndex() < 0 || p.segmentIndex() >= static_cast<std::int64_t>(_segments.size())
        || _segments[static_cast<std::size_t>(p.segmentIndex())].tracks().empty()) {
        co_await _resyncToServerTime();
        co_return;
    }
    const PlaylistSegment& segment = _segments[static_cast<std::size_t>(p.segmentIndex())];
    const auto count = static_cast<std::int64_t>(segment.tracks().size());
    try {
        if (windowHolds(segment, timeOfDay(_serverNow())))
            co_await _playAt(PlaybackPosition(p.segmentIndex(), (p.trackIndex() + 1) % count, Duration::zero()));
        else
            co_await _resyncToServerTime();
    } catch (const AudioSourceException& e) {
        // The next track's address failed: the advance ends here; the watchdog's stall
        // check re-synchronises later.
        qCDebug(lcPlayer) << "advance failed:" << e.message().c_str();
    }
}

QCoro::Task<void> PlayerVm::_goSilentUntilNextSegment(DateTime now)
{
    const ScopeGuard guard = scope().guard();
    // Going silent takes its place among the play requests: whichever came last wins.
    const std::int64_t n = ++_playToken;
    _completeSub.disconnect();
    co_await _player->stop();
    if (!guard || _playToken != n || !_isRunning)
        co_return;
    co_await _restoreVolume();
    if (!guard || _playToken != n)
        co_return;
    _isSilent = true;
    _currentItem.reset();
    _playbackPosition.reset();
    notifyListeners();
    if (!guard || _segments.empty())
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
    _silenceTimer = _clock.singleShot(*wait + kSilenceMargin, _later([this] { return _resyncToServerTime(); }));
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
