/*
 * Implements the audio source over the backend clients. A collection-group query finds a branch by
 * its code, and a realtime-database transaction claims the branch's presence record. An
 * on-disconnect removal clears that record when the connection drops, a cloud function signs
 * playback addresses, and network time shifted to UTC+3 gives the server time. All presence
 * operations go through presenceRef and the same record checks. Playback state is handed to
 * BroadcastWatch with ensureAuthenticated as its sign-in, the same step getStreamUrl runs before
 * calling a function.
 */
#include "app/services/firebase_audio_source.h"

#include "app/services/broadcast_watch.h"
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

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace velmora {

namespace {

// The shift of the server time from UTC: a fixed UTC+3, no daylight saving.
constexpr Duration kServerTimeShift = seconds(10800);

// Inside a catch block: a failure that an operation which never fails absorbs although no
// step of it is expected to raise it (a logic error, an exhausted allocation). The caller
// still gets the operation's fallback; the failure goes to the log.
void logUnexpectedFailure(const char* operation)
{
    // Rethrowing the exception in flight lets its type be told apart; outside a catch block this
    // throw would call std::terminate.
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
    // The server-timestamp placeholder has the backend fill in the time of the write; deviceName
    // is always written empty.
    return Json{{"connected", true},
                {"deviceId", deviceId},
                {"deviceName", ""},
                {"since", RealtimeDatabase::serverTimestamp()}};
}

bool isMarkedConnected(const Json& record)
{
    const auto connected = record.find("connected");
    // A missing key, a value that is not a boolean, or false all count as not connected.
    return connected != record.end() && connected->is_boolean() && connected->get<bool>();
}

bool bearsDevice(const Json& record, const std::string& deviceId)
{
    const auto id = record.find("deviceId");
    // Only a string equal to deviceId matches; a missing or non-string id never does.
    return id != record.end() && id->is_string() && id->get_ref<const std::string&>() == deviceId;
}

QCoro::Task<void> ensureAuthenticated(std::shared_ptr<AuthClient> auth)
{
    // A user who is already signed in skips the sign-in.
    if (auth->currentUser())
        co_return;
    // Only AuthError becomes authenticationFailed; any other failure passes through unchanged.
    bool failed = false;
    try {
        co_await auth->signInAnonymously();
    } catch (const AuthError&) {
        failed = true;
    }
    if (failed)
        throw AudioSourceException::authenticationFailed();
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
    // Held so the clients taken from the context stay alive with the gateway; it is set after the
    // delegated constructor has checked them.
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
    // The network-time client is not checked and may be null: getServerTime then reads the local
    // clock.
    if (!this->firestore || !this->functions || !this->auth || !this->database)
        throw std::logic_error("FirebaseAudioSource: a backend client is missing");
}

FirebaseAudioSource::~FirebaseAudioSource() = default;

QCoro::Task<std::optional<Venue>> FirebaseAudioSource::validateVenueCode(std::string code)
{
    // Surrounding whitespace is dropped, and a blank code returns none without a query.
    const std::string trimmed(text::trim(code));
    if (trimmed.empty())
        co_return std::nullopt;
    // The local copy keeps the client alive while the coroutine is suspended.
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
        // An empty backend message is replaced by the generic backend-failure text; the converted
        // exception is thrown once the handler has been left.
        failure.emplace(error.message().empty() ? std::string(AudioSourceException::kBackendFailureText)
                                                : error.message());
    }
    if (failure)
        throw *failure;
    if (result.documents.empty())
        co_return std::nullopt;
    const DocumentSnapshot& document = result.documents.front();
    // The branch's account is its grandparent document: for c/a1/branches/b1 it is a1. A branch
    // with no such document, or one with an empty id, gives none.
    const std::optional<DocumentReference> account = document.reference().parent().parent();
    if (!account || account->id().empty())
        co_return std::nullopt;
    const Json& data = document.data();
    // A document without an id field falls back to the trimmed code.
    co_return Venue(trimmed, account->id(), json::readOptionalText(data, "id").value_or(trimmed),
                    json::readText(data, "name"), json::readText(data, "planId"), json::readText(data, "planName"),
                    json::readBool(data, "canChangePlaylistSongs", false));
}

QCoro::Task<ClaimResult> FirebaseAudioSource::claimBranch(std::string branchId, std::string deviceId)
{
    const auto db = database;
    try {
        const DatabaseReference ref = presenceRef(*db, branchId);
        // Traced for device d1: no record, {connected: false, deviceId: d2}, or a connected record
        // naming d1 is overwritten with a fresh claim. {connected: true, deviceId: d2} returns
        // none, which leaves the transaction uncommitted.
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
        // An uncommitted transaction means another connected device holds the branch.
        if (!result.committed)
            co_return ClaimResult::heldByAnotherDevice();
        // Armed only after the commit, so the server deletes the record when this client's
        // connection drops.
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
    // Every caught failure ends here as unreachable rather than passing on.
    co_return ClaimResult::unreachable();
}

QCoro::Task<void> FirebaseAudioSource::releaseBranch(std::string branchId, std::string deviceId)
{
    const auto db = database;
    try {
        const DatabaseReference ref = presenceRef(*db, branchId);
        const Json value = co_await ref.get();
        // A record naming another device, or no record at all, is left untouched.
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
        // An invalid branch id becomes an error event on the returned stream instead of a throw.
        ref.emplace(presenceRef(*database, branchId));
    } catch (...) {
        return Stream<ConnectionStatus>::error(std::current_exception());
    }
    // No record or a record not marked connected reads as released; a connected record is owned
    // when it names this device and takenOver otherwise.
    return ref->valueChanges().map([deviceId = std::move(deviceId)](const Json& value) {
        if (!value.is_object() || !isMarkedConnected(value))
            return ConnectionStatus::released;
        return bearsDevice(value, deviceId) ? ConnectionStatus::owned : ConnectionStatus::takenOver;
    });
}

Stream<PlaybackStateUpdate> FirebaseAudioSource::watchPlaybackState(Venue venue, DateTime day)
{
    // The sign-in lambda holds its own copy of the auth client pointer.
    return BroadcastWatch::watch(
        firestore, [auth = auth] { return ensureAuthenticated(auth); }, venue.userId(), venue.branchId(), day);
}

QCoro::Task<std::string> FirebaseAudioSource::getStreamUrl(Venue venue, PlaylistMediaItem item)
{
    const auto client = functions;
    // Sign-in comes first, so an AuthError surfaces as authenticationFailed before any function is
    // called.
    co_await ensureAuthenticated(auth);
    std::string name;
    Json data;
    // Announcement calls also carry the venue's user id; song calls send only the song id.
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
        // A missing or empty message takes the stream-URL failure text; the second argument is
        // true only for the not-found code.
        failure.emplace(message && !message->empty() ? *message : std::string(AudioSourceException::kStreamUrlFailureText),
                        error.code() == "not-found");
    }
    if (failure)
        throw *failure;
    const std::optional<std::string> url = json::readOptionalText(json::expectMap(result, "the function's result"), "url");
    // A missing or empty url means there is no playable media.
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
            // For example, a network reading of 09:00 UTC becomes 12:00 and is returned as 12:00
            // local time.
            co_return _asWallClock(network.toUtc() + kServerTimeShift);
        }
    } catch (const NtpError& error) {
        qCDebug(lcGateway, "network time unavailable, the local clock stands in: %s", error.what());
    } catch (...) {
        logUnexpectedFailure("getServerTime");
    }
    // Reached when there is no network-time client or after it fails; the local clock is shifted
    // the same way.
    co_return _asWallClock(local->now().toUtc() + kServerTimeShift);
}

DateTime FirebaseAudioSource::_asWallClock(const DateTime& value)
{
    // Only the calendar fields carry over; the instant is whatever those fields name in the local
    // zone.
    return DateTime::local(value.year(), value.month(), value.day(), value.hour(), value.minute(), value.second(),
                           value.microsecondOfSecond());
}

} // namespace velmora
