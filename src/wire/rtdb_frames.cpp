#include "wire/rtdb_frames.h"

#include <algorithm>

namespace velmora::wire {
namespace {

// The piece count of a count frame: decimal digits alone (no sign, no blanks), or -1.
// Very long counts are capped (far beyond any limit), so the size check refuses them.
qsizetype frameCount(const QString& frame)
{
    if (frame.isEmpty())
        return -1;
    constexpr qsizetype cap = qsizetype(1) << 50;
    qsizetype count = 0;
    for (const QChar c : frame) {
        if (c < u'0' || c > u'9')
            return -1;
        count = std::min(cap, count * 10 + (c.unicode() - u'0'));
    }
    return count;
}

} // namespace

QStringList splitMessage(const QString& message, qsizetype maxFrameUnits)
{
    maxFrameUnits = std::max<qsizetype>(maxFrameUnits, 2); // room for one surrogate pair
    if (message.size() <= maxFrameUnits)
        return {message};
    QStringList pieces;
    qsizetype start = 0;
    while (start < message.size()) {
        qsizetype end = std::min(start + maxFrameUnits, message.size());
        if (end < message.size() && message.at(end - 1).isHighSurrogate() &&
            message.at(end).isLowSurrogate())
            --end;
        pieces.append(message.mid(start, end - start));
        start = end;
    }
    QStringList frames;
    frames.reserve(pieces.size() + 1);
    frames.append(QString::number(pieces.size()));
    frames.append(pieces);
    return frames;
}

FrameAssembler::FrameAssembler(qsizetype maxMessageUnits) : _maxMessageUnits(maxMessageUnits) {}

void FrameAssembler::reset()
{
    _remaining = 0;
    _pieces.clear();
    _units = 0;
}

FrameEvent FrameAssembler::fail(std::string why)
{
    reset();
    return FrameEvent{FrameKind::error, {}, std::move(why)};
}

FrameEvent FrameAssembler::accept(const QString& frame)
{
    if (_remaining > 0) {
        _units += frame.size();
        if (_units > _maxMessageUnits)
            return fail("message exceeds " + std::to_string(_maxMessageUnits) + " UTF-16 units");
        _pieces.append(frame);
        if (--_remaining > 0)
            return FrameEvent{};
        QString whole = _pieces.join(QString());
        reset();
        return FrameEvent{FrameKind::message, std::move(whole), {}};
    }

    const qsizetype count = frameCount(frame);
    if (count == 0)
        return FrameEvent{FrameKind::keepAlive, {}, {}};
    if (count > 0) {
        // Every piece holds at least one unit, so the count alone bounds nothing below
        // the limit; refuse counts that could not fit even one unit per piece.
        if (count > _maxMessageUnits)
            return fail("frame count " + frame.toStdString() + " exceeds the message limit of " +
                        std::to_string(_maxMessageUnits) + " UTF-16 units");
        _remaining = count;
        return FrameEvent{};
    }
    if (frame.size() > _maxMessageUnits)
        return fail("message exceeds " + std::to_string(_maxMessageUnits) + " UTF-16 units");
    return FrameEvent{FrameKind::message, frame, {}};
}

int jsonNestingDepth(std::string_view text)
{
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

std::optional<Json> parseMessage(std::string_view text, int maxNesting)
{
    if (jsonNestingDepth(text) > maxNesting)
        return std::nullopt;
    // Parsed into the key-indexed form first, then taken over member by member.
    const nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return Json(parsed);
}

} // namespace velmora::wire
