#include "app/vm/player_vm.h"

#include "app/services/audio_source.h"
#include "app/vm/player_vm_failure.h"
#include "platform/audio_player.h"
#include "support/logging.h"

// The mode switch, programme updates and manual playback of PlayerVm; the scheduled
// engine, the order of requests and the start sequence they build on are in player_vm.cpp.

namespace velmora {
namespace {

// The index of the first item of `queue` with `id`, or none.
std::optional<std::int64_t> indexOf(const std::vector<PlaylistMediaItem>& queue, const std::string& id)
{
    for (std::size_t i = 0; i < queue.size(); ++i)
        if (queue[i].id() == id)
            return static_cast<std::int64_t>(i);
    return std::nullopt;
}

} // namespace

// --- mode switch ------------------------------------------------------------------------

QCoro::Task<void> PlayerVm::setMode(PlayerMode mode)
{
    const ScopeGuard guard = scope().guard();
    if (mode == _mode)
        co_return;
    co_await stopPlayback();
    if (!guard)
        co_return;
    _mode = mode;
    notifyListeners();
}

QCoro::Task<void> PlayerVm::stopPlayback()
{
    if (_mode == PlayerMode::manual)
        co_await stopManual();
    else
        co_await stop();
}

// --- programme updates ------------------------------------------------------------------

QCoro::Task<void> PlayerVm::updateSegments(std::vector<PlaylistSegment> segments, std::string planId)
{
    // A stop ends the run at once: an update handed over meanwhile is not kept.
    if (!_isRunning)
        co_return;
    if (_sameProgramme(_segments, segments) && planId == _planId)
        co_return;
    std::vector<PlaylistSegment> previous = std::exchange(_segments, std::move(segments));
    const std::string previousPlanId = std::exchange(_planId, std::move(planId));
    if (_segments.empty()) {
        _error = std::string(kNoTracksText);
        co_await stop();
        co_return;
    }
    if (_planId == previousPlanId && _sameSchedule(previous, _segments) && _currentItem) {
        // The schedule is the same: the playing segment has the same index in both lists.
        const std::int64_t playing = _playbackPosition ? _playbackPosition->segmentIndex() : -1;
        if (auto found = _locate(_currentItem->id(), _segments, playing)) {
            // The track plays on; only its place in the list moves (where it is repeated
            // in its segment, the repetition that plays).
            _playbackPosition = _playbackPosition ? _placeNow(*_currentItem, *_playbackPosition).value_or(*found) : *found;
            co_return;
        }
        if (auto successor = _successorId(_currentItem->id(), previous, playing)) {
            if (auto found = _locate(*successor, _segments, playing)) {
                RequestOrder::Request request = _takeTurn();
                const Ticket ticket = request.ticket();
                co_await _playScheduled(ticket, *found, ScheduledRequest::successor);
                co_await _endRequest(ticket);
                co_return;
            }
        }
    }
    RequestOrder::Request request = _takeTurn();
    const Ticket ticket = request.ticket();
    co_await _resyncToServerTime(ticket);
    co_await _endRequest(ticket);
}

bool PlayerVm::_sameSchedule(const std::vector<PlaylistSegment>& a, const std::vector<PlaylistSegment>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].startTime() != b[i].startTime() || a[i].duration() != b[i].duration())
            return false;
    return true;
}

bool PlayerVm::_sameProgramme(const std::vector<PlaylistSegment>& a, const std::vector<PlaylistSegment>& b)
{
    if (!_sameSchedule(a, b))
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto& x = a[i].tracks();
        const auto& y = b[i].tracks();
        if (x.size() != y.size())
            return false;
        for (std::size_t k = 0; k < x.size(); ++k)
            if (x[k].id() != y[k].id())
                return false;
    }
    return true;
}

std::optional<PlaybackPosition> PlayerVm::_locate(const std::string& id, const std::vector<PlaylistSegment>& segments,
                                                  std::int64_t preferred)
{
    const auto count = static_cast<std::int64_t>(segments.size());
    const auto findIn = [&](std::int64_t i) -> std::optional<PlaybackPosition> {
        const auto& tracks = segments[std::size_t(i)].tracks();
        for (std::size_t k = 0; k < tracks.size(); ++k)
            if (tracks[k].id() == id)
                return PlaybackPosition(i, std::int64_t(k), Duration::zero());
        return std::nullopt;
    };
    if (preferred >= 0 && preferred < count)
        if (auto found = findIn(preferred))
            return found;
    for (std::int64_t i = 0; i < count; ++i)
        if (i != preferred)
            if (auto found = findIn(i))
                return found;
    return std::nullopt;
}

std::optional<std::string> PlayerVm::_successorId(const std::string& id, const std::vector<PlaylistSegment>& segments,
                                                  std::int64_t preferred)
{
    const auto found = _locate(id, segments, preferred);
    if (!found)
        return std::nullopt;
    const auto& tracks = segments[std::size_t(found->segmentIndex())].tracks();
    if (tracks.size() < 2)
        return std::nullopt;
    return tracks[std::size_t((found->trackIndex() + 1) % std::int64_t(tracks.size()))].id();
}

// --- manual playback --------------------------------------------------------------------

std::optional<PlaylistMediaItem> PlayerVm::manualNowPlaying() const
{
    if (!_manualIndex || *_manualIndex < 0 || *_manualIndex >= static_cast<std::int64_t>(_manualQueue.size()))
        return std::nullopt;
    return _manualQueue[static_cast<std::size_t>(*_manualIndex)];
}

void PlayerVm::updateManualQueue(std::vector<PlaylistMediaItem> queue)
{
    const auto playing = manualNowPlaying();
    _manualQueue = std::move(queue);
    _manualIndex.reset();
    if (playing) {
        _manualIndex = indexOf(_manualQueue, playing->id());
    }
    notifyListeners();
}

QCoro::Task<void> PlayerVm::playManualAt(Venue venue, std::vector<PlaylistMediaItem> queue, std::int64_t index)
{
    if (index < 0 || index >= static_cast<std::int64_t>(queue.size()))
        co_return;
    RequestOrder::Request request = _takeTurn(RequestOrder::Kind::start);
    _manualQueue = std::move(queue);
    co_await _playManual(std::move(request), std::move(venue), index);
}

QCoro::Task<void> PlayerVm::_playManual(RequestOrder::Request request, Venue venue, std::int64_t index)
{
    const ScopeGuard guard = scope().guard();
    const Ticket ticket = request.ticket();
    _venue = venue;
    // Scheduled playback ends without stop(): its work under way gives way to this
    // request, its timers go; the player is stopped only once the new source is ready.
    ++_run;
    _watchdogTimer.reset();
    _silenceTimer.reset();
    _isRunning = false;
    _isSilent = false;
    _error.reset();
    // Items the backend does not know are skipped in this loop, each for the item after
    // it in the queue as it stands then, never by a start awaiting the next one (a long
    // run of missing items would otherwise nest as deep).
    for (;;) {
        ++_playToken;
        _manualIndex = index;
        notifyListeners();
        if (!ticket.current())
            co_return;
        const PlaylistMediaItem item = _manualQueue[static_cast<std::size_t>(index)];

        std::optional<std::string> failure;
        bool notFound = false;
        std::optional<MediaSource> src;
        try {
            const std::string address = co_await _source.getStreamUrl(venue, item);
            if (!ticket.current())
                co_return;
            src = co_await _resolveSource(address, item);
            if (!ticket.current())
                co_return;
        } catch (const AudioSourceException& e) {
            if (!ticket.current())
                co_return;
            if (e.isNotFound())
                notFound = true;
            else
                failure = e.message();
        } catch (...) {
            if (!ticket.current())
                co_return;
            failure = std::string(kPlayFailedPrefix) + detail::describeFailure(std::current_exception()).text;
        }

        if (failure) {
            // The player was not touched: what played before plays on, and is what the
            // screen names again; with nothing playing the failed item stays named.
            _error = std::move(failure);
            std::optional<std::int64_t> playing;
            if (_currentItem && _recorded && _recorded->manual && !_recorded->ended) {
                playing = indexOf(_manualQueue, _currentItem->id());
            }
            if (playing) {
                _manualIndex = playing;
                break;
            }
            // What played before was stopped by a start this one overtook, or ended; and
            // what that start may have loaded is nobody's to hear.
            _manualPlaying = false;
            _currentItem.reset();
            try {
                co_await _silencePlayer(ticket);
            } catch (const std::exception& e) {
                qCDebug(lcPlayer) << "player not stopped after a failed start:" << e.what();
            }
            break;
        }
        if (notFound) {
            // The item after the missing one, in the queue as it stands now.
            if (_manualIndex && *_manualIndex + 1 < static_cast<std::int64_t>(_manualQueue.size())) {
                index = *_manualIndex + 1;
                continue;
            }
            // Nothing after it: the queue has ended and nothing sounds any more.
            try {
                co_await _silencePlayer(ticket);
            } catch (const std::exception& e) {
                qCDebug(lcPlayer) << "player not stopped at the end of the queue:" << e.what();
            }
            if (!ticket.current())
                co_return;
            _manualPlaying = false;
            _currentItem.reset();
            break;
        }

        StartResult started;
        try {
            started = co_await _startSource(ticket, *src, std::nullopt, true, false);
        } catch (...) {
            // The player could not even be stopped.
            if (!ticket.current())
                co_return;
            started = StartResult{StartOutcome::failed, 0, detail::describeFailure(std::current_exception()).text};
        }
        if (!ticket.current() || started.outcome == StartOutcome::overtaken)
            co_return;
        if (started.outcome == StartOutcome::failed) {
            _error = std::string(kPlayFailedPrefix) + started.failure;
            _forgetRecorded();
            _manualPlaying = false;
            break;
        }
        _currentItem = item;
        _manualPlaying = true;
        // The queue may have changed meanwhile: the index follows the item.
        if (!(_manualIndex && *_manualIndex < static_cast<std::int64_t>(_manualQueue.size())
              && _manualQueue[static_cast<std::size_t>(*_manualIndex)].id() == item.id())) {
            _manualIndex = indexOf(_manualQueue, item.id());
        }
        _record(started.load, true, started.outcome == StartOutcome::endedDuringStart);
        break;
    }
    co_await _endRequest(ticket);
    if (!guard)
        co_return;
    if (ticket.current())
        request.finish();
    notifyListeners();
}

QCoro::Task<void> PlayerVm::_playNextManual()
{
    const ScopeGuard guard = scope().guard();
    if (!_venue)
        co_return;
    if (!_manualIndex) {
        // The item that ended had left the queue: nothing follows it and nothing plays.
        _manualPlaying = false;
        _currentItem.reset();
        _recorded.reset();
        co_await _setWakelock(false);
        if (!guard)
            co_return;
        notifyListeners();
        co_return;
    }
    if (*_manualIndex + 1 < static_cast<std::int64_t>(_manualQueue.size())) {
        co_await playManualAt(*_venue, _manualQueue, *_manualIndex + 1);
        co_return;
    }
    _manualPlaying = false;
    _currentItem.reset();
    _recorded.reset();
    notifyListeners();
}

QCoro::Task<void> PlayerVm::manualPlayPause()
{
    // While an item is being started there is nothing of it to pause yet: the press would
    // pause the item that is going, and the one coming would sound with the machine let go.
    if (!manualNowPlaying() || isBusy())
        co_return;
    // Not a place in the order: it acts after its wait only while nothing newer came.
    const Ticket seen = _order.newest(scope().guard());
    const bool playing = !_manualPlaying;
    if (playing) {
        // The machine is kept awake before the sound comes back, and let go after it went.
        co_await _setWakelock(true);
        if (!seen.current())
            co_return;
        co_await _player->resume();
    } else {
        co_await _player->pause();
    }
    if (!seen.current())
        co_return;
    _manualPlaying = playing;
    if (!playing) {
        co_await _setWakelock(false);
        if (!seen.current())
            co_return;
    }
    notifyListeners();
}

QCoro::Task<void> PlayerVm::manualNext()
{
    if (_venue && _manualIndex && *_manualIndex + 1 < static_cast<std::int64_t>(_manualQueue.size()))
        co_await playManualAt(*_venue, _manualQueue, *_manualIndex + 1);
}

QCoro::Task<void> PlayerVm::manualPrevious()
{
    if (_venue && _manualIndex && *_manualIndex - 1 >= 0)
        co_await playManualAt(*_venue, _manualQueue, *_manualIndex - 1);
}

QCoro::Task<void> PlayerVm::manualSeek(Duration position)
{
    return _player->seek(position);
}

QCoro::Task<void> PlayerVm::stopManual()
{
    const ScopeGuard guard = scope().guard();
    // Manual requests under way give way to this one.
    RequestOrder::Request request = _takeTurn();
    const Ticket ticket = request.ticket();
    co_await _silencePlayer(ticket);
    if (!ticket.current())
        co_return;
    _manualPlaying = false;
    _manualIndex.reset();
    _position = Duration::zero();
    _duration = Duration::zero();
    _currentItem.reset();
    co_await _setWakelock(false);
    if (!guard)
        co_return;
    request.finish();
    notifyListeners();
}

} // namespace velmora
