// The audio player on libmpv: MpvAudioPlayer's requests turned into libmpv's commands,
// and libmpv's events into the player's reports. The only file that includes
// <mpv/client.h>. Its neighbours hold the parts that need no libmpv:
//   source_gate.h       which addresses and files may reach libmpv, in which form
//   mpv_options.h       the options libmpv starts with, and the choice of its audio output
//   entry_tracker.h     which playlist entry is the current source (gapless changes)
//   completion.h        the one-shot awaitable of each request
//   pending_requests.h  the requests that wait for libmpv's reply
//   load_errors.h       libmpv's warnings collected for the text of a failed load
//
// Every state change happens on the event loop of the thread that made the player: the
// wakeup callback of libmpv (a thread of its own) only posts one drain of libmpv's event
// queue at a time. A request sent to libmpv waits in one map, by its reply id, for its
// reply; a load and the seeks wait for the events that complete them.

#include "plugins/audio_player/mpv_audio_player.h"

#include "plugins/audio_player/completion.h"
#include "plugins/audio_player/entry_tracker.h"
#include "plugins/audio_player/load_errors.h"
#include "plugins/audio_player/mpv_options.h"
#include "plugins/audio_player/pending_requests.h"
#include "plugins/audio_player/source_gate.h"

#include "support/clock.h"
#include "support/scope.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <mpv/client.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

using audio::CompletionPtr;
using audio::EntryTracker;

namespace {

enum PropertyTag : std::uint64_t { timePosTag = 1, durationTag = 2, endReachedTag = 3 };

// How long the output stays open after a source has played to its end when nothing
// follows it: longer than it can take to play what it still holds (libmpv's buffer and
// the sound server's latency, up to 2 s on an idle sink).
constexpr Duration endedOutputLinger = std::chrono::seconds(5);

Duration fromSeconds(double seconds) { return Duration(std::llround(seconds * 1e6)); }

audio::EndReason endReason(mpv_end_file_reason reason)
{
    switch (reason) {
    case MPV_END_FILE_REASON_EOF:
        return audio::EndReason::endOfFile;
    case MPV_END_FILE_REASON_STOP:
        return audio::EndReason::stopped;
    case MPV_END_FILE_REASON_QUIT:
        return audio::EndReason::quit;
    case MPV_END_FILE_REASON_ERROR:
        return audio::EndReason::error;
    case MPV_END_FILE_REASON_REDIRECT:
        return audio::EndReason::redirect;
    }
    return audio::EndReason::stopped;
}

// The error of a reply of libmpv's; none: success.
std::optional<std::string> replyError(int error)
{
    if (error >= 0)
        return std::nullopt;
    return std::string("libmpv: ") + mpv_error_string(error);
}

} // namespace

class MpvAudioPlayer::Impl {
public:
    Impl(MpvAudioPlayer* owner, const MpvAudioPlayerOptions& options)
        : q(owner), clock(options.clock ? options.clock : &Clock::system()), loadTimeout(options.loadTimeout),
          logSink(options.logSink)
    {
        // libmpv refuses to start unless numbers are formatted the C way; the
        // application's locale (set from the environment) may say otherwise.
        std::setlocale(LC_NUMERIC, "C");
        mpv = mpv_create();
        if (!mpv)
            throw AudioPlayerError("libmpv could not be created");
        try {
            for (const auto& [name, value] : audio::hardenedOptions)
                setOption(name, value);
            const QString output = audio::chosenAudioOutput(options.audioOutput);
            if (!output.isEmpty())
                setOption("ao", output.toStdString().c_str());
            check(mpv_initialize(mpv), "libmpv could not be initialised");
            check(mpv_request_log_messages(mpv, logSink ? "v" : "warn"), "libmpv refused its log");
            check(mpv_observe_property(mpv, timePosTag, "time-pos", MPV_FORMAT_DOUBLE), "libmpv refused to report the position");
            check(mpv_observe_property(mpv, durationTag, "duration", MPV_FORMAT_DOUBLE), "libmpv refused to report the length");
            check(mpv_observe_property(mpv, endReachedTag, "eof-reached", MPV_FORMAT_FLAG),
                  "libmpv refused to report the end of a source");
        } catch (...) {
            mpv_terminate_destroy(mpv);
            mpv = nullptr;
            throw;
        }
        mpv_set_wakeup_callback(mpv, &Impl::onWakeup, this);
    }

    ~Impl() { release(); }

    bool isReleased() const { return mpv == nullptr; }

    void release()
    {
        if (!mpv)
            return;
        lingerTimer.reset();
        mpv_set_wakeup_callback(mpv, nullptr, nullptr);
        mpv_terminate_destroy(mpv);
        mpv = nullptr;
        std::vector<CompletionPtr> open;
        if (pendingLoad)
            open.push_back(std::exchange(pendingLoad, nullptr));
        if (failedLoad.first)
            open.push_back(std::exchange(failedLoad, {}).first);
        for (auto& c : std::exchange(pendingSeeks, {}))
            open.push_back(c);
        for (auto& c : requests.takeAll())
            open.push_back(c);
        for (auto& c : open)
            failLater(c, "the audio player was released");
        tracker.released();
    }

    // --- The player's requests

    // Loads `location` in place of the current source; the completion finishes when it
    // has loaded. After a source that played to its end, the new one is appended to it:
    // it starts where the output's buffered end of the previous one stops.
    CompletionPtr load(const std::string& location)
    {
        auto completion = std::make_shared<audio::Completion>();
        const int paused = 0;
        check(mpv_set_property(mpv, "pause", MPV_FORMAT_FLAG, const_cast<int*>(&paused)), "libmpv refused to start playback");
        this->paused = false;
        if (auto failed = std::exchange(failedLoad, {}); failed.first)
            failLater(failed.first, loadErrors.failureText(mpv_error_string(failed.second)));
        loadErrors.begin(location);
        const bool follows = tracker.appendsNext();
        // "append-play" also starts it should libmpv have let the ended source go meanwhile.
        const char* args[] = {"loadfile", location.c_str(), follows ? "append-play" : "replace", nullptr};
        mpv_node result{};
        check(mpv_command_ret(mpv, args, &result), "libmpv refused the source");
        std::int64_t entry = 0;
        if (result.format == MPV_FORMAT_NODE_MAP) {
            for (int i = 0; i < result.u.list->num; ++i) {
                if (std::string(result.u.list->keys[i]) == "playlist_entry_id"
                    && result.u.list->values[i].format == MPV_FORMAT_INT64)
                    entry = result.u.list->values[i].u.int64;
            }
        }
        mpv_free_node_contents(&result);
        if (entry == 0)
            throw AudioPlayerError("libmpv did not name the loaded source");

        abandonCurrent("the source was replaced before it loaded");
        tracker.loadStarted(entry, follows);
        lingerTimer.reset();
        pendingLoad = completion;
        // A source that neither loads nor fails (a server that never answers, a file
        // that never ends its header) is given up on.
        loadTimer = clock->singleShot(loadTimeout, [this, entry] { onLoadTimeout(entry); });
        q->reportState(PlayerState::loading);
        return completion;
    }

    // Ends the current source at once: nothing more is reported for it. A source that has
    // played to its end is not cut: the output plays what it holds of it, and a following
    // load is appended to it.
    CompletionPtr stop()
    {
        if (!mpv)
            throw AudioPlayerError("the audio player was released");
        if (tracker.onlyEndedSourceLeft()) {
            q->reportState(PlayerState::idle);
            auto completion = std::make_shared<audio::Completion>();
            completion->finish();
            return completion;
        }
        auto completion = request([this](std::uint64_t id) {
            const char* args[] = {"stop", nullptr};
            return mpv_command_async(mpv, id, args);
        });
        lingerTimer.reset();
        tracker.stopped();
        abandonCurrent("playback was stopped before the source loaded");
        q->reportState(PlayerState::idle);
        return completion;
    }

    CompletionPtr setPaused(bool pause)
    {
        int flag = pause ? 1 : 0;
        return request(
            [this, &flag](std::uint64_t id) { return mpv_set_property_async(mpv, id, "pause", MPV_FORMAT_FLAG, &flag); },
            [this, pause](const CompletionPtr& done) {
                paused = pause;
                if (!pause)
                    heldPosition.reset();
                if (tracker.isLoaded() && !tracker.awaitsFirstRestart())
                    q->reportState(pause ? PlayerState::paused : PlayerState::playing);
                done->finish();
            });
    }

    // Completes once playback has restarted at the new place.
    CompletionPtr seek(Duration position)
    {
        if (!tracker.isLoaded())
            throw AudioPlayerError("nothing is loaded to seek in");
        mpv_node items[3];
        items[0].format = MPV_FORMAT_STRING;
        items[0].u.string = const_cast<char*>("seek");
        items[1].format = MPV_FORMAT_DOUBLE;
        items[1].u.double_ = static_cast<double>(position.count()) / 1e6;
        items[2].format = MPV_FORMAT_STRING;
        items[2].u.string = const_cast<char*>("absolute+exact");
        mpv_node_list list{3, items, nullptr};
        mpv_node command{};
        command.format = MPV_FORMAT_NODE_ARRAY;
        command.u.list = &list;
        const std::int64_t entry = tracker.current();
        return request([this, &command](std::uint64_t id) { return mpv_command_node_async(mpv, id, &command); },
                       [this, entry, position](const CompletionPtr& done) {
                           if (entry == tracker.current() && tracker.isLoaded()) {
                               pendingSeeks.push_back(done);
                               seekTarget = position;
                           }
                           else
                               done->fail("the source changed before the seek was done");
                       });
    }

    CompletionPtr setVolume(double volume)
    {
        double percent = std::clamp(volume, 0.0, 1.0) * 100.0;
        return request([this, &percent](std::uint64_t id) {
            return mpv_set_property_async(mpv, id, "volume", MPV_FORMAT_DOUBLE, &percent);
        });
    }

    // --- Reads

    std::optional<double> getDouble(const char* name) const
    {
        if (!mpv)
            return std::nullopt;
        double value = 0;
        if (mpv_get_property(mpv, name, MPV_FORMAT_DOUBLE, &value) < 0)
            return std::nullopt;
        return value;
    }

    QString getString(const char* name) const
    {
        if (!mpv)
            return {};
        char* value = mpv_get_property_string(mpv, name);
        QString text = value ? QString::fromUtf8(value) : QString();
        mpv_free(value);
        return text;
    }

private:
    // --- Requests to libmpv and their replies

    // Sends an asynchronous request under a new reply id; its completion waits for
    // libmpv's reply.
    template <typename Send>
    CompletionPtr request(Send send, audio::PendingRequests::OnSuccess onSuccess = {})
    {
        if (!mpv)
            throw AudioPlayerError("the audio player was released");
        const std::uint64_t id = requests.nextId();
        check(send(id), "libmpv refused the request");
        return requests.add(id, std::move(onSuccess));
    }

    // Done before anything else is asked of libmpv: an asynchronous stop can overtake a
    // following load and swallow it.
    void stopQuietly()
    {
        const char* args[] = {"stop", nullptr};
        mpv_command(mpv, args);
    }

    void setOption(const char* name, const char* value)
    {
        check(mpv_set_option_string(mpv, name, value), std::string("libmpv refused the option ") + name);
    }

    static void check(int status, const std::string& what)
    {
        if (status < 0)
            throw AudioPlayerError(what + ": " + mpv_error_string(status));
    }

    // --- libmpv's events

    static void onWakeup(void* data)
    {
        // A foreign thread of libmpv: hop onto the event loop, once per batch.
        auto* self = static_cast<Impl*>(data);
        if (!self->wakeupPosted.exchange(true))
            QMetaObject::invokeMethod(&self->context, [self] { self->drain(); }, Qt::QueuedConnection);
    }

    void drain()
    {
        wakeupPosted = false;
        const ScopeGuard alive = scope.guard();
        while (mpv) {
            mpv_event* event = mpv_wait_event(mpv, 0);
            if (event->event_id == MPV_EVENT_NONE) {
                if (auto failed = std::exchange(failedLoad, {}); failed.first)
                    failed.first->fail(loadErrors.failureText(mpv_error_string(failed.second)));
                break;
            }
            handle(*event);
            if (!alive) // a listener destroyed the player
                return;
            if (std::exchange(yieldToEventLoop, false)) {
                // Let whoever awaited the load run before the next events are told.
                wakeupPosted = true;
                QMetaObject::invokeMethod(&context, [this] { drain(); }, Qt::QueuedConnection);
                return;
            }
        }
    }

    void handle(const mpv_event& event)
    {
        switch (event.event_id) {
        case MPV_EVENT_START_FILE:
            if (tracker.started(static_cast<mpv_event_start_file*>(event.data)->playlist_entry_id)) {
                const char* args[] = {"playlist-clear", nullptr};
                mpv_command_async(mpv, 0, args);
            }
            break;
        case MPV_EVENT_FILE_LOADED:
            onFileLoaded();
            break;
        case MPV_EVENT_PLAYBACK_RESTART:
            onPlaybackRestart();
            break;
        case MPV_EVENT_END_FILE:
            onEndFile(*static_cast<mpv_event_end_file*>(event.data));
            break;
        case MPV_EVENT_PROPERTY_CHANGE:
            onPropertyChange(event.reply_userdata, *static_cast<mpv_event_property*>(event.data));
            break;
        case MPV_EVENT_LOG_MESSAGE:
            onLogMessage(*static_cast<mpv_event_log_message*>(event.data));
            break;
        case MPV_EVENT_COMMAND_REPLY:
        case MPV_EVENT_SET_PROPERTY_REPLY:
            requests.reply(event.reply_userdata, replyError(event.error));
            break;
        default:
            break;
        }
    }

    void onLoadTimeout(std::int64_t entry)
    {
        if (!tracker.loadTimedOut(entry))
            return;
        // Should it load all the same (the stop came too late), it is stopped then.
        stopQuietly();
        q->reportState(PlayerState::idle);
        const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(loadTimeout).count() / 1000.0;
        std::exchange(pendingLoad, nullptr)->fail("the source did not load within " + QString::number(seconds).toStdString()
                                                  + " s");
    }

    void onFileLoaded()
    {
        switch (tracker.fileLoaded()) {
        case EntryTracker::Loaded::current:
            break;
        case EntryTracker::Loaded::lateAbandoned:
            stopQuietly(); // given up on, it loaded late: it must not play
            return;
        case EntryTracker::Loaded::other:
            return;
        }
        if (auto length = getDouble("duration"); length && *length > 0)
            q->reportDuration(fromSeconds(*length));
        // The awaiting play() resumes here, before the sound starts, so whoever waits
        // for the playing state from then on sees it.
        yieldToEventLoop = true;
        std::exchange(pendingLoad, nullptr)->finish();
    }

    void onPlaybackRestart()
    {
        const auto restart = tracker.playbackRestarted();
        if (restart == EntryTracker::Restart::notLoaded)
            return;
        if (restart == EntryTracker::Restart::first)
            q->reportState(paused ? PlayerState::paused : PlayerState::playing);
        // Paused, libmpv finishes an exact seek only once playback resumes and meanwhile
        // shows the position it decodes from: the position is the target then.
        if (paused && !pendingSeeks.empty() && seekTarget) {
            heldPosition = *seekTarget;
            q->reportPosition(*seekTarget);
        }
        else if (auto position = getDouble("time-pos"))
            q->reportPosition(fromSeconds(std::max(0.0, *position)));
        for (auto& seek : std::exchange(pendingSeeks, {}))
            seek->finish();
    }

    void onEndFile(const mpv_event_end_file& event)
    {
        const auto reason = endReason(event.reason);
        const auto end = tracker.fileEnded(event.playlist_entry_id, reason);
        if (end.endedLetGo)
            lingerTimer.reset();
        switch (end.what) {
        case EntryTracker::FileEnd::other:
            return;
        case EntryTracker::FileEnd::loadFailed:
            onLoadFailed(reason, event.error);
            return;
        case EntryTracker::FileEnd::interrupted:
        case EntryTracker::FileEnd::completed:
            break;
        }
        const bool completed = end.what == EntryTracker::FileEnd::completed;
        for (auto& seek : std::exchange(pendingSeeks, {}))
            completed ? seek->finish() : seek->fail("the source ended during the seek");
        q->reportState(PlayerState::idle);
        if (completed)
            q->reportCompleted();
    }

    // The current source ended before it loaded.
    void onLoadFailed(audio::EndReason reason, int error)
    {
        std::string message;
        switch (reason) {
        case audio::EndReason::redirect:
            message = "the source is a playlist, not a playable file";
            stopQuietly();
            break;
        case audio::EndReason::error:
            // Told once the events already queued are handled, so that libmpv's log
            // lines about the failure can join the text.
            q->reportState(PlayerState::idle);
            failedLoad = {std::exchange(pendingLoad, nullptr), error};
            return;
        default:
            message = "the source ended before it loaded";
            break;
        }
        q->reportState(PlayerState::idle);
        std::exchange(pendingLoad, nullptr)->fail(message);
    }

    // The current source has played to its end: libmpv keeps it loaded while the output
    // plays what it still holds of it (libmpv tells the end once all of it is buffered,
    // a few hundred milliseconds before the last sample is heard).
    void onEndReached()
    {
        const std::int64_t entry = tracker.endReached();
        if (entry == 0)
            return;
        heldPosition.reset();
        // Nothing follows within the linger: the output is closed (what it buffered has
        // been heard by then).
        lingerTimer = clock->singleShot(endedOutputLinger, [this, entry] {
            if (mpv && tracker.lingerExpired(entry))
                stopQuietly();
        });
        for (auto& seek : std::exchange(pendingSeeks, {}))
            seek->finish();
        q->reportState(PlayerState::idle);
        q->reportCompleted(); // last: a listener may destroy the player
    }

    void onPropertyChange(std::uint64_t tag, const mpv_event_property& property)
    {
        if (tag == endReachedTag) {
            if (property.format == MPV_FORMAT_FLAG && *static_cast<int*>(property.data) != 0)
                onEndReached();
            return;
        }
        if (!tracker.isLoaded() || property.format != MPV_FORMAT_DOUBLE)
            return;
        const double value = *static_cast<double*>(property.data);
        if (tag == timePosTag)
            // While a seek made in pause waits for the resume, libmpv shows the place it
            // decodes from; the position is the target until playback goes on.
            q->reportPosition(paused && heldPosition ? *heldPosition : fromSeconds(std::max(0.0, value)));
        else if (tag == durationTag && value > 0)
            q->reportDuration(fromSeconds(value));
    }

    void onLogMessage(const mpv_event_log_message& message)
    {
        const char* text = message.text ? message.text : "";
        if (logSink) {
            QString line = QStringLiteral("[%1] %2").arg(QString::fromUtf8(message.prefix ? message.prefix : ""),
                                                         QString::fromUtf8(text));
            while (line.endsWith(u'\n'))
                line.chop(1);
            logSink(line);
        }
        if ((pendingLoad || failedLoad.first) && message.log_level <= MPV_LOG_LEVEL_WARN)
            loadErrors.add(text);
    }

    // --- Waiters

    // The current load (if any) and seeks give way to a new source or a stop; their
    // awaiting callers learn of it on a later turn of the event loop.
    void abandonCurrent(const std::string& reason)
    {
        if (pendingLoad)
            failLater(std::exchange(pendingLoad, nullptr), reason);
        for (auto& seek : std::exchange(pendingSeeks, {}))
            failLater(seek, "the source changed before the seek was done");
        heldPosition.reset();
    }

    // On the application object, not `context`: the awaiter hears of it even when the
    // player is destroyed before the queued call runs.
    static void failLater(CompletionPtr completion, std::string reason)
    {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [completion, reason] { completion->fail(reason); }, Qt::QueuedConnection);
    }

    MpvAudioPlayer* q;
    Clock* clock;
    Duration loadTimeout;
    std::function<void(const QString&)> logSink;
    TimerHandle loadTimer;
    TimerHandle lingerTimer; // closes the output after an ended source when nothing follows
    mpv_handle* mpv = nullptr;
    QObject context; // queued calls onto the event loop die with it
    std::atomic<bool> wakeupPosted{false};
    Scope scope; // its guard turns false when the player goes

    audio::PendingRequests requests;

    EntryTracker tracker;
    bool paused = false;
    bool yieldToEventLoop = false;
    CompletionPtr pendingLoad; // set exactly while the tracker's current source is loading
    std::vector<CompletionPtr> pendingSeeks;
    std::optional<Duration> seekTarget; // of the newest seek libmpv accepted
    std::optional<Duration> heldPosition; // a seek done in pause, until the resume
    audio::LoadErrors loadErrors;
    std::pair<CompletionPtr, int> failedLoad{nullptr, 0}; // told at the end of the drain
};

MpvAudioPlayer::MpvAudioPlayer(MpvAudioPlayerOptions options) : d(std::make_unique<Impl>(this, options)) {}

MpvAudioPlayer::~MpvAudioPlayer() = default;

namespace {

// The task of a request: awaits its completion, or fails with what kept it from starting.
template <typename Start>
QCoro::Task<void> requested(Start start)
{
    try {
        return audio::awaitCompletion(start());
    } catch (const AudioPlayerError& error) {
        return audio::failedTask(error.what());
    }
}

} // namespace

QCoro::Task<void> MpvAudioPlayer::play(MediaSource source)
{
    if (d->isReleased())
        return audio::failedTask("the audio player was released");
    return requested([&] { return d->load(audio::checkedLocation(source)); });
}

QCoro::Task<void> MpvAudioPlayer::stop() { return requested([&] { return d->stop(); }); }
QCoro::Task<void> MpvAudioPlayer::pause() { return requested([&] { return d->setPaused(true); }); }
QCoro::Task<void> MpvAudioPlayer::resume() { return requested([&] { return d->setPaused(false); }); }

QCoro::Task<void> MpvAudioPlayer::seek(Duration position)
{
    return requested([&] { return d->seek(std::max(position, Duration::zero())); });
}

QCoro::Task<void> MpvAudioPlayer::setVolume(double volume)
{
    return requested([&] { return d->setVolume(volume); });
}

void MpvAudioPlayer::release() { d->release(); }

std::optional<double> MpvAudioPlayer::appliedVolume() const
{
    auto percent = d->getDouble("volume");
    if (!percent)
        return std::nullopt;
    return *percent / 100.0;
}

std::optional<Duration> MpvAudioPlayer::currentPosition() const
{
    auto seconds = d->getDouble("time-pos");
    if (!seconds)
        return std::nullopt;
    return fromSeconds(*seconds);
}

QString MpvAudioPlayer::audioOutputInUse() const { return d->getString("current-ao"); }

std::unique_ptr<AudioPlayer> MpvAudioPlayerFactory::create() { return std::make_unique<MpvAudioPlayer>(_options); }

} // namespace velmora
