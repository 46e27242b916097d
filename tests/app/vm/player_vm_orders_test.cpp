// The orders in which the playback engine's waits can complete. A scenario is a starting
// state and a few events at fixed virtual times (taps, start, stop, the mode switch,
// programme updates, switch-offs, failures of addresses, of the player and of the seek);
// every call of the fakes takes a delay chosen per call from a small grid, timers due at
// one instant fire in either order, and what a user would say about the sound is checked
// at every step. The explorer drives PlayerVm only through its public operations and the
// fakes. A failing schedule is printed with its events and delays; the named cases at the
// end replay the orders that once went wrong.

#include "app/vm/player_vm.h"
#include "common/fakes/fake_audio_source.h"
#include "common/fakes/fake_playback.h"
#include "common/run_task.h"
#include "common/scoped_time_zone.h"
#include "support/debug_print.h"
#include "support/unhandled_error.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The length of every track the scenarios name, so that the fake player plays each one
// as long as the schedule says.
std::map<std::string, std::string>& trackLengths()
{
    static std::map<std::string, std::string> lengths;
    return lengths;
}

PlaylistMediaItem track(const std::string& id, const std::string& length = "0:20")
{
    trackLengths()[id] = length;
    return PlaylistMediaItem(id, "Parça " + id, length);
}

PlaylistSegment segmentAt(int hour, int minute, int minutes, std::vector<PlaylistMediaItem> tracks)
{
    return PlaylistSegment(std::chrono::hours(hour) + std::chrono::minutes(minute), std::chrono::minutes(minutes),
                           std::move(tracks));
}

Venue branch()
{
    return Venue("DEMO01", "user-1", "branch-1", "Kadıköy Şubesi", "plan-1", "Hafta içi", true);
}

std::vector<PlaylistMediaItem> manualQueue()
{
    return {track("m1"), track("m2"), track("m3"), track("m4"), track("m5")};
}

std::string text(Duration d)
{
    return std::to_string(std::chrono::duration_cast<milliseconds>(d).count()) + "ms";
}

// --- the choices of one run --------------------------------------------------------------

// Every delay and every order of simultaneous timers is a choice: taken from a fixed
// table (the named cases), or from a generator seeded per schedule, so that each schedule
// is the same on every run. Each choice is recorded, to print a failing schedule.
class Choices {
public:
    // Delays by call, for the named cases; a call not in the table takes its scripted delay.
    explicit Choices(std::map<std::string, Duration> fixed) : _fixed(std::move(fixed)) {}
    // Choices drawn by a generator of `seed`; seed 0 takes the first option everywhere
    // (every wait at once), seed 1 the last (every wait late).
    explicit Choices(std::uint64_t seed) : _seeded(true), _seed(seed), _random(seed) {}

    Duration delay(const std::string& call, Duration scripted)
    {
        Duration chosen = scripted;
        if (!_seeded) {
            if (const auto found = _fixed.find(call); found != _fixed.end())
                chosen = found->second;
        } else {
            const std::vector<Duration> grid = gridFor(call, scripted);
            chosen = grid[pick(grid.size())];
        }
        made.push_back(call + "=" + text(chosen));
        return chosen;
    }

    std::size_t tie(std::size_t count)
    {
        const std::size_t chosen = _seeded ? pick(count) : 0;
        made.push_back("tie of " + std::to_string(count) + "=" + std::to_string(chosen));
        return chosen;
    }

    std::vector<std::string> made;

private:
    std::size_t pick(std::size_t options)
    {
        if (_seed == 0)
            return 0;
        if (_seed == 1)
            return options - 1;
        return std::uniform_int_distribution<std::size_t>(0, options - 1)(_random);
    }

    // Early or late for every kind of wait; an address may take long enough for a track
    // to end meanwhile, the playing state may come after the 3-s wait has run out.
    static std::vector<Duration> gridFor(const std::string& call, Duration scripted)
    {
        const auto starts = [&](const char* prefix) { return call.rfind(prefix, 0) == 0; };
        if (starts("url "))
            return {Duration::zero(), milliseconds(700), milliseconds(1500)};
        if (starts("playing"))
            return {Duration::zero(), milliseconds(800), seconds(4)};
        if (starts("load ") || starts("time") || starts("claim"))
            return {Duration::zero(), milliseconds(500)};
        if (starts("download "))
            return {scripted};
        return {Duration::zero(), milliseconds(300)};
    }

    std::map<std::string, Duration> _fixed;
    bool _seeded = false;
    std::uint64_t _seed = 0;
    std::mt19937_64 _random;
};

// --- one run ----------------------------------------------------------------------------

struct World;

struct Event {
    Duration at;
    std::string what;
    std::function<void(World&)> act;
};

struct Scenario {
    std::string name;
    DateTime startAt;
    std::function<void(World&)> arrange;
    std::vector<Event> events;
    Duration horizon;
    // The programme keeps the schedule's own order (no switch-offs): whatever plays in
    // scheduled mode is the track due now, at the offset due now.
    bool inStep = true;
    // Missing items of the manual queue (refused as not found).
    std::vector<std::string> missing;
};

// What the user knows of the last thing asked for, as the events record it.
struct Asked {
    enum class Kind { none, tap, stop, start } kind = Kind::none;
    // The tapped item's id, or the first one found after it.
    std::string expected;
    bool settled = false;
    bool expectedEnded = false;
};

struct World {
    explicit World(const Scenario& s, Choices& choices)
        : scenario(s)
        , clock(s.startAt)
        , choices(choices)
    {
        clock.setTieBreaker([this](std::size_t count) { return this->choices.tie(count); });
        auto fake = std::make_unique<FakeAudioPlayer>(clock);
        player = fake.get();
        player->defaultLength = seconds(20);
        player->completeAtEnd = true;
        player->positionInterval = seconds(1);
        const DelayChooser chooser = [this](const std::string& call, Duration scripted) {
            return this->choices.delay(call, scripted);
        };
        player->chooseDelay = chooser;
        source.chooseDelay = chooser;
        cache->chooseDelay = chooser;
        wakeLock->chooseDelay = chooser;
        for (const auto& id : s.missing)
            source.refuseAsNotFound(id);
        for (const auto& [id, length] : trackLengths()) {
            const auto minutesPart = std::stoi(length.substr(0, length.find(':')));
            const auto secondsPart = std::stoi(length.substr(length.find(':') + 1));
            const Duration d = std::chrono::minutes(minutesPart) + std::chrono::seconds(secondsPart);
            player->lengths[QString::fromStdString("https://media.test/song/" + id)] = d;
            player->lengths[FakeFileCache::pathFor(QString::fromStdString("song:" + id))] = d;
        }
        vm = std::make_unique<PlayerVm>(source, std::move(fake), cache, wakeLock,
                                        []() -> QCoro::Task<std::string> { co_return "device-1"; }, clock);
        ended = player->onCompleted([this] { onEnded(); });
    }

    ~World()
    {
        ended.disconnect();
        vm.reset();
        source.failPending();
        cache->failPending();
        wakeLock->failPending();
        FakeClock::deliverPostedEvents();
    }

    template <typename T>
    void keep(std::shared_ptr<StartedTask<T>> task)
    {
        tasks.push_back(std::move(task));
    }

    // --- what is heard and what the screen names --------------------------------------

    static std::optional<std::string> idOf(const QString& location)
    {
        std::string s = location.toStdString();
        s = s.substr(s.find_last_of('/') + 1);
        return s.substr(s.find_last_of(':') + 1);
    }

    std::optional<std::string> audible() const
    {
        const PlayerState state = player->state();
        if (!player->current() || player->volume() <= 0.0
            || (state != PlayerState::playing && state != PlayerState::paused))
            return std::nullopt;
        return idOf(player->current()->location());
    }

    std::optional<std::string> named() const
    {
        return vm->currentItem() ? std::optional(vm->currentItem()->id()) : std::nullopt;
    }

    bool quiet() const
    {
        return source.pendingCalls() == 0 && player->pendingCalls() == 0 && cache->pendingCalls() == 0
            && wakeLock->pendingCalls() == 0 && player->state() != PlayerState::loading && !vm->isBusy();
    }

    void violate(const std::string& what)
    {
        // VELMORA_ORDER_IGNORE=<text> passes over the findings that contain it, to search
        // for the others (a fault found everywhere hides the rest otherwise).
        static const char* ignored = std::getenv("VELMORA_ORDER_IGNORE");
        if (ignored && *ignored && what.find(ignored) != std::string::npos)
            return;
        if (violations.size() < 5)
            violations.push_back(text(clock.now() - scenario.startAt) + ": " + what);
    }

    // The id of the track `p` names in the programme.
    std::string idAt(const PlaybackPosition& p) const
    {
        return vm->segments()[std::size_t(p.segmentIndex())].tracks()[std::size_t(p.trackIndex())].id();
    }

    // A track sought to its place is at the place due now (or half a second ago, a check
    // that falls between the end of one track and the start of the next). One started from
    // its beginning (the next one, or one due from its beginning) was due when it began,
    // up to the seconds its start took (at most about 7 s on the grid: a slow address, stop,
    // load and a playing state 4 s late; a start due at zero is neither muted nor sought).
    void checkInStep(const std::string& heard)
    {
        const Duration position = player->currentPosition();
        const auto matches = [&](DateTime when, Duration tolerance) {
            const auto due = PlayerVm::resolvePlaybackPosition(when, vm->segments());
            return due && idAt(*due) == heard && due->offset() - position <= tolerance
                && position - due->offset() <= tolerance;
        };
        if (soughtSinceLoad()) {
            if (!matches(clock.now(), milliseconds(500)) && !matches(clock.now() - milliseconds(500), seconds(1))) {
                const auto due = PlayerVm::resolvePlaybackPosition(clock.now(), vm->segments());
                violate("heard " + heard + " at " + text(position) + " where " + idAt(*due) + " is due at "
                        + text(due->offset()));
            }
            return;
        }
        // The successor of the track that ended last starts from its beginning, however
        // far its start has let the schedule move on.
        if (!endings.empty() && endings.back().successor == heard)
            return;
        const DateTime began = clock.now() - position;
        const auto dueThen = PlayerVm::resolvePlaybackPosition(began, vm->segments());
        if (!dueThen || idAt(*dueThen) != heard || dueThen->offset() > seconds(8))
            violate("heard " + heard + " from its beginning, begun when " + (dueThen ? idAt(*dueThen) : "nothing")
                    + " was due at " + (dueThen ? text(dueThen->offset()) : ""));
    }

    // Whether the player was sought since its source was loaded.
    bool soughtSinceLoad() const
    {
        for (auto it = player->calls.rbegin(); it != player->calls.rend(); ++it) {
            if (it->op == FakeAudioPlayer::Op::seek)
                return true;
            if (it->op == FakeAudioPlayer::Op::play)
                return false;
        }
        return false;
    }

    void onEnded()
    {
        // The fake forgets its source before it reports the end: the last one seen plays.
        const std::string endedId = lastLoaded;
        if (asked.kind == Asked::Kind::tap && endedId == asked.expected)
            asked.expectedEnded = true;
        Ending e;
        e.id = endedId;
        e.at = clock.now();
        e.playsBefore = player->count(FakeAudioPlayer::Op::play);
        e.eventsBefore = eventsRun;
        // The item that follows, in the list as it stands now.
        if (vm->mode() == PlayerMode::scheduled && vm->isRunning() && vm->playbackPosition()) {
            const auto& segments = vm->segments();
            const auto p = *vm->playbackPosition();
            if (p.segmentIndex() >= 0 && p.segmentIndex() < std::int64_t(segments.size())) {
                const PlaylistSegment& segment = segments[std::size_t(p.segmentIndex())];
                const auto& tracks = segment.tracks();
                for (std::size_t k = 0; k < tracks.size(); ++k) {
                    if (tracks[k].id() == endedId) {
                        const DateTime server = clock.now();
                        const auto t = std::chrono::hours(server.hour()) + std::chrono::minutes(server.minute())
                            + std::chrono::seconds(server.second()) + std::chrono::microseconds(server.microsecondOfSecond());
                        if (segment.startTime() <= t && t < segment.startTime() + segment.duration())
                            e.successor = tracks[(k + 1) % tracks.size()].id();
                        break;
                    }
                }
            }
        }
        endings.push_back(e);
    }

    // --- the checks ---------------------------------------------------------------------

    void check()
    {
        if (player->current())
            lastLoaded = *idOf(player->current()->location());
        const auto heard = audible();
        // Whenever something is heard, the machine is kept awake.
        if (heard && !wakeLock->isEnabled())
            violate(*heard + " is heard with the wake lock off");
        for (std::size_t i = 0; i < endings.size(); ++i) {
            auto& e = endings[i];
            const std::size_t until
                = i + 1 < endings.size() ? endings[i + 1].playsBefore : player->count(FakeAudioPlayer::Op::play);
            const std::size_t plays = until - e.playsBefore;
            if (!e.doubleSeen && e.eventsBefore == eventsRun && plays > 1) {
                e.doubleSeen = true;
                violate("the end of " + e.id + " was followed by " + std::to_string(plays) + " starts");
            }
        }
        if (!quiet())
            return;
        checkQuiet(heard);
    }

    void checkQuiet(const std::optional<std::string>& heard)
    {
        const auto shown = named();
        if (heard != shown)
            violate("heard " + heard.value_or("nothing") + ", the screen names " + shown.value_or("nothing"));
        if (vm->mode() == PlayerMode::manual && shown) {
            const auto now = vm->manualNowPlaying();
            if (!now || now->id() != *shown)
                violate("manual item " + (now ? now->id() : std::string("none")) + " marked while " + *shown + " plays");
        }
        if (player->volume() != 1.0)
            violate("the volume stays at " + std::to_string(player->volume()) + " with nothing under way");

        // After a stop: nothing sounds, nothing is armed, nothing starts.
        if (asked.kind == Asked::Kind::stop) {
            if (!asked.settled) {
                asked.settled = true;
                playsAtStop = player->count(FakeAudioPlayer::Op::play);
            }
            if (heard)
                violate(*heard + " is heard after the stop");
            if (wakeLock->isEnabled())
                violate("the wake lock stays on after the stop");
            if (vm->isWatchdogArmed())
                violate("the watchdog is armed after the stop");
            if (vm->isRunning())
                violate("scheduled playback runs after the stop");
            if (player->count(FakeAudioPlayer::Op::play) != playsAtStop)
                violate("a source was started after the stop");
        }

        // After the user's last tap: the tapped item (or the first one found after it)
        // plays and is named until its own end.
        if (asked.kind == Asked::Kind::tap) {
            if (!asked.settled && !asked.expected.empty())
                asked.settled = !vm->error().has_value();
            if (!asked.settled)
                asked.kind = Asked::Kind::none; // it failed: the failure is shown
            else if (!asked.expectedEnded) {
                const auto now = vm->manualNowPlaying();
                if (heard != asked.expected)
                    violate("tapped " + asked.expected + ", heard " + heard.value_or("nothing"));
                if (!now || now->id() != asked.expected)
                    violate("tapped " + asked.expected + ", marked " + (now ? now->id() : std::string("none")));
            }
        }

        // In scheduled mode: in step with the schedule, silent between segments, or
        // nothing heard with the error shown and the watchdog armed to try again.
        if (vm->mode() == PlayerMode::scheduled && vm->isRunning() && asked.kind != Asked::Kind::stop) {
            const auto due = PlayerVm::resolvePlaybackPosition(clock.now(), vm->segments());
            if (vm->isSilent()) {
                if (heard)
                    violate(*heard + " is heard while silent");
            } else if (heard) {
                if (scenario.inStep && due)
                    checkInStep(*heard);
            } else if (!vm->error() || !vm->isWatchdogArmed()) {
                violate(std::string("nothing is heard, ") + (vm->error() ? "" : "no error shown, ")
                        + (vm->isWatchdogArmed() ? "" : "no watchdog armed"));
            }
        }

        // An end with nothing asked for meanwhile is followed by its successor in the list
        // as it stood at the end, from its beginning.
        for (auto& e : endings) {
            if (e.checked)
                continue;
            e.checked = true;
            if (e.eventsBefore != eventsRun || !e.successor || vm->mode() != PlayerMode::scheduled)
                continue;
            if (heard != e.successor && !(heard && vm->error()))
                violate("after " + e.id + " heard " + heard.value_or("nothing") + ", not " + *e.successor);
        }
    }

    struct Ending {
        std::string id;
        DateTime at;
        std::size_t playsBefore = 0;
        std::size_t eventsBefore = 0;
        std::optional<std::string> successor;
        bool checked = false;
        bool doubleSeen = false;
    };

    const Scenario& scenario;
    ScopedTimeZone zone{"UTC0"};
    FakeClock clock;
    Choices& choices;
    FakeAudioSource source{clock};
    std::shared_ptr<FakeFileCache> cache = std::make_shared<FakeFileCache>(clock);
    std::shared_ptr<FakeWakeLock> wakeLock = std::make_shared<FakeWakeLock>(clock);
    FakeAudioPlayer* player = nullptr;
    std::unique_ptr<PlayerVm> vm;
    ListenerConnection ended;
    std::vector<std::shared_ptr<void>> tasks;
    Asked asked;
    std::size_t playsAtStop = 0;
    std::size_t eventsRun = 0;
    std::vector<Ending> endings;
    std::string lastLoaded;
    std::vector<std::string> violations;
};


// --- the events a scenario is made of ------------------------------------------------------

Event startAt(Duration at, std::vector<PlaylistSegment> segments, std::string plan = "plan-1")
{
    return {at, "start " + plan, [segments, plan](World& w) {
                w.asked = {Asked::Kind::start};
                w.keep(startTask(w.vm->start(branch(), segments, plan)));
            }};
}

Event update(Duration at, std::vector<PlaylistSegment> segments, std::string plan, std::string what)
{
    return {at, "update: " + what, [segments, plan](World& w) { w.keep(startTask(w.vm->updateSegments(segments, plan))); }};
}

Event stopPlayback(Duration at)
{
    return {at, "stop", [](World& w) {
                w.asked = {Asked::Kind::stop};
                w.keep(startTask(w.vm->stopPlayback()));
            }};
}

Event toManual(Duration at)
{
    return {at, "mode manual", [](World& w) {
                w.asked = {Asked::Kind::stop};
                w.keep(startTask(w.vm->setMode(PlayerMode::manual)));
            }};
}

Event tap(Duration at, int index)
{
    return {at, "tap " + manualQueue()[std::size_t(index)].id(), [index](World& w) {
                const auto queue = manualQueue();
                std::string expected;
                for (std::size_t i = std::size_t(index); i < queue.size() && expected.empty(); ++i)
                    if (std::find(w.scenario.missing.begin(), w.scenario.missing.end(), queue[i].id())
                        == w.scenario.missing.end())
                        expected = queue[i].id();
                w.asked = {Asked::Kind::tap, expected};
                w.keep(startTask(w.vm->playManualAt(branch(), queue, index)));
            }};
}

Event act(Duration at, std::string what, std::function<void(World&)> action)
{
    return {at, std::move(what), std::move(action)};
}

// --- running ------------------------------------------------------------------------------

struct Outcome {
    std::vector<std::string> violations;
    std::vector<std::string> choices;
};

Outcome runOnce(const Scenario& s, Choices choices)
{
    std::vector<std::string> unhandled;
    const auto previousHandler = setUnhandledErrorHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            unhandled.push_back(x.what());
        } catch (...) {
            unhandled.push_back("unknown");
        }
    });
    Outcome outcome;
    {
        World w(s, choices);
        if (s.arrange)
            s.arrange(w);
        const Duration step = s.horizon > minutes(2) ? milliseconds(250) : milliseconds(100);
        std::size_t next = 0;
        for (Duration t = Duration::zero(); t <= s.horizon && w.violations.empty(); t += step) {
            w.clock.advanceTo(s.startAt + t);
            while (next < s.events.size() && s.events[next].at <= t) {
                s.events[next].act(w);
                ++w.eventsRun;
                ++next;
                FakeClock::deliverPostedEvents();
            }
            w.check();
        }
        for (const auto& u : unhandled)
            w.violate("unhandled failure: " + u);
        outcome.violations = w.violations;
    }
    setUnhandledErrorHandler(previousHandler);
    outcome.choices = choices.made;
    return outcome;
}

std::string describe(const Scenario& s, const Outcome& o, const std::string& schedule)
{
    std::ostringstream out;
    out << "scenario \"" << s.name << "\", " << schedule << "\n  events:";
    for (const auto& e : s.events)
        out << " [" << text(e.at) << " " << e.what << "]";
    out << "\n  delays and orders, in call order:";
    for (const auto& c : o.choices)
        out << " " << c;
    out << "\n  found:";
    for (const auto& v : o.violations)
        out << "\n    " << v;
    return out.str();
}

// Runs every-wait-early, every-wait-late and `samples` seeded schedules of `s`; returns
// the first failing one, described.
std::optional<std::string> explore(const Scenario& s, std::size_t samples, std::size_t& ran)
{
    for (std::uint64_t seed = 0; seed < samples + 2; ++seed) {
        ++ran;
        const Outcome o = runOnce(s, Choices(seed));
        if (!o.violations.empty())
            return describe(s, o, "schedule " + std::to_string(seed) + " (after " + std::to_string(seed + 1) + " schedules)");
    }
    return std::nullopt;
}

// --- the scenarios --------------------------------------------------------------------------

DateTime at(int hour, int minute, int second)
{
    return DateTime::local(2026, 3, 10, hour, minute, second);
}

std::vector<PlaylistSegment> morning()
{
    return {segmentAt(10, 0, 60, {track("a"), track("b"), track("c"), track("d")})};
}

std::vector<PlaylistSegment> longMorning()
{
    return {segmentAt(10, 0, 60, {track("p", "3:00"), track("q", "3:00")})};
}

Scenario tapWhileTheItemEnds()
{
    return {"a tap whose address is slow while the playing item ends",
            at(10, 0, 0),
            nullptr,
            {toManual(milliseconds(0)), tap(milliseconds(100), 0), tap(seconds(19) + milliseconds(500), 2)},
            seconds(50)};
}

Scenario tapOfAMissingItemWhileTheItemEnds()
{
    Scenario s{"a tap of a missing item, the next one's address slow, while the playing item ends",
               at(10, 0, 0),
               nullptr,
               {toManual(milliseconds(0)), tap(milliseconds(100), 0), tap(seconds(19) + milliseconds(500), 1)},
               seconds(50)};
    s.missing = {"m2"};
    return s;
}

Scenario mutedStartOvertakenByAFailingResync()
{
    return {"a muted start overtaken by a re-synchronisation whose address fails",
            at(10, 2, 30),
            nullptr,
            {startAt(milliseconds(0), longMorning()),
             act(milliseconds(1500), "p's address fails from now on",
                 [](World& w) { w.source.failUrl("p", "Oynatma linki alınamadı."); }),
             update(milliseconds(1500), longMorning(), "plan-2", "another plan")},
            seconds(20)};
}

Scenario tapFailsWhileTheLastTapStarts()
{
    return {"a tap whose address fails while the tap before it starts its item",
            at(10, 0, 0),
            [](World& w) { w.source.failUrl("m3", "Oynatma linki alınamadı."); },
            {toManual(milliseconds(0)), tap(milliseconds(100), 0), tap(seconds(5), 1),
             tap(seconds(5) + milliseconds(300), 2)},
            seconds(30)};
}

Scenario planChangeWhileATrackEnds()
{
    return {"a plan change whose due address is slow while the playing track ends",
            at(10, 0, 0),
            nullptr,
            {startAt(milliseconds(0), morning()),
             update(seconds(19) + milliseconds(500), {segmentAt(10, 0, 60, {track("g", "0:40"), track("h", "1:00")})},
                    "plan-2", "another plan")},
            seconds(45)};
}

Scenario switchOffDuringTheNextStart()
{
    Scenario s{"a switch-off before the playing track while the next one starts",
               at(10, 0, 20),
               nullptr,
               {startAt(milliseconds(0), {segmentAt(10, 0, 60, {track("x"), track("a"), track("b"), track("c")})}),
                update(seconds(20) + milliseconds(600), {segmentAt(10, 0, 60, {track("a"), track("b"), track("c")})},
                       "plan-1", "x switched off")},
               seconds(65)};
    s.inStep = false;
    return s;
}

Scenario stopWhileAnUpdateArrives()
{
    return {"a stop, and a programme update while the player stops",
            at(10, 0, 0),
            nullptr,
            {startAt(milliseconds(0), morning()), stopPlayback(seconds(5)),
             update(seconds(5) + milliseconds(100), {segmentAt(10, 0, 60, {track("c"), track("d")})}, "plan-2",
                    "another plan")},
            seconds(30)};
}

Scenario failedSeek()
{
    return {"a muted start whose seek fails",
            at(10, 2, 30),
            [](World& w) { w.player->failNext(FakeAudioPlayer::Op::seek, "seek refused"); },
            {startAt(milliseconds(0), longMorning())},
            seconds(20)};
}

Scenario networkDownAtOpening()
{
    return {"the network is down when the store opens",
            at(10, 0, 0),
            [](World& w) {
                for (const char* id : {"a", "b", "c", "d"})
                    w.source.failUrl(id, "Oynatma linki alınamadı.");
            },
            {startAt(milliseconds(0), morning()),
             act(seconds(60), "the network is back", [](World& w) { w.source.urlAnswers.clear(); })},
            seconds(320)};
}

Scenario tapsInARow()
{
    Scenario s{"taps in a row, one of a missing item",
               at(10, 0, 0),
               nullptr,
               {toManual(milliseconds(0)), tap(milliseconds(100), 0), tap(milliseconds(400), 1), tap(milliseconds(700), 2),
                tap(seconds(2), 4)},
               seconds(30)};
    s.missing = {"m3"};
    return s;
}

Scenario startStopStartAndSwitch()
{
    return {"start, stop, start again and the switch to manual",
            at(10, 0, 50),
            nullptr,
            {startAt(milliseconds(0), morning()), stopPlayback(milliseconds(600)), startAt(seconds(1), morning()),
             toManual(seconds(12)), tap(seconds(13), 3)},
            seconds(40)};
}

Scenario segmentsEndAndBegin()
{
    return {"a track that ends after its segment's window, an item in two segments",
            at(10, 0, 50),
            nullptr,
            {startAt(milliseconds(0), {segmentAt(10, 0, 1, {track("a"), track("b"), track("c")}),
                                       segmentAt(10, 1, 2, {track("b"), track("d"), track("e")}),
                                       segmentAt(10, 4, 5, {track("f")})})},
            seconds(260)};
}

std::vector<Scenario> allScenarios()
{
    return {tapWhileTheItemEnds(),       tapOfAMissingItemWhileTheItemEnds(), mutedStartOvertakenByAFailingResync(),
            tapFailsWhileTheLastTapStarts(), planChangeWhileATrackEnds(),     switchOffDuringTheNextStart(),
            stopWhileAnUpdateArrives(),  failedSeek(),                        networkDownAtOpening(),
            tapsInARow(),                startStopStartAndSwitch(),           segmentsEndAndBegin()};
}

// Schedules per scenario: VELMORA_ORDER_SAMPLES overrides (a longer search by hand).
std::size_t samplesPerScenario()
{
    if (const char* v = std::getenv("VELMORA_ORDER_SAMPLES"))
        return std::size_t(std::strtoul(v, nullptr, 10));
    return 1000;
}

class PlaybackOrders : public ::testing::TestWithParam<int> {
protected:
    PlaybackOrders()
    {
        _previousSink = setDebugPrintSink([](const std::string&) {});
    }
    ~PlaybackOrders() override { setDebugPrintSink(_previousSink); }

private:
    DebugPrintSink _previousSink;
};

TEST_P(PlaybackOrders, everyExploredScheduleSoundsAsTheUserExpects)
{
    const Scenario s = allScenarios()[std::size_t(GetParam())];
    QElapsedTimer timer;
    timer.start();
    std::size_t ran = 0;
    const auto failure = explore(s, samplesPerScenario(), ran);
    std::printf("[orders] \"%s\": %zu schedules in %lld ms\n", s.name.c_str(), ran,
                static_cast<long long>(timer.elapsed()));
    EXPECT_FALSE(failure) << *failure;
}

INSTANTIATE_TEST_SUITE_P(PlayerVm, PlaybackOrders, ::testing::Range(0, int(allScenarios().size())));

// --- the orders that went wrong, replayed -----------------------------------------------

struct ReplayCase {
    const char* label;
    std::function<Scenario()> scenario;
    std::map<std::string, Duration> delays;
};

void PrintTo(const ReplayCase& c, std::ostream* os)
{
    *os << c.label;
}

class PlaybackOrderReplay : public ::testing::TestWithParam<ReplayCase> {
protected:
    PlaybackOrderReplay() { _previousSink = setDebugPrintSink([](const std::string&) {}); }
    ~PlaybackOrderReplay() override { setDebugPrintSink(_previousSink); }

private:
    DebugPrintSink _previousSink;
};

TEST_P(PlaybackOrderReplay, soundsAsTheUserExpects)
{
    const Scenario s = GetParam().scenario();
    const Outcome o = runOnce(s, Choices(GetParam().delays));
    EXPECT_TRUE(o.violations.empty()) << describe(s, o, "the named schedule");
}

INSTANTIATE_TEST_SUITE_P(
    PlayerVm, PlaybackOrderReplay,
    ::testing::Values(
        ReplayCase{"the tapped item plays, not the one after it", tapWhileTheItemEnds,
                   {{"url m3", milliseconds(1500)}}},
        ReplayCase{"the item after a missing tapped one plays, not the one after that",
                   tapOfAMissingItemWhileTheItemEnds,
                   {{"url m3", milliseconds(1500)}}},
        ReplayCase{"a muted start overtaken by a failing re-synchronisation leaves nothing muted",
                   mutedStartOvertakenByAFailingResync,
                   {{"playing", seconds(4)}}},
        ReplayCase{"a failed tap leaves what is heard named", tapFailsWhileTheLastTapStarts,
                   {{"enable", milliseconds(300)}, {"url m2", milliseconds(200)}}},
        ReplayCase{"a plan change keeps the schedule's place when the playing track ends meanwhile",
                   planChangeWhileATrackEnds,
                   {{"url g", milliseconds(1500)}}},
        ReplayCase{"a switch-off during the next track's start skips no track", switchOffDuringTheNextStart,
                   {{"url b", milliseconds(1500)}}},
        ReplayCase{"nothing sounds after a stop that a programme update overtook", stopWhileAnUpdateArrives,
                   {{"stop", milliseconds(300)}}},
        ReplayCase{"a failed seek leaves nothing heard at a wrong place", failedSeek, {}},
        ReplayCase{"a start that fails at its address tries again at the next tick", networkDownAtOpening, {}}));

} // namespace
} // namespace velmora::testing
