// The scripted test server itself, read off the wire: the ways it frames, cuts and lies
// about a body are what other tests rely on.

#include "common/run_task.h"
#include "common/test_http_server.h"

#include <QTcpSocket>

#include <gtest/gtest.h>

namespace velmora::testing {
namespace {

// Checks the scripted server from a raw socket's side, so each test sees exactly the bytes that
// were sent. RawClient connects, writes the request at once and gathers every byte until the
// server closes. wire() then splits those bytes into head and body without decoding any framing,
// so a chunked body is compared with its chunk sizes still in it. fetch() pairs the two for
// replies that end by closing. Tests that must watch a reply unfold keep a RawClient and poll it
// while they advance the server's clock or release held replies.
struct Wire {
    QByteArray head;
    QByteArray body;
    bool closed = false;
};

// Sends `request` and reads what comes back until the server closes (or `wait` gives up).
class RawClient {
public:
    RawClient(const TestHttpServer& server, const QByteArray& request)
    {
        // Bytes are appended as they arrive, so wire() can be read at any moment: part way through
        // a trickle, or before any answer.
        QObject::connect(&_socket, &QTcpSocket::readyRead, &_socket, [this] { _received += _socket.readAll(); });
        // Only a close from the server's side sets this; a silent reply leaves it false.
        QObject::connect(&_socket, &QTcpSocket::disconnected, &_socket, [this] { _closed = true; });
        _socket.connectToHost(QHostAddress::LocalHost, server.port());
        _socket.write(request);
    }

    Wire wire() const
    {
        // The head keeps the last header's CRLF and the body starts after the blank line:
        // "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi" gives head "HTTP/1.1 200 OK\r\nA: b\r\n" and body
        // "hi". With no blank line yet, every byte counts as head and the body is empty.
        const auto end = _received.indexOf("\r\n\r\n");
        if (end < 0)
            return {_received, {}, _closed};
        return {_received.left(end + 2), _received.mid(end + 4), _closed};
    }
    qsizetype bodySize() const { return wire().body.size(); }
    bool waitClosed() { return waitUntil([this] { return _closed; }); }
    bool waitBody(qsizetype size) { return waitUntil([this, size] { return bodySize() >= size; }); }

private:
    QTcpSocket _socket;
    QByteArray _received;
    bool _closed = false;
};

// Fits only replies that end by closing; a kept-alive or silent reply leaves waitClosed false and
// fails the expectation.
Wire fetch(const TestHttpServer& server, const QByteArray& request)
{
    RawClient client(server, request);
    EXPECT_TRUE(client.waitClosed());
    return client.wire();
}

// Starts from a 200 with body "hello", so each case sets only the field it changes.
TestHttpServer::Reply reply(std::function<void(TestHttpServer::Reply&)> edit)
{
    TestHttpServer::Reply r = TestHttpServer::Reply::ok("hello");
    edit(r);
    return r;
}

TEST(TestHttpServer, FramesAndLiesAboutBodiesAsScripted)
{
    using Framing = TestHttpServer::Framing;
    struct Case {
        const char* what;
        TestHttpServer::Reply reply;
        QByteArray request;
        QByteArray statusLine;
        QByteArray header; // expected in the head; empty: none
        QByteArray absent; // must not be in the head
        QByteArray body;
    };
    const QByteArray get = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";
    const Case cases[] = {
        {"honest", TestHttpServer::Reply::ok("hello"), get, "HTTP/1.1 200 OK", "Content-Length: 5", "", "hello"},
        {"a declared length that is too long", reply([](auto& r) { r.declaredLength = 10; }), get, "HTTP/1.1 200 OK",
         "Content-Length: 10", "", "hello"},
        {"no length", reply([](auto& r) { r.framing = Framing::closeDelimited; }), get, "HTTP/1.1 200 OK", "",
         "Content-Length", "hello"},
        {"chunked", reply([](auto& r) { r.framing = Framing::chunked; r.chunkSize = 2; }), get, "HTTP/1.1 200 OK",
         "Transfer-Encoding: chunked", "Content-Length", "2\r\nhe\r\n2\r\nll\r\n1\r\no\r\n0\r\n\r\n"},
        {"a close in the middle", reply([](auto& r) { r.closeAfter = 3; }), get, "HTTP/1.1 200 OK",
         "Content-Length: 5", "", "hel"},
        {"a range", TestHttpServer::Reply::ok("hello"), "GET /x HTTP/1.1\r\nRange: bytes=2-\r\n\r\n",
         "HTTP/1.1 206 Partial Content", "Content-Range: bytes 2-4/5", "", "llo"},
        {"a range past the end", TestHttpServer::Reply::ok("hello"), "GET /x HTTP/1.1\r\nRange: bytes=9-\r\n\r\n",
         "HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */5", "", ""},
        {"an error", TestHttpServer::Reply::error(503), get, "HTTP/1.1 503 Service Unavailable", "Content-Length: 7",
         "Accept-Ranges", "refused"},
    };
    // A fresh server for each case, so no queued or kept-alive state carries over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestHttpServer server;
        server.serve("/x", c.reply);
        const Wire wire = fetch(server, c.request);
        EXPECT_TRUE(wire.head.startsWith(c.statusLine + "\r\n")) << wire.head.toStdString();
        if (!c.header.isEmpty()) {
            // The CRLF is appended so that "Content-Length: 5" cannot match a longer value such as
            // 50.
            EXPECT_TRUE(wire.head.contains(c.header + "\r\n")) << wire.head.toStdString();
        }
        if (!c.absent.isEmpty()) {
            EXPECT_FALSE(wire.head.contains(c.absent)) << wire.head.toStdString();
        }
        EXPECT_EQ(wire.body, c.body);
    }
}

// Delay, then trickle, on a FakeClock: nothing for the first 4 s, the head at 5 s with an empty
// body, then 2 bytes per advanced second. The body reaches 2, then 4, then 5 with the last single
// byte, and the connection closes.
TEST(TestHttpServer, TricklesAndDelaysOnItsClock)
{
    FakeClock clock;
    TestHttpServer server(clock);
    server.serve("/slow", reply([](auto& r) {
        r.delay = seconds(5);
        r.trickle = TestHttpServer::Trickle{2, seconds(1)};
    }));
    RawClient client(server, "GET /slow HTTP/1.1\r\n\r\n");
    // The clock is advanced only once the server has recorded the request.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    clock.advance(seconds(4));
    settle();
    // One second short of the delay: no byte of the head yet.
    EXPECT_TRUE(client.wire().head.isEmpty());
    clock.advance(seconds(1));
    ASSERT_TRUE(waitUntil([&] { return !client.wire().head.isEmpty(); }));
    EXPECT_EQ(client.bodySize(), 0);
    for (const qsizetype size : {2, 4, 5}) {
        clock.advance(seconds(1));
        ASSERT_TRUE(client.waitBody(size));
        EXPECT_EQ(client.wire().body, QByteArray("hello").left(size));
    }
    EXPECT_TRUE(client.waitClosed());
}

TEST(TestHttpServer, ScriptedRepliesInOrderAndRecordedRequests)
{
    TestHttpServer server;
    server.serve("/route", "by path");
    server.script(TestHttpServer::Reply::json(201, R"({"n": 1})"));
    TestHttpServer::Reply held = TestHttpServer::Reply::ok("held");
    held.hold = true;
    server.script(held);

    // The query is dropped before matching, so /route?q=1 takes the served reply and leaves both
    // scripted replies queued.
    EXPECT_EQ(fetch(server, "GET /route?q=1 HTTP/1.1\r\n\r\n").body, "by path");
    // /any has no served reply, so it takes the first scripted one, the 201 JSON.
    const Wire first = fetch(server, "POST /any?key=k HTTP/1.1\r\nContent-Length: 4\r\nX-Name: v\r\n\r\nbody");
    EXPECT_TRUE(first.head.startsWith("HTTP/1.1 201 "));
    EXPECT_TRUE(first.head.contains("Content-Type: application/json\r\n"));
    EXPECT_EQ(first.body, R"({"n": 1})");

    RawClient waiting(server, "GET /held HTTP/1.1\r\n\r\n");
    // The held reply, second in the queue, is counted once its request arrives; nothing is written
    // until releaseHeld().
    ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
    server.releaseHeld();
    ASSERT_TRUE(waiting.waitClosed());
    EXPECT_EQ(waiting.wire().body, "held");
    // Both scripted replies are used up, so a path with no served reply falls through to 404.
    EXPECT_TRUE(fetch(server, "GET /none HTTP/1.1\r\n\r\n").head.startsWith("HTTP/1.1 404 "));

    // Every request is recorded, whatever answered it: the served path, two scripted replies and
    // the 404. Index 1 is the POST.
    ASSERT_EQ(server.requests().size(), 4);
    const RecordedRequest& post = server.requests()[1];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/any?key=k");
    EXPECT_EQ(post.path, "/any");
    // Header names are stored in lower case, so X-Name is looked up as x-name.
    EXPECT_EQ(post.headers.at("x-name"), "v");
    EXPECT_EQ(post.body, "body");
    EXPECT_EQ(server.requestCount("/route"), 1);
}

TEST(TestHttpServer, ASilentReplyNeverAnswers)
{
    TestHttpServer server;
    // No path is served, so the first request takes the silent reply; the server records it but
    // neither writes nor closes.
    server.script(TestHttpServer::Reply::silence());
    RawClient client(server, "GET /x HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    settle();
    EXPECT_TRUE(client.wire().head.isEmpty());
    EXPECT_FALSE(client.wire().closed);
}

} // namespace
} // namespace velmora::testing
