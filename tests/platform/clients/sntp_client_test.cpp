/*
 * Tests SntpClient against FakeTimeServer, a loopback UDP socket whose replies each test builds
 * from the request it receives. The fixture gives the client a FakeClock, so reply() can stamp the
 * server's times as the fake now plus an offset, and each test knows the exact corrected time to
 * expect. Bad replies are checked by the text of the NtpError they raise. The timeout test
 * advances the fake clock rather than waiting in real time.
 */
#include "common/run_task.h"
#include "platform/sntp_client.h"
#include "support/clock.h"
#include "wire/sntp.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <functional>

namespace velmora {
namespace {

using testing::runTask;

// A UDP responder on 127.0.0.1 whose answer to each request is made by `answer`.
class FakeTimeServer {
public:
    std::function<QList<QByteArray>(const QByteArray& request)> answer;

    FakeTimeServer()
    {
        // Port 0 lets the system pick a free port, which address() then reports.
        _socket.bind(QHostAddress::LocalHost, 0);
        QObject::connect(&_socket, &QUdpSocket::readyRead, &_socket, [this] {
            while (_socket.hasPendingDatagrams()) {
                const QNetworkDatagram d = _socket.receiveDatagram();
                // The request is counted before any answer is made, so a test can wait for it even
                // when answer is empty and nothing is sent back.
                ++requests;
                if (answer)
                    for (const QByteArray& reply : answer(d.data()))
                        _socket.writeDatagram(reply, d.senderAddress(), d.senderPort());
            }
        });
    }
    HostPort address() const { return {"127.0.0.1", _socket.localPort()}; }
    int requests = 0;

private:
    QUdpSocket _socket;
};

class SntpClientTest : public ::testing::Test {
protected:
    FakeClock clock{DateTime::utc(2026, 3, 10, 21, 30)};
    FakeTimeServer server;
    // Declared after server and clock, so the socket is already bound when its address is read
    // here.
    SntpClient client{server.address(), &clock};

    // A well-formed reply to `request` from a server `ahead` of our clock.
    QByteArray reply(const QByteArray& request, Duration ahead, const wire::SntpReplyOptions& options = {})
    {
        // The fake clock does not move during the exchange, and receive and transmit are both
        // serverTime, so the measured offset is exactly ahead: 90 s in gives 90 s out.
        const DateTime serverTime = clock.now() + ahead;
        return *wire::buildSntpReply(request, serverTime, serverTime, options);
    }

    // Runs one request and returns its NtpError message; if now() succeeds, it records a test
    // failure and returns an empty string.
    std::string failure()
    {
        try {
            runTask(client.now());
        } catch (const NtpError& e) {
            return e.what();
        }
        ADD_FAILURE() << "no failure";
        return {};
    }
};

TEST_F(SntpClientTest, CorrectsTheLocalClockByTheMeasuredOffset)
{
    server.answer = [&](const QByteArray& request) { return QList<QByteArray>{reply(request, seconds(90))}; };
    const DateTime now = runTask(client.now());
    EXPECT_TRUE(now.isUtc());
    EXPECT_EQ(now, clock.now() + seconds(90));
}

TEST_F(SntpClientTest, RefusesBadReplies)
{
    struct Case {
        const char* name;
        std::function<QByteArray(const QByteArray&)> make;
        const char* expected;
    };
    const Case cases[] = {
        {"short", [&](const QByteArray& r) { return reply(r, seconds(1)).left(47); }, "refused"},
        {"client mode", [&](const QByteArray& r) {
             QByteArray b = reply(r, seconds(1));
             // Clears the three low bits, the SNTP mode field, and sets mode 3, which marks a
             // client request rather than a server reply.
             b[0] = static_cast<char>((b[0] & ~0x07) | 3);
             return b;
         }, "refused"},
        {"version 2", [&](const QByteArray& r) {
             QByteArray b = reply(r, seconds(1));
             // Clears bits 3 to 5, the version field, and writes version 2.
             b[0] = static_cast<char>((b[0] & ~0x38) | (2 << 3));
             return b;
         }, "refused"},
        {"kiss of death", [&](const QByteArray& r) { return reply(r, seconds(1), {.stratum = 0, .referenceId = "RATE"}); }, "RATE"},
        {"stratum 16", [&](const QByteArray& r) { return reply(r, seconds(1), {.stratum = 16}); }, "refused"},
        {"unsynchronised", [&](const QByteArray& r) { return reply(r, seconds(1), {.leap = 3}); }, "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.answer = [&](const QByteArray& r) { return QList<QByteArray>{c.make(r)}; };
        EXPECT_NE(failure().find(c.expected), std::string::npos);
    }
}

TEST_F(SntpClientTest, IgnoresRepliesThatDoNotEchoTheRequest)
{
    server.answer = [&](const QByteArray& request) {
        QByteArray stale = reply(request, seconds(500));
        stale[24] = static_cast<char>(stale[24] ^ 0x55); // another origin timestamp
        // The mismatched reply goes out first, so the client must skip it and take the second; the
        // result is then 7 s ahead, not 500 s.
        return QList<QByteArray>{stale, reply(request, seconds(7))};
    };
    EXPECT_EQ(runTask(client.now()), clock.now() + seconds(7));
}

TEST_F(SntpClientTest, NoReplyFailsWhenTheWaitIsOver)
{
    bool done = false;
    std::string message;
    auto body = [&]() -> QCoro::Task<void> {
        try {
            co_await client.now();
        } catch (const NtpError& e) {
            message = e.what();
        }
        done = true;
    };
    auto task = body();
    // Waiting until the server has seen the request ensures the client is already waiting on its
    // timeout when the clock moves forward by exactly that timeout.
    ASSERT_TRUE(testing::waitUntil([&] { return server.requests == 1; }));
    clock.advance(SntpClient::kDefaultTimeout);
    ASSERT_TRUE(testing::waitUntil([&] { return done; }));
    EXPECT_NE(message.find("in time"), std::string::npos);
}

TEST(SntpClient, WithoutAServerNowFails)
{
    SntpClient client(std::nullopt);
    EXPECT_THROW(runTask(client.now()), NtpError);
}

} // namespace
} // namespace velmora
