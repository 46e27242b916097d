#include "common/run_task.h"
#include "common/test_http_server.h"
#include "platform/detail/http_client.h"
#include "support/clock.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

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

// A certificate authority of the test's own, and server certificates, made by the openssl
// program in a folder of the test's.
class TestCertificates {
public:
    TestCertificates()
    {
        run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days",
             "2", "-subj", "/CN=Velmora test authority", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
        _authority = QSslCertificate::fromPath(path("ca.pem")).value(0);
    }

    const QSslCertificate& authority() const { return _authority; }

    // A server's configuration with a certificate for `names` (subjectAltName's form),
    // signed by the authority or by itself.
    QSslConfiguration server(const QString& names, bool selfSigned = false)
    {
        const QString name = QStringLiteral("leaf%1").arg(++_issued);
        const QString key = path(name + ".key");
        const QString certificate = path(name + ".pem");
        if (selfSigned) {
            run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", certificate, "-days", "2",
                 "-subj", "/CN=" + name, "-addext", "subjectAltName=" + names});
        } else {
            const QString request = path(name + ".csr");
            const QString extensions = path(name + ".ext");
            QFile file(extensions);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" + names + "\n").toUtf8());
            file.close();
            run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request, "-subj", "/CN=" + name});
            run({"x509", "-req", "-in", request, "-CA", path("ca.pem"), "-CAkey", path("ca.key"), "-CAcreateserial",
                 "-out", certificate, "-days", "2", "-extfile", extensions});
        }
        QFile keyFile(key);
        EXPECT_TRUE(keyFile.open(QIODevice::ReadOnly));
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(QSslCertificate::fromPath(certificate).value(0));
        configuration.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        return configuration;
    }

private:
    QString path(const QString& name) const { return _folder.filePath(name); }

    void run(const QStringList& arguments)
    {
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"), arguments);
        ASSERT_TRUE(openssl.waitForFinished(60'000)) << "openssl did not run: " << openssl.errorString().toStdString();
        ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAll().toStdString();
    }

    QTemporaryDir _folder;
    QSslCertificate _authority;
    int _issued = 0;
};

// The client over TLS: a server whose certificate the system trusts (here: the test's
// authority added to the trusted ones) for the address called is spoken to, and its
// connection kept; any other is refused before a byte of the request leaves.
TEST(HttpClientTlsTest, SpeaksOnlyToAServerWhoseCertificateIsTrustedForTheAddress)
{
    TestCertificates certificates;
    ASSERT_FALSE(certificates.authority().isNull());
    const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = before;
    trusting.addCaCertificate(certificates.authority());
    QSslConfiguration::setDefaultConfiguration(trusting);
    struct Restore {
        QSslConfiguration configuration;
        ~Restore() { QSslConfiguration::setDefaultConfiguration(configuration); }
    } restore{before};

    struct Case {
        const char* name;
        QString names;
        bool selfSigned;
        bool trusted;
    };
    const Case cases[] = {
        {"signed by a trusted authority for the address", QStringLiteral("IP:127.0.0.1"), false, true},
        {"signed by a trusted authority for another name", QStringLiteral("DNS:elsewhere.example"), false, false},
        {"signed by itself", QStringLiteral("IP:127.0.0.1"), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TestHttpServer server(Clock::system(), certificates.server(c.names, c.selfSigned));
        server.serve(QStringLiteral("/f"), keptAlive(Reply::json(200, R"({"result":1})")));
        HttpClient client(Clock::system());
        const auto post = [&] {
            return runTask(client.post(QUrl(server.url(QStringLiteral("/f"))), {{"Authorization", "Bearer secret"}},
                                       "{}", seconds(20)));
        };
        const HttpOutcome first = post();
        if (!c.trusted) {
            EXPECT_EQ(first.failure, Failure::unreachable);
            EXPECT_FALSE(first.diagnostic.empty());
            EXPECT_TRUE(server.requests().empty()) << "a request went to an unverified server";
            continue;
        }
        ASSERT_EQ(first.failure, Failure::none) << first.diagnostic;
        EXPECT_EQ(first.status, 200);
        EXPECT_EQ(first.body, R"({"result":1})");
        const HttpOutcome second = post();
        ASSERT_EQ(second.failure, Failure::none) << second.diagnostic;
        ASSERT_EQ(server.requests().size(), 2);
        EXPECT_EQ(server.requests().back().headers.at("authorization"), "Bearer secret");
        EXPECT_EQ(server.connectionCount(), 1) << "the second call took a new connection and handshake";
    }
}

} // namespace
} // namespace velmora::detail
