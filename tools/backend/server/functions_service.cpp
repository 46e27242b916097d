/*
 * Answers the two signed-URL calls. handle matches the path prefix and function name, counts the
 * call and starts the call coroutine, which takes the request and responder by value because it
 * can run on after handle returns. call applies the delay and canned-reply faults first, then
 * checks the ID token, reads the ids from data, asks the document database through documentExists
 * whether the item exists, and requires a media file in MediaService before answering its signed
 * address.
 */
#include "functions_service.h"

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroTimer>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <chrono>
#include <memory>

namespace velmora::backend {
namespace {

Json callableError(const std::string& status, const std::string& message)
{
    return Json{{"error", {{"status", status}, {"message", message}}}};
}

// The text under `key` of the call's data, when it is a valid id.
std::optional<QString> idArgument(const Json& data, const char* key)
{
    // Absent keys, non-string values and strings failing isValidId all give nullopt, which the
    // caller turns into a 400.
    const auto found = data.find(key);
    if (found == data.end() || !found->is_string())
        return std::nullopt;
    const QString id = QString::fromStdString(found->get<std::string>());
    if (!isValidId(id))
        return std::nullopt;
    return id;
}

// Each id is percent-encoded as a single path segment, so a slash inside an id is encoded and
// cannot add segments to the document path.
QString encodeSegment(const QString& segment) { return QString::fromLatin1(QUrl::toPercentEncoding(segment)); }

} // namespace

FunctionsService::FunctionsService(QString projectId, QString firestoreHostPort, AuthService& auth,
                                   MediaService& media, Faults& faults)
    : _projectId(std::move(projectId)), _firestore(std::move(firestoreHostPort)), _auth(auth), _media(media),
      _faults(faults)
{
}

bool FunctionsService::handle(const HttpRequest& request, HttpResponder& responder)
{
    // With project demo the prefix is /demo/us-central1/ and the function name is the rest of the
    // path; any other name under the prefix gets a 404 here rather than falling through to other
    // handlers.
    const QString prefix = u'/' + _projectId + QStringLiteral("/us-central1/");
    if (!request.path.startsWith(prefix))
        return false;
    const QString name = request.path.mid(prefix.size());
    if (name != QLatin1String("getSignedSongUrl") && name != QLatin1String("getSignedAnnouncementUrl")) {
        responder.sendJson(404, callableError("NOT_FOUND", "Function not found"));
        return true;
    }
    if (request.method != "POST") {
        responder.sendJson(405, callableError("INVALID_ARGUMENT", "Callable functions take POST"));
        return true;
    }
    // Counted before any fault or token check, so refused and delayed calls are included.
    ++_calls;
    // The task is not awaited: handle returns at its first suspension, and the moved responder
    // answers later.
    call(request, std::move(responder));
    return true;
}

QCoro::Task<void> FunctionsService::call(HttpRequest request, HttpResponder responder)
{
    // take consumes one use of the delay count even when the delay is zero; a count of -1 delays
    // every call until reset.
    if (Faults::take(_faults.functionDelayCount) && _faults.functionDelayMs > 0)
        co_await QCoro::sleepFor(std::chrono::milliseconds(_faults.functionDelayMs));
    // The reply count is consumed only when a canned reply is set. A status outside 100 to 599
    // becomes 500, e.g. status 42 answers 500 with the configured body; a missing body sends {}.
    if (_faults.functionReply && Faults::take(_faults.functionReplyCount)) {
        const Json reply = *_faults.functionReply;
        const int status = reply.value("status", 200);
        responder.sendJson(status >= 100 && status <= 599 ? status : 500, reply.value("body", Json::object()));
        co_return;
    }

    const AuthService::TokenCheck token = _auth.checkIdToken(request.bearerToken().toStdString());
    if (token.state != AuthService::TokenState::valid) {
        responder.sendJson(401, callableError("UNAUTHENTICATED", token.state == AuthService::TokenState::expired
                                                                     ? "The ID token has expired."
                                                                     : "The request needs a valid ID token."));
        co_return;
    }

    // An unparsable or non-object body becomes null, which fails the object test below.
    const Json body = jsonObjectBody(request.body).value_or(Json());
    if (!body.is_object() || !body.contains("data") || !body["data"].is_object()) {
        responder.sendJson(400, callableError("INVALID_ARGUMENT", "The body must be {\"data\": {…}}."));
        co_return;
    }
    const Json& data = body["data"];

    QString kind;
    QString mediaId;
    QString documentPath;
    // Only the path suffix chooses the function here; handle has already limited names to the two
    // known ones.
    if (request.path.endsWith(QLatin1String("/getSignedSongUrl"))) {
        const auto songId = idArgument(data, "songId");
        if (!songId) {
            responder.sendJson(400, callableError("INVALID_ARGUMENT", "songId must be a valid id."));
            co_return;
        }
        kind = QStringLiteral("song");
        mediaId = *songId;
        documentPath = QStringLiteral("songs/") + encodeSegment(*songId);
    } else {
        const auto userId = idArgument(data, "userId");
        const auto announcementId = idArgument(data, "announcementId");
        if (!userId || !announcementId) {
            responder.sendJson(400, callableError("INVALID_ARGUMENT", "userId and announcementId must be valid ids."));
            co_return;
        }
        kind = QStringLiteral("announcement");
        // Announcement media is keyed as userId/announcementId, while its document lies under that
        // user's announcements collection.
        mediaId = *userId + u'/' + *announcementId;
        documentPath = QStringLiteral("users/") + encodeSegment(*userId) + QStringLiteral("/announcements/")
                       + encodeSegment(*announcementId);
    }

    // A failed read of the document database answers 500, kept apart from a missing item.
    const Lookup lookup = co_await documentExists(documentPath);
    if (lookup == Lookup::failed) {
        responder.sendJson(500, callableError("INTERNAL", "The document database could not be read."));
        co_return;
    }
    // A missing document is reported first, so No such item wins when both the document and the
    // media file are absent.
    if (lookup == Lookup::missing || !_media.has(kind, mediaId)) {
        responder.sendJson(404, callableError("NOT_FOUND", lookup == Lookup::missing ? "No such item."
                                                                                     : "No media file for this item."));
        co_return;
    }
    responder.sendJson(200, {{"result", {{"url", _media.signedUrl(kind, mediaId).toStdString()}}}});
}

QCoro::Task<FunctionsService::Lookup> FunctionsService::documentExists(QString documentPath)
{
    QNetworkRequest request(QUrl(QStringLiteral("http://") + _firestore + QStringLiteral("/v1/projects/") + _projectId
                                 + QStringLiteral("/databases/(default)/documents/") + documentPath));
    request.setRawHeader("Authorization", "Bearer owner");
    // A transfer idle for 10 seconds is aborted, which leaves no 200 or 404 status and so reads as
    // failed.
    request.setTransferTimeout(10000);
    // The reply is owned here and deleted when the coroutine finishes.
    std::unique_ptr<QNetworkReply> reply(_network.get(request));
    co_await reply.get();
    // A network error leaves no HTTP status; the attribute then reads as 0, which falls through to
    // failed.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 200)
        co_return Lookup::found;
    if (status == 404)
        co_return Lookup::missing;
    co_return Lookup::failed;
}

} // namespace velmora::backend
