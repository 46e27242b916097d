/*
 * Runs a WebSocket server for a realtime database protocol over one in-memory tree, _root. accept
 * admits sockets on "/.ws", gives each a Session under an increasing id and sends a handshake.
 * received reassembles frames and parses JSON, handle checks the envelope, and request answers
 * each numbered request through reply. Client writes, admin writes and on-disconnect writes run by
 * closed all go through apply, which updates _root and pushes the result to listening sessions.
 * Sessions are looked up by id on every socket event, so a signal arriving after a session was
 * removed does nothing.
 */
#include "realtime_server.h"

#include "support/clock.h"

#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <set>
#include <utility>

namespace velmora::backend {
namespace {

using wire::isPrefix;

// The rules: "presence" and everything below it are open to every client.
bool allowed(const wire::Path& path) { return !path.empty() && path.front() == "presence"; }

// Builds a server data push: {"t":"d","d":{"a":action,"b":{"p":path,"d":data}}}. apply uses "d" to
// replace the value at a path and "m" for a merge.
Json push(const char* action, const wire::Path& path, Json data)
{
    return Json{{"t", "d"}, {"d", {{"a", action}, {"b", {{"p", wire::pathString(path)}, {"d", std::move(data)}}}}}};
}

} // namespace

// One Session per admitted socket. listens holds the paths it subscribed to with "q", onDisconnect
// the writes applied in order when it closes, and uid is set by a valid "auth" request and cleared
// by a failed one or by "unauth".
struct RealtimeServer::Session {
    std::uint64_t id = 0;
    QWebSocket* socket = nullptr;
    // Rebuilds messages split over several frames, bounded by kMaxMessageBytes.
    wire::FrameAssembler assembler{kMaxMessageBytes};
    std::string uid; // empty while signed out
    std::set<wire::Path> listens;
    std::vector<Change> onDisconnect;
};

RealtimeServer::RealtimeServer(AuthService& auth, Faults& faults, QObject* parent)
    : QObject(parent), _auth(auth), _faults(faults),
      _server(QStringLiteral("velmora-backend"), QWebSocketServer::NonSecureMode)
{
    // A client that opens a socket and never finishes the upgrade is dropped; once
    // upgraded, a socket may stay silent (clients send keep-alives every 45 s).
    _server.setHandshakeTimeout(std::chrono::seconds(15));
    connect(&_server, &QWebSocketServer::newConnection, this, &RealtimeServer::accept);
}

// Each socket is disconnected from this server first, so abort queues no closed call. Sockets are
// deleted at once rather than with deleteLater, and armed on-disconnect writes are not applied
// here.
RealtimeServer::~RealtimeServer()
{
    for (auto& [id, session] : _sessions) {
        session->socket->disconnect(this);
        session->socket->abort();
        delete session->socket;
    }
}

quint16 RealtimeServer::listenOn(const QHostAddress& host, quint16 port, QString* error)
{
    if (!_server.listen(host, port)) {
        if (error)
            *error = _server.errorString();
        return 0;
    }
    // Records the bound address, which each handshake sends as "h".
    _host = host.toString() + u':' + QString::number(_server.serverPort());
    return _server.serverPort();
}

// Sums the listens of all sessions; a path counts once per session because listens is a set.
int RealtimeServer::listens() const
{
    int count = 0;
    for (const auto& [id, session] : _sessions)
        count += int(session->listens.size());
    return count;
}

void RealtimeServer::accept()
{
    while (QWebSocket* socket = _server.nextPendingConnection()) {
        socket->setParent(this);
        // While the refuseRealtimeUntil window is open, every new socket is closed with
        // going-away. A request path other than "/.ws" is closed with policy-violated.
        const bool refused = _faults.refuseRealtimeUntil.isValid()
                             && QDateTime::currentDateTimeUtc() < _faults.refuseRealtimeUntil;
        if (refused || socket->requestUrl().path() != QLatin1String("/.ws")) {
            socket->close(refused ? QWebSocketProtocol::CloseCodeGoingAway : QWebSocketProtocol::CloseCodePolicyViolated);
            socket->deleteLater();
            continue;
        }
        // Messages larger than kMaxMessageBytes are refused by the socket itself, before the
        // assembler sees them.
        socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
        auto session = std::make_unique<Session>();
        session->id = _nextId++;
        session->socket = socket;
        const std::uint64_t id = session->id;
        // The lambdas capture the id, not the Session, so received and closed look the session up
        // again and do nothing once it is gone.
        connect(socket, &QWebSocket::textMessageReceived, this, [this, id](const QString& frame) { received(id, frame); });
        // Binary messages end the connection. The connection's context is the socket, so it goes
        // away with the socket.
        connect(socket, &QWebSocket::binaryMessageReceived, socket,
                [socket] { socket->close(QWebSocketProtocol::CloseCodeDatatypeNotSupported); });
        // Queued, so that a socket never goes away while a push loop runs over the sessions.
        connect(socket, &QWebSocket::disconnected, this, [this, id] { closed(id); }, Qt::QueuedConnection);
        Session& added = *_sessions.emplace(id, std::move(session)).first->second;
        // Handshake: server time in milliseconds, protocol "5", this server's host, and a session
        // string made of the id and random hex.
        send(added, {{"t", "c"},
                     {"d",
                      {{"t", "h"},
                       {"d",
                        {{"ts", QDateTime::currentMSecsSinceEpoch()},
                         {"v", "5"},
                         {"h", _host.toStdString()},
                         {"s", QString::number(id).toStdString() + "-" + randomHex(8).toStdString()}}}}}});
    }
}

// Only asks each socket to close. Sessions are removed later by the queued closed, which also
// applies their on-disconnect writes.
void RealtimeServer::closeAll()
{
    for (auto& [id, session] : _sessions)
        session->socket->close(QWebSocketProtocol::CloseCodeGoingAway);
}

void RealtimeServer::closed(std::uint64_t id)
{
    // Removed from the map before its writes are applied, so apply pushes only to the remaining
    // sessions. Server values are resolved at disconnect time, not when the write was armed, and
    // writes run in the order they were armed.
    const auto found = _sessions.find(id);
    if (found == _sessions.end())
        return;
    std::unique_ptr<Session> session = std::move(found->second);
    _sessions.erase(found);
    session->socket->deleteLater();
    const DateTime now = Clock::system().now();
    for (Change& change : session->onDisconnect) {
        change.data = wire::resolveServerValues(change.data, now);
        apply(change);
    }
}

void RealtimeServer::send(Session& session, const Json& message)
{
    // splitMessage may break a long message into several text frames, which the client
    // reassembles.
    for (const QString& frame : wire::splitMessage(QString::fromStdString(message.dump())))
        session.socket->sendTextMessage(frame);
}

void RealtimeServer::reply(Session& session, const Json& number, const std::string& status, const Json& data)
{
    // Answer shape: {"t":"d","d":{"r":number,"b":{"s":status,"d":data}}}, where number echoes the
    // request's "r".
    send(session, {{"t", "d"}, {"d", {{"r", number}, {"b", {{"s", status}, {"d", data}}}}}});
}

void RealtimeServer::received(std::uint64_t id, const QString& frame)
{
    const auto found = _sessions.find(id);
    if (found == _sessions.end())
        return;
    Session& session = *found->second;
    const wire::FrameEvent event = session.assembler.accept(frame);
    // A frame error, such as an oversized message, closes the socket with the assembler's text; an
    // incomplete message just waits for more frames.
    if (event.kind == wire::FrameKind::error) {
        session.socket->close(QWebSocketProtocol::CloseCodeTooMuchData, QString::fromStdString(event.error));
        return;
    }
    if (event.kind != wire::FrameKind::message)
        return;
    const QByteArray text = event.message.toUtf8();
    const auto message = wire::parseMessage(std::string_view(text.constData(), std::size_t(text.size())));
    // Anything that does not parse to a JSON object, including text nested past the parser's depth
    // limit, closes the socket with wrong-datatype.
    if (!message || !message->is_object()) {
        session.socket->close(QWebSocketProtocol::CloseCodeWrongDatatype,
                              QStringLiteral("not a JSON object (or nested too deeply)"));
        return;
    }
    handle(session, *message);
}

void RealtimeServer::handle(Session& session, const Json& message)
{
    // Control messages from a client carry nothing this server acts on.
    if (message.value("t", Json()) != "d")
        return;
    const auto data = message.find("d");
    if (data == message.end() || !data->is_object())
        return;
    // Without an integer "r" no reply could be addressed, so the message is dropped silently. A
    // missing "b" counts as an empty object.
    const Json number = data->value("r", Json());
    if (!number.is_number_integer()) // nothing to answer to
        return;
    const Json action = data->value("a", Json());
    const Json body = data->value("b", Json::object());
    if (!action.is_string() || !body.is_object()) {
        reply(session, number, "invalid_args", "a request needs an action and a body object");
        return;
    }
    request(session, number, action.get<std::string>(), body);
}

void RealtimeServer::request(Session& session, const Json& number, const std::string& action, const Json& body)
{
    // "s" carries nothing this server keeps, so it is acknowledged at once.
    if (action == "s") {
        reply(session, number, "ok");
        return;
    }
    if (action == "auth") {
        const Json cred = body.value("cred", Json());
        // A cred that is not a string is checked as empty text, which does not give a valid token.
        // A failed auth also signs the session out.
        const AuthService::TokenCheck check = _auth.checkIdToken(cred.is_string() ? cred.get<std::string>() : "");
        if (check.state == AuthService::TokenState::valid) {
            session.uid = check.uid;
            ++_auths;
            reply(session, number, "ok", {{"auth", {{"uid", check.uid}, {"provider", "anonymous"}}}});
        } else {
            session.uid.clear();
            const bool expired = check.state == AuthService::TokenState::expired;
            reply(session, number, expired ? "expired_token" : "invalid_token",
                  expired ? "The ID token has expired." : "The ID token is not valid.");
        }
        return;
    }
    if (action == "unauth") {
        session.uid.clear();
        reply(session, number, "ok");
        return;
    }

    const Json pathText = body.value("p", Json());
    if (!pathText.is_string()) {
        reply(session, number, "invalid_args", "missing path");
        return;
    }
    const auto parsed = wire::parsePath(pathText.get<std::string>());
    if (!parsed) {
        reply(session, number, "invalid_args", parsed.error().message);
        return;
    }
    const wire::Path& path = *parsed;
    const bool known = action == "g" || action == "q" || action == "n" || action == "p" || action == "m"
                       || action == "o" || action == "om" || action == "oc";
    if (!known) {
        reply(session, number, "invalid_args", "unknown action");
        return;
    }
    // Unlisten is handled before the presence rule, so a listen can always be dropped.
    if (action == "n") {
        session.listens.erase(path);
        reply(session, number, "ok");
        return;
    }
    // Every read, listen and write from a client is refused outside "presence".
    if (!allowed(path)) {
        reply(session, number, "permission_denied", "Permission denied");
        return;
    }
    if (action == "g") {
        reply(session, number, "ok", _root.get(path));
        return;
    }
    if (action == "q") {
        // Listening again to a path already held does not count against kMaxListensPerSocket. If
        // the client's "h" equals the current hash, no data is pushed; otherwise the current value
        // is pushed before the ok, so the client has the data when its listen completes.
        if (!session.listens.count(path) && session.listens.size() >= kMaxListensPerSocket) {
            reply(session, number, "too_many_listens",
                  "a connection may hold at most " + std::to_string(kMaxListensPerSocket) + " listens");
            return;
        }
        session.listens.insert(path);
        const Json hash = body.value("h", Json());
        if (!hash.is_string() || hash.get<std::string>() != _root.hash(path))
            send(session, push("d", path, _root.get(path)));
        reply(session, number, "ok", Json::object());
        return;
    }
    if (action == "oc") {
        // Cancels every armed write at or below path: cancelling ["presence"] also drops a write
        // armed for ["presence","u1"].
        auto& armed = session.onDisconnect;
        armed.erase(std::remove_if(armed.begin(), armed.end(), [&](const Change& c) { return isPrefix(path, c.path); }),
                    armed.end());
        reply(session, number, "ok");
        return;
    }

    // The writes: p, m, o, om.
    const bool merge = action == "m" || action == "om";
    const Json value = body.value("d", Json());
    if (merge) {
        if (!value.is_object()) {
            reply(session, number, "invalid_args", "a merge needs an object");
            return;
        }
        // Each merge key is itself a relative path and is validated at path plus key. The first
        // bad key answers invalid_args, and nothing is written.
        for (const auto& [key, child] : value.items()) {
            const auto sub = wire::parsePath(key);
            const auto checked = sub ? wire::validateNode(child, wire::childPath(path, *sub)) : wire::Status<>(sub.error());
            if (!checked) {
                reply(session, number, "invalid_args", checked.error().message);
                return;
            }
        }
    } else if (const auto checked = wire::validateNode(value, path); !checked) {
        reply(session, number, "invalid_args", checked.error().message);
        return;
    }
    // Checked after validateNode, which bounds the depth the text is written from.
    if (const std::size_t bytes = value.dump().size(); bytes > kMaxPresenceWriteBytes) {
        reply(session, number, "too_big",
              "a write under presence may carry at most " + std::to_string(kMaxPresenceWriteBytes) + " bytes, not "
                  + std::to_string(bytes));
        return;
    }
    if (action == "o" || action == "om") {
        if (session.onDisconnect.size() >= kMaxOnDisconnectPerSocket) {
            reply(session, number, "too_many_on_disconnect",
                  "a connection may arm at most " + std::to_string(kMaxOnDisconnectPerSocket) + " on-disconnect writes");
            return;
        }
        // The value is stored unresolved; closed resolves its server values when it applies them.
        session.onDisconnect.push_back({path, merge, value});
        reply(session, number, "ok");
        return;
    }
    // With "h" the write is conditional. A hash that differs pushes the current value and answers
    // datastale without writing; a matching hash writes. Without "h" the write always goes ahead.
    if (const auto hash = body.find("h"); hash != body.end()) {
        if (!hash->is_string() || hash->get<std::string>() != _root.hash(path)) {
            send(session, push("d", path, _root.get(path)));
            reply(session, number, "datastale", "Transaction hash does not match");
            return;
        }
    }
    // Server values across the whole write are resolved against one instant.
    apply({path, merge, wire::resolveServerValues(value, Clock::system().now())});
    reply(session, number, "ok");
}

Json RealtimeServer::get(const wire::Path& path) const { return _root.get(path); }

// Replaces the value and notifies listeners as a client write does, but skips the presence rule
// that request applies.
void RealtimeServer::set(const wire::Path& path, const Json& value)
{
    apply({path, false, wire::resolveServerValues(value, Clock::system().now())});
}

void RealtimeServer::apply(const Change& change)
{
    // Who hears of it: a listener at or above the change gets the change itself; one
    // below it gets its own value, when that changed.
    struct Below {
        Session* session;
        wire::Path path;
        std::string before; // the hash of its value
    };
    // Hashes of the lower listeners are taken before the write and compared after it, so such a
    // listener is pushed its own value only if that value changed. A session with any covering
    // listen gets exactly one push and is not also counted as below. For example, a change at
    // presence/u1 sends the change itself to a listener at presence, while a listener at
    // presence/u1/state gets its own value only if its hash differs.
    std::vector<Session*> above;
    std::vector<Below> below;
    for (auto& [id, session] : _sessions) {
        bool covered = false;
        for (const wire::Path& listen : session->listens)
            if (isPrefix(listen, change.path)) {
                covered = true;
                break;
            }
        if (covered) {
            above.push_back(session.get());
            continue;
        }
        for (const wire::Path& listen : session->listens)
            if (isPrefix(change.path, listen))
                below.push_back({session.get(), listen, _root.hash(listen)});
    }

    Json pushed;
    if (change.merge) {
        // A failed merge returns before anything is pushed.
        if (!_root.merge(change.path, change.data))
            return; // checked before; cannot happen
        // For a merge, each key's value is read back from _root, so listeners get what was stored
        // rather than the data sent.
        pushed = Json::object();
        auto& members = pushed.get_ref<Json::object_t&>();
        members.reserve(change.data.size());
        // The keys are distinct already: appending needs no lookup.
        for (const auto& [key, child] : change.data.items())
            members.emplace_back(key, _root.get(wire::childPath(change.path, *wire::parsePath(key))));
    } else {
        _root.set(change.path, change.data);
        // A replace pushes the value read back from _root at the changed path.
        pushed = _root.get(change.path);
    }

    const Json message = push(change.merge ? "m" : "d", change.path, pushed);
    for (Session* session : above)
        send(*session, message);
    for (Below& listener : below) {
        if (_root.hash(listener.path) != listener.before)
            send(*listener.session, push("d", listener.path, _root.get(listener.path)));
    }
}

} // namespace velmora::backend
