#pragma once

// The realtime database: protocol version 5 over WebSocket, data held in memory.
//
// Access rules: everything under "presence/" may be read and written by anyone; every
// other path is refused with permission_denied (the admin endpoint reads and writes
// everything through get/set below). Changes are pushed to every socket listening on
// an affected path: a listener on the changed path or above it gets the change at its
// path, a listener below it gets its own new value.
//
// Limits, so that one client cannot stall the server for the others: a socket holds
// at most kMaxListensPerSocket listens and kMaxOnDisconnectPerSocket on-disconnect
// writes, one write (or on-disconnect write) under "presence" carries at most
// kMaxPresenceWriteBytes of JSON, and a message nests at most kMaxMessageNesting deep.
// A request past a limit is answered with an error; the socket stays open.

#include "auth_service.h"
#include "faults.h"
#include "wire/rtdb_frames.h"
#include "wire/rtdb_hash.h"
#include "wire/rtdb_tree.h"

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QWebSocketServer>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QWebSocket;

namespace velmora::backend {

class RealtimeServer : public QObject {
    Q_OBJECT
public:
    // The largest message accepted from a client; a larger one closes the socket.
    static constexpr qsizetype kMaxMessageBytes = 10 * 1024 * 1024;
    static constexpr std::size_t kMaxListensPerSocket = 1000;
    static constexpr std::size_t kMaxOnDisconnectPerSocket = 1000;
    static constexpr std::size_t kMaxPresenceWriteBytes = 256 * 1024;

    RealtimeServer(AuthService& auth, Faults& faults, QObject* parent = nullptr);
    ~RealtimeServer() override;

    quint16 listenOn(const QHostAddress& host, quint16 port, QString* error);

    // Whole-tree access for the admin endpoint (no rules). set() pushes to listeners.
    Json get(const wire::Path& path) const;
    void set(const wire::Path& path, const Json& value);
    // Closes every client socket (their on-disconnect writes run).
    void closeAll();

    int sockets() const { return int(_sessions.size()); }
    int listens() const;
    // Auth requests accepted since the server started (a client sends one on every
    // connection and again with every new ID token).
    int auths() const { return _auths; }

private:
    struct Session;
    struct Change {
        wire::Path path;
        bool merge = false;
        Json data; // the new value, or for a merge the children by relative path
    };

    void accept();
    void received(std::uint64_t id, const QString& frame);
    void closed(std::uint64_t id);
    void handle(Session& session, const Json& message);
    void request(Session& session, const Json& number, const std::string& action, const Json& body);
    void send(Session& session, const Json& message);
    void reply(Session& session, const Json& number, const std::string& status, const Json& data = "");
    // Applies a put or merge to the tree and pushes it to every listener it touches.
    void apply(const Change& change);

    AuthService& _auth;
    Faults& _faults;
    QWebSocketServer _server;
    QString _host;
    wire::DataTree _root;
    std::map<std::uint64_t, std::unique_ptr<Session>> _sessions;
    std::uint64_t _nextId = 1;
    int _auths = 0;
};

} // namespace velmora::backend
