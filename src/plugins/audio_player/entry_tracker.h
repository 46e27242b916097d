#pragma once

// Which of libmpv's playlist entries is the player's current source, and what libmpv's
// events about entries mean for it. Pure logic, no libmpv: the player feeds it its own
// requests (load, stop, load time-out, release) and libmpv's events (start, loaded,
// playback restart, end of file, end reached, the ended output's linger run out), and
// acts on what each returns.
//
// libmpv names every source it is given by a playlist entry id. The player has one source
// at a time, but libmpv's playlist may hold two: a source that has played to its end
// stays loaded (keep-open) while the output plays what it buffered of it, and the next
// source is appended to it, so that its first sample follows on the same output. libmpv
// may then tell the start of the new entry before or after the end of the ended one.
//
// Invariants: events of an entry that is not the current one (replaced, stopped, given up
// on, or played to its end) are never told as the current source's; the ended entry is
// never the current one; the current entry is loading or loaded, never both.

#include <cstdint>

namespace velmora::audio {

// Why libmpv ended an entry.
enum class EndReason { endOfFile, stopped, quit, error, redirect };

class EntryTracker {
public:
    enum class Loaded {
        current,      // the current source has loaded: its load completes
        lateAbandoned, // a source given up on has loaded after all: libmpv must stop it
        other,        // nothing to do
    };
    enum class Restart {
        first,     // the current source's first restart: its sound starts
        again,     // a later restart of the current source (after a seek)
        notLoaded, // nothing of ours is loaded
    };
    struct FileEnd {
        // The ended entry was let go by libmpv (its output with it, unless a source
        // followed): the wait to close the output is over.
        bool endedLetGo = false;
        enum {
            other,       // not the current source
            loadFailed,  // the current source ended while loading: its load fails
            interrupted, // the current source ended without playing to its end
            completed,   // the current source played to its end
        } what = other;
    };

    // --- The player's own requests

    // Whether a source loaded now follows the ended one: appended to libmpv's playlist
    // rather than replacing it.
    bool appendsNext() const { return _ended != 0 && !_loading; }
    // libmpv took `entry` as the new current source (appended after the ended one, or in
    // place of everything). What was current is abandoned; the ended entry is let go.
    void loadStarted(std::int64_t entry, bool appended);
    // Whether only a source that has played to its end is there: a stop then leaves its
    // output playing on (a following load is still appended to it).
    bool onlyEndedSourceLeft() const { return _ended != 0 && _current == 0 && !_loading; }
    // libmpv was asked to stop: nothing is current, and the ended entry is let go.
    void stopped();
    // The load of `entry` took too long. True: it is given up on (libmpv must stop it,
    // and should it load late all the same, fileLoaded() says so); false: it is no longer
    // the current load.
    bool loadTimedOut(std::int64_t entry);
    // The linger after `entry` played to its end has run out. True: it is still the
    // ended entry and no source followed: libmpv must close the output.
    bool lingerExpired(std::int64_t entry);
    // libmpv is gone.
    void released();

    // --- libmpv's events

    // START_FILE. True: the entry appended after the ended one has begun, and the
    // playlist must be cleared of the ended one.
    bool started(std::int64_t entry);
    // FILE_LOADED of the entry that started last.
    Loaded fileLoaded();
    // PLAYBACK_RESTART.
    Restart playbackRestarted();
    // END_FILE of `entry`.
    FileEnd fileEnded(std::int64_t entry, EndReason reason);
    // eof-reached turned true. The current source's entry when it has played to its end
    // (it becomes the ended entry: the output plays on until the next source or the
    // linger); 0 when that is no news of the current source.
    std::int64_t endReached();

    // --- State

    // The entry of the current source; 0: none.
    std::int64_t current() const { return _current; }
    bool isLoading() const { return _loading; }
    bool isLoaded() const { return _loaded; }
    // Loaded, its sound not yet started.
    bool awaitsFirstRestart() const { return _awaitingFirstRestart; }
    // The entry that has played to its end and that libmpv keeps while the output plays
    // its buffered end; 0: none.
    std::int64_t ended() const { return _ended; }

private:
    std::int64_t _current = 0;
    std::int64_t _started = 0;   // the entry libmpv last started
    std::int64_t _abandoned = 0; // the entry whose load timed out
    std::int64_t _ended = 0;
    std::int64_t _appended = 0; // the entry appended after an ended one, until it starts
    bool _loading = false;
    bool _loaded = false;
    bool _awaitingFirstRestart = false;
};

} // namespace velmora::audio
