/*
 * Serves HTTP/1.1 on Qt's abstract server with a byte cap and a per-request read timeout.
 * CappedTcpServer gives each accepted socket a received-byte counter, an answering flag and a
 * single-shot read timer before handing it to the HTTP server. handleRequest marks the socket as
 * answering, copies the request with lower-cased header names and passes it with an HttpResponder
 * to the handler. The responder writes one answer, either a whole body or a file streamed by
 * FileSender, then calls answered to clear the flag and restart the timer. Helpers parse JSON
 * bodies and build error objects.
 */
#include "http_server.h"

#include "wire/rtdb_frames.h"

#include <QHttpServerRequest>
#include <QIODevice>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace velmora::backend {
namespace {

// Files are read in chunks of at most 64 KiB, and reading pauses while more than 256 KiB waits
// unsent on the socket.
constexpr qint64 kFileChunk = 64 * 1024;
constexpr qint64 kSocketBacklog = 256 * 1024;
// Per-socket state is kept in dynamic properties and a named child timer, since the sockets belong
// to the base server's plumbing.
constexpr const char* kReceivedProperty = "velmoraRequestBytes";
constexpr const char* kAnsweringProperty = "velmoraAnswering";
constexpr const char* kSendingProperty = "velmoraSendingFile";
constexpr const char* kReadTimerName = "velmoraReadTimer";

QTimer* readTimer(QTcpSocket* socket)
{
    return socket->findChild<QTimer*>(QLatin1String(kReadTimerName), Qt::FindDirectChildrenOnly);
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Codes not listed still get a status line, e.g. 201 writes HTTP/1.1 201 Status.
    default: return "Status";
    }
}

QByteArray methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    default: return "UNKNOWN";
    }
}

// Streams a byte range of a file into a socket as the socket drains.
class FileSender : public QObject {
public:
    FileSender(QTcpSocket* socket, QIODevice* file, qint64 length)
        : QObject(socket), _socket(socket), _file(file), _left(length)
    {
        // The file becomes a child of the sender, and the sender a child of the socket, so both go
        // away with the socket if it closes first.
        file->setParent(this);
        // The sending flag keeps the read timer from aborting the connection while a large file
        // drains slowly.
        socket->setProperty(kSendingProperty, true);
        connect(socket, &QTcpSocket::bytesWritten, this, &FileSender::pump);
        // The first pump runs at once; later pumps run each time the socket reports bytes written.
        pump();
    }
    ~FileSender() override
    {
        if (_socket)
            _socket->setProperty(kSendingProperty, false);
    }

private:
    void pump()
    {
        // E.g. a 200 KiB range goes out as chunks of 64, 64, 64 and 8 KiB, with the backlog
        // checked before each chunk.
        while (_left > 0 && _socket->bytesToWrite() < kSocketBacklog) {
            QByteArray chunk = _file->read(std::min(_left, kFileChunk));
            if (chunk.isEmpty()) {
                // The file shrank under us: the promised length cannot be kept.
                _socket->abort();
                return;
            }
            _left -= chunk.size();
            _socket->write(chunk);
        }
        // Deleting itself runs the destructor, which clears the sending flag so the read timer can
        // again close an idle connection.
        if (_left <= 0)
            deleteLater();
    }

    // A QPointer, so the destructor touches the socket only while it still exists.
    QPointer<QTcpSocket> _socket;
    QIODevice* _file;
    qint64 _left;
};

} // namespace

QByteArray HttpRequest::bearerToken() const
{
    // Only Bearer or bearer followed by a space is accepted; e.g. Bearer  abc  gives abc after
    // trimming, and any other scheme or casing gives an empty token.
    const QByteArray value = header("authorization").trimmed();
    if (!value.startsWith("Bearer ") && !value.startsWith("bearer "))
        return {};
    return value.mid(7).trimmed();
}

bool HttpResponder::connected() const
{
    return _socket && _socket->state() == QAbstractSocket::ConnectedState;
}

void HttpResponder::writeHead(int status, const HeaderList& headers, qint64 contentLength)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : headers)
        head += name + ": " + value + "\r\n";
    // Content-Length always comes last and is the caller's length, even for HEAD answers that send
    // no body.
    head += "Content-Length: " + QByteArray::number(contentLength) + "\r\n\r\n";
    _socket->write(head);
}

void HttpResponder::send(int status, const QByteArray& contentType, const QByteArray& body, const HeaderList& extra)
{
    // _done allows a single answer per responder; later sends, and sends after the client has
    // gone, do nothing.
    if (_done || !connected())
        return;
    _done = true;
    HeaderList headers = extra;
    // Content-Type is placed ahead of the extra headers; an empty type omits it.
    if (!contentType.isEmpty())
        headers.insert(headers.begin(), {"Content-Type", contentType});
    writeHead(status, headers, body.size());
    if (!_headOnly)
        _socket->write(body);
    CappedTcpServer::answered(_socket);
}

void HttpResponder::sendJson(int status, const Json& body, const HeaderList& extra)
{
    send(status, "application/json; charset=utf-8", QByteArray::fromStdString(body.dump()), extra);
}

void HttpResponder::sendFile(int status, const HeaderList& headers, QIODevice* file, qint64 offset, qint64 length)
{
    // Owning the file from the start deletes it on every early return; release hands it to
    // FileSender only when bytes will actually be streamed.
    std::unique_ptr<QIODevice> owned(file);
    if (_done || !connected())
        return;
    _done = true;
    // A failed seek writes a bare 500 head with no body instead of the promised range.
    if (!file->seek(offset)) {
        writeHead(500, {}, 0);
        return;
    }
    writeHead(status, headers, length);
    if (!_headOnly && length > 0)
        new FileSender(_socket, owned.release(), length);
    CappedTcpServer::answered(_socket);
}

void CappedTcpServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setProperty(kReceivedProperty, qint64(0));
    socket->setProperty(kAnsweringProperty, false);
    auto* timer = new QTimer(socket);
    timer->setObjectName(QLatin1String(kReadTimerName));
    timer->setSingleShot(true);
    // The interval is read from the timeout source when the connection opens, and again whenever a
    // timeout finds an answer still in progress.
    timer->setInterval(_readTimeoutMs());
    const auto readTimeoutMs = _readTimeoutMs;
    connect(timer, &QTimer::timeout, socket, [socket, timer, readTimeoutMs] {
        // Only the reading of a request is timed: an answer in the making or still
        // being written (a file as the client drains it) holds the time.
        const bool answering = socket->property(kAnsweringProperty).toBool() || socket->bytesToWrite() > 0
                               || socket->property(kSendingProperty).toBool();
        if (answering) {
            timer->start(readTimeoutMs());
            return;
        }
        socket->abort();
    });
    timer->start();
    // Connected before the HTTP server's own slot, so this sees every new byte first.
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        // The count accumulates over every readyRead since the last request finished, so a request
        // that grows past the cap in pieces is still cut off.
        const qint64 received = socket->property(kReceivedProperty).toLongLong() + socket->bytesAvailable();
        socket->setProperty(kReceivedProperty, received);
        if (received > _cap)
            socket->abort();
    });
    addPendingConnection(socket);
}

void CappedTcpServer::requestDone(QTcpSocket* socket)
{
    // Bytes already buffered past the finished request start the next request's count, and the
    // answering flag holds off the read timeout while the handler works.
    socket->setProperty(kReceivedProperty, socket->bytesAvailable());
    socket->setProperty(kAnsweringProperty, true);
}

void CappedTcpServer::answered(QTcpSocket* socket)
{
    if (!socket)
        return;
    socket->setProperty(kAnsweringProperty, false);
    if (QTimer* timer = readTimer(socket))
        timer->start(); // the next request's time runs from here
}

HttpServer::HttpServer(Handler handler, std::function<int()> readTimeoutMs, QObject* parent)
    : QAbstractHttpServer(parent), _handler(std::move(handler)), _readTimeoutMs(std::move(readTimeoutMs))
{
}

quint16 HttpServer::listenOn(const QHostAddress& host, quint16 port, QString* error)
{
    // Each listen call creates its own capped socket server, owned by this object; on failure it
    // is deleted and 0 is returned, with the reason in error when given.
    auto* server = new CappedTcpServer(kRequestCap, _readTimeoutMs, this);
    if (!server->listen(host, port)) {
        if (error)
            *error = server->errorString();
        delete server;
        return 0;
    }
    bind(server);
    return server->serverPort();
}

bool HttpServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    // WebSocket upgrades belong on the database port; the base class refuses them.
    if (request.value("connection").toLower().contains("upgrade"))
        return false;
    // Marked before the handler runs, since handlers such as the functions one may answer only
    // after an asynchronous wait.
    CappedTcpServer::requestDone(socket);
    HttpRequest copy;
    copy.method = methodName(request.method());
    copy.path = request.url().path();
    copy.query = request.query();
    for (const auto& [name, value] : request.headers())
        copy.headers.insert(name.toLower(), value);
    copy.body = request.body();
    // HEAD requests get a head-only responder, so any body the handler supplies is left unsent.
    _handler(copy, HttpResponder(socket, copy.method == "HEAD"));
    return true;
}

void HttpServer::missingHandler(const QHttpServerRequest&, QTcpSocket* socket)
{
    HttpResponder(socket, false).send(404, "text/plain", "not found\n");
}

std::optional<Json> jsonBody(const QByteArray& body)
{
    // Nesting deeper than 64 levels makes parsing fail, so deeply nested bodies read as invalid
    // rather than being parsed.
    constexpr int kMaxBodyNesting = 64;
    return wire::parseMessage(std::string_view(body.constData(), std::size_t(body.size())), kMaxBodyNesting);
}

std::optional<Json> jsonObjectBody(const QByteArray& body)
{
    // Only objects pass: e.g. a body of [1] or 42 gives nullopt, the same as unparsable text.
    auto value = jsonBody(body);
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

std::optional<std::string> textMember(const Json& object, std::string_view key)
{
    // Non-object containers, absent keys and values of another kind, such as {"a": 1} for key a,
    // all give nullopt.
    if (!object.is_object())
        return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

Json googleError(int code, const std::string& message, const std::string& status)
{
    // The same message appears at the top level and in the single errors entry, whose domain and
    // reason are fixed.
    return Json{{"error",
                 {{"code", code},
                  {"message", message},
                  {"errors", Json::array({{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})},
                  {"status", status}}}};
}

} // namespace velmora::backend
