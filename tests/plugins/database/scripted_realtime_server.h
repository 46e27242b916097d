#pragma once

// A scripted realtime-database server on 127.0.0.1 for tests of the WebSocket client.
// By default it is well behaved: it greets every connection with a handshake naming its
// own address, keeps the data it is given, answers puts, reads and listens (a listen
// gets the data, then its ok), and answers every other request with ok. A test makes it
// hostile per connection: `onOpen` replaces the greeting, `onRequest` sees each request
// first and may answer it its own way (or not at all).

#include "support/json.h"
#include "wire/rtdb_tree.h"

#include <QString>
#include <QWebSocketServer>

#include <functional>
#include <memory>
#include <vector>

class QWebSocket;

namespace velmora::testing {

class ScriptedRealtimeServer {
public:
    // One accepted connection.
    class Peer {
    public:
        int index() const { return _index; } // 0 for the first connection
        void send(const QString& frame);
        void sendJson(const Json& message);
        void handshake(const QString& host);
        void reply(std::int64_t request, const std::string& status, const Json& data = "");
        void close();
        bool isOpen() const { return _open; }
        // The requests ({"r":…, "a":…, "b":…}) received on this connection.
        const std::vector<Json>& requests() const { return _requests; }

    private:
        friend class ScriptedRealtimeServer;
        int _index = 0;
        bool _open = true;
        QWebSocket* _socket = nullptr;
        std::vector<Json> _requests;
    };

    ScriptedRealtimeServer();
    ~ScriptedRealtimeServer();
    ScriptedRealtimeServer(const ScriptedRealtimeServer&) = delete;
    ScriptedRealtimeServer& operator=(const ScriptedRealtimeServer&) = delete;

    quint16 port() const;
    QString address() const; // "127.0.0.1:port"

    // Replaces the greeting (a handshake); `peer.handshake(address())` is the default.
    std::function<void(Peer&)> onOpen;
    // Sees each request first; true when it dealt with it (the default answer is skipped).
    std::function<bool(Peer&, const Json& request)> onRequest;

    int connectionCount() const { return static_cast<int>(_peers.size()); }
    int openCount() const;
    Peer& peer(int index) { return *_peers.at(static_cast<std::size_t>(index)); }
    // Every request of one action on every connection, in arrival order.
    std::vector<Json> requestsOf(const std::string& action) const;

    // The data the server holds.
    wire::DataTree data;

private:
    void accept();
    void received(Peer& peer, const QString& frame);
    void answer(Peer& peer, const Json& request);

    QWebSocketServer _server;
    std::vector<std::unique_ptr<Peer>> _peers;
};

} // namespace velmora::testing
