/*
 * Drives Http1ResponseReader and formatHttp1Request through tables of raw HTTP/1 bytes and URLs.
 * The read helper feeds each response twice, once whole and once a byte at a time. Every parsing
 * step must therefore keep its state across feed calls and give the same status, body, keep-alive
 * flag and leftover count either way. Bad answers must end in the failed state with an error text
 * and an empty body. Request formatting is checked for the exact start line, Host and
 * Content-Length, and for refusing anything that could open an extra header line.
 */
#include "wire/http1.h"

#include <gtest/gtest.h>


namespace velmora::wire {
namespace {

using State = Http1ResponseReader::State;

// The reader after `bytes`, given whole or one byte at a time, then the connection's
// close when `closed`.
Http1ResponseReader read(const QByteArray& bytes, bool byteByByte, bool closed = false, Http1Limits limits = {})
{
    Http1ResponseReader reader(limits);
    if (byteByByte) {
        for (const char c : bytes)
            reader.feed(QByteArrayView(&c, 1));
    } else {
        reader.feed(bytes);
    }
    // finish() marks the end of the stream; only after it can a body that is framed by the
    // connection's close be complete.
    if (closed)
        reader.finish();
    return reader;
}

TEST(Http1Response, AnswersAreReadWhateverTheirFramingAndHowTheBytesArrive)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        bool closed; // the server closes the connection after them
        int status;
        QByteArray body;
        bool keepAlive;
    };
    // keepAlive follows the framing as well as the headers. A chunked body beside a Content-Length
    // is read by its chunks, but the connection is not reused. A body ended by the close never
    // keeps it, and HTTP/1.0 needs Connection: Keep-Alive. The 1xx answers ahead of the 404 are
    // skipped, so status() reports only the final answer.
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", true},
        {"empty length", "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", false, 200, "", true},
        {"chunked, extensions and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n1\r\n!\r\n0\r\nX-T: 1\r\n\r\n", false,
         200, "hello!", true},
        {"chunked beside a length: the length is ignored, the connection not kept",
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, 200,
         "ok", false},
        {"no length: the body ends with the connection", "HTTP/1.1 200 OK\r\n\r\nuntil the end", true, 200,
         "until the end", false},
        {"interim answers before the final one",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\nHTTP/1.1 404 Not Found\r\n"
         "Content-Length: 2\r\n\r\nno",
         false, 404, "no", true},
        {"a close asked for", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", false, 200, "x",
         false},
        {"HTTP/1.0 closes unless asked to keep", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, 200, "x",
         false},
        {"HTTP/1.0 kept", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx", false, 200, "x",
         true},
        {"no body for 204, whatever the length says", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", false,
         204, "", true},
        {"bare line feeds, no reason phrase", "HTTP/1.1 503\nContent-Length: 4\n\nbusy", false, 503, "busy", true},
        {"a redirect is an answer like any other",
         "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n", false, 302, "", true},
    };
    for (const auto& c : cases) {
        for (const bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", byte by byte" : ", at once"));
            const Http1ResponseReader reader = read(c.bytes, byteByByte, c.closed);
            ASSERT_EQ(reader.state(), State::done) << reader.error();
            EXPECT_EQ(reader.status(), c.status);
            EXPECT_EQ(reader.body(), c.body);
            EXPECT_EQ(reader.keepAlive(), c.keepAlive);
            // Each case holds exactly one answer, so nothing may be left over after it.
            EXPECT_EQ(reader.extraBytes(), 0);
        }
    }
}

TEST(Http1Response, AnUnfinishedAnswerWaitsForMoreAndFailsAtTheClose)
{
    const QByteArray whole = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
    // The cuts fall at 0, inside the status line, inside the headers, and one byte before the body
    // ends. None may count as done or failed while more bytes could still come.
    for (const qsizetype cut : {qsizetype(0), qsizetype(9), qsizetype(20), whole.size() - 1}) {
        SCOPED_TRACE(cut);
        Http1ResponseReader reader;
        reader.feed(whole.left(cut));
        EXPECT_NE(reader.state(), State::done);
        EXPECT_NE(reader.state(), State::failed);
        // started() turns true with the first byte fed, and finish() fails the reader wherever the
        // cut fell.
        EXPECT_EQ(reader.started(), cut > 0);
        EXPECT_EQ(reader.finish(), State::failed);
    }
}

TEST(Http1Response, BytesAfterTheAnswerAreCountedNotTaken)
{
    Http1ResponseReader reader;
    // The body stops at the declared 3 bytes. "def" from this feed and "gh" from the next, 3 + 2 =
    // 5 bytes, are counted in extraBytes but never added to body().
    reader.feed("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef");
    reader.feed("gh");
    ASSERT_EQ(reader.state(), State::done);
    EXPECT_EQ(reader.body(), "abc");
    EXPECT_EQ(reader.extraBytes(), 5);
}

TEST(Http1Response, AnswersBreakingTheProtocolOrTheLimitsFailTheReader)
{
    // With a 256-byte head and a 16-byte body allowed, the limit cases sit just past them: a
    // length of 17, chunks of 9 + 9 = 18, an unframed body of 17 bytes, and a 300-byte header
    // value.
    const Http1Limits small{.maxHeadBytes = 256, .maxBodyBytes = 16};
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // The chunked limit case ends at the second size line, so the declared size alone must push
    // the total past 16 before any of that chunk's data arrives. Status 999 and a 101 switch are
    // refused like the protocol errors.
    const Case cases[] = {
        {"no status line", "<html>hello</html>\r\n\r\n"},
        {"another protocol", "HTTP/2 200\r\n\r\n"},
        {"a status out of range", "HTTP/1.1 999 What\r\nContent-Length: 0\r\n\r\n"},
        {"a status that is no number", "HTTP/1.1 2x0 OK\r\n\r\n"},
        {"a header folded over lines", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 0\r\n\r\n"},
        {"a header without a name", "HTTP/1.1 200 OK\r\n: v\r\nContent-Length: 0\r\n\r\n"},
        {"a space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 0\r\n\r\n"},
        {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
        {"a length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy"},
        {"a length past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n"},
        {"chunks past the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n9\r\n"},
        {"a body without length past the limit", "HTTP/1.1 200 OK\r\n\r\n01234567890123456"},
        {"a chunk size that is no number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
        {"a chunk size past 64 bits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000000001\r\n"},
        {"a chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n"},
        {"a coding nobody asked for", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"},
        {"a switch of protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"},
        {"a head past the limit", "HTTP/1.1 200 OK\r\nX-Pad: " + QByteArray(300, 'a') + "\r\n\r\n"},
    };
    for (const auto& c : cases) {
        for (const bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", byte by byte" : ", at once"));
            // finish() is not called, so each failure must come from the bytes themselves and not
            // from an early close.
            const Http1ResponseReader reader = read(c.bytes, byteByByte, false, small);
            EXPECT_EQ(reader.state(), State::failed);
            EXPECT_FALSE(reader.error().empty());
            EXPECT_TRUE(reader.body().isEmpty());
        }
    }
}

TEST(Http1Request, TargetHostAndBodyFromTheAddress)
{
    struct Case {
        const char* url;
        QByteArray startAndHost;
    };
    // The request target is the path and query with percent-escapes kept as they are, or / when
    // the path is empty. Host drops the default port 80 but keeps any other port, and keeps the
    // brackets around an IPv6 address.
    const Case cases[] = {
        {"http://127.0.0.1:5001/demo/us-central1/getSignedSongUrl",
         "POST /demo/us-central1/getSignedSongUrl HTTP/1.1\r\nHost: 127.0.0.1:5001\r\n"},
        {"https://securetoken.googleapis.com/v1/token?key=k%26x",
         "POST /v1/token?key=k%26x HTTP/1.1\r\nHost: securetoken.googleapis.com\r\n"},
        {"http://example.com:80", "POST / HTTP/1.1\r\nHost: example.com\r\n"},
        {"https://example.com:8443/a%20b", "POST /a%20b HTTP/1.1\r\nHost: example.com:8443\r\n"},
        {"http://[::1]:9000/f", "POST /f HTTP/1.1\r\nHost: [::1]:9000\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto request = formatHttp1Request("POST", QUrl(QString::fromLatin1(c.url)),
                                                {{"Content-Type", "application/json"}}, "{}");
        ASSERT_TRUE(request) << request.error().message;
        // The caller's headers follow Host in their given order. Then comes Content-Length, here 2
        // for the body {}, then the blank line and the body.
        EXPECT_EQ(*request, c.startAndHost + "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    }
}

TEST(Http1Request, NothingThatWouldStartAHeaderOfItsOwnIsSent)
{
    struct Case {
        const char* name;
        QUrl url;
        Http1Headers headers;
    };
    const QUrl good("http://127.0.0.1:1/f");
    // Each case would let a value or a name end its header line early, or leaves no http scheme or
    // host to build the start line from. The NUL case gives an explicit length of 10 so that the
    // byte array keeps everything after the NUL.
    const Case cases[] = {
        {"a line break in a value", good, {{"Authorization", "Bearer t\r\nX-Injected: 1"}}},
        {"a bare line feed in a value", good, {{"Authorization", "Bearer t\nX-Injected: 1"}}},
        {"a NUL in a value", good, {{"Authorization", QByteArray("Bearer t\0x", 10)}}},
        {"a name that is no token", good, {{"X Bad", "v"}}},
        {"a name holding a line break", good, {{"X\r\nY", "v"}}},
        {"not http", QUrl("ftp://127.0.0.1/f"), {}},
        {"no host", QUrl("http:///f"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = formatHttp1Request("POST", c.url, c.headers, "{}");
        EXPECT_FALSE(request);
    }
}

} // namespace
} // namespace velmora::wire
