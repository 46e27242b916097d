/*
 * Runs an HTTP/1.1 server on localhost, plain or TLS, that records each request and answers it
 * from the reply registered for its path, else from a FIFO script, else with a 404. Accepted
 * sockets get an Incoming buffer, and takeRequest parses one complete request at a time and passes
 * it to receive. A reply may stay silent, drop the connection, be held until releaseHeld, or be
 * answered after a delay on the injected clock. answer builds the head, serves single byte ranges
 * and frames the body, then send writes it at once or trickles it on a periodic timer; a
 * kept-alive connection then resumes parsing its buffered requests.
 */
#include "common/test_http_server.h"

#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <deque>
#include <stdexcept>
#include <vector>

namespace velmora::testing {

namespace {

// Unlisted codes still get a reason phrase, so the status line keeps all three of its parts.
QByteArray reasonFor(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// The request head and body read so far on one connection.
struct Incoming {
    // A 1-based number in accept order, copied into each request so tests can tell whether
    // requests shared a connection.
    int connection = 0;
    QByteArray buffer;
    // True while a request of this connection is being answered; later requests wait in buffer
    // until send clears it.
    bool answered = false;
};

// What one answer puts on the wire: the head at once, the body as its reply says.
struct Outgoing {
    QPointer<QTcpSocket> socket;
    QByteArray head;
    QByteArray payload; // the framed body, already cut where the reply closes early
    std::optional<TestHttpServer::Trickle> trickle;
    qint64 sent = 0;
    bool keepAlive = false;
    TimerHandle timer;
};

QByteArray frame(const TestHttpServer::Reply& reply, const QByteArray& body)
{
    if (reply.framing != TestHttpServer::Framing::chunked)
        return body;
    QByteArray framed;
    // A chunk size below 1 becomes 1 so the loop advances; e.g. "hello" with chunk size 2 becomes
    // chunks of 2, 2 and 1 bytes, each led by its hex size, then the closing 0 chunk.
    const qint64 size = std::max<qint64>(1, reply.chunkSize);
    for (qint64 at = 0; at < body.size(); at += size) {
        const QByteArray chunk = body.mid(at, size);
        framed += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    return framed + "0\r\n\r\n";
}

} // namespace

struct TestHttpServer::Impl {
    Impl(Clock& clock, std::optional<QSslConfiguration> tls)
        : clock(clock), secure(tls.has_value())
    {
        if (tls) {
            auto ssl = std::make_unique<QSslServer>();
            ssl->setSslConfiguration(*tls);
            server = std::move(ssl);
        } else {
            server = std::make_unique<QTcpServer>();
        }
        if (!server->listen(QHostAddress::LocalHost, 0))
            throw std::runtime_error("the test HTTP server could not listen");
        // A TLS connection is pending once its handshake is done.
        QObject::connect(server.get(), &QTcpServer::pendingConnectionAvailable, server.get(), [this] { accept(); });
    }

    void accept()
    {
        while (QTcpSocket* socket = server->nextPendingConnection()) {
            auto incoming = std::make_shared<Incoming>();
            incoming->connection = ++connections;
            incomings[socket] = incoming;
            // The destroyed hook erases the map entry however the socket goes (disconnect, drop or
            // abort), so incomings follows the sockets that still exist.
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QObject::destroyed, server.get(), [this, socket] { incomings.erase(socket); });
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, incoming] {
                // Bytes are appended before parsing because one request may arrive over several
                // reads.
                incoming->buffer += socket->readAll();
                takeRequest(socket, *incoming);
            });
        }
    }

    // Answers the next whole request of the connection, unless one is being answered.
    void takeRequest(QTcpSocket* socket, Incoming& incoming)
    {
        if (incoming.answered)
            return;
        qsizetype used = 0;
        if (auto request = parse(incoming.buffer, &used)) {
            incoming.answered = true;
            // Only the used bytes are removed, so a pipelined next request stays buffered until
            // the connection is free again.
            incoming.buffer.remove(0, used);
            request->connection = incoming.connection;
            receive(socket, std::move(*request));
        }
    }

    // A whole request (head and Content-Length body), or nothing yet; `used` is its size.
    static std::optional<RecordedRequest> parse(const QByteArray& buffer, qsizetype* used)
    {
        const auto end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return std::nullopt;
        RecordedRequest request;
        // Lines are split on \n and trimmed, which drops the \r of each CRLF; a line whose colon
        // is missing or first is ignored, and header names are stored lowercase.
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        request.path = QUrl(QString::fromLatin1(request.target)).path();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const auto colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
        }
        const auto length = request.headers.find("content-length");
        // Without Content-Length there is no body; otherwise the request waits until the head, the
        // blank line and that many bytes are in, e.g. end 40 and length 10 need 54 bytes.
        const qint64 bodySize = length == request.headers.end() ? 0 : length->second.toLongLong();
        if (buffer.size() < end + 4 + bodySize)
            return std::nullopt;
        request.body = buffer.mid(end + 4, bodySize);
        *used = end + 4 + bodySize;
        return request;
    }

    void receive(QTcpSocket* socket, RecordedRequest request)
    {
        requests.append(request);
        Reply reply;
        // A route wins over the script and serves every request to its path; each script reply is
        // used once, in order.
        if (auto route = routes.find(request.path); route != routes.end()) {
            reply = route->second;
        } else if (!script.empty()) {
            reply = std::move(script.front());
            script.pop_front();
        } else {
            reply = Reply::json(404, "not found");
        }
        // A silent reply leaves answered true, so this connection takes no further requests.
        if (reply.silent)
            return;
        if (reply.drop) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        if (reply.hold) {
            held.push_back({QPointer<QTcpSocket>(socket), std::move(request), std::move(reply)});
            return;
        }
        answerAfterDelay(socket, request, std::move(reply));
    }

    void answerAfterDelay(QTcpSocket* socket, const RecordedRequest& request, Reply reply)
    {
        if (reply.delay <= Duration::zero()) {
            answer(socket, request, reply);
            return;
        }
        const auto delay = reply.delay;
        // The socket is captured as a QPointer so a connection closed during the delay is skipped;
        // the timer handle is kept in timers for the server's lifetime.
        timers.push_back(clock.singleShot(delay, [this, socket = QPointer<QTcpSocket>(socket), request, reply] {
            if (socket)
                answer(socket, request, reply);
        }));
    }

    void answer(QTcpSocket* socket, const RecordedRequest& request, const Reply& reply)
    {
        int status = reply.status;
        QByteArray body = reply.body;
        QByteArray head;
        const QByteArray range = request.headers.contains("range") ? request.headers.at("range") : QByteArray();
        // Only a 200 reply that accepts ranges honours one, and only the start of bytes=from- is
        // read: bytes=4- on a 10-byte body gives 206, Content-Range bytes 4-9/10 and the last 6
        // bytes, while a start at or past the size gives 416.
        if (status == 200 && reply.acceptRanges) {
            head += "Accept-Ranges: bytes\r\n";
            if (range.startsWith("bytes=")) {
                const qint64 size = body.size();
                const QByteArray spec = range.mid(6);
                const qint64 from = spec.left(spec.indexOf('-')).toLongLong();
                if (from >= size && size > 0) {
                    status = 416;
                    head += "Content-Range: bytes */" + QByteArray::number(size) + "\r\n";
                    body.clear();
                } else {
                    status = 206;
                    head += "Content-Range: bytes " + QByteArray::number(from) + "-" + QByteArray::number(size - 1) + "/"
                            + QByteArray::number(size) + "\r\n";
                    body = body.mid(from);
                }
            }
        }
        switch (reply.framing) {
        case Framing::contentLength:
            // declaredLength lets a reply advertise a length other than the body actually sent.
            head += "Content-Length: " + QByteArray::number(reply.declaredLength.value_or(body.size())) + "\r\n";
            break;
        case Framing::closeDelimited:
            break;
        case Framing::chunked:
            head += "Transfer-Encoding: chunked\r\n";
            break;
        }
        for (const auto& [name, value] : reply.headers)
            head += name + ": " + value + "\r\n";

        auto out = std::make_shared<Outgoing>();
        out->socket = socket;
        out->head = "HTTP/1.1 " + QByteArray::number(status) + " " + reasonFor(status) + "\r\nContent-Type: "
                    + reply.contentType + (reply.keepAlive ? "\r\n" : "\r\nConnection: close\r\n") + head + "\r\n";
        // The connection stays open only when a keep-alive reply goes out whole in one write with
        // length or chunked framing; cut-off, trickled and close-delimited replies end with a
        // disconnect.
        out->keepAlive = reply.keepAlive && !reply.closeAfter && !reply.trickle
                         && reply.framing != Framing::closeDelimited;
        out->payload = frame(reply, body);
        // The framed bytes are cut, so a chunked reply can end in the middle of a chunk.
        if (reply.closeAfter)
            out->payload = out->payload.left(*reply.closeAfter);
        out->trickle = reply.trickle;
        send(out);
    }

    void send(const std::shared_ptr<Outgoing>& out)
    {
        if (!out->trickle) {
            out->socket->write(out->head + out->payload);
            if (!out->keepAlive) {
                out->socket->disconnectFromHost();
                return;
            }
            // The connection takes its next request (one may be waiting already).
            if (auto found = incomings.find(out->socket.data()); found != incomings.end()) {
                const auto incoming = found->second;
                incoming->answered = false;
                takeRequest(out->socket, *incoming);
            }
            return;
        }
        out->socket->write(out->head);
        trickling.push_back(out);
        Outgoing* raw = out.get(); // the server owns it, and the timer inside it
        out->timer = clock.periodic(out->trickle->interval, [raw] {
            if (raw->socket) {
                // Each tick writes at least one byte and at most trickle->bytes, from where the
                // last tick stopped; a 10-byte payload at 4 per tick goes out as 4, 4 and 2, and
                // the third tick also disconnects.
                const QByteArray step = raw->payload.mid(raw->sent, std::max<qint64>(1, raw->trickle->bytes));
                raw->sent += step.size();
                raw->socket->write(step);
            }
            // The timer also stops once the socket is gone, which ends the trickle of a closed
            // connection.
            if (!raw->socket || raw->sent >= raw->payload.size()) {
                if (raw->socket)
                    raw->socket->disconnectFromHost();
                raw->timer->stop();
            }
        });
    }

    struct Held {
        QPointer<QTcpSocket> socket;
        RecordedRequest request;
        Reply reply;
    };

    Clock& clock;
    bool secure = false;
    std::unique_ptr<QTcpServer> server;
    std::map<QString, Reply> routes;
    std::deque<Reply> script;
    QList<RecordedRequest> requests;
    std::vector<Held> held;
    // Keeps each trickled Outgoing alive for the server's lifetime, as its timer callback holds
    // only a raw pointer.
    std::vector<std::shared_ptr<Outgoing>> trickling;
    std::vector<TimerHandle> timers; // of delayed answers
    int connections = 0;
    std::map<QTcpSocket*, std::shared_ptr<Incoming>> incomings; // open connections
};

TestHttpServer::TestHttpServer(Clock& clock, std::optional<QSslConfiguration> tls)
    : _impl(std::make_unique<Impl>(clock, std::move(tls)))
{
}

TestHttpServer::~TestHttpServer() = default;

void TestHttpServer::serve(const QString& path, Reply reply) { _impl->routes[path] = std::move(reply); }
void TestHttpServer::script(Reply reply) { _impl->script.push_back(std::move(reply)); }

quint16 TestHttpServer::port() const { return _impl->server->serverPort(); }
QString TestHttpServer::address() const { return QStringLiteral("127.0.0.1:%1").arg(port()); }
QString TestHttpServer::url(const QString& path) const
{
    return QStringLiteral("%1://%2%3").arg(_impl->secure ? QStringLiteral("https") : QStringLiteral("http"), address(), path);
}

const QList<RecordedRequest>& TestHttpServer::requests() const { return _impl->requests; }

int TestHttpServer::requestCount(const QString& path) const
{
    int count = 0;
    for (const auto& request : _impl->requests)
        count += request.path == path ? 1 : 0;
    return count;
}

int TestHttpServer::heldCount() const { return int(_impl->held.size()); }

int TestHttpServer::connectionCount() const { return _impl->connections; }

// Idle means no request in progress and nothing buffered; the sockets are gathered as QPointers
// before any disconnect, so the walk over incomings ends first and one deleted meanwhile is
// skipped.
void TestHttpServer::closeIdleConnections()
{
    std::vector<QPointer<QTcpSocket>> idle;
    for (const auto& [socket, incoming] : _impl->incomings)
        if (!incoming->answered && incoming->buffer.isEmpty())
            idle.emplace_back(socket);
    for (const auto& socket : idle)
        if (socket)
            socket->disconnectFromHost();
}

void TestHttpServer::releaseHeld()
{
    // Swapping the list out leaves heldCount() at 0 once release begins; each released reply still
    // waits out its own delay.
    auto held = std::exchange(_impl->held, {});
    for (auto& entry : held) {
        if (entry.socket)
            _impl->answerAfterDelay(entry.socket, entry.request, std::move(entry.reply));
    }
}

} // namespace velmora::testing
