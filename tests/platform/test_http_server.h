/*
 * Each accepted socket gathers its bytes in a buffer of its own until the blank line that ends the
 * request head. parse() turns that head into a path and a Range value, and respond() counts it,
 * looks up the route, and either parks it or writes one whole response through write(). Routes,
 * counts and held requests all live in the server object. Nothing is accepted or answered unless
 * the test's thread processes events. releaseHeld() replays parked requests through respond()
 * without counting them a second time.
 */
#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests: serves bodies by path (with byte
// ranges), answers chosen paths with an error status or cuts a body short, and counts
// the requests per path. Each response closes its connection.

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <memory>
#include <optional>
#include <stdexcept>

namespace velmora::testing {

class TestHttpServer {
public:
    // A reply for one path; a status other than 200 ignores the body, cutAfter and
    // withContentLength, and only hold still applies.
    struct Route {
        QByteArray body;
        int status = 200;
        std::optional<qint64> cutAfter;  // close the connection after this many body bytes
        bool withContentLength = true;
        bool hold = false;               // keep the request waiting until releaseHeld()

        // Builds a reply with the given status; respond() answers any code but 200 with the fixed
        // body "refused".
        static Route status_(int code) { Route r; r.status = code; return r; }
    };

    TestHttpServer()
    {
        // Port 0 lets the system pick a free port; url() reads it back through serverPort().
        if (!_server.listen(QHostAddress::LocalHost, 0))
            throw std::runtime_error("the test HTTP server could not listen");
        // The context object is _server, so the connection lasts only as long as the member it
        // belongs to.
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] { accept(); });
    }

    // A second serve() for the same path replaces the earlier route.
    void serve(const QString& path, Route route) { _routes[path] = std::move(route); }
    void serve(const QString& path, QByteArray body)
    {
        Route route;
        route.body = std::move(body);
        _routes[path] = std::move(route);
    }

    QString url(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path);
    }
    // Zero for a path never asked for; requests for unknown paths are counted too, before their
    // 404.
    int requestCount(const QString& path) const { return _counts.value(path); }
    int heldCount() const { return int(_held.size()); }

    // Answers the requests kept waiting by `hold`.
    void releaseHeld()
    {
        // Taken out and cleared first, so heldCount() reads zero from here on even while the
        // replies are being written.
        auto held = std::exchange(_held, {});
        for (auto& [socket, request] : held) {
            // The QPointer is null once the client hung up and deleteLater removed the socket, so
            // such a request is dropped.
            if (socket)
                respond(socket, request, /*allowHold=*/false);
        }
    }

private:
    // What respond() needs from a request head: the path without its query, and the raw Range
    // value, empty when absent.
    struct Request {
        QString path;
        QByteArray range;
    };

    void accept()
    {
        while (QTcpSocket* socket = _server.nextPendingConnection()) {
            // The socket deletes itself once the peer or disconnectFromHost() has closed the
            // connection.
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // Shared with the lambda so the bytes survive between readyRead calls; each connection
            // has its own buffer.
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                buffer->append(socket->readAll());
                const auto end = buffer->indexOf("\r\n\r\n");
                // The "answered" property makes bytes that arrive after the head be ignored, so
                // each connection gets one response.
                if (end < 0 || socket->property("answered").toBool())
                    return;
                socket->setProperty("answered", true);
                respond(socket, parse(buffer->left(end)), /*allowHold=*/true);
            });
        }
    }

    static Request parse(const QByteArray& head)
    {
        Request request;
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        // For "GET /a.ogg?x=1 HTTP/1.1" the second word is "/a.ogg?x=1" and QUrl keeps only
        // "/a.ogg", so routes and counts ignore the query.
        request.path = QUrl(QString::fromLatin1(first.value(1))).path();
        for (const QByteArray& line : lines.mid(1)) {
            const auto colon = line.indexOf(':');
            // Header names match regardless of case; the \r left at each line end is removed by
            // trimmed().
            if (colon > 0 && line.left(colon).trimmed().toLower() == "range")
                request.range = line.mid(colon + 1).trimmed();
        }
        return request;
    }

    void respond(QTcpSocket* socket, const Request& request, bool allowHold)
    {
        // Counted only on first arrival, so a held request that is released later counts once.
        if (allowHold)
            ++_counts[request.path];
        auto it = _routes.find(request.path);
        if (it == _routes.end()) {
            write(socket, 404, "Not Found", {}, "not found", true);
            return;
        }
        const Route& route = *it;
        if (allowHold && route.hold) {
            _held.push_back({QPointer<QTcpSocket>(socket), request});
            return;
        }
        if (route.status != 200) {
            write(socket, route.status, "Error", {}, "refused", true);
            return;
        }
        qint64 from = 0;
        const qint64 size = route.body.size();
        QByteArray extra;
        int status = 200;
        // Only the start of the range is read. Example: a 1000-byte body and "bytes=400-" give 206
        // with "Content-Range: bytes 400-999/1000" and 600 bytes; a start of 1000 or more gives
        // 416. A value without "bytes=" is ignored and the whole body goes out with 200.
        if (request.range.startsWith("bytes=")) {
            const QByteArray spec = request.range.mid(6);
            from = spec.left(spec.indexOf('-')).toLongLong();
            if (from >= size && size > 0) {
                write(socket, 416, "Range Not Satisfiable", "Content-Range: bytes */" + QByteArray::number(size) + "\r\n", {}, true);
                return;
            }
            status = 206;
            extra = "Content-Range: bytes " + QByteArray::number(from) + "-" + QByteArray::number(size - 1) + "/"
                + QByteArray::number(size) + "\r\n";
        }
        QByteArray body = route.body.mid(from);
        const qint64 fullLength = body.size();
        // The length header below still states the uncut length: with cutAfter 100 in the example,
        // the client is told 600 bytes, gets 100 and then sees the close.
        if (route.cutAfter)
            body = body.left(*route.cutAfter);
        extra += "Accept-Ranges: bytes\r\n";
        // Without Content-Length, the end of the body is known only from the close.
        if (route.withContentLength)
            extra += "Content-Length: " + QByteArray::number(fullLength) + "\r\n";
        write(socket, status, status == 206 ? "Partial Content" : "OK", extra, body, false);
    }

    static void write(QTcpSocket* socket, int status, const QByteArray& reason, const QByteArray& headers,
                      const QByteArray& body, bool addLength)
    {
        QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\n";
        response += "Content-Type: application/octet-stream\r\nConnection: close\r\n" + headers;
        // Only the fixed replies ask for a length here; respond() adds its own for bodies.
        if (addLength)
            response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        response += "\r\n" + body;
        socket->write(response);
        // Ends the connection after each response, as the Connection header says; the disconnected
        // signal then deletes the socket.
        socket->disconnectFromHost();
    }

    QTcpServer _server;
    QHash<QString, Route> _routes;
    QHash<QString, int> _counts;
    // Socket and parsed request pairs, in the order the requests arrived.
    std::vector<std::pair<QPointer<QTcpSocket>, Request>> _held;
};

} // namespace velmora::testing
