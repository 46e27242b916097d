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

#include <QString>
#include <QStringList>

#include <string>

namespace velmora::wire {

inline constexpr qsizetype kMaxFrameUnits = 16384;
// The default bound on one assembled message (16 Mi UTF-16 units, 32 MiB).
inline constexpr qsizetype kDefaultMaxMessageUnits = 16 * 1024 * 1024;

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
