/*
 * Runs a local WebSocket test server that wraps each accepted connection in a Peer, records every
 * data request it receives, and answers puts, reads and listens from its own data tree. Control
 * flows from accept to received to answer: accept registers and greets the peer, received filters
 * and records the message and gives onRequest the first chance, and answer supplies the default
 * reply. Peers are held by unique_ptr, so references captured in socket callbacks stay valid as
 * _peers grows.
 */
#include "scripted_realtime_server.h"

#include "wire/rtdb_frames.h"
#include "wire/rtdb_hash.h"

#include <QHostAddress>
#include <QWebSocket>

namespace velmora::testing {

void ScriptedRealtimeServer::Peer::send(const QString& frame)
{
    // After the socket reports disconnected, frames are dropped instead of sent.
    if (_open)
        _socket->sendTextMessage(frame);
}

void ScriptedRealtimeServer::Peer::sendJson(const Json& message)
{
    // Sends, in order, each frame that splitMessage yields from the dumped JSON.
    for (const QString& frame : wire::splitMessage(QString::fromStdString(message.dump())))
        send(frame);
}

void ScriptedRealtimeServer::Peer::handshake(const QString& host)
{
    sendJson({{"t", "c"},
              {"d", {{"t", "h"}, {"d", {{"ts", 1767614400000}, {"v", "5"}, {"h", host.toStdString()}, {"s", "session-" + std::to_string(_index)}}}}}});
}

void ScriptedRealtimeServer::Peer::reply(std::int64_t request, const std::string& status, const Json& data)
{
    sendJson({{"t", "d"}, {"d", {{"r", request}, {"b", {{"s", status}, {"d", data}}}}}});
}

void ScriptedRealtimeServer::Peer::close()
{
    if (_open)
        _socket->close();
}

ScriptedRealtimeServer::ScriptedRealtimeServer()
    : _server(QStringLiteral("scripted realtime database"), QWebSocketServer::NonSecureMode)
{
    // Port 0 lets the system pick a free port, which port() reports afterwards.
    if (!_server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("the scripted realtime server could not listen");
    QObject::connect(&_server, &QWebSocketServer::newConnection, &_server, [this] { accept(); });
}

ScriptedRealtimeServer::~ScriptedRealtimeServer()
{
    for (auto& peer : _peers)
        if (peer->_socket) {
            // Disconnecting first stops abort from running the callbacks into this server and its
            // peers during teardown.
            peer->_socket->disconnect();
            peer->_socket->abort();
        }
    _server.close();
}

quint16 ScriptedRealtimeServer::port() const
{
    return _server.serverPort();
}

QString ScriptedRealtimeServer::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

int ScriptedRealtimeServer::openCount() const
{
    int open = 0;
    for (const auto& peer : _peers)
        open += peer->_open ? 1 : 0;
    return open;
}

std::vector<Json> ScriptedRealtimeServer::requestsOf(const std::string& action) const
{
    std::vector<Json> found;
    for (const auto& peer : _peers)
        for (const auto& request : peer->_requests)
            if (request.value("a", std::string()) == action)
                found.push_back(request);
    return found;
}

void ScriptedRealtimeServer::accept()
{
    while (QWebSocket* socket = _server.nextPendingConnection()) {
        socket->setParent(&_server);
        auto peer = std::make_unique<Peer>();
        // The index equals the peer's position in _peers, so peer(index) finds it.
        peer->_index = static_cast<int>(_peers.size());
        peer->_socket = socket;
        Peer& added = *peer;
        _peers.push_back(std::move(peer));
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                         [this, &added](const QString& frame) { received(added, frame); });
        QObject::connect(socket, &QWebSocket::disconnected, socket, [&added] { added._open = false; });
        if (onOpen)
            onOpen(added);
        else
            added.handshake(address());
    }
}

void ScriptedRealtimeServer::received(Peer& peer, const QString& frame)
{
    // Keep-alive frames are neither recorded nor answered.
    if (frame == QStringLiteral("0"))
        return; // keep-alive
    const auto message = wire::parseMessage(frame.toStdString());
    // Only data messages count as requests, and unparseable or control messages are skipped
    // without a reply.
    if (!message || !message->is_object() || message->value("t", std::string()) != "d")
        return;
    const Json request = message->value("d", Json::object());
    peer._requests.push_back(request);
    // The request is recorded whether or not onRequest handles it.
    if (onRequest && onRequest(peer, request))
        return;
    answer(peer, request);
}

void ScriptedRealtimeServer::answer(Peer& peer, const Json& request)
{
    const std::int64_t r = request.value("r", std::int64_t(0));
    const std::string action = request.value("a", std::string());
    const Json body = request.value("b", Json::object());
    const auto path = wire::parsePath(body.value("p", std::string()));
    // A put stores body "d" at the path and falls through to the plain ok.
    if (action == "p" && path) {
        data.set(*path, body.value("d", Json()));
    } else if (action == "g" && path) {
        peer.reply(r, "ok", data.get(*path));
        // Returns so that a read gets only the reply carrying its data.
        return;
    } else if (action == "q" && path) {
        // A listen first receives the current data as a "d" action, then the ok below. Any other
        // action or bad path gets just ok.
        peer.sendJson({{"t", "d"}, {"d", {{"a", "d"}, {"b", {{"p", wire::pathString(*path)}, {"d", data.get(*path)}}}}}});
    }
    peer.reply(r, "ok");
}

} // namespace velmora::testing
