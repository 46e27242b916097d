/*
 * Holds a branch's programme for one server day, plus the user's selection of switched-on tracks
 * and their manual order. watch resets the state and reads the server time to fix the clock offset
 * and the day. It then cancels any earlier subscription and subscribes to playback-state updates,
 * whose handler reconciles the selection and order by track id. A generation counter lets only the
 * newest watch proceed past each await. A periodic day check calls watch again once the server's
 * date differs from the day shown.
 */
#include "app/vm/music_vm.h"

#include "app/services/audio_source.h"
#include "app/services/server_clock.h"
#include "platform/platform_context.h"
#include "support/logging.h"

#include <QDebug>

#include <array>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace velmora {
namespace {

// Indexed by weekday minus one; dayName reads it only for weekday values 1 to 7 and returns an
// empty name otherwise.
constexpr std::array<std::string_view, 7> kWeekdayNames{
    "Pazartesi", "Salı", "Çarşamba", "Perşembe", "Cuma", "Cumartesi", "Pazar",
};

// Midnight of `value`'s calendar date, as a local date-time.
DateTime localMidnightOf(const DateTime& value)
{
    // Drops the time of day, so two instants of one date compare equal in the day check.
    return DateTime::local(value.year(), value.month(), value.day());
}

} // namespace

MusicVm::MusicVm(AudioSource& source)
    : MusicVm(source, PlatformContext::current().clock())
{
}

// _day holds the local clock's current instant, not a midnight, until the first watch replaces it.
MusicVm::MusicVm(AudioSource& source, Clock& clock)
    : _source(source)
    , _clock(clock)
    , _day(clock.now())
{
}

QCoro::Task<void> MusicVm::watch(Venue venue)
{
    const ScopeGuard guard = scope().guard();
    // Example: watch A takes 1, then watch B takes 2 while A awaits the server time; A resumes,
    // sees 2, and returns without touching anything.
    const std::uint64_t generation = ++_watchGeneration;
    _venue = venue;
    _isLoading = true;
    _error.reset();
    // Until the first update arrives, the permission comes from the venue record.
    _canChangePlaylistSongs = venue.canChangePlaylistSongs();
    notifyListeners();

    const DateTime serverNow = co_await _source.getServerTime();
    if (!guard || generation != _watchGeneration)
        co_return;
    // The offset lets _checkDay derive the server time from the local clock without asking the
    // server again.
    _serverClockOffset = ServerClock::offsetOf(serverNow, _clock.now());
    _day = localMidnightOf(serverNow);

    if (_stateSub) {
        // A newer watch that starts meanwhile cancels the same subscription and waits for
        // the same teardown; the newest watch alone goes on to subscribe.
        Subscription previous = *_stateSub;
        co_await previous.cancel();
        if (!guard || generation != _watchGeneration)
            co_return;
        // Reached only by the newest watch; older ones return above and leave the field to it.
        _stateSub.reset();
    }

    try {
        // Errors raised once the stream is running reach _onError, not this catch.
        Stream<PlaybackStateUpdate> updates = _source.watchPlaybackState(venue, _day);
        _stateSub = updates.listen(scope().guarded([this](PlaybackStateUpdate update) { _onUpdate(update); }),
                                   scope().guarded([this](std::exception_ptr error) { _onError(error); }));
        scope().hold(*_stateSub);
    } catch (const std::exception& failure) {
        // The branch record names no document the database accepts: nothing to follow.
        qCWarning(lcVm) << "MusicVm: the broadcast could not be opened:" << failure.what();
        _isLoading = false;
        _error = std::string(kLoadFailedText);
        notifyListeners();
    }
    // Armed on both the success path and the failure path, so a failed open is retried when the
    // day changes.
    _armDayRolloverTimer();
}

void MusicVm::_onUpdate(const PlaybackStateUpdate& update)
{
    _isLoading = false;
    if (update.ok()) {
        _error.reset();
        // Must run before _segments is overwritten, because it compares the previous list with the
        // new one.
        _reconcileManualState(update.segments());
        _segments = update.segments();
        _canChangePlaylistSongs = update.canChangePlaylistSongs();
        _planId = update.planId();
    } else {
        _error = update.message().value_or(std::string(kLoadFailedText));
        // With _segments empty, the next ok update finds every track new and switches them all on.
        _segments.clear();
        _activeIds.clear();
        _canChangePlaylistSongs = false;
        _planId.clear();
    }
    notifyListeners();
}

void MusicVm::_onError(std::exception_ptr error)
{
    _isLoading = false;
    try {
        // Rethrown only to tell the type apart: an AudioSourceException carries its own message,
        // anything else shows kLoadFailedText.
        std::rethrow_exception(error);
    } catch (const AudioSourceException& failure) {
        _error = failure.message();
    } catch (...) {
        _error = std::string(kLoadFailedText);
    }
    // Unlike a failed update, a stream error keeps the permission, the plan id and the manual
    // order.
    _segments.clear();
    _activeIds.clear();
    notifyListeners();
}

void MusicVm::_reconcileManualState(const std::vector<PlaylistSegment>& next)
{
    // Views into the previous list, the new list and the manual order stay valid until
    // the new order is swapped in at the end.
    std::unordered_set<std::string_view> oldIds;
    for (const auto& segment : _segments)
        for (const auto& track : segment.tracks())
            oldIds.insert(track.id());

    std::vector<std::string_view> newInDayOrder;
    std::unordered_set<std::string_view> newIds;
    for (const auto& segment : next)
        for (const auto& track : segment.tracks()) {
            newInDayOrder.push_back(track.id());
            newIds.insert(track.id());
        }

    std::erase_if(_activeIds, [&](const std::string& id) { return !newIds.contains(id); });
    // Example: the old day is A,B with only A on, and the new day is B,C. A is erased, B stays
    // off, and C is new and switched on.
    for (const std::string_view id : newInDayOrder)
        if (!oldIds.contains(id))
            _activeIds.emplace(id);

    // Snapshot of the old order, so that ids already placed are not appended a second time.
    const std::unordered_set<std::string_view> oldOrder(_manualOrder.begin(), _manualOrder.end());
    std::vector<std::string> order;
    order.reserve(newInDayOrder.size());
    // Kept ids keep their manual place and new ids follow in day order. Example: order B,A with
    // new day A,C,C gives A,C,C.
    for (const auto& id : _manualOrder)
        if (newIds.contains(id))
            order.push_back(id);
    for (const std::string_view id : newInDayOrder)
        if (!oldOrder.contains(id))
            order.emplace_back(id);
    _manualOrder = std::move(order);
}

std::vector<PlaylistMediaItem> MusicVm::dayTracks() const
{
    std::vector<PlaylistMediaItem> tracks;
    for (const auto& segment : _segments)
        tracks.insert(tracks.end(), segment.tracks().begin(), segment.tracks().end());
    return tracks;
}

std::vector<PlaylistMediaItem> MusicVm::manualTracks() const
{
    // Id to place; places in order of first occurrence holding the last occurrence's item.
    struct Place {
        const PlaylistMediaItem* item;
        bool taken;
    };
    std::vector<Place> places;
    std::unordered_map<std::string_view, std::size_t> placeOf;
    for (const auto& segment : _segments)
        for (const auto& track : segment.tracks()) {
            const auto [found, added] = placeOf.try_emplace(track.id(), places.size());
            if (added)
                places.push_back({&track, false});
            else
                places[found->second].item = &track;
        }

    std::vector<PlaylistMediaItem> tracks;
    tracks.reserve(places.size());
    for (const auto& id : _manualOrder) {
        const auto found = placeOf.find(id);
        // Ids the day lacks, and repeats in the order, are skipped, so each id appears once.
        if (found == placeOf.end() || places[found->second].taken)
            continue;
        places[found->second].taken = true;
        tracks.push_back(*places[found->second].item);
    }
    // Example: day A,B,A,C with order C,A gives C,A,B.
    for (const auto& place : places)
        if (!place.taken)
            tracks.push_back(*place.item);
    return tracks;
}

std::vector<PlaylistSegment> MusicVm::activeSegments() const
{
    std::vector<PlaylistSegment> active;
    for (const auto& segment : _segments) {
        std::vector<PlaylistMediaItem> tracks;
        for (const auto& track : segment.tracks())
            if (_activeIds.contains(track.id()))
                tracks.push_back(track);
        // A kept segment retains its start and duration even when only some of its tracks are on.
        if (!tracks.empty())
            active.emplace_back(segment.startTime(), segment.duration(), std::move(tracks));
    }
    return active;
}

std::string MusicVm::dayName() const
{
    const int weekday = _day.weekday();
    if (weekday < 1 || weekday > 7)
        return {};
    return std::string(kWeekdayNames[weekday - 1]);
}

bool MusicVm::isActive(const PlaylistMediaItem& item) const
{
    return _activeIds.contains(item.id());
}

void MusicVm::toggle(const PlaylistMediaItem& item)
{
    // Without the permission nothing changes and no listener is notified.
    if (!_canChangePlaylistSongs)
        return;
    // erase returns 0 when the id is absent, so the same call switches the track either off or on.
    if (!_activeIds.erase(item.id()))
        _activeIds.insert(item.id());
    notifyListeners();
}

void MusicVm::reorderManual(int oldIndex, int newIndex)
{
    if (!_canChangePlaylistSongs)
        return;
    // Indices refer to manualTracks, not to _manualOrder, which may hold repeats or ids the day
    // lacks.
    const std::vector<PlaylistMediaItem> shown = manualTracks();
    const auto n = static_cast<int>(shown.size());
    // The reorderable list hands only positions inside it; anything else is ignored
    // before the order is touched.
    if (oldIndex < 0 || oldIndex >= n || newIndex < 0 || newIndex > n)
        return;
    // When the lengths differ, the order is rebuilt from the shown list before the move.
    if (static_cast<int>(_manualOrder.size()) != n) {
        std::vector<std::string> ids;
        ids.reserve(shown.size());
        for (const auto& item : shown)
            ids.push_back(item.id());
        _manualOrder = std::move(ids);
    }
    std::string moved = std::move(_manualOrder[oldIndex]);
    _manualOrder.erase(_manualOrder.begin() + oldIndex);
    // Example: moving index 1 to 3 in A,B,C,D removes B, giving A,C,D, then inserts at 2, giving
    // A,C,B,D; newIndex n appends.
    const int target = newIndex > oldIndex ? newIndex - 1 : newIndex;
    _manualOrder.insert(_manualOrder.begin() + target, std::move(moved));
    notifyListeners();
}

void MusicVm::_armDayRolloverTimer()
{
    _rolloverTimer = _clock.periodic(kDayCheckInterval, scope().guarded([this] { _checkDay(); }));
}

void MusicVm::_checkDay()
{
    // No watch has run yet, so there is no venue to follow.
    if (!_venue)
        return;
    // Example: with an offset of +2 min at local 23:59, the server date is already the next day,
    // so watch restarts.
    const DateTime serverToday = localMidnightOf(ServerClock::at(_clock.now(), _serverClockOffset));
    // The new watch takes a newer generation, which makes any watch still running give way.
    if (serverToday != _day)
        scope().spawn(watch(*_venue));
}

void MusicVm::dispose()
{
    // Stops the day check before the base dispose cancels what the scope holds.
    _rolloverTimer.reset();
    // The scope cancels the broadcast subscription without waiting for its teardown.
    ChangeNotifier::dispose();
}

} // namespace velmora
