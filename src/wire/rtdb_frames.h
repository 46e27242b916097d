#pragma once

// Realtime-database WebSocket framing. All texts are QString (what Qt WebSockets hands
// over and takes); sizes are counted in UTF-16 code units, as the protocol counts them.
//
// Sending: splitMessage(json) gives the text frames to send in order. A message of at
// most kMaxFrameUnits units goes whole; a longer one becomes a frame holding only the
// piece count, then the pieces, each at most kMaxFrameUnits units and never cut between
// the two halves of a surrogate pair.
//
// Receiving: feed every incoming text frame to a FrameAssembler:
//
//   FrameAssembler assembler;
//   const FrameEvent e = assembler.accept(frame);
//   switch (e.kind) {
//   case FrameKind::message:   handle(e.message); break;   // one whole message
//   case FrameKind::keepAlive: break;                      // a bare "0" between messages
//   case FrameKind::pending:   break;                      // more pieces to come
//   case FrameKind::error:     close the connection (e.error says why); break;
//   }
//
// A frame of decimal digits alone (between messages) announces that many pieces; every
// following frame is a piece, whatever it holds. Messages are bounded by the
// assembler's limit: an announced or received size beyond it is an error, reported
// once, after which the assembler starts afresh with the next frame.

#include "support/json.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <string_view>

namespace velmora::wire {

inline constexpr qsizetype kMaxFrameUnits = 16384;
// The default bound on one assembled message (16 Mi UTF-16 units, 32 MiB).
inline constexpr qsizetype kDefaultMaxMessageUnits = 16 * 1024 * 1024;

// How deeply arrays and objects may nest in one message off the wire. What a client may
// write is held to kMaxPathDepth levels from the root (validateNode); this bound is far
// above that and far below what the code that recurses over a value (copies, hashes,
// the stored tree) could not hold on its stack.
inline constexpr int kMaxMessageNesting = 1000;

// How deeply arrays and objects nest in a JSON text, found without parsing it.
int jsonNestingDepth(std::string_view text);

// One message: none when it is no JSON or nests deeper than `maxNesting`. An object of
// many members costs a sort, not a scan per member (as Json's own order-keeping parse
// costs); the members come out in byte order of their keys, which no message depends on.
std::optional<Json> parseMessage(std::string_view text, int maxNesting = kMaxMessageNesting);

// The frames that carry `message`, in sending order.
QStringList splitMessage(const QString& message, qsizetype maxFrameUnits = kMaxFrameUnits);

enum class FrameKind { pending, message, keepAlive, error };

struct FrameEvent {
    FrameKind kind = FrameKind::pending;
    QString message;   // the whole message, for `message`
    std::string error; // why, for `error`
};

class FrameAssembler {
public:
    explicit FrameAssembler(qsizetype maxMessageUnits = kDefaultMaxMessageUnits);

    FrameEvent accept(const QString& frame);

    // Whether pieces of a message are still expected.
    bool inMessage() const { return _remaining > 0; }
    // Forgets a partly received message (for example when the socket is reopened).
    void reset();

private:
    FrameEvent fail(std::string why);

    qsizetype _maxMessageUnits;
    qsizetype _remaining = 0;
    QStringList _pieces;
    qsizetype _units = 0;
};

} // namespace velmora::wire
