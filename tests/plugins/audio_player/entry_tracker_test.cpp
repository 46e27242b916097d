// The tracking of libmpv's playlist entries, fed the player's requests and libmpv's
// events in the orders libmpv can tell them, without libmpv.

#include "plugins/audio_player/entry_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmora::audio;

namespace {

// One value for each tracker call the steps drive: the player's requests (load, stop, a load
// time-out, a linger's expiry) and libmpv's events.
enum class Op { load, stop, timeOut, linger, start, loaded, restart, end, endReached };

// One request or event, and what the tracker must make of it.
struct Step {
    Op op;
    // The playlist entry the call is about; 0 for calls that take none.
    std::int64_t entry;
    // The text apply() must return for this step.
    const char* expected;
    // Read only by end steps.
    EndReason reason = EndReason::endOfFile;
};

// Makes the tracker call for a step and turns its result into a short text, so each step is
// checked by one string comparison. "-" stands for a false result or the other, notLoaded and
// other-end outcomes.
std::string apply(EntryTracker& tracker, const Step& step)
{
    switch (step.op) {
    case Op::load: {
        // appendsNext() is read before loadStarted(), which may change it, so the step shows the
        // decision taken for this load.
        const bool appends = tracker.appendsNext();
        tracker.loadStarted(step.entry, appends);
        return appends ? "appended" : "replaces";
    }
    case Op::stop:
        // When only an ended source is left, stopped() is skipped and the text says the source
        // plays on.
        if (tracker.onlyEndedSourceLeft())
            return "the ended source plays on";
        tracker.stopped();
        return "stops libmpv";
    case Op::timeOut:
        return tracker.loadTimedOut(step.entry) ? "given up" : "-";
    case Op::linger:
        return tracker.lingerExpired(step.entry) ? "closes the output" : "-";
    case Op::start:
        return tracker.started(step.entry) ? "clears the playlist" : "-";
    case Op::loaded:
        switch (tracker.fileLoaded()) {
        case EntryTracker::Loaded::current:
            return "loads";
        case EntryTracker::Loaded::lateAbandoned:
            return "stops the late source";
        case EntryTracker::Loaded::other:
            return "-";
        }
        // Reached only for a value outside the enumeration; it falls through to the "?" below,
        // which no step expects.
        break;
    case Op::restart:
        switch (tracker.playbackRestarted()) {
        case EntryTracker::Restart::first:
            return "sound starts";
        case EntryTracker::Restart::again:
            return "restarted";
        case EntryTracker::Restart::notLoaded:
            return "-";
        }
        break;
    case Op::end: {
        const auto end = tracker.fileEnded(step.entry, step.reason);
        // endedLetGo becomes a prefix, so one text checks both parts of the result.
        std::string text = end.endedLetGo ? "the ended one let go, " : "";
        switch (end.what) {
        case EntryTracker::FileEnd::other:
            return text + "-";
        case EntryTracker::FileEnd::loadFailed:
            return text + "load fails";
        case EntryTracker::FileEnd::interrupted:
            return text + "interrupted";
        case EntryTracker::FileEnd::completed:
            return text + "completes";
        }
        break;
    }
    case Op::endReached:
        // An entry of 0 counts as none and gives "-".
        if (const auto entry = tracker.endReached())
            return "completes, " + std::to_string(entry) + " ended";
        return "-";
    }
    return "?";
}

// Renders current(), the loading and loaded flags and ended() as one line; for example, "current 2
// loaded, silent, ended 0" is a loaded entry for which awaitsFirstRestart() is still true.
std::string stateOf(const EntryTracker& tracker)
{
    std::string text = "current " + std::to_string(tracker.current());
    if (tracker.isLoading())
        text += " loading";
    if (tracker.isLoaded())
        text += tracker.awaitsFirstRestart() ? " loaded, silent" : " loaded";
    return text + ", ended " + std::to_string(tracker.ended());
}

// Steps for calls without an entry carry 0; start() defaults to expecting "-".
Step load(std::int64_t entry, const char* expected) { return {Op::load, entry, expected}; }
Step stop(const char* expected) { return {Op::stop, 0, expected}; }
Step timeOut(std::int64_t entry, const char* expected) { return {Op::timeOut, entry, expected}; }
Step linger(std::int64_t entry, const char* expected) { return {Op::linger, entry, expected}; }
Step start(std::int64_t entry, const char* expected = "-") { return {Op::start, entry, expected}; }
Step loaded(const char* expected) { return {Op::loaded, 0, expected}; }
Step restart(const char* expected) { return {Op::restart, 0, expected}; }
Step end(std::int64_t entry, EndReason reason, const char* expected) { return {Op::end, entry, expected, reason}; }
Step endReached(const char* expected) { return {Op::endReached, 0, expected}; }

// Entry 1 loaded and playing.
const std::vector<Step> playing1 = {
    load(1, "replaces"), start(1), loaded("loads"), restart("sound starts"),
};

// Copies the prefix before appending, so playing1 stays unchanged for the next scenario that uses
// it.
std::vector<Step> after(const std::vector<Step>& first, std::vector<Step> then)
{
    std::vector<Step> steps = first;
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

// A named sequence of steps and the state the tracker must be in after the last one.
struct Scenario {
    const char* name;
    std::vector<Step> steps;
    const char* finalState;
};

TEST(EntryTracker, FollowsTheCurrentSourceThroughEveryOrderOfEvents)
{
    constexpr auto eof = EndReason::endOfFile;
    constexpr auto stopped = EndReason::stopped;
    // Each scenario is one order in which requests and events may arrive. In "the start before the
    // end", entry 2's start arrives before entry 1's end: the start still clears the playlist, the
    // late end of 1 gives "-", and 2 ends up current and loaded with nothing ended.
    const Scenario scenarios[] = {
        {"an end, then the next start",
         after(playing1, {endReached("completes, 1 ended"), load(2, "appended"), end(1, eof, "-"),
                          start(2, "clears the playlist"), loaded("loads"), restart("sound starts")}),
         "current 2 loaded, ended 0"},
        {"the start before the end",
         after(playing1, {endReached("completes, 1 ended"), load(2, "appended"), start(2, "clears the playlist"),
                          end(1, eof, "-"), loaded("loads"), restart("sound starts")}),
         "current 2 loaded, ended 0"},
        {"a stop between",
         after(playing1, {endReached("completes, 1 ended"), stop("the ended source plays on"), load(2, "appended"),
                          start(2, "clears the playlist"), end(1, eof, "-"), loaded("loads"), restart("sound starts")}),
         "current 2 loaded, ended 0"},
        {"the end of an abandoned entry",
         {load(1, "replaces"), timeOut(1, "given up"), start(1), loaded("stops the late source"),
          end(1, stopped, "-"), load(2, "replaces"), start(2), loaded("loads")},
         "current 2 loaded, silent, ended 0"},
        {"the given-up entry loads late while the next one loads",
         {load(1, "replaces"), start(1), timeOut(1, "given up"), load(2, "replaces"), loaded("-"), end(1, stopped, "-"),
          start(2), loaded("loads")},
         "current 2 loaded, silent, ended 0"},
        {"an abandoned entry that never loads",
         {load(1, "replaces"), start(1), timeOut(1, "given up"), end(1, stopped, "-"), endReached("-")},
         "current 0, ended 0"},
        {"a time-out after the load is no news",
         after(playing1, {timeOut(1, "-"), load(2, "replaces"), timeOut(1, "-")}), "current 2 loading, ended 0"},
        {"a file that fails to load",
         {load(1, "replaces"), start(1), end(1, EndReason::error, "load fails"), loaded("-"), restart("-"),
          load(2, "replaces")},
         "current 2 loading, ended 0"},
        {"a playlist that libmpv would follow", {load(1, "replaces"), start(1), end(1, EndReason::redirect, "load fails")},
         "current 0, ended 0"},
        {"the output closed after the idle wait",
         after(playing1, {endReached("completes, 1 ended"), stop("the ended source plays on"),
                          linger(1, "closes the output"), end(1, stopped, "-"), load(2, "replaces"), start(2)}),
         "current 2 loading, ended 0"},
        {"the linger of a source that was followed",
         after(playing1, {endReached("completes, 1 ended"), load(2, "appended"), linger(1, "-")}),
         "current 2 loading, ended 0"},
        {"libmpv lets the ended source go on its own",
         after(playing1, {endReached("completes, 1 ended"), end(1, eof, "the ended one let go, -"), linger(1, "-"),
                          load(2, "replaces")}),
         "current 2 loading, ended 0"},
        {"a replaced source never completes",
         after(playing1, {load(2, "replaces"), end(1, stopped, "-"), endReached("-"), start(2), loaded("loads"),
                          restart("sound starts"), end(2, eof, "completes")}),
         "current 0, ended 0"},
        {"a source replaced while it loads",
         {load(1, "replaces"), start(1), load(2, "replaces"), loaded("-"), end(1, stopped, "-"), start(2),
          loaded("loads")},
         "current 2 loaded, silent, ended 0"},
        {"a stop while loading", {load(1, "replaces"), stop("stops libmpv"), start(1), loaded("-"), end(1, stopped, "-")},
         "current 0, ended 0"},
        {"a stop while playing", after(playing1, {stop("stops libmpv"), end(1, stopped, "-"), endReached("-")}),
         "current 0, ended 0"},
        {"a source cut off while playing", after(playing1, {end(1, EndReason::error, "interrupted")}),
         "current 0, ended 0"},
        {"a seek restarts playback again", after(playing1, {restart("restarted")}), "current 1 loaded, ended 0"},
        {"an end reached while libmpv has begun an entry that is not the current one",
         after(playing1, {start(7), endReached("-")}), "current 1 loaded, ended 0"},
        {"eof-reached told for the previous entry while the next loads",
         after(playing1, {load(2, "replaces"), endReached("-"), start(2), endReached("-")}),
         "current 2 loading, ended 0"},
    };
    // Each scenario gets a fresh tracker, so no state carries over between them; the failure
    // message numbers steps from 1.
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        EntryTracker tracker;
        for (std::size_t i = 0; i < scenario.steps.size(); ++i)
            EXPECT_EQ(apply(tracker, scenario.steps[i]), scenario.steps[i].expected) << "step " << i + 1;
        EXPECT_EQ(stateOf(tracker), scenario.finalState);
    }
}

// Once libmpv is gone nothing is current, and nothing that comes later is told.
TEST(EntryTracker, AfterTheReleaseNothingIsCurrent)
{
    // Released once straight after playing1, and once after entry 1 has also reached its end.
    for (bool ended : {false, true}) {
        SCOPED_TRACE(ended ? "after an end" : "while playing");
        EntryTracker tracker;
        for (const auto& step : playing1)
            apply(tracker, step);
        if (ended)
            apply(tracker, endReached(""));
        tracker.released();
        EXPECT_EQ(stateOf(tracker), "current 0, ended 0");
        EXPECT_FALSE(tracker.appendsNext());
        // The expected texts given to these steps are unused: results are either ignored or
        // compared here with "-".
        EXPECT_EQ(apply(tracker, timeOut(1, "")), "-");
        EXPECT_EQ(apply(tracker, linger(1, "")), "-");
        EXPECT_EQ(apply(tracker, end(1, EndReason::endOfFile, "")), "-");
    }
}

} // namespace
