#pragma once

// What the realtime-database server sends, checked before anything reads it: pure
// functions, no sockets, so a test can feed them any message.
//
// readServerMessage takes one parsed message (wire::parseMessage has already bounded its
// nesting) and gives it back with every field the client uses checked against the
// protocol's types and limits, or an error saying what is wrong. Kinds the client does
// not know come back as `ignored`. followableHost says whether a handshake or a reset
// may send the client to a host; replyText reads the text a refusal carries.

#include "support/json.h"
#include "wire/rtdb_hash.h"
#include "wire/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class QUrl;

namespace velmora::database {

// One server message whose fields have been checked against the protocol's types.
struct ServerMessage {
    enum class Kind {
        ignored,      // a kind this client does not know
        handshake,    // ts (optional), host, session
        reset,        // text: the host to use
        shutdown,     // text: the reason
        ping,
        reply,        // number, status, payload
        set,          // path, payload
        merge,        // path, payload
        listenRevoked, // path
        authRevoked,
    };
    Kind kind = Kind::ignored;
    std::optional<std::int64_t> serverMilliseconds;
    std::string host;
    std::string session;
    std::string text;
    std::int64_t number = 0;
    std::string status;
    wire::Path path;
    Json payload;
};

// Checks a whole message off the wire.
wire::Result<ServerMessage> readServerMessage(const Json& message);

// The text of a reply's data (why a request was refused): empty when the data is no text.
std::string replyText(const Json& data);

// The host a handshake or reset may send a client to: `named` (host or host:port) as a
// lower-case host name when it is of the same database as `configured` (the client's
// first WebSocket address; `emulator` when that is an emulator's), none otherwise. With a
// production address: hosts below Firebase's realtime-database domains
// (*.firebaseio.com, *.firebasedatabase.app, regional forms included) on the same port;
// with an emulator, only the emulator's own address; with any other address, only itself.
std::optional<std::string> followableHost(const QUrl& configured, bool emulator, std::string_view named);

} // namespace velmora::database
