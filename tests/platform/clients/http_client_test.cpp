#include "common/run_task.h"
#include "common/test_http_server.h"
#include "platform/detail/http_client.h"
#include "support/clock.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace velmora::detail {
namespace {

using testing::runTask;
using Reply = testing::TestHttpServer::Reply;
using Framing = testing::TestHttpServer::Framing;
using Failure = HttpOutcome::Failure;

Reply keptAlive(Reply reply)
{
    reply.keepAlive = true;
    return reply;
}

class HttpClientTest : public ::testing::Test {
protected:
    testing::TestHttpServer server;
    HttpClient client{Clock::system(), HttpClientOptions{.limits = {.maxBodyBytes = 256 * 1024}}};

    HttpOutcome post(const QString& path = QStringLiteral("/f"), HttpClient* through = nullptr)
    {
        HttpClient& c = through ? *through : client;
        return runTask(c.post(QUrl(server.url(path)), {{"Content-Type", "application/json"}}, "{}", seconds(20)));
    }
};

TEST_F(HttpClientTest, AnswersArriveWhateverTheirFraming)
{
    // Larger than what the socket reads ahead, so that the answer comes in many reads.
    QByteArray big(200 * 1024, '\0');
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    struct Case {
        const char* name;
        Reply reply;
    };
    Reply chunked = Reply::ok(big);
    chunked.framing = Framing::chunked;
    chunked.chunkSize = 1000;
    Reply untilClose = Reply::ok(big);
    untilClose.framing = Framing::closeDelimited;
    Reply trickled = Reply::ok(big);
    trickled.trickle = testing::TestHttpServer::Trickle{.bytes = 20000, .interval = milliseconds(1)};
    const Case cases[] = {
        {"length", Reply::ok(big)},
        {"length, kept", keptAlive(Reply::ok(big))},
        {"chunked", chunked},
        {"until the close", untilClose},
        {"trickled", trickled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.script(c.reply);
        const HttpOutcome outcome = post();
        ASSERT_EQ(outcome.failure, Failure::none) << outcome.diagnostic;
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.body, big);
    }
    ASSERT_EQ(server.requests().size(), 5);
    EXPECT_EQ(server.requests().front().headers.at("content-type"), "application/json");
    EXPECT_EQ(server.requests().front().body, "{}");
}

TEST_F(HttpClientTest, ALyingServerFailsTheCallNotTheNextOne)
{
    struct Case {
        const char* name;
        Reply reply;
        Failure failure;
        QByteArray body; // of an answer taken as it was declared
    };
    Reply longer = Reply::ok("0123456789");
    longer.declaredLength = 20;
    Reply cut = Reply::ok(QByteArray(4000, 'x'));
    cut.framing = Framing::chunked;
    cut.closeAfter = 2500;
    Reply shorter = keptAlive(Reply::ok("0123456789"));
    shorter.declaredLength = 4;
    Reply huge = Reply::ok(QByteArray(300 * 1024, 'x'));
    Reply hugeChunks = huge;
    hugeChunks.framing = Framing::chunked;
    const Case cases[] = {
        {"a length longer than the body", longer, Failure::unreachable, {}},
        {"a close within the chunks", cut, Failure::unreachable, {}},
        // The bytes past the declared end leave the connection unusable.
        {"a length shorter than the body", shorter, Failure::none, "0123"},
        {"a body past the limit", huge, Failure::badReply, {}},
        {"chunks past the limit", hugeChunks, Failure::badReply, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.script(c.reply);
        server.script(keptAlive(Reply::ok("next")));
        const HttpOutcome outcome = post();
        EXPECT_EQ(outcome.failure, c.failure) << outcome.diagnostic;
        EXPECT_EQ(outcome.body, c.body);
        const HttpOutcome next = post();
        ASSERT_EQ(next.failure, Failure::none) << next.diagnostic;
        EXPECT_EQ(next.body, "next");
        // The next call went on a connection of its own.
        const auto& requests = server.requests();
        ASSERT_GE(requests.size(), 2);
        EXPECT_NE(requests.back().connection, requests[requests.size() - 2].connection);
    }
}

TEST_F(HttpClientTest, ARedirectIsTheAnswerAndIsNotFollowed)
{
    server.serve(QStringLiteral("/elsewhere"), "moved here");
    Reply moved(307, "");
    moved.headers = {{"Location", server.url(QStringLiteral("/elsewhere")).toLatin1()}};
    server.script(moved);
    const HttpOutcome outcome = post();
    ASSERT_EQ(outcome.failure, Failure::none) << outcome.diagnostic;
    EXPECT_EQ(outcome.status, 307);
    EXPECT_EQ(server.requestCount(QStringLiteral("/elsewhere")), 0);
}

TEST_F(HttpClientTest, AnHttpsAddressIsNeverSpokenToInTheClear)
{
    // A server that takes what the client sends first, then hangs up.
    QTcpServer plain;
    ASSERT_TRUE(plain.listen(QHostAddress::LocalHost, 0));
    QByteArray received;
    QObject::connect(&plain, &QTcpServer::newConnection, &plain, [&] {
        QTcpSocket* socket = plain.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [&received, socket] {
            received += socket->readAll();
            if (received.size() >= 5)
                socket->abort();
        });
    });
    const QUrl url(QStringLiteral("https://127.0.0.1:%1/f").arg(plain.serverPort()));
    auto call = testing::startTask(client.post(url, {{"Authorization", "Bearer secret"}}, "{}", seconds(20)));
    ASSERT_TRUE(testing::waitUntil([&] { return call->done; }));
    ASSERT_TRUE(call->result);
    EXPECT_EQ(call->result->failure, Failure::unreachable);
    // A TLS handshake record, not the request.
    ASSERT_GE(received.size(), 5);
    EXPECT_EQ(received[0], '\x16');
    EXPECT_FALSE(received.contains("POST"));
    EXPECT_FALSE(received.contains("secret"));
}

TEST_F(HttpClientTest, CallsAtTheSameTimeTakeConnectionsOfTheirOwn)
{
    Reply a = keptAlive(Reply::ok("A"));
    a.hold = true;
    Reply b = keptAlive(Reply::ok("B"));
    b.hold = true;
    server.serve(QStringLiteral("/a"), a);
    server.serve(QStringLiteral("/b"), b);
    const auto start = [&](const char* path) {
        return testing::startTask(
            client.post(QUrl(server.url(QString::fromLatin1(path))), {}, "{}", seconds(20)));
    };
    auto first = start("/a");
    auto second = start("/b");
    // Both requests wait for their answers at once: they came on two connections.
    ASSERT_TRUE(testing::waitUntil([&] { return server.heldCount() == 2; }));
    server.releaseHeld();
    ASSERT_TRUE(testing::waitUntil([&] { return first->done && second->done; }));
    ASSERT_TRUE(first->result && second->result);
    EXPECT_EQ(first->result->body, "A");
    EXPECT_EQ(second->result->body, "B");
    EXPECT_EQ(server.connectionCount(), 2);
}

} // namespace
} // namespace velmora::detail
