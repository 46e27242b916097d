#pragma once

#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "app/vm/request_order.h"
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
// server time and re-synchronises when the player has reported no audible progress for
// more than 30 s. In manual mode it plays the user's list, one item after another.
//
// One order. Every request that drives the player (start, a re-synchronisation, the
// advance at a track's end, going silent, stop, a manual start, stopManual, the mode
// switch, dispose) takes a place in one RequestOrder when it begins, and the newest owns
// the player: after each of its waits a request checks its ticket (`ticket.current()`)
// and, once overtaken, touches neither the player, its volume, the wake lock, the
// recorded item, the error nor the timers again; the newer request sees to all of them.
// `playToken` still counts the scheduled play requests (each try of a track, each
// silence, each stop, dispose and manual start), as the screens and drills read it.
//
// One start sequence (`_startSource`) for both modes: stop the player, then (muted starts)
// volume 0 or (others) the volume back where an overtaken start left it low, the wake lock
// for manual items, play, and for a muted start the wait for the playing state, the seek
// to the offset due now and the volume back up. It reports started, ended during the start,
// overtaken or failed; a failure of the newest request stops the player with its volume
// up, so nothing stays audible at a wrong place or muted.
//
// Each load the player is given is numbered; a completion belongs to its load. The start
// that recorded the load answers it once: with the successor of the ended item in the list
// as it stands then (or a re-synchronisation where the item or its segment has gone), or
// the next manual item. While a newer request is under way a completion only marks the
// load ended: that request decides what plays.
//
// Invariants: `isSilent` only while `isRunning`; in scheduled mode `currentItem` and
// `playbackPosition` are set and cleared together; whatever the player sounds is what
// `currentItem` (and in manual mode `manualNowPlaying`) names once no start is under way;
// the volume is low only while the muted start that lowered it (or the newer request that
// took over from it) runs; a stop ends the run: nothing scheduled begins or records until
// the next `start`. A muted player makes no progress for the stall check. After dispose no
// coroutine of it touches the object again.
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
    bool isBusy() const { return _order.startUnderWay(); }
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
    // Whether scheduled playback answers the end of the track now playing, and whether
    // the watchdog and the silence wait are armed.
    bool hasCompletionListener() const { return _isRunning && _recorded && !_recorded->manual && !_recorded->ended; }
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
    using Ticket = RequestOrder::Ticket;

    // How a start of a source ended.
    enum class StartOutcome {
        started,
        endedDuringStart, // it played to its end before the start was done
        overtaken,        // a newer request owns the player now
        failed,           // the player failed; it has been stopped, its volume up
    };
    struct StartResult {
        StartOutcome outcome;
        std::uint64_t load = 0;
        std::string failure;
    };
    // What the engine last started and recorded: its load number, its mode, and whether
    // the player has reported its end.
    struct Recorded {
        std::uint64_t load;
        bool manual;
        bool ended = false;
        bool answered = false;
    };

    QCoro::Task<void> _setWakelock(bool on);
    QCoro::Task<void> _resyncToServerTime(Ticket ticket);
    void _startWatchdogTimer();
    QCoro::Task<void> _watchdogTick();
    // Which scheduled request plays: a re-synchronisation, the advance at a track's end,
    // or the successor of a track switched off.
    enum class ScheduledRequest { resync, advance, successor };
    // Plays `position` (or what the skip of missing tracks leads to), and answers a
    // failure of its address the same way for every kind: the error shown, nothing
    // audible, the watchdog armed. A re-synchronisation restarts the watchdog's period;
    // the others only arm it when it is not.
    QCoro::Task<void> _playScheduled(Ticket ticket, PlaybackPosition position, ScheduledRequest kind);
    QCoro::Task<void> _playAt(Ticket ticket, PlaybackPosition position, std::int64_t skipDepth = 0);
    // The position to try after `failed` was not found, or none when every track of the
    // segment has been tried (playback then waits silently for the next segment).
    QCoro::Task<std::optional<PlaybackPosition>> _skipToNextPlayable(Ticket ticket, PlaybackPosition position,
                                                                     PlaylistMediaItem failed, std::int64_t skipDepth);
    QCoro::Task<void> _prefetchNext(PlaybackPosition position);
    static std::string _cacheKey(const PlaylistMediaItem& item);
    QCoro::Task<MediaSource> _resolveSource(std::string address, PlaylistMediaItem item);
    QCoro::Task<void> _advanceToNextTrack(Ticket ticket);
    QCoro::Task<void> _goSilentUntilNextSegment(Ticket ticket, DateTime now);
    DateTime _serverNow() const;
    QCoro::Task<void> _syncClock();
    Duration _liveOffsetFor(const PlaybackPosition& position) const;

    static bool _sameSchedule(const std::vector<PlaylistSegment>& a, const std::vector<PlaylistSegment>& b);
    static bool _sameProgramme(const std::vector<PlaylistSegment>& a, const std::vector<PlaylistSegment>& b);
    static std::optional<PlaybackPosition> _locate(const std::string& id, const std::vector<PlaylistSegment>& segments);
    static std::optional<std::string> _successorId(const std::string& id, const std::vector<PlaylistSegment>& segments);
    // Where `item`, started from `position` of an earlier list, stands in `segments` now.
    std::optional<PlaybackPosition> _placeNow(const PlaylistMediaItem& item, const PlaybackPosition& position) const;
    QCoro::Task<void> _playNextManual();
    QCoro::Task<void> _playManual(RequestOrder::Request request, Venue venue, std::int64_t index);

    // --- the one order and the one start sequence ---------------------------------------
    // A new place in the order; scheduled play requests ending the run of manual playback
    // and the like are the callers' business.
    RequestOrder::Request _takeTurn(RequestOrder::Kind kind = RequestOrder::Kind::other);
    QCoro::Task<StartResult> _startSource(Ticket ticket, MediaSource source, std::optional<PlaybackPosition> muteUntil,
                                          bool wakeLock, bool logAsScheduled);
    // Stops the player and gives it its volume back: nothing sounds afterwards.
    QCoro::Task<void> _silencePlayer(Ticket ticket);
    // The newest request ends: a volume an overtaken muted start left low goes up.
    QCoro::Task<void> _endRequest(Ticket ticket);
    // The started load `load` is what plays now.
    void _record(std::uint64_t load, bool manual, bool endedDuringStart);
    // A completion of `load`, from the event loop.
    void _onCompleted(std::uint64_t load);
    // The scheduled track ended (the advance), and the silence between segments is over.
    QCoro::Task<void> _onTrackEnded();
    QCoro::Task<void> _onSilenceOver();
    // Nothing that was recorded sounds any more: the screens name nothing.
    void _forgetRecorded();

    // Waits until the player reports `playing`, at most kPlayingWait; false when the wait
    // ran out. A player that already plays ends the wait at once.
    QCoro::Task<bool> _waitForPlaying();
    // A timer's work, run from the event loop after the callback has returned, and only
    // while this object lives and the run it was armed in goes on.
    std::function<void()> _later(std::function<QCoro::Task<void>()> work);
    // Gives the player its volume back when a muted start left it lowered.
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
    std::optional<Venue> _venue;
    std::vector<PlaylistSegment> _segments;
    std::string _planId;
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
    ListenerConnection _completedSub;

    // Not state the screens read: how the engine reaches its services, and how its
    // requests are ordered.
    std::shared_ptr<PlatformContext> _context; // keeps the clock of the context alive
    Clock& _clock;
    std::shared_ptr<WakeLock> _wakeLock;
    DeviceIdProvider _deviceId;
    RequestOrder _order;
    // Moves on at every start, stop, manual start and dispose: the timers and the
    // watchdog's claim of one run of scheduled playback give up in the next.
    std::uint64_t _run = 0;
    // Moves on each time the player is stopped or given a source; `_endedLoad` is the
    // load whose completion the player reported last.
    std::uint64_t _load = 0;
    std::optional<std::uint64_t> _endedLoad;
    std::optional<Recorded> _recorded;
    // A muted start has set the volume to 0.0 and nobody has set it back yet.
    bool _volumeLowered = false;
    // The waits for the playing state under way, ended by dispose.
    std::vector<Deferred<bool>> _playingWaits;
    // The last wake-lock call made: the next one waits for it.
    std::optional<Deferred<bool>> _wakeLockTurn;
};

} // namespace velmora
