#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 for tests. A request is answered by the reply
// served for its path, else by the next scripted reply, else with 404. Every request is
// recorded. A reply can be honest (byte ranges, a Content-Length or chunked body) or lie
// the ways real servers do: a declared length that differs from the body, no length at
// all (the end of the body is the close), a close in the middle of the body, a body that
// trickles in a few bytes at a time, a late answer or none. An answer closes its
// connection unless its reply keeps it alive for the next request. Given a TLS
// configuration (a certificate and its key), it speaks HTTPS.

#include "support/clock.h"
#include "support/duration.h"

#include <QByteArray>
#include <QList>
#include <QSslConfiguration>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace velmora::testing {

struct RecordedRequest {
    QByteArray method;
    QByteArray target;                         // as sent: the path with its query
    QString path;                              // the path alone
    std::map<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
    int connection = 0;                        // the connection it came on, numbered from 1
};

class TestHttpServer {
public:
    // How the body's end is told.
    enum class Framing {
        contentLength,  // a Content-Length header (the body's size unless declaredLength says otherwise)
        closeDelimited, // no length: the body ends where the connection closes
        chunked,        // Transfer-Encoding: chunked, in chunks of chunkSize bytes
    };

    struct Trickle {
        qint64 bytes = 1;                 // sent per step
        Duration interval = milliseconds(10);
    };

    struct Reply {
        Reply() = default;
        Reply(int status, QByteArray body)
            : status(status)
            , body(std::move(body))
        {
        }

        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/octet-stream";
        QList<std::pair<QByteArray, QByteArray>> headers; // extra response headers

        Framing framing = Framing::contentLength;
        std::optional<qint64> declaredLength; // the Content-Length to announce instead of the body's size
        qint64 chunkSize = 1024;
        bool acceptRanges = true;             // a 200 reply answers "Range: bytes=N-" with 206 or 416

        std::optional<qint64> closeAfter;     // close after this many bytes of the (framed) body
        std::optional<Trickle> trickle;       // send the body a few bytes at a time
        Duration delay{0};                    // answer only after this long (on the server's clock)
        bool hold = false;                    // wait until releaseHeld()
        bool silent = false;                  // never answer; the connection stays open
        bool keepAlive = false;               // leave the connection open for the next request
        bool drop = false;                    // close the connection at once, answering nothing

        static Reply ok(QByteArray body) { return Reply(200, std::move(body)); }
        static Reply json(int status, QByteArray body)
        {
            Reply reply(status, std::move(body));
            reply.contentType = "application/json";
            return reply;
        }
        static Reply error(int status) { return Reply(status, "refused"); }
        static Reply silence()
        {
            Reply reply;
            reply.silent = true;
            return reply;
        }
    };

    // Delays and trickles run on `clock` (a FakeClock makes them wait for advance()).
    explicit TestHttpServer(Clock& clock = Clock::system(), std::optional<QSslConfiguration> tls = std::nullopt);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    // Answers every request for `path` (the path alone, without a query) with `reply`.
    void serve(const QString& path, Reply reply);
    void serve(const QString& path, QByteArray body) { serve(path, Reply::ok(std::move(body))); }
    // Queues a reply for the next request whose path has no reply served.
    void script(Reply reply);

    quint16 port() const;
    QString address() const; // "127.0.0.1:port"
    QString url(const QString& path) const; // http:// or https://

    const QList<RecordedRequest>& requests() const;
    int requestCount(const QString& path) const;
    int heldCount() const;
    // Connections accepted so far (over TLS: those whose handshake succeeded).
    int connectionCount() const;
    // Closes every kept-alive connection that waits for its next request, as a server
    // lets idle connections go.
    void closeIdleConnections();
    // Answers the requests kept waiting by `hold`.
    void releaseHeld();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace velmora::testing
