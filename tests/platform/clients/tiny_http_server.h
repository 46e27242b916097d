/*
 * Gives client tests a loopback HTTP/1.1 server. Each connection buffers its bytes until one whole
 * request has arrived, then handle() records it and answers with the next ScriptedReply, in the
 * order script() queued them. All connections share the reply queue, and each request consumes one
 * entry. When the queue is empty, the answer is a 404 with an empty body.
 */
#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 for client tests: each request gets the next
// scripted reply (or none, to let the client time out). Requests are recorded.

#include <QByteArray>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>

#include <deque>
#include <map>
#include <optional>

namespace velmora::testing {

struct ScriptedReply {
    int status = 200;
    QByteArray body;
    bool silent = false; // never answer
};

struct RecordedRequest {
    QByteArray method;
    QByteArray path;
    std::map<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

class TinyHttpServer {
public:
    TinyHttpServer()
    {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                // Each connection gets its own buffer, which is kept across readyRead calls and
                // freed when the socket disconnects.
                auto* buffer = new QByteArray;
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer] {
                    delete buffer;
                    socket->deleteLater();
                });
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    handle(socket, *buffer);
                });
            }
        });
    }

    quint16 port() const { return _server.serverPort(); }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port()); }
    void script(ScriptedReply reply) { _replies.push_back(std::move(reply)); }
    const QList<RecordedRequest>& requests() const { return _requests; }

private:
    void handle(QTcpSocket* socket, QByteArray& buffer)
    {
        const auto end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        RecordedRequest request;
        // Splitting on '\n' and trimming drops the '\r' of each line; a repeated header name keeps
        // its last value.
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const auto colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
        }
        // A missing or unparsable Content-Length counts as 0, so the request is taken as having no
        // body.
        const qsizetype length = request.headers.count("content-length") ? request.headers["content-length"].toLongLong() : 0;
        // The body has not fully arrived yet; the next readyRead calls handle() again with the
        // grown buffer.
        if (buffer.size() < end + 4 + length)
            return;
        request.body = buffer.mid(end + 4, length);
        buffer.remove(0, end + 4 + length);
        _requests.append(request);
        ScriptedReply reply = _replies.empty() ? ScriptedReply{404, {}} : _replies.front();
        if (!_replies.empty())
            _replies.pop_front();
        // A silent reply still consumes its queue slot and records the request, but writes nothing
        // and leaves the connection open.
        if (reply.silent)
            return;
        // The reason phrase is always X; the body length is declared and Connection: close is
        // sent, and the socket is closed after the write.
        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\nContent-Type: application/json\r\n"
                         "Connection: close\r\nContent-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n" + reply.body;
        socket->write(out);
        socket->disconnectFromHost();
    }

    QTcpServer _server;
    std::deque<ScriptedReply> _replies;
    QList<RecordedRequest> _requests;
};

} // namespace velmora::testing
