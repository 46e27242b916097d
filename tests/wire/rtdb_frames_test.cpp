/*
 * Tests message framing and parsing. splitMessage sends a message of up to kMaxFrameUnits UTF-16
 * units as one frame. A longer message goes as a frame holding the piece count, then that many
 * pieces, without cutting a surrogate pair. FrameAssembler takes frames one at a time and returns
 * a FrameEvent for each: pending while a counted message is incomplete, message when one is whole,
 * keepAlive for zeros, and error past a size limit, after which it starts fresh. parseMessage is
 * tested against a nesting bound and a very wide object.
 */
#include "wire/rtdb_frames.h"

#include <gtest/gtest.h>

namespace velmora::wire {
namespace {

const QString kNote = QString::fromUtf8("\xF0\x9F\x8E\xB5"); // U+1F3B5, a surrogate pair

// Feeds frames to a fresh assembler and returns the events.
std::vector<FrameEvent> feed(FrameAssembler& assembler, const QStringList& frames)
{
    std::vector<FrameEvent> events;
    for (const auto& frame : frames)
        events.push_back(assembler.accept(frame));
    return events;
}

TEST(RtdbFrames, ShortMessagesGoWhole)
{
    // Sizes up to and including kMaxFrameUnits stay a single frame with no count, even the empty
    // message.
    for (const qsizetype size : {qsizetype(0), qsizetype(1), qsizetype(100), kMaxFrameUnits}) {
        const QString message(size, u'x');
        EXPECT_EQ(splitMessage(message), QStringList{message}) << size;
    }
}

TEST(RtdbFrames, LongMessagesGetACountFrameThenPieces)
{
    struct Case {
        qsizetype size;
        QStringList::size_type frames; // count frame included
    };
    // The number of pieces is ceil(size / kMaxFrameUnits), plus one frame for the count. So
    // kMaxFrameUnits + 1 units take 2 pieces and 3 frames, 2 * kMaxFrameUnits still takes 3
    // frames, one unit more takes 4, and 10 * kMaxFrameUnits takes 11.
    const Case cases[] = {
        {kMaxFrameUnits + 1, 3},
        {2 * kMaxFrameUnits, 3},
        {2 * kMaxFrameUnits + 1, 4},
        {10 * kMaxFrameUnits, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        QString message;
        for (qsizetype i = 0; i < c.size; ++i)
            message.append(QChar(char16_t(u'a' + i % 26)));
        const QStringList frames = splitMessage(message);
        ASSERT_EQ(frames.size(), c.frames);
        // The count frame holds the number of pieces, not the number of frames.
        EXPECT_EQ(frames.first(), QString::number(c.frames - 1));
        for (qsizetype i = 1; i < frames.size(); ++i)
            EXPECT_LE(frames[i].size(), kMaxFrameUnits);
        EXPECT_EQ(frames.mid(1).join(QString()), message);
    }
}

TEST(RtdbFrames, NeverSplitsASurrogatePair)
{
    // The pair sits across every boundary position the first piece could end at.
    for (const qsizetype lead : {kMaxFrameUnits - 2, kMaxFrameUnits - 1, kMaxFrameUnits}) {
        SCOPED_TRACE(lead);
        const QString message = QString(lead, u'x') + kNote + QString(kMaxFrameUnits, u'y');
        const QStringList frames = splitMessage(message);
        ASSERT_GE(frames.size(), 3);
        for (qsizetype i = 1; i < frames.size(); ++i) {
            EXPECT_FALSE(frames[i].back().isHighSurrogate()) << "piece " << i;
            EXPECT_FALSE(frames[i].front().isLowSurrogate()) << "piece " << i;
            EXPECT_LE(frames[i].size(), kMaxFrameUnits);
        }
        EXPECT_EQ(frames.mid(1).join(QString()), message);
    }
    // Nothing but pairs: every piece ends on a whole character.
    QString notes;
    for (int i = 0; i < kMaxFrameUnits; ++i)
        notes += kNote;
    const QStringList frames = splitMessage(notes);
    for (qsizetype i = 1; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].size() % 2, 0);
    EXPECT_EQ(frames.mid(1).join(QString()), notes);
}

TEST(RtdbFrames, AssemblerJoinsWhatSplitMessageSends)
{
    QString message = QStringLiteral("{\"t\":\"d\",\"d\":\"");
    for (int i = 0; i < 3 * kMaxFrameUnits; ++i)
        message += (i % 7 == 0) ? kNote : QStringLiteral("ş");
    message += QStringLiteral("\"}");
    FrameAssembler assembler;
    const auto events = feed(assembler, splitMessage(message));
    // Only the last frame completes the message. Every event before it is pending, and after it
    // inMessage() is false again.
    for (std::size_t i = 0; i + 1 < events.size(); ++i)
        EXPECT_EQ(events[i].kind, FrameKind::pending);
    ASSERT_EQ(events.back().kind, FrameKind::message);
    EXPECT_EQ(events.back().message, message);
    EXPECT_FALSE(assembler.inMessage());

    // The next message is read on its own.
    const auto next = assembler.accept(QStringLiteral("{\"t\":\"c\"}"));
    EXPECT_EQ(next.kind, FrameKind::message);
    EXPECT_EQ(next.message, QStringLiteral("{\"t\":\"c\"}"));
}

TEST(RtdbFrames, AssemblerClassifiesFrames)
{
    struct Case {
        const char* name;
        QStringList frames;
        FrameKind last;
        QString message;
    };
    // A frame of only digits is a count when no message is in progress, and a frame of only zeros
    // is a keep-alive. Once counting has begun, every frame is content, so 0 or 5 there are text.
    // A sign or a blank makes a frame content, and an empty frame is an empty message.
    const Case cases[] = {
        {"whole message", {"{\"t\":\"d\"}"}, FrameKind::message, "{\"t\":\"d\"}"},
        {"keep-alive", {"0"}, FrameKind::keepAlive, {}},
        {"keep-alive with zeros", {"00"}, FrameKind::keepAlive, {}},
        {"count, then pieces", {"2", "{\"a\":", "1}"}, FrameKind::message, "{\"a\":1}"},
        {"count of one", {"1", "{}"}, FrameKind::message, "{}"},
        {"a piece that is 0 is content", {"3", "{\"n\":1", "0", "}"}, FrameKind::message, "{\"n\":10}"},
        {"a piece that looks like a count", {"2", "5", "7"}, FrameKind::message, "57"},
        {"still waiting", {"3", "a", "b"}, FrameKind::pending, {}},
        {"signed number is no count", {"-2"}, FrameKind::message, "-2"},
        {"blank around digits is no count", {" 2"}, FrameKind::message, " 2"},
        {"empty frame", {""}, FrameKind::message, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameAssembler assembler;
        const auto events = feed(assembler, c.frames);
        EXPECT_EQ(events.back().kind, c.last);
        EXPECT_EQ(events.back().message, c.message);
    }
}

TEST(RtdbFrames, OversizedInputIsAnErrorAndTheAssemblerRecovers)
{
    struct Case {
        const char* name;
        QStringList frames;
    };
    const Case cases[] = {
        {"count beyond the limit", {"101"}},
        {"absurd count", {"99999999999999999999999999999"}},
        {"pieces beyond the limit", {"3", QString(60, u'a'), QString(60, u'b')}},
        {"single frame beyond the limit", {QString(101, u'x')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is 100 units. A count of 101 fails at once, as do a 29-digit count, pieces
        // totalling 60 + 60 = 120 units, and a single frame of 101.
        FrameAssembler assembler(100);
        const auto events = feed(assembler, c.frames);
        ASSERT_EQ(events.back().kind, FrameKind::error);
        EXPECT_FALSE(events.back().error.empty());
        EXPECT_FALSE(assembler.inMessage());
        const auto next = assembler.accept(QStringLiteral("{}"));
        EXPECT_EQ(next.kind, FrameKind::message);
        EXPECT_EQ(next.message, QStringLiteral("{}"));
    }
    // Pieces of 50 + 50 = 100 units meet the limit exactly and are still accepted, so the bound is
    // inclusive.
    FrameAssembler exact(100);
    const auto events = feed(exact, {"2", QString(50, u'a'), QString(50, u'b')});
    EXPECT_EQ(events.back().kind, FrameKind::message);
}

TEST(RtdbFrames, ResetDropsAPartialMessage)
{
    FrameAssembler assembler;
    EXPECT_EQ(assembler.accept("2").kind, FrameKind::pending);
    EXPECT_EQ(assembler.accept("{\"half\":").kind, FrameKind::pending);
    // reset() drops the count and the piece already taken, so {} is read as a whole message and
    // not as the second piece.
    assembler.reset();
    const auto next = assembler.accept("{}");
    EXPECT_EQ(next.kind, FrameKind::message);
    EXPECT_EQ(next.message, "{}");
}

TEST(RtdbMessages, ParseRefusesWhatTheCodeBehindItCannotHold)
{
    // Wraps the number 1 in levels openers followed by the same number of closers.
    const auto nested = [](int levels, const char* open, const char* close) {
        std::string text;
        for (int i = 0; i < levels; ++i)
            text += open;
        text += "1";
        for (int i = 0; i < levels; ++i)
            text += close;
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        bool parsed;
    };
    // Depth counts only brackets and braces outside strings, escaped quotes included, so 5000 [
    // inside a text are fine. kMaxMessageNesting levels parse, one level more fails, and 100000
    // nested objects are refused.
    const Case cases[] = {
        {"object", R"({"t":"d","d":{"r":1}})", true},
        {"arrays at the bound", nested(kMaxMessageNesting, "[", "]"), true},
        {"arrays past the bound", nested(kMaxMessageNesting + 1, "[", "]"), false},
        {"objects far past the bound", nested(100'000, R"({"a":)", "}"), false},
        {"brackets inside texts do not count", R"({"t":")" + std::string(5000, '[') + R"("})", true},
        {"escaped quote inside a text", R"({"t":"a\"[[[[","d":1})", true},
        {"not JSON", "{\"t\":", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseMessage(c.text).has_value(), c.parsed);
    }
}

TEST(RtdbMessages, ParseKeepsEveryMemberOfAWideObject)
{
    std::string text = "{";
    // The loop writes 50,000 distinct keys, k0 to k49999, and then k7 comes again, so size() stays
    // 50,000 because the repeat only replaces the earlier value.
    for (int i = 0; i < 50'000; ++i)
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    text += R"(,"k7":"last"})"; // a repeated key: the last one wins, as with any JSON reader
    const auto parsed = parseMessage(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->size(), 50'000u);
    EXPECT_EQ((*parsed)["k49999"], 49'999);
    EXPECT_EQ((*parsed)["k7"], "last");
}

} // namespace
} // namespace velmora::wire
