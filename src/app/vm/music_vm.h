#pragma once

#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "support/change_notifier.h"
#include "support/clock.h"
#include "support/date_time.h"
#include "support/duration.h"
#include "support/subscription.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmora {

class AudioSource;
class PlaybackStateUpdate;

// The registered branch's programme for the current server day, with the user's two
// choices on top of it: which tracks are switched on for scheduled playback, and the order
// of the day's tracks in manual mode. Tracks are known by their id alone, so an item that a
// later update rebuilds keeps its state. A check every minute follows the next day once
// the server's date has moved on.
class MusicVm : public ChangeNotifier {
public:
    // The clock of the current platform context.
    explicit MusicVm(AudioSource& source);
    // `source` and `clock` must outlive the view-model.
    MusicVm(AudioSource& source, Clock& clock);

    // "Liste yüklenirken bir hata oluştu.": the broadcast failed in a way that carries no
    // text for the user.
    static constexpr std::string_view kLoadFailedText = "Liste yüklenirken bir hata oluştu.";
    // The day check's period.
    static constexpr Duration kDayCheckInterval = std::chrono::seconds(60);

    // Follows `venue`'s broadcast for the current server day; completes once the new
    // subscription and the day check are in place. The lists keep what the previous
    // subscription gave until the new one's first update reconciles against them. When
    // the broadcast cannot even be opened (ids the document database refuses) the list
    // shows kLoadFailedText; the day check is armed either way.
    QCoro::Task<void> watch(Venue venue);

    // Every track of the day, segment by segment, repeats kept. A new list.
    std::vector<PlaylistMediaItem> dayTracks() const;
    // The day's tracks in the user's manual order, each id once; tracks the order does not
    // name yet follow in day order. A new list.
    std::vector<PlaylistMediaItem> manualTracks() const;
    // The segments with only their switched-on tracks; segments left empty are dropped.
    std::vector<PlaylistSegment> activeSegments() const;
    // The Turkish weekday name of `day`.
    std::string dayName() const;
    // Whether `item` is switched on (whatever the permission).
    bool isActive(const PlaylistMediaItem& item) const;
    // Switches `item` on or off; only with the permission.
    void toggle(const PlaylistMediaItem& item);
    // Moves the entry at `oldIndex` of manualTracks to `newIndex`, counted before the
    // entry is taken out (0 to n); only with the permission. Notifies also when the order
    // stays the same. Positions outside the list change nothing.
    void reorderManual(int oldIndex, int newIndex);

    void dispose() override;

    const std::optional<Venue>& venue() const { return _venue; }
    // As the last ok update gave them (ascending start).
    const std::vector<PlaylistSegment>& segments() const { return _segments; }
    const std::unordered_set<std::string>& activeIds() const { return _activeIds; }
    const std::vector<std::string>& manualOrder() const { return _manualOrder; }
    bool isLoading() const { return _isLoading; }
    const std::optional<std::string>& error() const { return _error; }
    // Midnight of the server day shown, as a local date-time.
    const DateTime& day() const { return _day; }
    bool canChangePlaylistSongs() const { return _canChangePlaylistSongs; }
    const std::string& planId() const { return _planId; }

    // Brings the selection and the manual order in line with `next` while `segments` still
    // holds the previous list: tracks new to the day arrive switched on and are appended to
    // the manual order (as often as they occur); tracks that left are dropped from both.
    // Linear in the number of tracks. Called by the update handler.
    void _reconcileManualState(const std::vector<PlaylistSegment>& next);

private:
    void _onUpdate(const PlaybackStateUpdate& update);
    void _onError(std::exception_ptr error);
    void _armDayRolloverTimer();
    void _checkDay();

    AudioSource& _source;
    Clock& _clock;
    std::optional<Venue> _venue;
    std::optional<Subscription> _stateSub;
    TimerHandle _rolloverTimer;
    std::vector<PlaylistSegment> _segments;
    std::unordered_set<std::string> _activeIds;
    std::vector<std::string> _manualOrder;
    bool _isLoading = false;
    std::optional<std::string> _error;
    DateTime _day;
    bool _canChangePlaylistSongs = false;
    std::string _planId;

    // The server clock minus the local clock, as the last watch found them; the day check
    // reads the server's date through it.
    Duration _serverClockOffset{0};
    // Counts watches: an older watch that resumes after a newer one began leaves the
    // subscription to the newer one.
    std::uint64_t _watchGeneration = 0;
};

} // namespace velmora
