/*
 * Tests the low-level HTTP client, which posts a body and returns an HttpOutcome holding a failure
 * kind, status, body and diagnostic. Most cases script replies on the in-process test server and
 * check framing, size limits, truncated or mis-declared answers, redirects, refusal of bad headers
 * and URLs, and when connections are reused or kept apart. A helper class runs the openssl
 * command-line tool to build a private authority and leaf certificates. These check that an https
 * address is only spoken to over TLS, that only a certificate trusted for the address is accepted,
 * and that a peer's close_notify ends or resends a call at once.
 */
#include "common/run_task.h"
#include "common/test_http_server.h"
#include "platform/detail/http_client.h"
#include "support/clock.h"

#include <QDir>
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

// Takes and returns a whole Reply, so framing and other settings made on it survive.
Reply keptAlive(Reply reply)
{
    reply.keepAlive = true;
    return reply;
}

class HttpClientTest : public ::testing::Test {
protected:
    testing::TestHttpServer server;
    // The 256 KiB body limit is 262144 bytes: the 200 KiB bodies below fit, the 300 KiB ones do
    // not.
    HttpClient client{Clock::system(), HttpClientOptions{.limits = {.maxBodyBytes = 256 * 1024}, .caFile = {}}};

    // Uses the fixture's client unless `through` names another, with a 20-second deadline.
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
    // A repeating a–z pattern, so bytes that are dropped, doubled or reordered change the body.
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    struct Case {
        const char* name;
        Reply reply;
    };
    Reply chunked = Reply::ok(big);
    chunked.framing = Framing::chunked;
    // With 1000-byte chunks the body arrives as 205 chunks, the last one 800 bytes.
    chunked.chunkSize = 1000;
    Reply untilClose = Reply::ok(big);
    // No length and no chunks: the body ends only when the server closes the connection.
    untilClose.framing = Framing::closeDelimited;
    Reply trickled = Reply::ok(big);
    // 20000 bytes each millisecond sends 204800 bytes in 11 writes, the last one 4800 bytes.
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
    // One request per case; the first is checked for the header and body the client sent.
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
    // Declares 20 bytes but sends 10, so the body never completes and the call fails as
    // unreachable.
    longer.declaredLength = 20;
    Reply cut = Reply::ok(QByteArray(4000, 'x'));
    cut.framing = Framing::chunked;
    // The server closes after 2500 of the chunked bytes, in the middle of the body.
    cut.closeAfter = 2500;
    Reply shorter = keptAlive(Reply::ok("0123456789"));
    // Declares 4 of the 10 bytes sent: the client takes "0123" as the body.
    shorter.declaredLength = 4;
    // 300 * 1024 is 307200 bytes, above the 262144-byte limit, whether sent with a length or in
    // chunks.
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
        // The follow-up reply is kept alive and scripted right after, so a reused connection would
        // show up in the check below.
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
        // The last two requests are this case's call and its follow-up, which must have come on
        // different connections.
        EXPECT_NE(requests.back().connection, requests[requests.size() - 2].connection);
    }
}

TEST_F(HttpClientTest, ARedirectIsTheAnswerAndIsNotFollowed)
{
    server.serve(QStringLiteral("/elsewhere"), "moved here");
    // A 307 with an empty body whose Location points at a path that is served.
    Reply moved(307, "");
    moved.headers = {{"Location", server.url(QStringLiteral("/elsewhere")).toLatin1()}};
    server.script(moved);
    const HttpOutcome outcome = post();
    ASSERT_EQ(outcome.failure, Failure::none) << outcome.diagnostic;
    EXPECT_EQ(outcome.status, 307);
    // The client returns the redirect itself and never requests the new location.
    EXPECT_EQ(server.requestCount(QStringLiteral("/elsewhere")), 0);
}

TEST_F(HttpClientTest, AnHttpsAddressIsNeverSpokenToInTheClear)
{
    // A server that takes what the client sends first, then hangs up.
    QTcpServer plain;
    // Port 0 lets the system pick a free port, read back through serverPort().
    ASSERT_TRUE(plain.listen(QHostAddress::LocalHost, 0));
    QByteArray received;
    QObject::connect(&plain, &QTcpServer::newConnection, &plain, [&] {
        QTcpSocket* socket = plain.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [&received, socket] {
            received += socket->readAll();
            // Five bytes are enough to tell what the client sent first; the socket is then cut,
            // which the client sees as unreachable.
            if (received.size() >= 5)
                socket->abort();
        });
    });
    const QUrl url(QStringLiteral("https://127.0.0.1:%1/f").arg(plain.serverPort()));
    auto call = testing::startTask(client.post(url, {{"Authorization", "Bearer secret"}}, "{}", seconds(20)));
    ASSERT_TRUE(testing::waitUntil([&] { return call->done; }));
    // The call completed with an outcome rather than an exception.
    ASSERT_TRUE(call->result);
    EXPECT_EQ(call->result->failure, Failure::unreachable);
    // A TLS handshake record, not the request.
    ASSERT_GE(received.size(), 5);
    EXPECT_EQ(received[0], '\x16');
    // Neither the method nor the token was sent in the clear.
    EXPECT_FALSE(received.contains("POST"));
    EXPECT_FALSE(received.contains("secret"));
}

TEST_F(HttpClientTest, WhatCannotBeSentIsRefusedBeforeAnyByteLeaves)
{
    struct Case {
        const char* name;
        QString url;
        HttpHeaders headers;
    };
    const QString here = server.url(QStringLiteral("/f"));
    // Each case is a header or URL the client must reject while building the request.
    const Case cases[] = {
        {"a value that would start a header of its own", here, {{"Authorization", "Bearer a\r\nX-Injected: 1"}}},
        {"a value with a NUL", here, {{"Authorization", QByteArray("a\0b", 3)}}},
        {"a name that is no token", here, {{"Bad Name", "v"}}},
        {"another scheme", QStringLiteral("ftp://127.0.0.1:%1/f").arg(server.port()), {}},
        {"no host", QStringLiteral("http:///f"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpOutcome outcome = runTask(client.post(QUrl(c.url), c.headers, "{}", seconds(20)));
        EXPECT_EQ(outcome.failure, Failure::badRequest);
    }
    // No connection was ever opened, so every refusal came before connecting.
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(HttpClientTest, CallsAtTheSameTimeTakeConnectionsOfTheirOwn)
{
    Reply a = keptAlive(Reply::ok("A"));
    // Held replies are withheld until releaseHeld(), so both calls stay pending together.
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
    // Both replies were kept alive, yet concurrent calls still used two separate connections.
    EXPECT_EQ(server.connectionCount(), 2);
}

// A certificate authority of the test's own, and server certificates, made by the openssl
// program in a folder of the test's.
class TestCertificates {
public:
    // Which way issue() makes the leaf certificate.
    enum class Kind {
        byAuthority, // signed by the test's authority, valid now
        selfSigned,
        expired,     // signed by the test's authority, valid only on 1 January 2020
    };

    struct Issued {
        QString key;
        QString certificate;
    };

    // Creates the authority's key and a certificate marked as a CA that may sign certificates.
    TestCertificates()
    {
        run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"), "-out", authorityFile(),
             "-days", "2", "-subj", "/CN=Velmora test authority", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    }

    // The authority's certificate, as a file of PEM.
    QString authorityFile() const { return path("ca.pem"); }

    // A key and a certificate for `names` (subjectAltName's form).
    Issued issue(const QString& names, Kind kind = Kind::byAuthority)
    {
        // A counter gives each issued key and certificate file names of their own in the folder.
        const QString name = QStringLiteral("leaf%1").arg(++_issued);
        const Issued issued{path(name + ".key"), path(name + ".pem")};
        // A self-signed leaf is made in one step and never touches the authority.
        if (kind == Kind::selfSigned) {
            run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", issued.key, "-out", issued.certificate,
                 "-days", "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=" + names});
            return issued;
        }
        const QString request = path(name + ".csr");
        const QString extensions = path(name + ".ext");
        // The extension file marks the leaf as a non-CA server certificate for `names`; both
        // signing paths apply it.
        write(extensions, "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" + names + "\n");
        run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", issued.key, "-out", request, "-subj", "/CN=" + name});
        // Signs the request with the authority, valid for two days from now.
        if (kind == Kind::byAuthority) {
            run({"x509", "-req", "-in", request, "-CA", authorityFile(), "-CAkey", path("ca.key"), "-CAcreateserial",
                 "-out", issued.certificate, "-days", "2", "-extfile", extensions});
            return issued;
        }
        // Only `openssl ca` sets a validity in the past; it keeps a database of its own.
        write(path("index.txt"), "");
        write(path("serial"), "01\n");
        // A minimal configuration for `openssl ca`: its database and serial files, an output
        // folder, and a policy that only requires a common name.
        write(path("ca.cnf"), "[ca]\ndefault_ca = test\n[test]\ndatabase = " + path("index.txt") + "\nserial = "
                                  + path("serial") + "\nnew_certs_dir = " + _folder.path()
                                  + "\ndefault_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n");
        // The fixed start and end dates lie in the past, so the certificate is signed by the
        // authority but already expired.
        run({"ca", "-batch", "-notext", "-config", path("ca.cnf"), "-cert", authorityFile(), "-keyfile", path("ca.key"),
             "-in", request, "-out", issued.certificate, "-startdate", "20200101000000Z", "-enddate",
             "20200102000000Z", "-extfile", extensions});
        return issued;
    }

    // A server's configuration with `issued`.
    static QSslConfiguration server(const Issued& issued)
    {
        QFile keyFile(issued.key);
        EXPECT_TRUE(keyFile.open(QIODevice::ReadOnly));
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // Takes the first certificate in the file; an empty list yields a null certificate.
        configuration.setLocalCertificate(QSslCertificate::fromPath(issued.certificate).value(0));
        // Read as RSA, which matches the rsa:2048 keys generated above.
        configuration.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
        // The server does not ask the client for a certificate.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        return configuration;
    }

private:
    QString path(const QString& name) const { return _folder.filePath(name); }

    static void write(const QString& file, const QString& text)
    {
        QFile out(file);
        // An ASSERT here returns only from this helper; the test is still marked failed.
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(text.toUtf8());
    }

    static void run(const QStringList& arguments)
    {
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"), arguments);
        // Output and errors are merged so a failing openssl run shows its messages in the
        // assertion.
        ASSERT_TRUE(openssl.waitForFinished(60'000)) << "openssl did not run: " << openssl.errorString().toStdString();
        ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAll().toStdString();
    }

    // The temporary folder and every file in it are deleted with the object, so servers must not
    // outlive it.
    QTemporaryDir _folder;
    int _issued = 0;
};

// The client over TLS: a server whose certificate the trusted authority (here: the
// test's own) signed for the address called, and that is valid now, is spoken to and its
// connection kept; any other is refused before a byte of the request leaves.
TEST(HttpClientTlsTest, SpeaksOnlyToAServerWhoseCertificateIsTrustedForTheAddress)
{
    // One authority serves all cases; each case issues its own leaf.
    TestCertificates certificates;
    using Kind = TestCertificates::Kind;
    struct Case {
        const char* name;
        QString names;
        Kind kind;
        bool trusted;
    };
    const Case cases[] = {
        {"signed by a trusted authority for the address", QStringLiteral("IP:127.0.0.1"), Kind::byAuthority, true},
        {"signed by a trusted authority for another name", QStringLiteral("DNS:elsewhere.example"), Kind::byAuthority,
         false},
        {"signed by itself", QStringLiteral("IP:127.0.0.1"), Kind::selfSigned, false},
        {"expired", QStringLiteral("IP:127.0.0.1"), Kind::expired, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case, presenting that case's certificate.
        testing::TestHttpServer server(Clock::system(), TestCertificates::server(certificates.issue(c.names, c.kind)));
        server.serve(QStringLiteral("/f"), keptAlive(Reply::json(200, R"({"result":1})")));
        // The client trusts only the test's authority file, so the self-signed and foreign cases
        // have nothing to chain to.
        HttpClient client(Clock::system(), HttpClientOptions{.limits = {}, .caFile = certificates.authorityFile()});
        const auto post = [&] {
            return runTask(client.post(QUrl(server.url(QStringLiteral("/f"))), {{"Authorization", "Bearer secret"}},
                                       "{}", seconds(20)));
        };
        const HttpOutcome first = post();
        if (!c.trusted) {
            EXPECT_EQ(first.failure, Failure::unreachable);
            EXPECT_FALSE(first.diagnostic.empty());
            // A refused server never saw a request, so the token never left the client.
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
        // The second call reused the verified connection without a new handshake.
        EXPECT_EQ(server.connectionCount(), 1) << "the second call took a new connection and handshake";
    }
}

// A TLS server that ends its side with close_notify and holds the TCP connection open
// (tls_close_notify_server.py): the call hears the close at once, not at its deadline.
// Nothing advances the client's clock, so a call that ends did not time out.
class TlsCloseNotifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const TestCertificates::Issued issued = certificates.issue(QStringLiteral("IP:127.0.0.1"));
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Runs a Python script whose path comes from a build-time macro, passing it the leaf's
        // certificate and key.
        server.start(QStringLiteral("python3"), {QStringLiteral(VELMORA_CLOSE_NOTIFY_SERVER), issued.certificate, issued.key});
        ASSERT_TRUE(server.waitForReadyRead(20'000)) << "the TLS server did not start";
        // The script's first line of output is the port it listens on.
        port = server.readLine().trimmed().toInt();
        ASSERT_GT(port, 0);
    }

    void TearDown() override
    {
        // Kills the script process so it cannot outlive the test.
        server.kill();
        server.waitForFinished();
    }

    QCoro::Task<HttpOutcome> post(const char* path)
    {
        return client.post(QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path))), {},
                           "{}", seconds(20));
    }

    TestCertificates certificates;
    QProcess server;
    int port = 0;
    // Never advanced, so a call that finishes cannot have timed out.
    FakeClock clock;
    // Declared after `certificates` and `clock`, both of which it uses when built.
    HttpClient client{clock, HttpClientOptions{.limits = {}, .caFile = certificates.authorityFile()}};
};

TEST_F(TlsCloseNotifyTest, ACloseOnANewConnectionEndsTheCallAtOnce)
{
    auto call = testing::startTask(post("/close"));
    // The call fails as unreachable on its own, without the deadline being reached.
    ASSERT_TRUE(testing::waitUntil([&] { return call->done; })) << "the call waited for its deadline";
    ASSERT_TRUE(call->result);
    EXPECT_EQ(call->result->failure, Failure::unreachable);
}

TEST_F(TlsCloseNotifyTest, ACloseOfAKeptConnectionSendsTheRequestAgainAtOnce)
{
    const HttpOutcome first = runTask(post("/ok"));
    ASSERT_EQ(first.failure, Failure::none) << first.diagnostic;
    // The server closes the kept connection as this request arrives, and answers it on the next.
    auto call = testing::startTask(post("/close-once"));
    ASSERT_TRUE(testing::waitUntil([&] { return call->done; })) << "the call waited for its deadline";
    ASSERT_TRUE(call->result);
    ASSERT_EQ(call->result->failure, Failure::none) << call->result->diagnostic;
    // The body names the connection it came on, showing the request was sent again on a new one.
    EXPECT_EQ(call->result->body, "answered on connection 2");
}

} // namespace
} // namespace velmora::detail
