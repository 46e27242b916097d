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
#include <stdexcept>
#include <typeinfo>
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

// Stage 4a: the song catalogue for `ids`, in chunks of 30, after the sign-in. An id that
// cannot name a document has no catalogue entry: it is left out of the queries (and so out
// of the table, which drops its items) instead of making the whole query fail, which
// would turn the catalogue check off for the rest of the day.
Stream<LengthTable> watchPlayableSongs(std::shared_ptr<DocumentDatabase> db, std::shared_ptr<AuthClient> auth,
                                       std::vector<std::string> requested)
{
    if (requested.empty())
        return Stream<LengthTable>::value({});
    std::vector<std::string> ids;
    ids.reserve(requested.size());
    for (auto& id : requested)
        if (document_path::isValidId(id))
            ids.push_back(std::move(id));
    if (ids.empty())
        return Stream<LengthTable>::value({});
    LengthTable fallback = fallbackTable(ids);
    std::vector<std::vector<std::string>> chunks;
    for (std::size_t i = 0; i < ids.size(); i += kSongChunkSize)
        chunks.emplace_back(ids.begin() + std::ptrdiff_t(i),
                            ids.begin() + std::ptrdiff_t(std::min(ids.size(), i + kSongChunkSize)));
    return Stream<bool>::fromTask([auth]() -> QCoro::Task<bool> {
               co_await ensureAuthenticated(auth);
               co_return true;
           })
        .switchMap([db, chunks = std::move(chunks)](bool) {
            const CollectionReference songs = songsCol(*db);
            std::vector<Stream<LengthTable>> queries;
            queries.reserve(chunks.size());
            for (const auto& chunk : chunks)
                queries.push_back(songs.whereIdIn(chunk).map(songTable));
            return combineLatest(std::move(queries)).map([](std::vector<LengthTable> tables) {
                // The chunks hold distinct ids: their entries are moved over, not copied.
                std::size_t size = 0;
                for (const auto& table : tables)
                    size += table.size();
                LengthTable merged;
                merged.reserve(size);
                for (auto& table : tables)
                    merged.merge(table);
                return merged;
            });
        })
        .replaceError(std::move(fallback));
}

// Stage 4b: every active announcement of the account, when the day has any.
Stream<LengthTable> watchPlayableAnnouncements(std::shared_ptr<DocumentDatabase> db, const std::string& userId,
                                               const std::vector<std::string>& ids)
{
    if (ids.empty())
        return Stream<LengthTable>::value({});
    return announcementsCol(*db, userId).snapshots().map(announcementTable).replaceError(fallbackTable(ids));
}

// An ordered set of ids: each once, in the order of its first appearance; adding is a
// hash lookup, so building the set is linear in the day's items.
class IdSet {
public:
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
    std::unordered_set<std::string> _seen;
    std::vector<std::string> _ids;
};

struct ScheduledPair {
    ScheduledPlaylist sched;
    DocumentSnapshot snap;
};

struct DayContext {
    std::shared_ptr<DocumentDatabase> db;
    std::shared_ptr<AuthClient> auth;
    std::string userId;
    std::string planId;
    bool canChangePlaylistSongs = false;
};

// Stage 3 below the playlist listeners: one combination of playlist snapshots to updates.
Stream<PlaybackStateUpdate> watchDay(const DayContext& context, const std::vector<ScheduledPair>& pairs)
{
    std::vector<PlaylistSegment> segments;
    for (const auto& pair : pairs) {
        if (!pair.snap.exists())
            continue;
        const Playlist playlist = Playlist::fromJson(pair.snap.data());
        std::vector<PlaylistMediaItem> tracks;
        tracks.reserve(playlist.entries().size());
        for (const auto& entry : playlist.entries())
            tracks.push_back(entry.item());
        segments.emplace_back(pair.sched.startTime(), pair.sched.duration(), std::move(tracks));
    }
    std::stable_sort(segments.begin(), segments.end(),
                     [](const PlaylistSegment& a, const PlaylistSegment& b) { return a.startTime() < b.startTime(); });

    IdSet songIds;
    IdSet announcementIds;
    for (const auto& segment : segments)
        for (const auto& track : segment.tracks()) {
            if (track.type() == PlaylistItemType::announcement)
                announcementIds.add(track.id());
            else
                songIds.add(track.id());
        }

    // The song stage first: its sign-in starts before the announcement listener.
    Stream<LengthTable> songs = watchPlayableSongs(context.db, context.auth, songIds.take());
    Stream<LengthTable> announcements = watchPlayableAnnouncements(context.db, context.userId, announcementIds.take());
    return combineLatest(std::move(songs), std::move(announcements),
                         [segments = std::move(segments), planId = context.planId,
                          can = context.canChangePlaylistSongs](const LengthTable& songTable,
                                                                const LengthTable& announcementTable) {
                             std::vector<PlaylistSegment> resolved;
                             resolved.reserve(segments.size());
                             for (const auto& segment : segments)
                                 resolved.emplace_back(segment.startTime(), segment.duration(),
                                                       FirebaseAudioSource::_resolveTracks(
                                                           segment.tracks(), songTable, announcementTable));
                             return PlaybackStateUpdate::success(std::move(resolved), planId, can);
                         });
}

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
        std::vector<Stream<ScheduledPair>> listeners;
        listeners.reserve(option->playlists().size());
        for (const ScheduledPlaylist& sched : option->playlists()) {
            const DocumentReference playlist = playlistDoc(*context.db, context.userId, sched.playlist().playlistId());
            listeners.push_back(playlist.snapshots().map(
                [sched](DocumentSnapshot snapshot) { return ScheduledPair{sched, std::move(snapshot)}; }));
        }
        return combineLatest(std::move(listeners)).switchMap([context](std::vector<ScheduledPair> pairs) {
            return watchDay(context, pairs);
        });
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
            resolved.emplace_back(item.id(), item.title(), PlaylistTimeUtils::formatLength(*found->second),
                                  item.type());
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
    return DateTime::local(value.year(), value.month(), value.day(), value.hour(), value.minute(), value.second(),
                           value.microsecondOfSecond());
}

} // namespace velmora
