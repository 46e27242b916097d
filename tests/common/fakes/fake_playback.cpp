/*
 * Fakes the playback platform on an injected clock, recording every call and settling it after
 * scripted or chosen delays. The audio player sends ordinary calls through the _waits delays and
 * play()'s load through _loads, so a newer play, a stop or a release can fail only the load. A
 * generation counter rises with each load, stop, completion and release, so delayed starts and
 * seeks started before then fail or do nothing. The position is kept as a base plus clock time
 * elapsed since playing began, and stopClock folds that time into the base before any timer is
 * dropped.
 */
#include "common/fakes/fake_playback.h"

#include "support/subscription.h"

#include <algorithm>

namespace velmora::testing {

namespace {

std::string sourceText(const MediaSource& source)
{
    return std::string(source.kind() == MediaSource::Kind::remoteAddress ? "remote " : "file ")
        + source.location().toStdString();
}

// std::to_string gives six decimals; stripping trailing zeros and then a bare point gives
// "0.000000" -> "0." -> "0".
std::string volumeText(double volume)
{
    std::string text = std::to_string(volume);
    // "1.000000" -> "1", "0.500000" -> "0.5"
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

} // namespace

FakeAudioPlayer::FakeAudioPlayer(Clock& clock)
    : _clock(clock)
    , _waits(clock)
    , _loads(clock)
{
}

FakeAudioPlayer::~FakeAudioPlayer()
{
    *_life = false;
}

// Failures queue per operation and are used one per call, first scripted first used.
std::optional<std::string> FakeAudioPlayer::takeFailure(Op op)
{
    auto found = _failures.find(op);
    if (found == _failures.end() || found->second.empty())
        return std::nullopt;
    std::string message = std::move(found->second.front());
    found->second.pop_front();
    return message;
}

// The call is recorded before the release check, so refused calls still show up in calls. Release
// is checked again after the wait, since it may come during the delay.
QCoro::Task<void> FakeAudioPlayer::operation(Op op, std::string text)
{
    calls.push_back({op, std::move(text)});
    if (_released)
        throw AudioPlayerError("the audio player was released");
    const auto delay = delays.find(op);
    co_await _waits.wait(chosenDelay(chooseDelay, calls.back().text, delay == delays.end() ? Duration::zero() : delay->second));
    if (_released)
        throw AudioPlayerError("the audio player was released");
    if (auto failure = takeFailure(op))
        throw AudioPlayerError(*failure);
}

// Counts an overtaken load only when one is actually pending; failing it makes the earlier play()
// throw from its wait.
void FakeAudioPlayer::overtakeLoad(const std::string& why)
{
    if (_loads.pendingCount() == 0)
        return;
    ++_overtaken;
    _loads.failAll(std::make_exception_ptr(AudioPlayerError(why)));
}

// A release or a scripted failure throws before any state changes, so the earlier source keeps
// playing.
QCoro::Task<void> FakeAudioPlayer::play(MediaSource source)
{
    calls.push_back({Op::play, "play " + sourceText(source)});
    if (_released)
        throw AudioPlayerError("the audio player was released");
    if (auto failure = takeFailure(Op::play))
        throw AudioPlayerError(*failure);

    PlayScript script;
    if (!playScripts.empty()) {
        script = std::move(playScripts.front());
        playScripts.pop_front();
    }
    const auto defaultDelay = delays.find(Op::play);
    const Duration loadDelay
        = script.loadDelay.value_or(defaultDelay == delays.end() ? Duration::zero() : defaultDelay->second);
    const Duration loadTime = chosenDelay(chooseDelay, "load " + source.location().toStdString(), loadDelay);
    // An outer value in the script wins even when it holds no delay, meaning `playing` is never
    // reported; otherwise the member default applies.
    std::optional<Duration> untilPlaying = script.playingDelay ? *script.playingDelay : playingDelay;
    if (untilPlaying)
        untilPlaying = chosenDelay(chooseDelay, "playing", *untilPlaying);

    // Runs after the failure checks, so only a play that will load overtakes the pending one.
    overtakeLoad("the source was replaced before it loaded");
    stopClock();
    _current = source;
    _loaded = false;
    const std::uint64_t generation = ++_generation;
    reportState(PlayerState::loading);

    co_await _loads.wait(loadTime);
    // Still the current load here: an overtaken one failed at the wait.
    if (script.loadFailure) {
        _current.reset();
        reportState(PlayerState::idle);
        throw AudioPlayerError(*script.loadFailure);
    }
    const auto length = lengths.find(source.location());
    _length = length == lengths.end() ? defaultLength : length->second;
    _loaded = true;
    _basePosition = Duration::zero();
    reportDuration(_length);
    if (untilPlaying) {
        // Captures the generation and a weak handle on _life, so a later play, stop, completion,
        // release or destruction turns the delayed start into nothing.
        auto start = [this, life = std::weak_ptr<bool>(_life), generation] {
            if (auto alive = life.lock(); alive && *alive && generation == _generation && !_released)
                startPlaying();
        };
        if (*untilPlaying < Duration::zero())
            startPlaying();
        else if (*untilPlaying == Duration::zero())
            detail::postToEventLoop(start);
        else
            _playingTimer = _clock.singleShot(*untilPlaying, start);
    }
}

void FakeAudioPlayer::startPlaying()
{
    _playingSince = _clock.now();
    reportState(PlayerState::playing);
    if (positionInterval > Duration::zero())
        _positionTimer = _clock.periodic(positionInterval, [this] { emitPosition(); });
    armEnd();
}

void FakeAudioPlayer::armEnd()
{
    _endTimer.reset();
    if (!completeAtEnd || !_playingSince)
        return;
    // Time left until the end: with a 180 s length and a 175 s position the end timer fires after
    // 5 s; past the end it fires at once.
    const Duration left = std::max(Duration::zero(), _length - currentPosition());
    _endTimer = _clock.singleShot(left, [this] { complete(); });
}

void FakeAudioPlayer::stopClock()
{
    // Must run before _playingSince is cleared, or the time played since the last start would be
    // lost.
    _basePosition = currentPosition();
    _playingSince.reset();
    _playingTimer.reset();
    _positionTimer.reset();
    _endTimer.reset();
}

Duration FakeAudioPlayer::currentPosition() const
{
    if (!_playingSince)
        return _basePosition;
    // Capped at the length: with a 10 s base, 3 s after playing began, it returns 13 s.
    return std::min(_length, _basePosition + (_clock.now() - *_playingSince));
}

QCoro::Task<void> FakeAudioPlayer::stop()
{
    // Unlike operation(), the stop takes effect before its delay, so a scripted stop failure comes
    // after the player is already idle.
    calls.push_back({Op::stop, "stop"});
    if (_released)
        throw AudioPlayerError("the audio player was released");
    overtakeLoad("playback was stopped before the source loaded");
    stopClock();
    _current.reset();
    _loaded = false;
    ++_generation;
    reportState(PlayerState::idle);
    const auto delay = delays.find(Op::stop);
    co_await _waits.wait(chosenDelay(chooseDelay, "stop", delay == delays.end() ? Duration::zero() : delay->second));
    if (auto failure = takeFailure(Op::stop))
        throw AudioPlayerError(*failure);
}

QCoro::Task<void> FakeAudioPlayer::pause()
{
    co_await operation(Op::pause, "pause");
    // With nothing loaded the call still takes its delay and may fail, but the state stays as it
    // was.
    if (!_loaded)
        co_return;
    stopClock();
    reportState(PlayerState::paused);
}

QCoro::Task<void> FakeAudioPlayer::resume()
{
    co_await operation(Op::resume, "resume");
    if (!_loaded)
        co_return;
    startPlaying();
}

QCoro::Task<void> FakeAudioPlayer::seek(Duration position)
{
    const std::uint64_t generation = _generation;
    // With nothing loaded the seek is recorded and refused at once, with no delay.
    if (!_loaded) {
        calls.push_back({Op::seek, "seek " + std::to_string(position.count() / 1000) + "ms"});
        throw AudioPlayerError("nothing is loaded to seek in");
    }
    co_await operation(Op::seek, "seek " + std::to_string(position.count() / 1000) + "ms");
    // A play, stop, completion or release during the wait raises the generation and fails the
    // seek.
    if (generation != _generation)
        throw AudioPlayerError("the source changed before the seek was done");
    const bool playing = _playingSince.has_value();
    stopClock();
    // Clamped to the loaded length: a seek to 200 s in a 180 s source lands at 180 s.
    _basePosition = std::clamp(position, Duration::zero(), _length);
    if (playing)
        _playingSince = _clock.now();
    if (playing && positionInterval > Duration::zero())
        _positionTimer = _clock.periodic(positionInterval, [this] { emitPosition(); });
    reportPosition(_basePosition);
    armEnd();
}

QCoro::Task<void> FakeAudioPlayer::setVolume(double volume)
{
    // The player carries its commands out in the order they were given: a call that a
    // later one overtook while it waited changes nothing.
    const std::uint64_t call = ++_volumeCalls;
    co_await operation(Op::setVolume, "volume " + volumeText(volume));
    // Example: "volume 0" with a 2 s delay, then "volume 1" with none; the later call sets 1, and
    // the first finds its number is no longer the latest and leaves it.
    if (call == _volumeCalls)
        _volume = std::clamp(volume, 0.0, 1.0);
}

void FakeAudioPlayer::release()
{
    // Releasing twice does nothing the second time.
    if (_released)
        return;
    overtakeLoad("the audio player was released");
    stopClock();
    _current.reset();
    _loaded = false;
    ++_generation;
    _released = true;
    // Pending loads were already failed by overtakeLoad; this fails the other calls under way.
    _waits.failAll(std::make_exception_ptr(AudioPlayerError("the audio player was released")));
}

void FakeAudioPlayer::emitPosition(Duration position)
{
    if (_released)
        return;
    // The position moves on from the given value, since a playing clock restarts from now.
    _basePosition = position;
    if (_playingSince)
        _playingSince = _clock.now();
    reportPosition(position);
}

void FakeAudioPlayer::emitPlaying()
{
    if (!_released && _loaded)
        startPlaying();
}

void FakeAudioPlayer::complete()
{
    // Without a current source nothing happens, so the end timer and a test's call cannot both
    // report completion.
    if (_released || !_current)
        return;
    stopClock();
    _current.reset();
    _loaded = false;
    ++_generation;
    reportState(PlayerState::idle);
    reportCompleted();
}

std::vector<std::string> FakeAudioPlayer::callTexts() const
{
    std::vector<std::string> texts;
    texts.reserve(calls.size());
    for (const auto& call : calls)
        texts.push_back(call.text);
    return texts;
}

std::size_t FakeAudioPlayer::count(Op op) const
{
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [op](const Call& c) { return c.op == op; }));
}

// The caller owns the player; the factory keeps only a raw pointer for tests to inspect.
std::unique_ptr<AudioPlayer> FakeAudioPlayerFactory::create()
{
    auto player = std::make_unique<FakeAudioPlayer>(_clock);
    players.push_back(player.get());
    return player;
}

// The key is recorded before the delay, and failLookups is read after it, so a flag set during the
// wait still fails the lookup.
QCoro::Task<std::optional<QString>> FakeFileCache::lookup(QString key)
{
    lookups.push_back(key);
    co_await _waits.wait(chosenDelay(chooseDelay, "lookup " + key.toStdString(), lookupDelay));
    if (failLookups)
        throw FileCacheError("the cache cannot be read");
    const auto found = files.find(key);
    if (found == files.end())
        co_return std::nullopt;
    const QString path = found->second;
    co_return path;
}

QCoro::Task<QString> FakeFileCache::download(QString address, QString key)
{
    downloads.push_back({address, key});
    co_await _waits.wait(chosenDelay(chooseDelay, "download " + key.toStdString(), downloadDelay));
    // A failing key stores nothing and does not count as a completed download.
    if (const auto failure = downloadFailures.find(key); failure != downloadFailures.end())
        throw FileCacheError(failure->second);
    const QString path = pathFor(key);
    files[key] = path;
    ++completedDownloads;
    co_return path;
}

QCoro::Task<void> FakeWakeLock::enable()
{
    calls.push_back("enable");
    co_await _waits.wait(chosenDelay(chooseDelay, "enable", delay));
    // The enabled state changes only on success, so a failed call leaves it as it was.
    if (failCalls)
        throw WakeLockError("no inhibitor took the request");
    _enabled = true;
}

QCoro::Task<void> FakeWakeLock::disable()
{
    calls.push_back("disable");
    co_await _waits.wait(chosenDelay(chooseDelay, "disable", delay));
    if (failCalls)
        throw WakeLockError("no inhibitor took the request");
    _enabled = false;
}

} // namespace velmora::testing
