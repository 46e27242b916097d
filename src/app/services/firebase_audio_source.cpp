#include "app/services/firebase_audio_source.h"

#include "app/utils/playlist/playlist_time_utils.h"
#include "platform/auth_client.h"
#include "platform/functions_client.h"
#include "platform/ntp_client.h"
#include "platform/platform_context.h"
#include "platform/realtime_database.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/json.h"
#include "support/logging.h"
#include "support/text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory_resource>
#include <stdexcept>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace velmora {

namespace {

// The shift of the server time from UTC: a fixed UTC+3, no daylight saving.
constexpr Duration kServerTimeShift = seconds(10800);
// How many ids one catalogue query takes.
constexpr std::size_t kSongChunkSize = 30;

using LengthTable = FirebaseAudioSource::LengthTable;

// Inside a catch block: a failure that an operation which never fails absorbs although no
// step of it is expected to raise it (a logic error, an exhausted allocation). The caller
// still gets the operation's fallback; the failure goes to the log.
void logUnexpectedFailure(const char* operation)
{
    try {
        throw;
    } catch (const std::exception& e) {
        qCWarning(lcGateway, "%s: unexpected %s: %s", operation, typeid(e).name(), e.what());
    } catch (...) {
        qCWarning(lcGateway, "%s: unexpected failure of an unknown type", operation);
    }
}

// `presence/{branchId}`. A branch id that is empty or holds a "/" would name another node
// (the whole presence tree, or a node below another branch's record): refused.
DatabaseReference presenceRef(RealtimeDatabase& database, const std::string& branchId)
{
    if (branchId.empty() || branchId.find('/') != std::string::npos)
        throw RealtimeDatabaseError("invalid_path", "a branch id must be a single non-empty key");
    return database.ref("presence/" + branchId);
}

Json claimMap(const std::string& deviceId)
{
    return Json{{"connected", true},
                {"deviceId", deviceId},
                {"deviceName", ""},
                {"since", RealtimeDatabase::serverTimestamp()}};
}

bool isMarkedConnected(const Json& record)
{
    const auto connected = record.find("connected");
    return connected != record.end() && connected->is_boolean() && connected->get<bool>();
}

bool bearsDevice(const Json& record, const std::string& deviceId)
{
    const auto id = record.find("deviceId");
    return id != record.end() && id->is_string() && id->get_ref<const std::string&>() == deviceId;
}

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

QCoro::Task<void> ensureAuthenticated(std::shared_ptr<AuthClient> auth)
{
    if (auth->currentUser())
        co_return;
    bool failed = false;
    try {
        co_await auth->signInAnonymously();
    } catch (const AuthError&) {
        failed = true;
    }
    if (failed)
        throw AudioSourceException::authenticationFailed();
}

LengthTable fallbackTable(const std::vector<std::string>& ids)
{
    LengthTable table;
    for (const auto& id : ids)
        table.emplace(id, std::nullopt);
    return table;
}

LengthTable songTable(const QuerySnapshot& result)
{
    LengthTable table;
    for (const auto& document : result.documents) {
        if (!document.exists() || !FirebaseAudioSource::_songIsActive(document.data()))
            continue;
        table[document.id()] = FirebaseAudioSource::_songLength(document.data());
    }
    return table;
}

LengthTable announcementTable(const QuerySnapshot& result)
{
    LengthTable table;
    for (const auto& document : result.documents) {
        if (!document.exists() || !FirebaseAudioSource::_announcementIsActive(document.data()))
            continue;
        table[document.id()] = FirebaseAudioSource::_announcementLength(document.data());
    }
    return table;
}

// What a catalogue stage delivers: its table, shared by the updates made from it.
using Table = std::shared_ptr<const LengthTable>;

// Stage 4a: the song catalogue for `ids`, in chunks of 30, after the sign-in. An id that
// cannot name a document has no catalogue entry: it is left out of the queries (and so out
// of the table, which drops its items) instead of making the whole query fail, which
// would turn the catalogue check off for the rest of the day.
Stream<Table> watchPlayableSongs(std::shared_ptr<DocumentDatabase> db, std::shared_ptr<AuthClient> auth,
                                 std::vector<std::string> requested)
{
    if (requested.empty())
        return Stream<Table>::value(std::make_shared<const LengthTable>());
    std::vector<std::string> ids;
    ids.reserve(requested.size());
    for (auto& id : requested)
        if (document_path::isValidId(id))
            ids.push_back(std::move(id));
    if (ids.empty())
        return Stream<Table>::value(std::make_shared<const LengthTable>());
    std::vector<std::vector<std::string>> chunks;
    chunks.reserve(ids.size() / kSongChunkSize + 1);
    for (std::size_t i = 0; i < ids.size(); i += kSongChunkSize)
        chunks.emplace_back(ids.begin() + std::ptrdiff_t(i),
                            ids.begin() + std::ptrdiff_t(std::min(ids.size(), i + kSongChunkSize)));
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(ids));
    return Stream<bool>::fromTask([auth]() -> QCoro::Task<bool> {
               co_await ensureAuthenticated(auth);
               co_return true;
           })
        .switchMap([db, chunks = std::move(chunks)](bool) {
            const CollectionReference songs = songsCol(*db);
            std::vector<Stream<Table>> queries;
            queries.reserve(chunks.size());
            for (const auto& chunk : chunks)
                queries.push_back(songs.whereIdIn(chunk).map(
                    [](const QuerySnapshot& result) { return std::make_shared<const LengthTable>(songTable(result)); }));
            return combineLatest(std::move(queries)).map([](const std::vector<Table>& tables) {
                // One pool for the merged table's nodes, freed with it: tens of thousands of
                // entries are not as many allocations, and lie in the order the day uses them.
                struct Pooled {
                    std::pmr::monotonic_buffer_resource pool;
                    LengthTable table{&pool};
                };
                std::size_t size = 0;
                for (const auto& table : tables)
                    size += table->size();
                auto merged = std::make_shared<Pooled>();
                merged->table.reserve(size);
                for (const auto& table : tables)
                    merged->table.insert(table->begin(), table->end());
                return Table(merged, &merged->table);
            });
        })
        // A failure stands for the fallback, made only then: every id allowed with its
        // playlist length.
        .replaceError(Table())
        .map([shared](Table table) { return table ? table : std::make_shared<const LengthTable>(fallbackTable(*shared)); });
}

// Stage 4b: every active announcement of the account, when the day has any.
Stream<Table> watchPlayableAnnouncements(std::shared_ptr<DocumentDatabase> db, const std::string& userId,
                                         const std::vector<std::string>& ids)
{
    if (ids.empty())
        return Stream<Table>::value(std::make_shared<const LengthTable>());
    return announcementsCol(*db, userId)
        .snapshots()
        .map([](const QuerySnapshot& result) { return std::make_shared<const LengthTable>(announcementTable(result)); })
        .replaceError(Table())
        .map([ids](Table table) { return table ? table : std::make_shared<const LengthTable>(fallbackTable(ids)); });
}

// An ordered set of ids: each once, in the order of its first appearance; adding is a
// hash lookup, so building the set is linear in the items added. The set looks at the
// strings it was given: they must outlive it.
class IdSet {
public:
    void reserve(std::size_t count)
    {
        _seen.reserve(count);
        _ids.reserve(count);
    }
    void add(const std::string& id)
    {
        if (_seen.insert(id).second)
            _ids.push_back(id);
    }
    std::vector<std::string> take()
    {
        _seen.clear();
        return std::move(_ids);
    }

private:
    // The set's nodes come from one growing buffer, freed with the set: a day's tens of
    // thousands of ids are not as many separate allocations.
    std::pmr::monotonic_buffer_resource _pool;
    std::pmr::unordered_set<std::string_view> _seen{&_pool};
    std::vector<std::string> _ids;
};

// One scheduled playlist as its listener last read it, parsed once per snapshot: its
// segment and the ids its items name, each once in order of first appearance.
struct DayPlaylist {
    bool exists = false;
    PlaylistSegment segment{Duration::zero(), Duration::zero(), {}};
    std::vector<std::string> songIds;
    std::vector<std::string> announcementIds;
};
using DayPlaylistPtr = std::shared_ptr<const DayPlaylist>;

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
    IdSet songIds;
    IdSet announcementIds;
    for (const auto& track : day->segment.tracks()) {
        if (track.type() == PlaylistItemType::announcement)
            announcementIds.add(track.id());
        else
            songIds.add(track.id());
    }
    day->songIds = songIds.take();
    day->announcementIds = announcementIds.take();
    return day;
}

struct DayContext {
    std::shared_ptr<DocumentDatabase> db;
    std::shared_ptr<AuthClient> auth;
    std::string userId;
    std::string planId;
    bool canChangePlaylistSongs = false;
};

// Stage 3 below the playlist listeners: each combination of the day's playlists to an
// update. The catalogue stage (the song chunks, the announcements) is listened to for the
// day's ids and kept while a new combination names the same ids, so an edit that leaves
// them alone costs its own playlist's items and not a new catalogue query for the whole
// day; a stage that has ended (a failed sign-in's fallback) is listened to again. Segments
// whose playlist and tables are unchanged keep their resolved tracks.
class DayResolution : public std::enable_shared_from_this<DayResolution> {
public:
    static Stream<PlaybackStateUpdate> watch(DayContext context, Stream<std::vector<DayPlaylistPtr>> playlists)
    {
        return Stream<PlaybackStateUpdate>(
            [context = std::move(context), playlists](StreamSink<PlaybackStateUpdate> out) -> Teardown {
                auto state = std::make_shared<DayResolution>(context, out);
                state->_source = playlists.listen(
                    [weak = std::weak_ptr(state)](std::vector<DayPlaylistPtr> day) {
                        if (auto self = weak.lock())
                            self->onPlaylists(std::move(day));
                    },
                    [out](std::exception_ptr e) { out.addError(e); },
                    [weak = std::weak_ptr(state)] {
                        if (auto self = weak.lock()) {
                            self->_sourceDone = true;
                            self->maybeClose();
                        }
                    });
                return [state] { return teardown(state); };
            });
    }

    DayResolution(DayContext context, StreamSink<PlaybackStateUpdate> out)
        : _context(std::move(context))
        , _out(std::move(out))
    {
    }

private:
    // One catalogue stage: its listener and what it delivered.
    struct Stage {
        Subscription subscription;
        std::vector<std::string> ids;
        Table table;
        std::uint64_t generation = 0;
        bool listened = false;
        bool ended = false;
    };

    void onPlaylists(std::vector<DayPlaylistPtr> day)
    {
        std::vector<DayPlaylistPtr> present;
        present.reserve(day.size());
        for (auto& playlist : day)
            if (playlist->exists)
                present.push_back(std::move(playlist));
        std::stable_sort(present.begin(), present.end(), [](const DayPlaylistPtr& a, const DayPlaylistPtr& b) {
            return a->segment.startTime() < b->segment.startTime();
        });
        const bool sameIds = _day && sameIdsAs(present);
        _day = std::move(present);
        if (!sameIds) {
            std::size_t songCount = 0;
            std::size_t announcementCount = 0;
            for (const auto& playlist : *_day) {
                songCount += playlist->songIds.size();
                announcementCount += playlist->announcementIds.size();
            }
            IdSet songs;
            IdSet announcements;
            songs.reserve(songCount);
            announcements.reserve(announcementCount);
            for (const auto& playlist : *_day) {
                for (const auto& id : playlist->songIds)
                    songs.add(id);
                for (const auto& id : playlist->announcementIds)
                    announcements.add(id);
            }
            _songIds = songs.take();
            _announcementIds = announcements.take();
        }
        // The song stage first: its sign-in starts before the announcement listener.
        refresh(_songs, _songIds, [this](std::vector<std::string> ids) {
            return watchPlayableSongs(_context.db, _context.auth, std::move(ids));
        });
        refresh(_announcements, _announcementIds, [this](std::vector<std::string> ids) {
            return watchPlayableAnnouncements(_context.db, _context.userId, ids);
        });
        send();
    }

    // Whether `day` names the same ids, in the same order, as the current day: true when
    // each playlist names the same ids as the one in its place did.
    bool sameIdsAs(const std::vector<DayPlaylistPtr>& day) const
    {
        if (day.size() != _day->size())
            return false;
        for (std::size_t i = 0; i < day.size(); ++i) {
            const DayPlaylist& now = *day[i];
            const DayPlaylist& before = *(*_day)[i];
            if (&now != &before && (now.songIds != before.songIds || now.announcementIds != before.announcementIds))
                return false;
        }
        return true;
    }

    template <class Make>
    void refresh(Stage& stage, const std::vector<std::string>& ids, Make make)
    {
        if (stage.listened && !(stage.ended && !ids.empty()) && stage.ids == ids)
            return;
        // The previous listener is cancelled; what it still delivers is dropped by its
        // generation. Its teardown runs on its own.
        const std::uint64_t generation = ++stage.generation;
        Subscription previous = std::move(stage.subscription);
        stage.subscription = Subscription();
        stage.table.reset();
        stage.ids = ids;
        stage.listened = true;
        stage.ended = false;
        cancelInBackground(std::move(previous));
        Stage* const target = &stage;
        const std::weak_ptr<DayResolution> weak = weak_from_this();
        std::optional<Stream<Table>> next;
        try {
            next.emplace(make(ids));
        } catch (...) {
            _out.addError(std::current_exception());
            return;
        }
        stage.subscription = next->listen(
            [weak, target, generation](Table table) {
                auto self = weak.lock();
                if (!self || target->generation != generation)
                    return;
                target->table = std::move(table);
                self->send();
            },
            [weak, generation, target](std::exception_ptr e) {
                auto self = weak.lock();
                if (self && target->generation == generation)
                    self->_out.addError(e);
            },
            [weak, generation, target] {
                auto self = weak.lock();
                if (!self || target->generation != generation)
                    return;
                target->ended = true;
                self->maybeClose();
            });
    }

    void cancelInBackground(Subscription previous)
    {
        if (!previous.isActive())
            return;
        _cancelling.push_back(previous);
        finishCancel(weak_from_this(), std::move(previous));
    }

    static QCoro::Task<void> finishCancel(std::weak_ptr<DayResolution> weak, Subscription previous)
    {
        co_await previous.cancel();
        if (auto self = weak.lock())
            std::erase_if(self->_cancelling, [](const Subscription& s) { return !s.isActive(); });
    }

    // An update of the current day and tables, once both tables have come. A segment whose
    // playlist and tables are those of the last update keeps its resolved tracks.
    void send()
    {
        if (!_day || !_songs.table || !_announcements.table)
            return;
        const bool sameTables = _resolvedSongs == _songs.table && _resolvedAnnouncements == _announcements.table;
        std::unordered_map<const DayPlaylist*, std::size_t> previous;
        if (sameTables)
            for (std::size_t i = 0; i < _resolved.size(); ++i)
                previous.emplace(_resolved[i].first.get(), i);
        std::vector<std::pair<DayPlaylistPtr, PlaylistSegment>> resolved;
        resolved.reserve(_day->size());
        for (const auto& playlist : *_day) {
            const auto found = previous.find(playlist.get());
            if (found != previous.end()) {
                resolved.emplace_back(playlist, std::move(_resolved[found->second].second));
                previous.erase(found);
                continue;
            }
            const PlaylistSegment& segment = playlist->segment;
            resolved.emplace_back(playlist, PlaylistSegment(segment.startTime(), segment.duration(),
                                                            FirebaseAudioSource::_resolveTracks(
                                                                segment.tracks(), *_songs.table,
                                                                *_announcements.table)));
        }
        _resolved = std::move(resolved);
        _resolvedSongs = _songs.table;
        _resolvedAnnouncements = _announcements.table;
        std::vector<PlaylistSegment> segments;
        segments.reserve(_resolved.size());
        for (const auto& entry : _resolved)
            segments.push_back(entry.second);
        _out.add(PlaybackStateUpdate::success(std::move(segments), _context.planId, _context.canChangePlaylistSongs));
    }

    void maybeClose()
    {
        if (_sourceDone && (!_songs.listened || _songs.ended) && (!_announcements.listened || _announcements.ended))
            _out.close();
    }

    static QCoro::Task<void> teardown(std::shared_ptr<DayResolution> state)
    {
        std::vector<Subscription> all = state->_cancelling;
        all.push_back(state->_source);
        all.push_back(state->_songs.subscription);
        all.push_back(state->_announcements.subscription);
        ++state->_songs.generation;
        ++state->_announcements.generation;
        co_await cancelAll(std::move(all));
    }

    DayContext _context;
    StreamSink<PlaybackStateUpdate> _out;
    Subscription _source;
    bool _sourceDone = false;
    // The present playlists of the last combination, in order of their start.
    std::optional<std::vector<DayPlaylistPtr>> _day;
    std::vector<std::string> _songIds;
    std::vector<std::string> _announcementIds;
    Stage _songs;
    Stage _announcements;
    // Listeners of replaced stages whose teardown has not completed yet.
    std::vector<Subscription> _cancelling;
    // The last update's segments with the playlists and tables they were resolved from.
    std::vector<std::pair<DayPlaylistPtr, PlaylistSegment>> _resolved;
    Table _resolvedSongs;
    Table _resolvedAnnouncements;
};

// Stage 2: the plan, then its list for the day.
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
        std::vector<Stream<DayPlaylistPtr>> listeners;
        listeners.reserve(option->playlists().size());
        for (const ScheduledPlaylist& sched : option->playlists()) {
            const DocumentReference playlist = playlistDoc(*context.db, context.userId, sched.playlist().playlistId());
            listeners.push_back(playlist.snapshots().map(
                [sched](DocumentSnapshot snapshot) { return readDayPlaylist(sched, snapshot); }));
        }
        return DayResolution::watch(context, combineLatest(std::move(listeners)));
    });
}

} // namespace

FirebaseAudioSource::FirebaseAudioSource()
    : FirebaseAudioSource(PlatformContext::currentShared())
{
}

FirebaseAudioSource::FirebaseAudioSource(std::shared_ptr<PlatformContext> context)
    : FirebaseAudioSource(context->documentDatabase, context->functions, context->auth, context->realtimeDatabase,
                          context->ntp, context->clock())
{
    _context = std::move(context);
}

FirebaseAudioSource::FirebaseAudioSource(std::shared_ptr<DocumentDatabase> firestore,
                                         std::shared_ptr<FunctionsClient> functions, std::shared_ptr<AuthClient> auth,
                                         std::shared_ptr<RealtimeDatabase> database, std::shared_ptr<NtpClient> ntp,
                                         Clock& clock)
    : firestore(std::move(firestore))
    , functions(std::move(functions))
    , auth(std::move(auth))
    , database(std::move(database))
    , ntp(std::move(ntp))
    , clock(&clock)
{
    if (!this->firestore || !this->functions || !this->auth || !this->database)
        throw std::logic_error("FirebaseAudioSource: a backend client is missing");
}

FirebaseAudioSource::~FirebaseAudioSource() = default;

QCoro::Task<std::optional<Venue>> FirebaseAudioSource::validateVenueCode(std::string code)
{
    const std::string trimmed(text::trim(code));
    if (trimmed.empty())
        co_return std::nullopt;
    const auto db = firestore;
    QuerySnapshot result;
    std::optional<AudioSourceException> failure;
    try {
        // Named first: g++ 12 mishandles temporaries of a co_await's full expression.
        CollectionGroupQuery query;
        query.collectionId = "branches";
        query.fieldPath = "id";
        query.equals = Json(trimmed);
        query.limit = 1;
        QCoro::Task<QuerySnapshot> reading = db->queryCollectionGroup(std::move(query));
        result = co_await std::move(reading);
    } catch (const DocumentDatabaseError& error) {
        failure.emplace(error.message().empty() ? std::string(AudioSourceException::kBackendFailureText)
                                                : error.message());
    }
    if (failure)
        throw *failure;
    if (result.documents.empty())
        co_return std::nullopt;
    const DocumentSnapshot& document = result.documents.front();
    const std::optional<DocumentReference> account = document.reference().parent().parent();
    if (!account || account->id().empty())
        co_return std::nullopt;
    const Json& data = document.data();
    co_return Venue(trimmed, account->id(), json::readOptionalText(data, "id").value_or(trimmed),
                    json::readText(data, "name"), json::readText(data, "planId"), json::readText(data, "planName"),
                    json::readBool(data, "canChangePlaylistSongs", false));
}

QCoro::Task<ClaimResult> FirebaseAudioSource::claimBranch(std::string branchId, std::string deviceId)
{
    const auto db = database;
    try {
        const DatabaseReference ref = presenceRef(*db, branchId);
        TransactionHandler claimRule = [deviceId](const Json& current) -> std::optional<Json> {
            if (current.is_null())
                return claimMap(deviceId);
            if (!current.is_object())
                throw TypeError("the presence record is not a map");
            if (isMarkedConnected(current) && !bearsDevice(current, deviceId))
                return std::nullopt;
            return claimMap(deviceId);
        };
        QCoro::Task<TransactionResult> transaction = ref.runTransaction(std::move(claimRule));
        const TransactionResult result = co_await std::move(transaction);
        if (!result.committed)
            co_return ClaimResult::heldByAnotherDevice();
        const OnDisconnect onDisconnect = ref.onDisconnect();
        co_await onDisconnect.remove();
        co_return ClaimResult::claimed();
    } catch (const RealtimeDatabaseError& error) {
        // Unreachable, refused, a failed transaction or a failed arming.
        qCDebug(lcGateway, "claim of %s failed: %s", branchId.c_str(), error.what());
    } catch (const TypeError& error) {
        // The record is not a map: the claim rule fails the transaction.
        qCDebug(lcGateway, "claim of %s failed: %s", branchId.c_str(), error.what());
    } catch (...) {
        logUnexpectedFailure("claimBranch");
    }
    co_return ClaimResult::unreachable();
}

QCoro::Task<void> FirebaseAudioSource::releaseBranch(std::string branchId, std::string deviceId)
{
    const auto db = database;
    try {
        const DatabaseReference ref = presenceRef(*db, branchId);
        const Json value = co_await ref.get();
        if (value.is_object() && bearsDevice(value, deviceId)) {
            const OnDisconnect onDisconnect = ref.onDisconnect();
            co_await onDisconnect.cancel();
            co_await ref.remove();
        }
    } catch (const RealtimeDatabaseError& error) {
        // The record stays as the failed step left it.
        qCDebug(lcGateway, "release of %s failed: %s", branchId.c_str(), error.what());
    } catch (...) {
        logUnexpectedFailure("releaseBranch");
    }
}

Stream<ConnectionStatus> FirebaseAudioSource::watchConnection(std::string branchId, std::string deviceId)
{
    std::optional<DatabaseReference> ref;
    try {
        ref.emplace(presenceRef(*database, branchId));
    } catch (...) {
        return Stream<ConnectionStatus>::error(std::current_exception());
    }
    return ref->valueChanges().map([deviceId = std::move(deviceId)](const Json& value) {
        if (!value.is_object() || !isMarkedConnected(value))
            return ConnectionStatus::released;
        return bearsDevice(value, deviceId) ? ConnectionStatus::owned : ConnectionStatus::takenOver;
    });
}

Stream<PlaybackStateUpdate> FirebaseAudioSource::watchPlaybackState(Venue venue, DateTime day)
{
    const DocumentReference branch = branchDoc(*firestore, venue.userId(), venue.branchId());
    return branch.snapshots().switchMap(
        [db = firestore, auth = auth, userId = venue.userId(), day](DocumentSnapshot snap) {
            if (!snap.exists())
                return Stream<PlaybackStateUpdate>::value(PlaybackStateUpdate::branchNotFound());
            const Json& data = snap.data();
            if (!json::readBool(data, "isActive", true))
                return Stream<PlaybackStateUpdate>::value(PlaybackStateUpdate::branchInactive());
            std::string planId = json::readText(data, "planId");
            const bool canChange = json::readBool(data, "canChangePlaylistSongs", false);
            if (planId.empty())
                return Stream<PlaybackStateUpdate>::value(PlaybackStateUpdate::noPlanAssigned());
            return watchPlan(DayContext{db, auth, userId, std::move(planId), canChange}, day);
        });
}

QCoro::Task<std::string> FirebaseAudioSource::getStreamUrl(Venue venue, PlaylistMediaItem item)
{
    const auto client = functions;
    co_await ensureAuthenticated(auth);
    std::string name;
    Json data;
    if (item.type() == PlaylistItemType::announcement) {
        name = "getSignedAnnouncementUrl";
        data = Json{{"userId", venue.userId()}, {"announcementId", item.id()}};
    } else {
        name = "getSignedSongUrl";
        data = Json{{"songId", item.id()}};
    }
    Json result;
    std::optional<AudioSourceException> failure;
    try {
        QCoro::Task<Json> calling = client->call(name, std::move(data));
        result = co_await std::move(calling);
    } catch (const FunctionsError& error) {
        const std::optional<std::string>& message = error.message();
        failure.emplace(message && !message->empty() ? *message : std::string(AudioSourceException::kStreamUrlFailureText),
                        error.code() == "not-found");
    }
    if (failure)
        throw *failure;
    const std::optional<std::string> url = json::readOptionalText(json::expectMap(result, "the function's result"), "url");
    if (!url || url->empty())
        throw AudioSourceException::noPlayableMedia();
    std::string address = *url;
    co_return address;
}

QCoro::Task<DateTime> FirebaseAudioSource::getServerTime()
{
    const auto client = ntp;
    Clock* const local = clock;
    try {
        if (client) {
            const DateTime network = co_await client->now();
            co_return _asWallClock(network.toUtc() + kServerTimeShift);
        }
    } catch (const NtpError& error) {
        qCDebug(lcGateway, "network time unavailable, the local clock stands in: %s", error.what());
    } catch (...) {
        logUnexpectedFailure("getServerTime");
    }
    co_return _asWallClock(local->now().toUtc() + kServerTimeShift);
}

std::vector<PlaylistMediaItem> FirebaseAudioSource::_resolveTracks(const std::vector<PlaylistMediaItem>& tracks,
                                                                   const LengthTable& songs,
                                                                   const LengthTable& announcements)
{
    std::vector<PlaylistMediaItem> resolved;
    resolved.reserve(tracks.size());
    for (const auto& item : tracks) {
        const LengthTable& table = item.type() == PlaylistItemType::announcement ? announcements : songs;
        const auto found = table.find(item.id());
        if (found == table.end())
            continue;
        if (!found->second)
            resolved.push_back(item);
        else
            resolved.push_back(item.withDuration(PlaylistTimeUtils::formatLength(*found->second)));
    }
    return resolved;
}

bool FirebaseAudioSource::_songIsActive(const Json& data)
{
    const char* key = json::has(data, "isactive") ? "isactive" : "isActive";
    return json::readBool(data, key, true);
}

std::optional<Duration> FirebaseAudioSource::_songLength(const Json& data)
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

bool FirebaseAudioSource::_announcementIsActive(const Json& data)
{
    return json::readBool(data, "isActive", true);
}

std::optional<Duration> FirebaseAudioSource::_announcementLength(const Json& data)
{
    const std::optional<std::string> text = json::readOptionalText(data, "duration");
    if (!text)
        return std::nullopt;
    const Duration length = PlaylistTimeUtils::parseDuration(*text);
    if (length <= Duration::zero())
        return std::nullopt;
    return length;
}

DateTime FirebaseAudioSource::_asWallClock(const DateTime& value)
{
    // Held in the UTC view: a wall-clock reading that the machine's zone skips or repeats
    // at a daylight-saving change would be moved or made ambiguous in the local view.
    return DateTime::utc(value.year(), value.month(), value.day(), value.hour(), value.minute(), value.second(),
                         value.microsecondOfSecond());
}

} // namespace velmora
