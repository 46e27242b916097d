// The SNTP responder, and velmora-backend under hostile input: every bad message gets
// an error reply or a closed connection, and other clients keep being served.

#include "backend_fixture.h"

#include "common/run_task.h"
#include "support/clock.h"
#include "wire/sntp.h"

#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QUdpSocket>

namespace velmora::testing {
namespace {

class SntpTest : public BackendTest {
protected:
    // Sends one request; the reply's check, or none when nothing came back.
    std::optional<wire::SntpSample> query(std::chrono::milliseconds wait = std::chrono::seconds(5))
    {
        const wire::SntpRequest request = wire::buildSntpRequest(Clock::system().now());
        socket.writeDatagram(request.packet, QHostAddress::LocalHost, backend().sntpPort());
        std::optional<wire::SntpSample> sample;
        waitUntil(
            [&] {
                while (socket.hasPendingDatagrams()) {
                    const auto reply = wire::checkSntpReply(socket.receiveDatagram().data(), request,
                                                            Clock::system().now());
                    if (reply) // replies to other (dropped) requests fail the origin check
                        sample = *reply;
                }
                return sample.has_value();
            },
            wait);
        return sample;
    }

    QUdpSocket socket;
};

TEST_F(SntpTest, RepliesWithTheServerTimePlusTheFaultOffset)
{
    ASSERT_TRUE(socket.bind(QHostAddress::LocalHost, 0));
    auto sample = query();
    ASSERT_TRUE(sample);
    EXPECT_LT(std::abs(sample->offset.count()), 200'000);
    EXPECT_EQ(sample->stratum, 1);

    ASSERT_EQ(backend().admin("POST", "/admin/faults", {{"sntpOffsetMs", -90'000}}).status, 200);
    sample = query();
    ASSERT_TRUE(sample);
    EXPECT_NEAR(double(sample->offset.count()) / 1e6, -90.0, 0.2);
}

TEST_F(SntpTest, DroppedRequestsGetNoReplyAndGarbageIsIgnored)
{
    ASSERT_TRUE(socket.bind(QHostAddress::LocalHost, 0));
    ASSERT_EQ(backend().admin("POST", "/admin/faults", {{"sntpDrop", true}}).status, 200);
    const wire::SntpRequest dropped = wire::buildSntpRequest(Clock::system().now());
    socket.writeDatagram(dropped.packet, QHostAddress::LocalHost, backend().sntpPort());
    for (const QByteArray& garbage : {QByteArray(), QByteArray(3, 'x'), QByteArray(48, '\0'), QByteArray(2000, '\x23')})
        socket.writeDatagram(garbage, QHostAddress::LocalHost, backend().sntpPort());
    ASSERT_EQ(backend().admin("POST", "/admin/faults", {{"sntpDrop", false}}).status, 200);
    // Only the request sent now is answered: query() ignores replies to other requests,
    // and nothing else may be queued before its reply.
    const auto sample = query();
    ASSERT_TRUE(sample);
    EXPECT_FALSE(socket.hasPendingDatagrams());
}

using RobustnessTest = BackendTest;

// A socket that sends `bytes` raw to a TCP port and waits until the server hangs up.
bool serverHangsUp(quint16 port, const QByteArray& bytes)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return false;
    socket.write(bytes);
    return waitUntil([&] {
        socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, std::chrono::seconds(20));
}

// The same, content with an answer instead of a hang-up.
bool serverAnswersOrHangsUp(quint16 port, const QByteArray& bytes)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return false;
    socket.write(bytes);
    return waitUntil([&] {
        return socket.bytesAvailable() > 0 || socket.state() == QAbstractSocket::UnconnectedState;
    }, std::chrono::seconds(20));
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& b : bytes)
        b = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

TEST_F(RobustnessTest, GarbageNeverStopsTheOtherClients)
{
    RtdbClient keeper;
    ASSERT_TRUE(keeper.open());
    ASSERT_EQ(keeper.ask("q", {{"p", "/presence"}, {"h", ""}})["s"], "ok");
    int round = 0;
    const auto keeperStillServed = [&] {
        const std::string key = "k" + std::to_string(++round);
        const std::size_t from = keeper.count();
        RtdbClient writer;
        if (!writer.open() || writer.ask("p", {{"p", "/presence/" + key}, {"d", round}})["s"] != "ok")
            return false;
        return keeper.waitPush([&](const Json& m) { return m["b"]["p"] == "presence/" + key; }, from) >= 0;
    };

    // Realtime messages that must close the socket.
    const QString deep = QString(100, u'[') + QString(100, u']');
    const std::vector<std::pair<const char*, QStringList>> closing = {
        {"not JSON", {"{nope"}},
        {"JSON but no object", {"[1,2]"}},
        {"too deep", {deep}},
        {"huge announced count", {"99999999999"}},
        {"pieces beyond the limit", {"700", QString(16384, u'x')}},
        {"one huge frame", {QString(11 * 1024 * 1024, u'x')}},
    };
    for (const auto& [name, frames] : closing) {
        SCOPED_TRACE(name);
        RtdbClient bad;
        ASSERT_TRUE(bad.open());
        for (const QString& frame : frames)
            bad.sendText(frame);
        if (std::string(name) == "pieces beyond the limit")
            for (int i = 0; i < 699 && bad.isOpen(); ++i)
                bad.sendText(QString(16384, u'x'));
        EXPECT_TRUE(bad.waitClosed());
        EXPECT_TRUE(keeperStillServed());
    }

    // Requests that get an error reply and leave the socket open.
    RtdbClient odd;
    ASSERT_TRUE(odd.open());
    struct Case {
        std::string action;
        Json body;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"zz", {{"p", "/presence"}}, "invalid_args"},
        {"p", {{"d", 1}}, "invalid_args"},
        {"p", {{"p", 5}, {"d", 1}}, "invalid_args"},
        {"p", {{"p", "/presence/a.b"}, {"d", 1}}, "invalid_args"},
        {"p", {{"p", "/presence/a"}, {"d", {{"x$", 1}}}}, "invalid_args"},
        {"m", {{"p", "/presence/a"}, {"d", 1}}, "invalid_args"},
        {"m", {{"p", "/presence/a"}, {"d", {{"b#", 1}}}}, "invalid_args"},
        {"q", {{"p", std::string(2000, 'x')}}, "invalid_args"},
        {"auth", {{"cred", {{"a", 1}}}}, "invalid_token"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(odd.ask(c.action, c.body)["s"], c.status) << c.action << " " << c.body.dump();
    odd.sendJson({{"t", "d"}, {"d", {{"a", "p"}, {"b", {{"p", "/presence/x"}, {"d", 1}}}}}}); // no r: ignored
    odd.sendJson({{"t", "d"}, {"d", {{"r", 99}, {"a", "p"}, {"b", 5}}}});
    EXPECT_EQ(odd.waitReply(99)["s"], "invalid_args");
    odd.sendJson({{"t", "c"}, {"d", {{"t", "p"}, {"d", Json::object()}}}});
    EXPECT_EQ(odd.ask("s", Json::object())["s"], "ok");
    EXPECT_TRUE(odd.isOpen());
    EXPECT_EQ(backend().admin("GET", "/admin/rtdb?path=/presence/x").json(), nullptr);

    // Wrong WebSocket path, and raw bytes to every TCP port.
    RtdbClient wrongPath;
    EXPECT_FALSE(wrongPath.open("/elsewhere"));
    const quint16 databasePort = quint16(backend().database().section(':', 1).toUInt());
    const quint16 httpPort = quint16(backend().http().section(':', 1).toUInt());
    for (quint16 port : {databasePort, httpPort}) {
        EXPECT_TRUE(serverHangsUp(port, randomBytes(4096) + "\r\n\r\n")) << port;
        EXPECT_TRUE(keeperStillServed());
    }
    EXPECT_TRUE(serverAnswersOrHangsUp(httpPort, "GARBAGE / HTTP/9.9\r\n\r\n"));
    QUdpSocket udp;
    udp.writeDatagram(randomBytes(48), QHostAddress::LocalHost, backend().sntpPort());

    // An HTTP request beyond the size cap is cut off before it is read whole.
    QByteArray huge = "POST /identitytoolkit.googleapis.com/v1/accounts:signUp?key=k HTTP/1.1\r\nHost: x\r\n"
                      "Content-Length: 20000000\r\n\r\n";
    huge += QByteArray(20'000'000, 'x');
    EXPECT_TRUE(serverHangsUp(httpPort, huge));
    EXPECT_TRUE(keeperStillServed());

    // Bad JSON to the functions and auth endpoints is answered, not fatal.
    const QByteArray token = QByteArray::fromStdString(backend().signUp()["idToken"]);
    for (const QByteArray& body : {QByteArray("{"), QByteArray("[]"), QByteArray(R"({"data":5})"), randomBytes(300)})
        EXPECT_EQ(backend()
                      .call("POST", "/demo-velmora/us-central1/getSignedSongUrl", body,
                            {{"Authorization", "Bearer " + token}})
                      .status,
                  400);
    EXPECT_TRUE(keeper.isOpen());
    EXPECT_TRUE(keeperStillServed());
}

TEST_F(RobustnessTest, ClosingAndRefusingRealtimeSockets)
{
    RtdbClient device;
    ASSERT_TRUE(device.open());
    ASSERT_EQ(device.ask("p", {{"p", "/presence/b1"}, {"d", {{"connected", true}}}})["s"], "ok");
    ASSERT_EQ(device.ask("o", {{"p", "/presence/b1"}, {"d", nullptr}})["s"], "ok");
    ASSERT_EQ(backend().admin("POST", "/admin/faults", {{"closeRealtimeSockets", true}, {"refuseRealtimeSeconds", 60}})
                  .status,
              200);
    EXPECT_TRUE(device.waitClosed());
    EXPECT_TRUE(waitUntil([&] { return backend().admin("GET", "/admin/rtdb?path=/presence/b1").json().is_null(); }));
    RtdbClient refused;
    EXPECT_FALSE(refused.open());
    backend().reset();
    RtdbClient again;
    EXPECT_TRUE(again.open());
}

} // namespace
} // namespace velmora::testing
