#pragma once

#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "support/change_notifier.h"
#include "support/clock.h"
#include "support/date_time.h"
#include "support/deferred.h"
#include "support/duration.h"
#include "support/listener_list.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class AudioPlayer;
class AudioSource;
class FileCache;
class MediaSource;
class PlatformContext;
class WakeLock;

// A place in the day's schedule: a segment of the list it was computed from, one of
// that segment's tracks, and how far into that track playback is due. The indexes refer
// to that list alone.
class PlaybackPosition {
public:
    PlaybackPosition(std::int64_t segmentIndex, std::int64_t trackIndex, Duration offset)
        : _segmentIndex(segmentIndex)
        , _trackIndex(trackIndex)
        , _offset(offset)
    {
    }

    std::int64_t segmentIndex() const { return _segmentIndex; }
    std::int64_t trackIndex() const { return _trackIndex; }
    Duration offset() const { return _offset; }

private:
    std::int64_t _segmentIndex;
    std::int64_t _trackIndex;
    Duration _offset;
};

// Scheduled playback follows the server clock; manual playback walks the user's list.
enum class PlayerMode : int {
    scheduled = 0,
    manual = 1,
};

// "scheduled" or "manual".
std::string_view name(PlayerMode mode);
// "PlayerMode.scheduled" or "PlayerMode.manual".
std::string toString(PlayerMode mode);

// The view-model of playback. In scheduled mode it plays the branch's day in step with
// the server clock: whenever it (re)synchronises it plays the track due now at the offset
// due now (a start part-way through is muted until the player has been sought there),
// each following track of a segment from its beginning, and between segments it waits
// silently for the next one. A watchdog every 300 s claims the branch again, re-reads the
// server time and re-synchronises when the player has reported no progress for more than
// 30 s.
//
// Invariants: `isSilent` only while `isRunning`; in scheduled mode `currentItem` and
// `playbackPosition` are set and cleared together; `playToken` only grows by one: at each
// scheduled play request, each time playback goes silent, and at each stop, dispose and
// manual start, which thereby supersede the requests under way; a request (or a silence)
// whose number is no longer the newest records nothing, sets no error, arms nothing and
// leaves the player's volume to the newest. Once stopped or disposed, no timer, report
// listener or completion listener of scheduled playback acts; the completion listener of
// a manual item acts until that item is replaced or manual playback stops. After dispose
// no coroutine of it touches the object again.
class PlayerVm : public ChangeNotifier {
public:
    // This installation's device id, for the claims of the watchdog.
    using DeviceIdProvider = std::function<QCoro::Task<std::string>()>;

    // A new player from the current platform context's factory, its shared file cache,
    // wake lock and clock; the device id from DeviceIdentity::getOrCreate. Throws
    // std::logic_error when the context has no audio-player factory.
    explicit PlayerVm(AudioSource& source);
    // Each service given directly (tests, and several simulated devices in one process).
    // `cache` and `wakeLock` may be null: tracks are then played from their addresses,
    // and the machine is not kept awake.
    PlayerVm(AudioSource& source, std::unique_ptr<AudioPlayer> player, std::shared_ptr<FileCache> cache,
             std::shared_ptr<WakeLock> wakeLock, DeviceIdProvider deviceId, Clock& clock);
    ~PlayerVm() override;

    // Plays `segments` (the day's segments with the tracks switched on) for `venue`, from
    // the position due now. Completes when playback runs, waits silently, or has failed
    // with `error` set; never fails itself.
    QCoro::Task<void> start(Venue venue, std::vector<PlaylistSegment> segments, std::string planId);
    // Ends scheduled playback; keeps `error`, `venue`, `segments`, `planId`.
    QCoro::Task<void> stop();
    // Releases the player and ends every timer and listener; the wake lock is let go
    // without waiting.
    void dispose() override;

    // Changes between scheduled and manual playback, stopping the old mode's playback
    // first; nothing happens when `mode` is the current one.
    QCoro::Task<void> setMode(PlayerMode mode);
    // Stops whichever mode is current.
    QCoro::Task<void> stopPlayback();
    // A new programme for scheduled playback that is running: an unchanged one changes
    // nothing; tracks switched on or off with the schedule and plan unchanged let the
    // playing track play on (or move to the one that followed it); any other change
    // re-synchronises to the position due now; an empty one stops with kNoTracksText.
    QCoro::Task<void> updateSegments(std::vector<PlaylistSegment> segments, std::string planId);

    // Manual playback: the user's list, each item from its beginning, one after another.
    // The item at manualIndex, or none.
    std::optional<PlaylistMediaItem> manualNowPlaying() const;
    // A new list; manualIndex follows the item playing (none when it has left the list).
    void updateManualQueue(std::vector<PlaylistMediaItem> queue);
    // Plays `queue`'s item at `index` (ending scheduled playback); an item the backend does
    // not know is skipped for the next one. A newer request supersedes one under way.
    QCoro::Task<void> playManualAt(Venue venue, std::vector<PlaylistMediaItem> queue, std::int64_t index);
    QCoro::Task<void> manualPlayPause();
    QCoro::Task<void> manualNext();
    QCoro::Task<void> manualPrevious();
    QCoro::Task<void> manualSeek(Duration position);
    // Ends manual playback; keeps the queue and `error`.
    QCoro::Task<void> stopManual();

    // The position due at server time `now`: the first segment in list order whose
    // half-open window [startTime, endTime) holds now's time of day and that has tracks;
    // within it the tracks play back to back from the segment's start and start over
    // after the last one. None when nothing is due. The time of day is now's wall clock
    // (hours, minutes, seconds and microseconds of its calendar fields), so a change of
    // the machine's zone to or from daylight-saving time does not shift it. Pure; never
    // throws, whatever the lengths and times (all sums are exact, no overflow).
    static std::optional<PlaybackPosition> resolvePlaybackPosition(const DateTime& now,
                                                                   const std::vector<PlaylistSegment>& segments);

    // What the screens read.
    Duration position() const { return _position; }
    Duration duration() const { return _duration; }
    bool isRunning() const { return _isRunning; }
    const std::optional<PlaylistMediaItem>& currentItem() const { return _currentItem; }
    bool isSilent() const { return _isSilent; }
    const std::optional<std::string>& error() const { return _error; }
    bool isBusy() const { return _isBusy; }
    const std::optional<Venue>& venue() const { return _venue; }
    const std::vector<PlaylistSegment>& segments() const { return _segments; }
    const std::string& planId() const { return _planId; }
    DateTime lastProgressAt() const { return _lastProgressAt; }
    const std::optional<PlaybackPosition>& playbackPosition() const { return _playbackPosition; }
    std::int64_t playToken() const { return _playToken; }
    // The server clock's offset from the local one (ServerClock::offsetOf): the server
    // time now is ServerClock::at(clock.now(), clockOffset()).
    Duration clockOffset() const { return _clockOffset; }
    PlayerMode mode() const { return _mode; }
    const std::vector<PlaylistMediaItem>& manualQueue() const { return _manualQueue; }
    std::optional<std::int64_t> manualIndex() const { return _manualIndex; }
    bool manualPlaying() const { return _manualPlaying; }
    // Whether the completion listener of scheduled playback, the watchdog and the silence
    // wait are armed.
    bool hasCompletionListener() const { return _completeSub.isConnected(); }
    bool isWatchdogArmed() const;
    bool isSilenceWaitArmed() const;

    // The texts the user sees.
    static constexpr std::string_view kNoTracksText = "Çalınacak parça bulunamadı.";
    static constexpr std::string_view kStartFailedText = "Oynatma başlatılamadı.";
    static constexpr std::string_view kPlayFailedPrefix = "Çalma hatası: ";

    static constexpr Duration kWatchdogPeriod = std::chrono::seconds(300);
    static constexpr Duration kStallLimit = std::chrono::seconds(30);
    static constexpr Duration kPlayingWait = std::chrono::seconds(3);
    static constexpr Duration kSilenceMargin = std::chrono::milliseconds(250);

private:
    QCoro::Task<void> _setWakelock(bool on);
    QCoro::Task<void> _resyncToServerTime();
    void _startWatchdogTimer();
    QCoro::Task<void> _watchdogTick();
    QCoro::Task<void> _playAt(PlaybackPosition position, std::int64_t skipDepth = 0);
    // The position to try after `failed` was not found, or none when every track of the
    // segment has been tried (playback then waits silently for the next segment).
    QCoro::Task<std::optional<PlaybackPosition>> _skipToNextPlayable(PlaybackPosition position, PlaylistMediaItem failed,
                                                                     std::int64_t skipDepth);
    QCoro::Task<void> _prefetchNext(PlaybackPosition position);
    static std::string _cacheKey(const PlaylistMediaItem& item);
    QCoro::Task<MediaSource> _resolveSource(std::string address, PlaylistMediaItem item);
    QCoro::Task<void> _advanceToNextTrack();
    QCoro::Task<void> _goSilentUntilNextSegment(DateTime now);
    DateTime _serverNow() const;
    QCoro::Task<void> _syncClock();
    Duration _liveOffsetFor(const PlaybackPosition& position) const;

    static bool _sameSchedule(const std::vector<PlaylistSegment>& a, const std::vector<PlaylistSegment>& b);
    static bool _sameProgramme(const std::vector<PlaylistSegment>& a, const std::vector<PlaylistSegment>& b);
    static std::optional<PlaybackPosition> _locate(const std::string& id, const std::vector<PlaylistSegment>& segments);
    static std::optional<std::string> _successorId(const std::string& id, const std::vector<PlaylistSegment>& segments);
    QCoro::Task<void> _playNextManual();

    // Waits until the player reports `playing`, at most kPlayingWait; false when the wait
    // ran out. A player that already plays ends the wait at once.
    QCoro::Task<bool> _waitForPlaying();
    // A timer's or listener's work, run from the event loop after the callback has
    // returned, and only while this object lives and `generation` (scheduled playback's
    // stops unless given) has not moved on since.
    std::function<void()> _later(std::function<QCoro::Task<void>()> work);
    std::function<void()> _later(const std::uint64_t& generation, std::function<QCoro::Task<void>()> work);
    // Ends the manual item's completion listener; an event it has already posted is dropped.
    void _endManualCompletion();
    // Gives the player its volume back when a muted start that has been superseded left it
    // lowered.
    QCoro::Task<void> _restoreVolume();
    void _listenToPlayer();
    PlayerVm(AudioSource& source, std::shared_ptr<PlatformContext> context);

    AudioSource& _source;
    std::unique_ptr<AudioPlayer> _player;
    std::shared_ptr<FileCache> _cache;
    Duration _position = Duration::zero();
    Duration _duration = Duration::zero();
    bool _isRunning = false;
    std::optional<PlaylistMediaItem> _currentItem;
    bool _isSilent = false;
    std::optional<std::string> _error;
    bool _isBusy = false;
    std::optional<Venue> _venue;
    std::vector<PlaylistSegment> _segments;
    std::string _planId;
    ListenerConnection _completeSub;
    TimerHandle _watchdogTimer;
    TimerHandle _silenceTimer;
    DateTime _lastProgressAt;
    std::optional<PlaybackPosition> _playbackPosition;
    std::int64_t _playToken = 0;
    Duration _clockOffset = Duration::zero();
    PlayerMode _mode = PlayerMode::scheduled;
    std::vector<PlaylistMediaItem> _manualQueue;
    std::optional<std::int64_t> _manualIndex;
    bool _manualPlaying = false;
    ListenerConnection _positionSub;
    ListenerConnection _durationSub;
    ListenerConnection _manualCompleteSub;

    // Not state the screens read: how the engine reaches its services, and how often
    // scheduled playback has been stopped (work started before a stop gives up).
    std::shared_ptr<PlatformContext> _context; // keeps the clock of the context alive
    Clock& _clock;
    std::shared_ptr<WakeLock> _wakeLock;
    DeviceIdProvider _deviceId;
    std::uint64_t _stops = 0;
    // Moves on whenever the manual item's completion listener ends.
    std::uint64_t _manualCompletions = 0;
    // A muted start has set the volume to 0.0 and nobody has set it back yet.
    bool _volumeLowered = false;
    // Manual play requests made (the newest is the one heard), and the newest while it is
    // under way (the manual side of `isBusy`).
    std::uint64_t _manualRequests = 0;
    std::optional<std::uint64_t> _manualRunning;
    // The waits for the playing state under way, ended by dispose.
    std::vector<Deferred<bool>> _playingWaits;
};

} // namespace velmora
