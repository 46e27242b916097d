// The broadcast watch, its stages from the top: the branch (1), its plan (2), the day's
// playlists (3), the song catalogue in chunks of 30 ids (4a), the account's announcements
// (4b), and the resolution of the day's tracks against both (5).
//
// Below the playlist listeners a day is kept, not rebuilt: a planner turns each combination
// of playlists into the day's catalogue queries, keeping a query while its ids are
// unchanged (an id stays in its chunk until it leaves the day; a new id takes a place free
// in a chunk already asked again, else in the last with room, else a new one), so an edit
// that swaps, inserts or removes one song asks one or two chunks again. switchByKey keeps
// the queries in force and delivers the day with their latest answers; the resolution
// merges what changed into its tables and resolves again only the segments that name a
// changed id, or whose playlist changed.

#include "app/services/broadcast_watch.h"

#include "app/model/plan_model.h"
#include "app/utils/playlist/playlist_time_utils.h"
#include "platform/document_database.h"
#include "support/deferred.h"
#include "support/keyed_switch.h"
#include "support/text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace velmora {

namespace {

// How many ids one catalogue query takes.
constexpr std::size_t kSongChunkSize = 30;

using LengthTable = BroadcastWatch::LengthTable;

// --- values built on the way -------------------------------------------------------------

// What stage 3 needs of the stages above it.
struct DayContext {
    std::shared_ptr<DocumentDatabase> db;
    BroadcastWatch::SignIn signIn;
    std::string userId;
    std::string planId;
    bool canChangePlaylistSongs = false;
};

// One scheduled playlist as its listener last read it, parsed once per snapshot: its
// segment and the ids its items name, each once in order of first appearance (song ids
// only those that can name a document: the others have no catalogue entry).
struct DayPlaylist {
    bool exists = false;
    PlaylistSegment segment{Duration::zero(), Duration::zero(), {}};
    std::vector<std::string> songIds;
    std::vector<std::string> announcementIds;
};
using DayPlaylistPtr = std::shared_ptr<const DayPlaylist>;

// One catalogue query of the day: a chunk of song ids, or the account's announcements.
// Queries are compared by identity: the planner hands on the same query while its ids stay.
struct CatalogueQuery {
    bool announcements = false;
    std::vector<std::string> ids; // a chunk's ids; none for the announcements
};
using QueryPtr = std::shared_ptr<const CatalogueQuery>;

// A catalogue query's answer: its table, or a failure (each failure a new answer).
struct Answer {
    bool failed = false;
    LengthTable table;
};
using AnswerPtr = std::shared_ptr<const Answer>;

// The sign-in shared by the chunk queries one combination of playlists makes: started by
// the first of them, awaited by all.
class SharedSignIn {
public:
    explicit SharedSignIn(BroadcastWatch::SignIn signIn)
        : _signIn(std::move(signIn))
    {
    }
    static QCoro::Task<void> wait(std::shared_ptr<SharedSignIn> self);

private:
    static QCoro::Task<void> run(BroadcastWatch::SignIn signIn, DeferredSignal done);

    BroadcastWatch::SignIn _signIn;
    std::optional<DeferredSignal> _done;
};

// One combination of the day's playlists with the catalogue queries it needs.
struct Day {
    // In plan order, as the listeners last read them; `order` lists the existing ones by
    // start (a stable sort: plan order among equal starts).
    std::vector<DayPlaylistPtr> playlists;
    std::vector<std::size_t> order;
    // The song chunks, then the announcements when the day has any.
    std::shared_ptr<const std::vector<QueryPtr>> queries;
    std::shared_ptr<SharedSignIn> signIn;
};
using DayPtr = std::shared_ptr<const Day>;
using DayAnswers = KeyedLatest<DayPtr, AnswerPtr>;

// Each combination of playlists to a Day, keeping the chunks whose ids stay.
class DayPlanner {
public:
    explicit DayPlanner(BroadcastWatch::SignIn signIn);
    DayPtr next(std::vector<DayPlaylistPtr> playlists);

private:
    struct SongUse {
        std::size_t count = 0; // playlists of the day naming it
        std::size_t chunk = 0;
    };
    void removeFromChunk(const std::string& id, std::size_t chunk);
    std::size_t chunkForNewId();
    void markDirty(std::size_t chunk);
    void noteRoom(std::size_t chunk);

    BroadcastWatch::SignIn _signIn;
    std::vector<DayPlaylistPtr> _playlists;
    std::unordered_map<std::string, SongUse> _songs;
    std::size_t _announcementUses = 0;
    // Chunk slots: their ids and query (none while empty); slots with room and free ones.
    std::vector<std::vector<std::string>> _chunkIds;
    std::vector<QueryPtr> _chunkQueries;
    std::set<std::size_t> _withRoom;
    std::vector<std::size_t> _freeSlots;
    // The chunks changed by the combination being planned, in the order they changed, and
    // those of them that may still have room, the latest last.
    std::vector<std::size_t> _dirty;
    std::vector<std::size_t> _dirtyWithRoom;
    std::vector<bool> _isDirty;
    const QueryPtr _announcementQuery = std::make_shared<const CatalogueQuery>(CatalogueQuery{true, {}});
    std::shared_ptr<const std::vector<QueryPtr>> _queries = std::make_shared<const std::vector<QueryPtr>>();
    bool _hadAnnouncements = false;
};

// Each day with its latest answers to an update: the tables merged from what changed, and
// the segments resolved again where they name a changed id.
class DayResolution {
public:
    explicit DayResolution(DayContext context)
        : _context(std::move(context))
    {
    }
    PlaybackStateUpdate next(const DayAnswers& answers);

private:
    struct Applied {
        QueryPtr query;
        AnswerPtr answer;
        bool good = false; // a table came
        std::uint64_t epoch = 0;
    };
    using Uses = std::unordered_map<std::string, std::vector<std::size_t>>;

    void takePlaylists(const Day& day);
    void takeAnswers(const Day& day, const std::vector<AnswerPtr>& answers);
    void apply(const CatalogueQuery& query, Applied& applied, const AnswerPtr& answer);
    void drop(const CatalogueQuery& query, const Applied& applied);
    void markUsers(const Uses& uses, const std::string& id);
    static void index(Uses& uses, const std::vector<std::string>& ids, std::size_t slot);
    static void unindex(Uses& uses, const std::vector<std::string>& ids, std::size_t slot);

    DayContext _context;
    std::vector<DayPlaylistPtr> _playlists;
    std::vector<std::optional<PlaylistSegment>> _resolved;
    std::vector<bool> _stale;
    bool _allStale = false;
    // Which playlists name each id.
    Uses _songUses;
    Uses _announcementUses;
    // The answers taken, by query, and the last day's queries and answers.
    std::unordered_map<const CatalogueQuery*, Applied> _applied;
    std::shared_ptr<const std::vector<QueryPtr>> _queries;
    std::vector<AnswerPtr> _answers;
    std::uint64_t _epoch = 0;
    // The song table merged from the chunks' last tables; how many chunks have none yet;
    // whether the last song event was a failure. Likewise the announcements' table.
    LengthTable _songs;
    std::size_t _chunksWithoutTable = 0;
    bool _songsFailed = false;
    bool _songFallback = false;
    AnswerPtr _announcements;
    bool _announcementsFailed = false;
    bool _announcementFallback = false;
};

DocumentReference branchDoc(DocumentDatabase& db, const std::string& userId, const std::string& branchId)
{
    return db.collection("users").doc(userId).collection("branches").doc(branchId);
}

DocumentReference planDoc(DocumentDatabase& db, const std::string& userId, const std::string& planId)
{
    return db.collection("users").doc(userId).collection("plans").doc(planId);
}

DocumentReference playlistDoc(DocumentDatabase& db, const std::string& userId, const std::string& playlistId)
{
    return db.collection("users").doc(userId).collection("playlists").doc(playlistId);
}

CollectionReference announcementsCol(DocumentDatabase& db, const std::string& userId)
{
    return db.collection("users").doc(userId).collection("announcements");
}

CollectionReference songsCol(DocumentDatabase& db)
{
    return db.collection("songs");
}

Stream<PlaybackStateUpdate> watchPlan(DayContext context, DateTime day);
Stream<PlaybackStateUpdate> watchDay(DayContext context, const std::vector<ScheduledPlaylist>& playlists);
DayPlaylistPtr readDayPlaylist(const ScheduledPlaylist& sched, const DocumentSnapshot& snapshot);
Stream<AnswerPtr> watchCatalogue(const DayContext& context, const Day& day, const QueryPtr& query);
Stream<AnswerPtr> watchSongChunk(std::shared_ptr<DocumentDatabase> db, std::shared_ptr<SharedSignIn> signIn,
                                 QueryPtr chunk);
Stream<AnswerPtr> watchAnnouncements(std::shared_ptr<DocumentDatabase> db, const std::string& userId);

} // namespace

// --- stage 1: the branch -------------------------------------------------------------------

Stream<PlaybackStateUpdate> BroadcastWatch::watch(std::shared_ptr<DocumentDatabase> firestore, SignIn signIn,
                                                  const std::string& userId, const std::string& branchId,
                                                  DateTime day)
{
    const DocumentReference branch = branchDoc(*firestore, userId, branchId);
    return branch.snapshots().switchMap(
        [db = std::move(firestore), signIn = std::move(signIn), userId, day](DocumentSnapshot snap) {
            if (!snap.exists())
                return Stream<PlaybackStateUpdate>::value(PlaybackStateUpdate::branchNotFound());
            const Json& data = snap.data();
            if (!json::readBool(data, "isActive", true))
                return Stream<PlaybackStateUpdate>::value(PlaybackStateUpdate::branchInactive());
            std::string planId = json::readText(data, "planId");
            const bool canChange = json::readBool(data, "canChangePlaylistSongs", false);
            if (planId.empty())
                return Stream<PlaybackStateUpdate>::value(PlaybackStateUpdate::noPlanAssigned());
            return watchPlan(DayContext{db, signIn, userId, std::move(planId), canChange}, day);
        });
}

namespace {

// --- stage 2: the plan, then its list for the day ----------------------------------------

Stream<PlaybackStateUpdate> watchPlan(DayContext context, DateTime day)
{
    const DocumentReference plan = planDoc(*context.db, context.userId, context.planId);
    return plan.snapshots().switchMap([context = std::move(context), day](DocumentSnapshot snap) {
        if (!snap.exists())
            return Stream<PlaybackStateUpdate>::value(PlaybackStateUpdate::planNotFound());
        const Plan plan = Plan::fromJson(snap.data());
        const std::optional<PlanDayOption> option = plan.optionForDate(day);
        if (!option || option->playlists().empty())
            return Stream<PlaybackStateUpdate>::value(
                PlaybackStateUpdate::success({}, context.planId, context.canChangePlaylistSongs));
        return watchDay(context, option->playlists());
    });
}

// --- stage 3: the day's playlists, their catalogue queries, the day's updates ------------

Stream<PlaybackStateUpdate> watchDay(DayContext context, const std::vector<ScheduledPlaylist>& playlists)
{
    std::vector<Stream<DayPlaylistPtr>> listeners;
    listeners.reserve(playlists.size());
    for (const ScheduledPlaylist& sched : playlists) {
        const DocumentReference playlist = playlistDoc(*context.db, context.userId, sched.playlist().playlistId());
        listeners.push_back(playlist.snapshots().map(
            [sched](DocumentSnapshot snapshot) { return readDayPlaylist(sched, snapshot); }));
    }
    auto planner = std::make_shared<DayPlanner>(context.signIn);
    auto resolution = std::make_shared<DayResolution>(context);
    const Stream<DayPtr> days =
        combineLatest(std::move(listeners)).map([planner](std::vector<DayPlaylistPtr> day) {
            return planner->next(std::move(day));
        });
    return switchByKey(
               days, [](const DayPtr& day) { return *day->queries; },
               [context](const DayPtr& day, const QueryPtr& query) { return watchCatalogue(context, *day, query); })
        .map([resolution](const DayAnswers& answers) { return resolution->next(answers); });
}

DayPlaylistPtr readDayPlaylist(const ScheduledPlaylist& sched, const DocumentSnapshot& snapshot)
{
    auto day = std::make_shared<DayPlaylist>();
    if (!snapshot.exists())
        return day;
    const Playlist playlist = Playlist::fromJson(snapshot.data());
    std::vector<PlaylistMediaItem> tracks;
    tracks.reserve(playlist.entries().size());
    for (const auto& entry : playlist.entries())
        tracks.push_back(entry.item());
    day->exists = true;
    day->segment = PlaylistSegment(sched.startTime(), sched.duration(), std::move(tracks));
    std::unordered_set<std::string_view> songs;
    std::unordered_set<std::string_view> announcements;
    songs.reserve(day->segment.tracks().size());
    for (const auto& track : day->segment.tracks()) {
        if (track.type() == PlaylistItemType::announcement) {
            if (announcements.insert(track.id()).second)
                day->announcementIds.push_back(track.id());
        } else if (songs.insert(track.id()).second && document_path::isValidId(track.id())) {
            day->songIds.push_back(track.id());
        }
    }
    return day;
}

DayPlanner::DayPlanner(BroadcastWatch::SignIn signIn)
    : _signIn(std::move(signIn))
{
}

DayPtr DayPlanner::next(std::vector<DayPlaylistPtr> playlists)
{
    if (_playlists.size() != playlists.size())
        _playlists.assign(playlists.size(), nullptr);
    auto day = std::make_shared<Day>();
    day->order.reserve(playlists.size());
    for (std::size_t i = 0; i < playlists.size(); ++i)
        if (playlists[i]->exists)
            day->order.push_back(i);
    std::stable_sort(day->order.begin(), day->order.end(), [&](std::size_t a, std::size_t b) {
        return playlists[a]->segment.startTime() < playlists[b]->segment.startTime();
    });

    // The ids of the playlists that changed leave the day first, then the new ones join
    // it in order of first appearance over the sorted segments; an id that left and came
    // back keeps its chunk.
    std::vector<std::string> left;
    for (std::size_t i = 0; i < playlists.size(); ++i) {
        const DayPlaylistPtr& before = _playlists[i];
        if (!before || before == playlists[i] || !before->exists)
            continue;
        _announcementUses -= before->announcementIds.size();
        for (const auto& id : before->songIds) {
            auto use = _songs.find(id);
            if (--use->second.count == 0)
                left.push_back(id);
        }
    }
    std::vector<const std::string*> joined;
    for (const std::size_t i : day->order) {
        if (_playlists[i] == playlists[i])
            continue;
        _announcementUses += playlists[i]->announcementIds.size();
        for (const auto& id : playlists[i]->songIds) {
            const auto [use, inserted] = _songs.try_emplace(id);
            if (use->second.count++ == 0 && inserted)
                joined.push_back(&use->first);
        }
    }
    _playlists = playlists;
    for (const auto& id : left) {
        const auto use = _songs.find(id);
        if (use->second.count > 0)
            continue;
        removeFromChunk(id, use->second.chunk);
        _songs.erase(use);
    }
    for (const std::string* id : joined) {
        const std::size_t chunk = chunkForNewId();
        _chunkIds[chunk].push_back(*id);
        _songs[*id].chunk = chunk;
        markDirty(chunk);
        noteRoom(chunk);
    }

    const bool hasAnnouncements = _announcementUses > 0;
    if (!_dirty.empty() || hasAnnouncements != _hadAnnouncements) {
        for (const std::size_t chunk : _dirty) {
            _isDirty[chunk] = false;
            if (_chunkIds[chunk].empty()) {
                _chunkQueries[chunk].reset();
                _withRoom.erase(chunk);
                _freeSlots.push_back(chunk);
            } else {
                _chunkQueries[chunk] = std::make_shared<const CatalogueQuery>(CatalogueQuery{false, _chunkIds[chunk]});
            }
        }
        _dirty.clear();
        _dirtyWithRoom.clear();
        auto queries = std::make_shared<std::vector<QueryPtr>>();
        queries->reserve(_chunkQueries.size() + 1);
        for (const auto& query : _chunkQueries)
            if (query)
                queries->push_back(query);
        if (hasAnnouncements)
            queries->push_back(_announcementQuery);
        _queries = std::move(queries);
        _hadAnnouncements = hasAnnouncements;
    }
    day->playlists = std::move(playlists);
    day->queries = _queries;
    day->signIn = std::make_shared<SharedSignIn>(_signIn);
    return day;
}

void DayPlanner::removeFromChunk(const std::string& id, std::size_t chunk)
{
    auto& ids = _chunkIds[chunk];
    ids.erase(std::find(ids.begin(), ids.end(), id));
    markDirty(chunk);
    noteRoom(chunk);
}

// A chunk asked again anyway first, then the last with room, else a new one.
std::size_t DayPlanner::chunkForNewId()
{
    while (!_dirtyWithRoom.empty() && _chunkIds[_dirtyWithRoom.back()].size() >= kSongChunkSize)
        _dirtyWithRoom.pop_back();
    if (!_dirtyWithRoom.empty())
        return _dirtyWithRoom.back();
    if (!_withRoom.empty())
        return *_withRoom.rbegin();
    if (!_freeSlots.empty()) {
        const std::size_t chunk = _freeSlots.back();
        _freeSlots.pop_back();
        return chunk;
    }
    _chunkIds.emplace_back();
    _chunkQueries.emplace_back();
    _isDirty.push_back(false);
    return _chunkIds.size() - 1;
}

void DayPlanner::markDirty(std::size_t chunk)
{
    if (_isDirty[chunk])
        return;
    _isDirty[chunk] = true;
    _dirty.push_back(chunk);
    _dirtyWithRoom.push_back(chunk);
}

void DayPlanner::noteRoom(std::size_t chunk)
{
    const std::size_t size = _chunkIds[chunk].size();
    if (size > 0 && size < kSongChunkSize)
        _withRoom.insert(chunk);
    else
        _withRoom.erase(chunk);
}

Stream<AnswerPtr> watchCatalogue(const DayContext& context, const Day& day, const QueryPtr& query)
{
    if (query->announcements)
        return watchAnnouncements(context.db, context.userId);
    return watchSongChunk(context.db, day.signIn, query);
}

// --- stage 4a: one chunk of the song catalogue, after the sign-in -------------------------

LengthTable songTable(const QuerySnapshot& result)
{
    LengthTable table;
    for (const auto& document : result.documents) {
        if (!document.exists() || !BroadcastWatch::_songIsActive(document.data()))
            continue;
        table[document.id()] = BroadcastWatch::_songLength(document.data());
    }
    return table;
}

// A failure (a failed sign-in, a failed query, a document that cannot be read) is an answer
// of its own, which the resolution reads as the fallback.
Stream<AnswerPtr> answers(Stream<AnswerPtr> tables)
{
    return tables.replaceError(AnswerPtr()).map([](AnswerPtr answer) {
        return answer ? answer : std::make_shared<const Answer>(Answer{true, {}});
    });
}

Stream<AnswerPtr> watchSongChunk(std::shared_ptr<DocumentDatabase> db, std::shared_ptr<SharedSignIn> signIn,
                                 QueryPtr chunk)
{
    return answers(Stream<bool>::fromTask([signIn]() -> QCoro::Task<bool> {
                       co_await SharedSignIn::wait(signIn);
                       co_return true;
                   }).switchMap([db, chunk](bool) {
        return songsCol(*db).whereIdIn(chunk->ids).map([](const QuerySnapshot& result) {
            return std::make_shared<const Answer>(Answer{false, songTable(result)});
        });
    }));
}

QCoro::Task<void> SharedSignIn::wait(std::shared_ptr<SharedSignIn> self)
{
    if (!self->_done) {
        self->_done.emplace();
        run(self->_signIn, *self->_done);
    }
    const DeferredSignal done = *self->_done;
    co_await done;
}

QCoro::Task<void> SharedSignIn::run(BroadcastWatch::SignIn signIn, DeferredSignal done)
{
    try {
        co_await signIn();
        done.resolve({});
    } catch (...) {
        done.reject(std::current_exception());
    }
}

// --- stage 4b: every active announcement of the account -----------------------------------

LengthTable announcementTable(const QuerySnapshot& result)
{
    LengthTable table;
    for (const auto& document : result.documents) {
        if (!document.exists() || !BroadcastWatch::_announcementIsActive(document.data()))
            continue;
        table[document.id()] = BroadcastWatch::_announcementLength(document.data());
    }
    return table;
}

Stream<AnswerPtr> watchAnnouncements(std::shared_ptr<DocumentDatabase> db, const std::string& userId)
{
    return answers(announcementsCol(*db, userId).snapshots().map([](const QuerySnapshot& result) {
        return std::make_shared<const Answer>(Answer{false, announcementTable(result)});
    }));
}

// --- stage 5: the day's tracks resolved against the tables --------------------------------

// The playlist length of an item that keeps it.
const std::optional<Duration> kPlaylistLength;

// `lengthOf(item)`: the item's entry in its table, or null when it may not be played.
template <class LengthOf>
std::vector<PlaylistMediaItem> resolveWith(const std::vector<PlaylistMediaItem>& tracks, LengthOf lengthOf)
{
    std::vector<PlaylistMediaItem> resolved;
    resolved.reserve(tracks.size());
    for (const auto& item : tracks) {
        const std::optional<Duration>* length = lengthOf(item);
        if (!length)
            continue;
        if (!*length)
            resolved.push_back(item);
        else
            resolved.push_back(item.withDuration(PlaylistTimeUtils::formatLength(**length)));
    }
    return resolved;
}

const std::optional<Duration>* entryOf(const LengthTable& table, const std::string& id)
{
    const auto found = table.find(id);
    return found == table.end() ? nullptr : &found->second;
}

PlaybackStateUpdate DayResolution::next(const DayAnswers& answers)
{
    const Day& day = *answers.source;
    takePlaylists(day);
    takeAnswers(day, answers.latest);

    const auto lengthOf = [this](const PlaylistMediaItem& item) -> const std::optional<Duration>* {
        if (item.type() == PlaylistItemType::announcement) {
            if (_announcementFallback)
                return &kPlaylistLength;
            return _announcements ? entryOf(_announcements->table, item.id()) : nullptr;
        }
        if (_songFallback)
            return _songUses.count(item.id()) ? &kPlaylistLength : nullptr;
        return entryOf(_songs, item.id());
    };
    std::vector<PlaylistSegment> segments;
    segments.reserve(day.order.size());
    for (const std::size_t i : day.order) {
        if (_allStale || _stale[i] || !_resolved[i]) {
            const PlaylistSegment& segment = _playlists[i]->segment;
            _resolved[i].emplace(segment.startTime(), segment.duration(), resolveWith(segment.tracks(), lengthOf));
            _stale[i] = false;
        }
        segments.push_back(*_resolved[i]);
    }
    _allStale = false;
    return PlaybackStateUpdate::success(std::move(segments), _context.planId, _context.canChangePlaylistSongs);
}

void DayResolution::takePlaylists(const Day& day)
{
    if (_playlists.size() != day.playlists.size()) {
        _playlists.assign(day.playlists.size(), nullptr);
        _resolved.assign(day.playlists.size(), std::nullopt);
        _stale.assign(day.playlists.size(), true);
    }
    for (std::size_t i = 0; i < day.playlists.size(); ++i) {
        const DayPlaylistPtr& now = day.playlists[i];
        DayPlaylistPtr& before = _playlists[i];
        if (now == before)
            continue;
        if (before && before->exists) {
            unindex(_songUses, before->songIds, i);
            unindex(_announcementUses, before->announcementIds, i);
        }
        if (now->exists) {
            index(_songUses, now->songIds, i);
            index(_announcementUses, now->announcementIds, i);
        }
        before = now;
        _resolved[i].reset();
    }
}

void DayResolution::takeAnswers(const Day& day, const std::vector<AnswerPtr>& answers)
{
    const std::vector<QueryPtr>& queries = *day.queries;
    if (day.queries == _queries) {
        // The same queries: only their answers may have changed.
        for (std::size_t i = 0; i < queries.size(); ++i)
            if (answers[i] != _answers[i])
                apply(*queries[i], _applied[queries[i].get()], answers[i]);
    } else {
        // Queries that went first, so that a chunk's ids in a chunk that replaced it are
        // taken from the new one.
        const std::uint64_t epoch = ++_epoch;
        for (const auto& query : queries) {
            const auto [entry, added] = _applied.try_emplace(query.get());
            entry->second.epoch = epoch;
            if (added) {
                entry->second.query = query;
                if (!query->announcements)
                    ++_chunksWithoutTable;
            }
        }
        for (auto entry = _applied.begin(); entry != _applied.end();) {
            if (entry->second.epoch == epoch) {
                ++entry;
                continue;
            }
            drop(*entry->second.query, entry->second);
            entry = _applied.erase(entry);
        }
        for (std::size_t i = 0; i < queries.size(); ++i) {
            Applied& applied = _applied[queries[i].get()];
            if (answers[i] != applied.answer)
                apply(*queries[i], applied, answers[i]);
        }
        _queries = day.queries;
    }
    _answers = answers;

    // A failure's fallback holds until the next table of its kind; a chunk that has given
    // no table yet holds the songs' fallback too.
    const bool songFallback = _songsFailed || _chunksWithoutTable > 0;
    const bool announcementFallback = _announcements == nullptr || _announcementsFailed;
    if (songFallback != _songFallback || announcementFallback != _announcementFallback)
        _allStale = true;
    _songFallback = songFallback;
    _announcementFallback = announcementFallback;
}

void DayResolution::apply(const CatalogueQuery& query, Applied& applied, const AnswerPtr& answer)
{
    applied.answer = answer;
    if (query.announcements) {
        _announcementsFailed = answer->failed;
        if (answer->failed)
            return;
        // The ids whose entry came, went or changed.
        const LengthTable empty;
        const LengthTable& before = _announcements ? _announcements->table : empty;
        for (const auto& [id, length] : answer->table) {
            const auto old = before.find(id);
            if (old == before.end() || old->second != length)
                markUsers(_announcementUses, id);
        }
        for (const auto& entry : before)
            if (!answer->table.count(entry.first))
                markUsers(_announcementUses, entry.first);
        _announcements = answer;
        return;
    }
    _songsFailed = answer->failed;
    if (answer->failed)
        return;
    if (!applied.good) {
        applied.good = true;
        --_chunksWithoutTable;
    }
    for (const auto& id : query.ids) {
        const auto found = answer->table.find(id);
        if (found != answer->table.end())
            _songs[id] = found->second;
        else
            _songs.erase(id);
        markUsers(_songUses, id);
    }
}

void DayResolution::drop(const CatalogueQuery& query, const Applied& applied)
{
    if (query.announcements) {
        _announcements.reset();
        _announcementsFailed = false;
        return;
    }
    if (!applied.good)
        --_chunksWithoutTable;
    for (const auto& id : query.ids) {
        _songs.erase(id);
        markUsers(_songUses, id);
    }
}

void DayResolution::markUsers(const Uses& uses, const std::string& id)
{
    const auto found = uses.find(id);
    if (found == uses.end())
        return;
    for (const std::size_t slot : found->second)
        _stale[slot] = true;
}

void DayResolution::index(Uses& uses, const std::vector<std::string>& ids, std::size_t slot)
{
    for (const auto& id : ids)
        uses[id].push_back(slot);
}

void DayResolution::unindex(Uses& uses, const std::vector<std::string>& ids, std::size_t slot)
{
    for (const auto& id : ids) {
        const auto found = uses.find(id);
        auto& playlists = found->second;
        playlists.erase(std::find(playlists.begin(), playlists.end(), slot));
        if (playlists.empty())
            uses.erase(found);
    }
}

} // namespace

std::vector<PlaylistMediaItem> BroadcastWatch::_resolveTracks(const std::vector<PlaylistMediaItem>& tracks,
                                                              const LengthTable& songs,
                                                              const LengthTable& announcements)
{
    return resolveWith(tracks, [&](const PlaylistMediaItem& item) {
        return entryOf(item.type() == PlaylistItemType::announcement ? announcements : songs, item.id());
    });
}

bool BroadcastWatch::_songIsActive(const Json& data)
{
    const char* key = json::has(data, "isactive") ? "isactive" : "isActive";
    return json::readBool(data, key, true);
}

std::optional<Duration> BroadcastWatch::_songLength(const Json& data)
{
    // Whole seconds; beyond what a time span holds counts as that limit.
    constexpr std::int64_t maxSeconds = std::numeric_limits<Duration::rep>::max() / 1'000'000;
    std::int64_t secondsValue = 0;
    const auto found = data.is_object() ? data.find("duration") : data.end();
    if (found != data.end() && found->is_number()) {
        if (found->is_number_integer() && found->is_number_unsigned())
            secondsValue = std::int64_t(std::min<std::uint64_t>(found->get<std::uint64_t>(), maxSeconds));
        else if (found->is_number_integer())
            secondsValue = found->get<std::int64_t>();
        else {
            const double value = std::trunc(found->get<double>());
            secondsValue = std::isnan(value) ? 0 : value >= double(maxSeconds) ? maxSeconds
                                                : value <= -double(maxSeconds) ? -maxSeconds
                                                                               : std::int64_t(value);
        }
    } else if (found != data.end() && found->is_string()) {
        const std::string_view textValue = text::trim(found->get_ref<const std::string&>());
        const std::string_view digits =
            !textValue.empty() && (textValue.front() == '+' || textValue.front() == '-') ? textValue.substr(1)
                                                                                          : textValue;
        const bool decimal = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                             [](char c) { return c >= '0' && c <= '9'; });
        if (decimal)
            secondsValue = text::parseInteger(textValue).value_or(0);
    }
    if (secondsValue < 1)
        return std::nullopt;
    return seconds(std::min(secondsValue, maxSeconds));
}

bool BroadcastWatch::_announcementIsActive(const Json& data)
{
    return json::readBool(data, "isActive", true);
}

std::optional<Duration> BroadcastWatch::_announcementLength(const Json& data)
{
    const std::optional<std::string> text = json::readOptionalText(data, "duration");
    if (!text)
        return std::nullopt;
    const Duration length = PlaylistTimeUtils::parseDuration(*text);
    if (length <= Duration::zero())
        return std::nullopt;
    return length;
}

} // namespace velmora
