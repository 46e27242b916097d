#include "app/vm/player_vm.h"

#include "app/services/audio_source.h"
#include "app/vm/player_vm_failure.h"
#include "platform/audio_player.h"

// The mode switch, programme updates and manual playback of PlayerVm; the scheduled
// engine they build on is in player_vm.cpp.

namespace velmora {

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
        if (auto found = _locate(_currentItem->id(), _segments)) {
            _playbackPosition = *found;
            co_return;
        }
        if (auto successor = _successorId(_currentItem->id(), previous)) {
            if (auto found = _locate(*successor, _segments)) {
                co_await _playAt(*found);
                co_return;
            }
        }
    }
    co_await _resyncToServerTime();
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

std::optional<PlaybackPosition> PlayerVm::_locate(const std::string& id, const std::vector<PlaylistSegment>& segments)
{
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& tracks = segments[i].tracks();
        for (std::size_t k = 0; k < tracks.size(); ++k)
            if (tracks[k].id() == id)
                return PlaybackPosition(std::int64_t(i), std::int64_t(k), Duration::zero());
    }
    return std::nullopt;
}

std::optional<std::string> PlayerVm::_successorId(const std::string& id, const std::vector<PlaylistSegment>& segments)
{
    const auto found = _locate(id, segments);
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
        for (std::size_t i = 0; i < _manualQueue.size(); ++i) {
            if (_manualQueue[i].id() == playing->id()) {
                _manualIndex = static_cast<std::int64_t>(i);
                break;
            }
        }
    }
    notifyListeners();
}

QCoro::Task<void> PlayerVm::playManualAt(Venue venue, std::vector<PlaylistMediaItem> queue, std::int64_t index)
{
    const ScopeGuard guard = scope().guard();
    if (index < 0 || index >= static_cast<std::int64_t>(queue.size()))
        co_return;
    _venue = venue;
    _manualQueue = std::move(queue);
    // Items the backend does not know are skipped in this loop, each by a new start of the
    // item after it (as the completion of an item would start it), never by a start
    // awaiting the next one: a long run of missing items would otherwise nest as deep.
    std::uint64_t request = 0;
    for (bool skipped = true; skipped;) {
        skipped = false;
        // Scheduled playback ends without stop(): its work under way gives up, its timers
        // and completion listener go; the player is stopped only once the new source is
        // ready.
        ++_stops;
        ++_playToken;
        _watchdogTimer.reset();
        _silenceTimer.reset();
        _completeSub.disconnect();
        _isRunning = false;
        _isSilent = false;
        _manualIndex = index;
        _error.reset();
        _isBusy = true;
        // The newest request is the one heard; older ones give up at their next wait.
        request = ++_manualRequests;
        _manualRunning = request;
        notifyListeners();
        if (!guard)
            co_return;
        const auto current = [&] { return guard && request == _manualRequests; };
        const PlaylistMediaItem item = _manualQueue[static_cast<std::size_t>(index)];

        bool notFound = false;
        try {
            const std::string address = co_await _source.getStreamUrl(venue, item);
            if (current()) {
                const MediaSource src = co_await _resolveSource(address, item);
                if (current()) {
                    _endManualCompletion();
                    co_await _player->stop();
                    // An item may play to its end before its start is done here (a
                    // short one, a slow wake lock): its completion is heard from its
                    // load on.
                    bool endedDuringStart = false;
                    const ListenerConnection endWatch =
                        _player->onCompleted([&endedDuringStart] { endedDuringStart = true; });
                    // A superseded muted start of scheduled playback may have left the
                    // volume lowered.
                    if (current())
                        co_await _restoreVolume();
                    if (current())
                        co_await _player->play(src);
                    if (current())
                        co_await _setWakelock(true);
                    if (current()) {
                        _currentItem = item;
                        _manualPlaying = true;
                        auto next = _later(_manualCompletions, [this] { return _playNextManual(); });
                        if (endedDuringStart)
                            next();
                        else
                            _manualCompleteSub = _player->onCompleted(std::move(next));
                    }
                }
            }
        } catch (const AudioSourceException& e) {
            if (current()) {
                if (e.isNotFound()) {
                    notFound = true;
                } else {
                    _error = e.message();
                    _manualPlaying = false;
                }
            }
        } catch (...) {
            if (current()) {
                _error = std::string(kPlayFailedPrefix) + detail::describeFailure(std::current_exception()).text;
                _manualPlaying = false;
            }
        }
        if (!guard)
            co_return;
        if (notFound && _venue && _manualIndex) {
            // The item after the missing one, in the queue as it stands now; after the
            // last one the queue has ended.
            if (*_manualIndex + 1 < static_cast<std::int64_t>(_manualQueue.size())) {
                // The finished attempt hands "busy" on to the next one.
                if (_manualRunning == request)
                    _manualRunning.reset();
                venue = *_venue;
                index = *_manualIndex + 1;
                skipped = true;
            } else {
                _manualPlaying = false;
                _currentItem.reset();
                notifyListeners();
            }
        }
    }
    // Busy until the newest request has ended; one it superseded changes nothing here.
    if (_manualRunning == request) {
        _manualRunning.reset();
        _isBusy = false;
    }
    notifyListeners();
}

void PlayerVm::_endManualCompletion()
{
    ++_manualCompletions;
    _manualCompleteSub.disconnect();
}

QCoro::Task<void> PlayerVm::_playNextManual()
{
    const ScopeGuard guard = scope().guard();
    if (!_venue)
        co_return;
    if (!_manualIndex) {
        // The item that ended had left the queue: nothing follows it and nothing plays.
        _endManualCompletion();
        _manualPlaying = false;
        _currentItem.reset();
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
    notifyListeners();
}

QCoro::Task<void> PlayerVm::manualPlayPause()
{
    const ScopeGuard guard = scope().guard();
    if (!manualNowPlaying())
        co_return;
    const bool playing = !_manualPlaying;
    if (playing)
        co_await _player->resume();
    else
        co_await _player->pause();
    if (!guard)
        co_return;
    _manualPlaying = playing;
    co_await _setWakelock(playing);
    if (!guard)
        co_return;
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
    // Manual requests under way give up.
    ++_manualRequests;
    if (_manualRunning) {
        _manualRunning.reset();
        _isBusy = false;
    }
    _endManualCompletion();
    co_await _player->stop();
    if (!guard)
        co_return;
    _manualPlaying = false;
    _manualIndex.reset();
    _position = Duration::zero();
    _duration = Duration::zero();
    _currentItem.reset();
    co_await _setWakelock(false);
    if (!guard)
        co_return;
    notifyListeners();
}

} // namespace velmora
