#pragma once

// The HTTP side of velmora-backend: QAbstractHttpServer parses requests; answers are
// written by HttpResponder, which may outlive the handler (asynchronous answers) and
// does nothing once the client has gone away.

#include "support/json.h"

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QIODevice;

namespace velmora::backend {

struct HttpRequest {
    QByteArray method; // upper case: GET, POST, …
    QString path;      // decoded path, e.g. "/admin/rtdb"
    QUrlQuery query;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QByteArray header(const QByteArray& lowerCaseName) const { return headers.value(lowerCaseName); }
    // The token of an "Authorization: Bearer <token>" header, or empty.
    QByteArray bearerToken() const;
};

using HeaderList = std::vector<std::pair<QByteArray, QByteArray>>;

class HttpResponder {
public:
    HttpResponder(QTcpSocket* socket, bool headOnly) : _socket(socket), _headOnly(headOnly) {}

    bool connected() const;
    void send(int status, const QByteArray& contentType, const QByteArray& body, const HeaderList& extra = {});
    void sendJson(int status, const Json& body, const HeaderList& extra = {});
    // Sends `length` bytes of `file` from `offset` as the body, reading it as the socket
    // drains. Takes ownership of the (opened) file.
    void sendFile(int status, const HeaderList& headers, QIODevice* file, qint64 offset, qint64 length);

private:
    void writeHead(int status, const HeaderList& headers, qint64 contentLength);

    QPointer<QTcpSocket> _socket;
    bool _headOnly = false;
    bool _done = false;
};

// Caps the bytes one request may take (request line, headers and body together): a
// connection that sends more before its request is complete is cut off. Caps the time
// too: a connection gets `readTimeout()` from its opening, and again from the end of
// each answer, to deliver its next whole request; while a request is being answered
// (the handler works, or the answer is still being written) no time runs.
class CappedTcpServer : public QTcpServer {
    Q_OBJECT
public:
    CappedTcpServer(qint64 cap, std::function<int()> readTimeoutMs, QObject* parent)
        : QTcpServer(parent), _cap(cap), _readTimeoutMs(std::move(readTimeoutMs))
    {
    }
    // A whole request has been read and handed to its handler.
    static void requestDone(QTcpSocket* socket);
    // The answer has been handed to the socket.
    static void answered(QTcpSocket* socket);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    qint64 _cap;
    std::function<int()> _readTimeoutMs;
};

class HttpServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    using Handler = std::function<void(const HttpRequest&, HttpResponder)>;

    static constexpr qint64 kRequestCap = 16 * 1024 * 1024;

    // `readTimeoutMs` is asked at every connection and answer (see CappedTcpServer).
    HttpServer(Handler handler, std::function<int()> readTimeoutMs, QObject* parent = nullptr);

    // Listens on host:port (0 = any free port); the bound port, or 0 on failure.
    quint16 listenOn(const QHostAddress& host, quint16 port, QString* error);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    Handler _handler;
    std::function<int()> _readTimeoutMs;
};

// The JSON value a request body holds; none when it is no JSON or nests deeper than any
// request of these services needs. Parsed without a scan per member, as the realtime
// server parses its messages.
std::optional<Json> jsonBody(const QByteArray& body);
// jsonBody when it is an object; none otherwise.
std::optional<Json> jsonObjectBody(const QByteArray& body);
// The text under `key` of an object; none when absent or of another kind.
std::optional<std::string> textMember(const Json& object, std::string_view key);

// Google's REST error shape: {"error":{"code":N,"message":M,"errors":[…],"status":S}}.
Json googleError(int code, const std::string& message, const std::string& status);

} // namespace velmora::backend
