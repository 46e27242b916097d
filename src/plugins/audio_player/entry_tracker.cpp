// The tracking of libmpv's playlist entries: see entry_tracker.h.

#include "plugins/audio_player/entry_tracker.h"

namespace velmora::audio {

void EntryTracker::loadStarted(std::int64_t entry, bool appended)
{
    // _appended records the entry only when it follows an ended one, so that started() can
    // recognise it; whatever was current is simply replaced.
    _current = entry;
    _appended = appended ? entry : 0;
    _ended = 0;
    _loading = true;
    _loaded = false;
    _awaitingFirstRestart = false;
}

void EntryTracker::stopped()
{
    _ended = 0;
    _current = 0;
    _loading = false;
    _loaded = false;
    _awaitingFirstRestart = false;
}

bool EntryTracker::loadTimedOut(std::int64_t entry)
{
    // A time-out for an entry that has since loaded or been replaced changes nothing.
    if (entry != _current || !_loading)
        return false;
    // Remembered so that fileLoaded() can report a late load of this entry as lateAbandoned.
    _abandoned = entry;
    _current = 0;
    _loading = false;
    _loaded = false;
    _awaitingFirstRestart = false;
    return true;
}

bool EntryTracker::lingerExpired(std::int64_t entry)
{
    if (_ended != entry)
        return false;
    _ended = 0;
    return true;
}

void EntryTracker::released()
{
    _ended = 0;
    _current = 0;
    _loading = false;
    _loaded = false;
}

bool EntryTracker::started(std::int64_t entry)
{
    _started = entry;
    // True only once, for the appended entry; a later START_FILE of the same id returns false
    // because _appended is then 0.
    if (_started != _appended || _appended == 0)
        return false;
    // The playlist holds the source played before it too: only ever the one now playing
    // stays.
    _appended = 0;
    return true;
}

EntryTracker::Loaded EntryTracker::fileLoaded()
{
    // Applies only while the entry started last is the current one and still loading; with nothing
    // current, a load of the abandoned entry is lateAbandoned.
    if (_started != _current || !_loading)
        return _current == 0 && _started == _abandoned ? Loaded::lateAbandoned : Loaded::other;
    _loading = false;
    _loaded = true;
    _awaitingFirstRestart = true;
    return Loaded::current;
}

EntryTracker::Restart EntryTracker::playbackRestarted()
{
    if (!_loaded)
        return Restart::notLoaded;
    if (!_awaitingFirstRestart)
        return Restart::again;
    _awaitingFirstRestart = false;
    return Restart::first;
}

EntryTracker::FileEnd EntryTracker::fileEnded(std::int64_t entry, EndReason reason)
{
    FileEnd end;
    // Checked before the current entry, so the ended entry is let go even though it is no longer
    // current.
    if (entry == _ended) {
        _ended = 0;
        end.endedLetGo = true;
    }
    if (entry != _current || _current == 0)
        return end; // a source that was replaced or stopped: never told
    const bool wasLoaded = _loaded;
    _current = 0;
    _loaded = false;
    _awaitingFirstRestart = false;
    // An entry that ends while still loading is a load failure, whatever the reason; e.g. EOF
    // while loading gives loadFailed, not completed.
    if (_loading) {
        _loading = false;
        end.what = FileEnd::loadFailed;
    }
    else
        end.what = wasLoaded && reason == EndReason::endOfFile ? FileEnd::completed : FileEnd::interrupted;
    return end;
}

std::int64_t EntryTracker::endReached()
{
    // Only a loaded current source that libmpv started last can end; an eof-reached that arrives
    // while another entry loads returns 0.
    if (!_loaded || _loading || _current == 0 || _started != _current)
        return 0;
    const std::int64_t entry = _current;
    _current = 0;
    _loaded = false;
    _awaitingFirstRestart = false;
    _ended = entry;
    return entry;
}

} // namespace velmora::audio
