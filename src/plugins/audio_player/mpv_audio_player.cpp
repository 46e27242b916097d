#include "plugins/audio_player/mpv_audio_player.h"

#include "support/logging.h"
#include "support/scope.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QObject>
#include <QUrl>

#include "support/clock.h"

#include <mpv/client.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cmath>
#include <coroutine>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

namespace {

// The audio outputs of libmpv that play to a device or to nothing, and so write no file
// ("pcm", for one, writes audiodump.wav into the working directory).
constexpr std::string_view kDeviceOutputs[] = {"null", "pulse", "pipewire", "alsa", "jack", "sdl", "openal",
                                               "oss", "sndio"};

// The output VELMORA_AUDIO_OUTPUT names, when it is one of kDeviceOutputs; empty (the
// default device) otherwise.
QString audioOutputFromEnvironment()
{
    const QString requested = qEnvironmentVariable("VELMORA_AUDIO_OUTPUT");
    if (requested.isEmpty())
        return {};
    const std::string name = requested.toStdString();
    if (std::find(std::begin(kDeviceOutputs), std::end(kDeviceOutputs), name) != std::end(kDeviceOutputs))
        return requested;
    qCWarning(lcAudio, "VELMORA_AUDIO_OUTPUT=\"%s\" is not an audio output of this player; the default one plays",
              qUtf8Printable(requested.left(64)));
    return {};
}

// Options that keep libmpv to playing audio and nothing else: no external programs, no
// scripts, no user configuration, no key bindings, no video.
constexpr std::pair<const char*, const char*> hardenedOptions[] = {
    {"ytdl", "no"},
    {"load-scripts", "no"},
    {"load-stats-overlay", "no"},
    {"load-osd-console", "no"},
    {"load-auto-profiles", "no"},
    {"input-default-bindings", "no"},
    {"input-terminal", "no"},
    {"terminal", "no"},
    {"config", "no"},
    {"resume-playback", "no"},
    {"vid", "no"},
    {"audio-display", "no"},
    {"audio-fallback-to-null", "yes"},
    {"hr-seek", "yes"},
    // Some demuxers (Ogg) seek to a page after the target; starting an exact seek half a
    // second early lets the decoder land on the target itself.
    {"hr-seek-demuxer-offset", "0.5"},
    {"idle", "yes"},
    // A source that has played to its end stays loaded (without pausing) while the output
    // plays what it still holds of it; the next source is appended to it, so its first
    // sample follows the last one of the previous source on the same output (libmpv's own
    // gapless playlist). Without that, libmpv would drain the output at the end (a stop
    // or the next load waits for the drain), close it, and open a new one for the next
    // source: tens of milliseconds of silence at every change of source.
    {"keep-open", "yes"},
    {"keep-open-pause", "no"},
    {"gapless-audio", "weak"},
    {"audio-client-name", "velmora"},
    // Open what was given and nothing it names: no playlist, EDL, CUE or chapter
    // references and no nested opens by libavformat (HLS segments, concat lists, movie
    // references), no playlist demuxers at all (every source goes to libavformat),
    // and no files found beside the source.
    {"access-references", "no"},
    {"ordered-chapters", "no"},
    {"load-unsafe-playlists", "no"},
    {"demuxer", "lavf"},
    {"autoload-files", "no"},
    {"sub-auto", "no"},
    {"audio-file-auto", "no"},
    {"cover-art-auto", "no"},
    // The protocols libavformat may speak for a remote source (redirects included):
    // http and https and what they run on; never file, data, pipes or the others.
    {"stream-lavf-o", "protocol_whitelist=[http,https,tcp,tls]"},
    // A server that stops sending is given up on by libmpv itself too (seconds).
    {"network-timeout", "20"},
};

// How a local file that is a list of other sources begins (after blanks and a byte
// order mark): playlists, EDL and CUE sheets, concat lists, XML playlists.
constexpr const char* listSignatures[] = {
    "#EXTM3U", "#EXTINF", "[playlist]", "# mpv EDL", "ffconcat", "<?xml", "<asx", "<smil",
    "FILE \"", "REM ", "PERFORMER ", "TITLE ", "CATALOG ",
};

enum PropertyTag : std::uint64_t { timePosTag = 1, durationTag = 2, endReachedTag = 3 };

// How long the output stays open after a source has played to its end when nothing
// follows it: longer than it can take to play what it still holds (libmpv's buffer and
// the sound server's latency, up to 2 s on an idle sink).
constexpr Duration endedOutputLinger = std::chrono::seconds(5);

constexpr int maxLoggedErrors = 3;

Duration fromSeconds(double seconds) { return Duration(std::llround(seconds * 1e6)); }

// One awaited libmpv operation: completed by its reply or event, or failed. Unlike the
// code base's Deferred, it resumes its one waiter synchronously: the awaiting play()
// must have returned before the drain tells the next event (the playing state), so
// whoever listens once play() returns hears it.
struct Completion {
    bool done = false;
    bool failed = false;
    std::string error;
    std::coroutine_handle<> waiter;

    void finish() { settle(false, {}); }
    void fail(std::string reason) { settle(true, std::move(reason)); }

private:
    void settle(bool failure, std::string reason)
    {
        if (done)
            return;
        done = true;
        failed = failure;
        error = std::move(reason);
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }
};
using CompletionPtr = std::shared_ptr<Completion>;

struct CompletionAwaiter {
    CompletionPtr completion;
    bool await_ready() const noexcept { return completion->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { completion->waiter = h; }
    void await_resume() const
    {
        if (completion->failed)
            throw AudioPlayerError(completion->error);
    }
};

QCoro::Task<void> awaitCompletion(CompletionPtr completion)
{
    // A named awaiter: g++ 12 destroys temporaries inside co_await operands twice.
    CompletionAwaiter awaiter{std::move(completion)};
    co_await awaiter;
}

QCoro::Task<void> failed(std::string message)
{
    throw AudioPlayerError(message);
    co_return;
}

// Whether the first bytes of a local file read as a list of other sources.
bool readsAsList(const std::filesystem::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        return false; // libmpv reports what it cannot open
    QByteArray head = file.read(256);
    if (head.startsWith("\xEF\xBB\xBF"))
        head.remove(0, 3);
    head = head.trimmed();
    for (const char* signature : listSignatures) {
        const QByteArray s(signature);
        if (head.left(s.size()).compare(s, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The source refused with a reason, or accepted in the normalised form libmpv is given.
std::string checkedLocation(const MediaSource& source)
{
    const QString& location = source.location();
    for (QChar c : location) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            throw AudioPlayerError("refused source: it contains control characters");
    }
    if (source.kind() == MediaSource::Kind::remoteAddress) {
        QUrl url(location, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty())
            throw AudioPlayerError("refused source: only http and https addresses can be played remotely");
        // The form that was checked (scheme and host lower-cased, every character
        // percent-encoded where it must be), so libmpv reads it the same way.
        return url.toString(QUrl::FullyEncoded).toStdString();
    }
    if (!location.startsWith('/'))
        throw AudioPlayerError("refused source: a local file must be given by its absolute path");
    std::error_code error;
    const std::filesystem::path path = std::filesystem::path(location.toStdString()).lexically_normal();
    if (!std::filesystem::is_regular_file(path, error))
        throw AudioPlayerError("refused source: " + location.toStdString() + " is not an existing regular file");
    if (readsAsList(path))
        throw AudioPlayerError("refused source: " + location.toStdString()
                               + " is a playlist (or another list of sources), not a playable file");
    return path.string();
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
            for (const auto& [name, value] : hardenedOptions)
                setOption(name, value);
            QString output = options.audioOutput;
            if (output.isEmpty())
                output = audioOutputFromEnvironment();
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

    // Loads `location` in place of the current source; the completion finishes when it
    // has loaded. After a source that played to its end, the new one is appended to it:
    // it starts where the output's buffered end of the previous one stops.
    CompletionPtr load(const std::string& location)
    {
        auto completion = std::make_shared<Completion>();
        const int paused = 0;
        check(mpv_set_property(mpv, "pause", MPV_FORMAT_FLAG, const_cast<int*>(&paused)), "libmpv refused to start playback");
        this->paused = false;
        if (auto failed = std::exchange(failedLoad, {}); failed.first)
            failLater(failed.first, loadFailureText(failed.second));
        loadErrors.clear();
        loadLocation = location;
        const bool follows = endedEntry != 0 && !pendingLoad;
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
        currentEntry = entry;
        appendedEntry = follows ? entry : 0;
        letEndedSourceGo();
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
        if (endedEntry != 0 && currentEntry == 0 && !pendingLoad) {
            q->reportState(PlayerState::idle);
            auto completion = std::make_shared<Completion>();
            completion->finish();
            return completion;
        }
        letEndedSourceGo();
        auto completion = request([this](std::uint64_t id) {
            const char* args[] = {"stop", nullptr};
            return mpv_command_async(mpv, id, args);
        });
        abandonCurrent("playback was stopped before the source loaded");
        currentEntry = 0;
        q->reportState(PlayerState::idle);
        return completion;
    }

    CompletionPtr setPaused(bool pause)
    {
        int flag = pause ? 1 : 0;
        auto completion = request([this, &flag](std::uint64_t id) {
            return mpv_set_property_async(mpv, id, "pause", MPV_FORMAT_FLAG, &flag);
        });
        replyActions[lastRequest] = [this, pause] {
            paused = pause;
            if (!pause)
                heldPosition.reset();
            if (loaded && !awaitingFirstRestart)
                q->reportState(pause ? PlayerState::paused : PlayerState::playing);
        };
        return completion;
    }

    CompletionPtr seek(Duration position)
    {
        if (!loaded)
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
        // The seek is done once playback has restarted at the new place.
        auto done = std::make_shared<Completion>();
        auto accepted = request([this, &command](std::uint64_t id) { return mpv_command_node_async(mpv, id, &command); });
        const std::int64_t entry = currentEntry;
        replyActions[lastRequest] = [this, done, entry, position] {
            if (entry == currentEntry && loaded) {
                pendingSeeks.push_back(done);
                seekTarget = position;
            }
            else
                done->fail("the source changed before the seek was done");
        };
        failActions[lastRequest] = [done](const std::string& error) { done->fail(error); };
        (void)accepted;
        return done;
    }

    CompletionPtr setVolume(double volume)
    {
        double percent = std::clamp(volume, 0.0, 1.0) * 100.0;
        return request([this, &percent](std::uint64_t id) {
            return mpv_set_property_async(mpv, id, "volume", MPV_FORMAT_DOUBLE, &percent);
        });
    }

    void release()
    {
        if (!mpv)
            return;
        lingerTimer.reset();
        endedEntry = 0;
        mpv_set_wakeup_callback(mpv, nullptr, nullptr);
        mpv_terminate_destroy(mpv);
        mpv = nullptr;
        const std::string reason = "the audio player was released";
        std::vector<CompletionPtr> open;
        if (pendingLoad)
            open.push_back(std::exchange(pendingLoad, nullptr));
        if (failedLoad.first)
            open.push_back(std::exchange(failedLoad, {}).first);
        for (auto& c : std::exchange(pendingSeeks, {}))
            open.push_back(c);
        for (auto& [id, c] : std::exchange(replies, {}))
            open.push_back(c);
        // Not onto `context`: this runs in the destructor too, and calls queued onto a
        // dying context are dropped, which would leave their awaiters suspended for good.
        // The fail actions hold only their completions.
        for (auto& [id, fail] : std::exchange(failActions, {})) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [fail = std::move(fail), reason] { fail(reason); },
                Qt::QueuedConnection);
        }
        replyActions.clear();
        for (auto& c : open)
            failLater(c, reason);
        currentEntry = 0;
        loaded = false;
    }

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
                    failed.first->fail(loadFailureText(failed.second));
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
            startedEntry = static_cast<mpv_event_start_file*>(event.data)->playlist_entry_id;
            if (startedEntry == appendedEntry && appendedEntry != 0) {
                // The playlist holds the source played before it too: only ever the one
                // now playing stays.
                appendedEntry = 0;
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
            onReply(event.reply_userdata, event.error);
            break;
        default:
            break;
        }
    }

    void onLoadTimeout(std::int64_t entry)
    {
        if (entry != currentEntry || !pendingLoad)
            return;
        stopQuietly();
        // Should it load all the same (the stop came too late), it is stopped then.
        abandonedEntry = entry;
        currentEntry = 0;
        loaded = false;
        awaitingFirstRestart = false;
        q->reportState(PlayerState::idle);
        const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(loadTimeout).count() / 1000.0;
        std::exchange(pendingLoad, nullptr)->fail("the source did not load within " + QString::number(seconds).toStdString()
                                                  + " s");
    }

    void onFileLoaded()
    {
        if (startedEntry != currentEntry || !pendingLoad) {
            if (currentEntry == 0 && startedEntry == abandonedEntry)
                stopQuietly(); // given up on, it loaded late: it must not play
            return;
        }
        loaded = true;
        awaitingFirstRestart = true;
        if (auto length = getDouble("duration"); length && *length > 0)
            q->reportDuration(fromSeconds(*length));
        // The awaiting play() resumes here, before the sound starts, so whoever waits
        // for the playing state from then on sees it.
        yieldToEventLoop = true;
        std::exchange(pendingLoad, nullptr)->finish();
    }

    void onPlaybackRestart()
    {
        if (!loaded)
            return;
        if (awaitingFirstRestart) {
            awaitingFirstRestart = false;
            q->reportState(paused ? PlayerState::paused : PlayerState::playing);
        }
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

    void onEndFile(const mpv_event_end_file& end)
    {
        if (end.playlist_entry_id == endedEntry) {
            // libmpv has let the ended source go (its output with it, unless a source
            // followed).
            lingerTimer.reset();
            endedEntry = 0;
        }
        if (end.playlist_entry_id != currentEntry || currentEntry == 0)
            return; // a source that was replaced or stopped: never reported
        const bool wasLoaded = loaded;
        currentEntry = 0;
        loaded = false;
        awaitingFirstRestart = false;
        if (pendingLoad) {
            std::string message;
            switch (end.reason) {
            case MPV_END_FILE_REASON_REDIRECT:
                message = "the source is a playlist, not a playable file";
                stopQuietly();
                break;
            case MPV_END_FILE_REASON_ERROR:
                // Told once the events already queued are handled, so that libmpv's log
                // lines about the failure can join the text.
                q->reportState(PlayerState::idle);
                failedLoad = {std::exchange(pendingLoad, nullptr), end.error};
                return;
            default:
                message = "the source ended before it loaded";
                break;
            }
            q->reportState(PlayerState::idle);
            std::exchange(pendingLoad, nullptr)->fail(message);
            return;
        }
        const bool completed = wasLoaded && end.reason == MPV_END_FILE_REASON_EOF;
        for (auto& seek : std::exchange(pendingSeeks, {}))
            completed ? seek->finish() : seek->fail("the source ended during the seek");
        q->reportState(PlayerState::idle);
        if (completed)
            q->reportCompleted();
    }

    // The current source has played to its end: libmpv keeps it loaded while the output
    // plays what it still holds of it (libmpv tells the end once all of it is buffered,
    // a few hundred milliseconds before the last sample is heard).
    void onEndReached()
    {
        const std::int64_t entry = currentEntry;
        currentEntry = 0;
        loaded = false;
        awaitingFirstRestart = false;
        heldPosition.reset();
        endedEntry = entry;
        // Nothing follows within the linger: the output is closed (what it buffered has
        // been heard by then).
        lingerTimer = clock->singleShot(endedOutputLinger, [this, entry] {
            if (endedEntry != entry || !mpv)
                return;
            endedEntry = 0;
            stopQuietly();
        });
        for (auto& seek : std::exchange(pendingSeeks, {}))
            seek->finish();
        q->reportState(PlayerState::idle);
        q->reportCompleted(); // last: a listener may destroy the player
    }

    // The ended source is no longer waited on: a new source replaces it or the player stops.
    void letEndedSourceGo()
    {
        lingerTimer.reset();
        endedEntry = 0;
    }

    void onPropertyChange(std::uint64_t tag, const mpv_event_property& property)
    {
        if (tag == endReachedTag) {
            if (loaded && !pendingLoad && currentEntry != 0 && startedEntry == currentEntry
                && property.format == MPV_FORMAT_FLAG && *static_cast<int*>(property.data) != 0)
                onEndReached();
            return;
        }
        if (!loaded || property.format != MPV_FORMAT_DOUBLE)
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
        if (logSink) {
            QString line = QStringLiteral("[%1] %2").arg(QString::fromUtf8(message.prefix ? message.prefix : ""),
                                                         QString::fromUtf8(message.text ? message.text : ""));
            while (line.endsWith(u'\n'))
                line.chop(1);
            logSink(line);
        }
        if ((!pendingLoad && !failedLoad.first) || message.log_level > MPV_LOG_LEVEL_WARN)
            return;
        std::string text = message.text ? message.text : "";
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        if (text.empty())
            return;
        // Signed addresses are not repeated in error texts.
        for (auto at = text.find(loadLocation); !loadLocation.empty() && at != std::string::npos;
             at = text.find(loadLocation))
            text.replace(at, loadLocation.size(), "<source>");
        if (loadErrors.size() == maxLoggedErrors)
            loadErrors.erase(loadErrors.begin());
        loadErrors.push_back(text);
    }

    void onReply(std::uint64_t id, int error)
    {
        auto it = replies.find(id);
        if (it == replies.end())
            return;
        auto completion = it->second;
        replies.erase(it);
        auto action = replyActions.extract(id);
        auto fail = failActions.extract(id);
        if (error < 0) {
            const std::string text = std::string("libmpv: ") + mpv_error_string(error);
            if (!fail.empty())
                fail.mapped()(text);
            completion->fail(text);
            return;
        }
        if (!action.empty())
            action.mapped()();
        completion->finish();
    }

    std::string loadFailureText(int error) const
    {
        std::string text = std::string("the source could not be loaded: ") + mpv_error_string(error);
        for (const auto& line : loadErrors)
            text += "; " + line;
        return text;
    }

    // Sends an asynchronous request; its completion finishes with libmpv's reply.
    template <typename Send>
    CompletionPtr request(Send send)
    {
        if (!mpv)
            throw AudioPlayerError("the audio player was released");
        const std::uint64_t id = ++lastRequestId;
        check(send(id), "libmpv refused the request");
        auto completion = std::make_shared<Completion>();
        replies[id] = completion;
        lastRequest = id;
        return completion;
    }

    // Done before anything else is asked of libmpv: an asynchronous stop can overtake a
    // following load and swallow it.
    void stopQuietly()
    {
        const char* args[] = {"stop", nullptr};
        mpv_command(mpv, args);
    }

    // The current load (if any) and seeks give way to a new source or a stop; their
    // awaiting callers learn of it on a later turn of the event loop.
    void abandonCurrent(const std::string& reason)
    {
        if (pendingLoad)
            failLater(std::exchange(pendingLoad, nullptr), reason);
        for (auto& seek : std::exchange(pendingSeeks, {}))
            failLater(seek, "the source changed before the seek was done");
        loaded = false;
        awaitingFirstRestart = false;
        heldPosition.reset();
    }

    // On the application object, not `context`: the awaiter hears of it even when the
    // player is destroyed before the queued call runs.
    void failLater(CompletionPtr completion, std::string reason)
    {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [completion, reason] { completion->fail(reason); }, Qt::QueuedConnection);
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

public:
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

    std::uint64_t lastRequestId = 0;
    std::uint64_t lastRequest = 0;
    std::map<std::uint64_t, CompletionPtr> replies;
    std::map<std::uint64_t, std::function<void()>> replyActions;
    std::map<std::uint64_t, std::function<void(const std::string&)>> failActions;

    std::int64_t currentEntry = 0; // the playlist entry of the source now ours; 0: none
    std::int64_t startedEntry = 0; // the entry libmpv last started
    std::int64_t abandonedEntry = 0; // the entry whose load timed out
    // The entry that has played to its end and that libmpv keeps loaded while the output
    // plays its buffered end; 0: none. Never the current entry.
    std::int64_t endedEntry = 0;
    std::int64_t appendedEntry = 0; // the entry appended after an ended one, until it starts
    bool loaded = false;
    bool awaitingFirstRestart = false;
    bool paused = false;
    bool yieldToEventLoop = false;
    CompletionPtr pendingLoad;
    std::vector<CompletionPtr> pendingSeeks;
    std::optional<Duration> seekTarget; // of the newest seek libmpv accepted
    std::optional<Duration> heldPosition; // a seek done in pause, until the resume
    std::vector<std::string> loadErrors;
    std::string loadLocation;
    std::pair<CompletionPtr, int> failedLoad{nullptr, 0}; // told at the end of the drain
};

MpvAudioPlayer::MpvAudioPlayer(MpvAudioPlayerOptions options) : d(std::make_unique<Impl>(this, options)) {}

MpvAudioPlayer::~MpvAudioPlayer() = default;

QCoro::Task<void> MpvAudioPlayer::play(MediaSource source)
{
    if (d->isReleased())
        return failed("the audio player was released");
    std::string location;
    CompletionPtr loaded;
    try {
        location = checkedLocation(source);
        loaded = d->load(location);
    } catch (const AudioPlayerError& error) {
        return failed(error.what());
    }
    return awaitCompletion(std::move(loaded));
}

QCoro::Task<void> MpvAudioPlayer::stop()
{
    try {
        return awaitCompletion(d->stop());
    } catch (const AudioPlayerError& error) {
        return failed(error.what());
    }
}

QCoro::Task<void> MpvAudioPlayer::pause()
{
    try {
        return awaitCompletion(d->setPaused(true));
    } catch (const AudioPlayerError& error) {
        return failed(error.what());
    }
}

QCoro::Task<void> MpvAudioPlayer::resume()
{
    try {
        return awaitCompletion(d->setPaused(false));
    } catch (const AudioPlayerError& error) {
        return failed(error.what());
    }
}

QCoro::Task<void> MpvAudioPlayer::seek(Duration position)
{
    try {
        return awaitCompletion(d->seek(std::max(position, Duration::zero())));
    } catch (const AudioPlayerError& error) {
        return failed(error.what());
    }
}

QCoro::Task<void> MpvAudioPlayer::setVolume(double volume)
{
    try {
        return awaitCompletion(d->setVolume(volume));
    } catch (const AudioPlayerError& error) {
        return failed(error.what());
    }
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
