// The SNTP responder, and velmora-backend under hostile input: every bad message gets
// an error reply or a closed connection, and other clients keep being served.

#include "backend_fixture.h"

#include "common/run_task.h"
#include "support/clock.h"
#include "wire/sntp.h"

#include <QFile>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QUdpSocket>

#include <algorithm>
#include <memory>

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

// Requests that once ended the backend or stalled it for every client. Each gets the
// protocol's error answer (or a closed connection) in bounded time, the process lives
// on, and a well-behaved client is served after each.
TEST_F(RobustnessTest, HostileRequestsGetAnswersAndTheOthersKeepBeingServed)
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

    // REST bodies whose members have the wrong kinds.
    const QByteArray json = "application/json";
    struct HttpCase {
        const char* path;
        QByteArray body;
        int status;
    };
    const QByteArray deepBody = QByteArray(100'000, '[') + QByteArray(100'000, ']');
    const HttpCase httpCases[] = {
        {"/securetoken.googleapis.com/v1/token?key=k", R"({"refresh_token":[1]})", 400},
        {"/securetoken.googleapis.com/v1/token?key=k", R"({"grant_type":5,"refresh_token":"x"})", 400},
        {"/securetoken.googleapis.com/v1/token?key=k", R"({"grant_type":"refresh_token","refresh_token":{"a":1}})", 400},
        {"/securetoken.googleapis.com/v1/token?key=k", deepBody, 400},
        {"/identitytoolkit.googleapis.com/v1/accounts:lookup?key=k", R"({"idToken":[]})", 400},
        {"/identitytoolkit.googleapis.com/v1/accounts:signUp?key=k", deepBody, 400},
        {"/demo-velmora/us-central1/getSignedSongUrl", deepBody, 401},
    };
    for (const auto& c : httpCases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body.left(60).toStdString());
        EXPECT_EQ(backend().call("POST", c.path, c.body, {{"Content-Type", json}}).status, c.status);
        ASSERT_TRUE(backend().running());
        EXPECT_TRUE(keeperStillServed());
    }

    // Realtime requests past the limits of one connection.
    RtdbClient greedy;
    ASSERT_TRUE(greedy.open());
    for (std::size_t i = 0; i < 1000; ++i)
        greedy.send("q", {{"p", "/presence/l" + std::to_string(i)}, {"h", ""}});
    EXPECT_EQ(greedy.ask("q", {{"p", "/presence/one-too-many"}, {"h", ""}})["s"], "too_many_listens");
    EXPECT_EQ(greedy.ask("q", {{"p", "/presence/l7"}, {"h", ""}})["s"], "ok"); // one it holds already
    for (std::size_t i = 0; i < 1000; ++i)
        greedy.send("o", {{"p", "/presence/o" + std::to_string(i)}, {"d", nullptr}});
    EXPECT_EQ(greedy.ask("o", {{"p", "/presence/one-too-many"}, {"d", nullptr}})["s"], "too_many_on_disconnect");
    EXPECT_TRUE(keeperStillServed());

    // One wide write under presence (50,000 children, ~1 MB) is refused by its size;
    // one within the limit (256 KiB) is stored, and heard by the listener.
    Json wide = Json::object();
    for (int i = 0; i < 50'000; ++i)
        wide.get_ref<Json::object_t&>().emplace_back("device" + std::to_string(i), true);
    EXPECT_EQ(greedy.ask("p", {{"p", "/presence/wide"}, {"d", wide}})["s"], "too_big");
    EXPECT_EQ(greedy.ask("m", {{"p", "/presence/wide"}, {"d", wide}})["s"], "too_big");
    Json within = Json::object();
    for (int i = 0; i < 10'000; ++i)
        within.get_ref<Json::object_t&>().emplace_back("device" + std::to_string(i), true);
    const std::size_t from = keeper.count();
    EXPECT_EQ(greedy.ask("p", {{"p", "/presence/within"}, {"d", within}})["s"], "ok");
    EXPECT_GE(keeper.waitPush([](const Json& m) { return m["b"]["p"] == "presence/within"; }, from), 0);
    EXPECT_TRUE(greedy.isOpen());
    EXPECT_TRUE(keeperStillServed());
}

// Connections that open and never finish a request are cut off after the read time-out
// (made short here); an upgraded WebSocket that stays silent is never cut.
TEST_F(RobustnessTest, SlowHttpClientsAreCutOffAndSilentWebSocketsStay)
{
    RtdbClient keeper;
    ASSERT_TRUE(keeper.open());
    ASSERT_EQ(backend().admin("POST", "/admin/faults", {{"requestReadTimeoutMs", 300}}).status, 200);
    const quint16 httpPort = quint16(backend().http().section(':', 1).toUInt());
    const QByteArray partial[] = {
        "",                                                   // nothing at all
        "POST /identitytoolkit.googleapis.com/v1/accounts:s", // half a request line
        "GET / HTTP/1.1\r\nHost: x\r\n",                      // a head without its end
        "POST /identitytoolkit.googleapis.com/v1/accounts:signUp?key=k HTTP/1.1\r\nHost: x\r\n"
        "Content-Length: 100\r\n\r\n{\"ret",                  // a body cut short
    };
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int copy = 0; copy < 50; ++copy)
        for (const QByteArray& bytes : partial) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, httpPort);
            ASSERT_TRUE(socket->waitForConnected(5000));
            socket->write(bytes);
            slow.push_back(std::move(socket));
        }
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(slow.begin(), slow.end(),
                           [](const auto& s) { return s->state() == QAbstractSocket::UnconnectedState; });
    }, std::chrono::seconds(20)));
    // A whole request is still answered, and the realtime socket, silent all along, is open.
    EXPECT_EQ(backend().call("POST", "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=k", "{}").status, 200);
    EXPECT_TRUE(keeper.isOpen());
    EXPECT_EQ(keeper.ask("s", Json::object())["s"], "ok");
}

// The admin token reaches the backend through its environment, not its command line,
// which every local user can read.
TEST_F(RobustnessTest, TheAdminTokenIsNotOnTheCommandLine)
{
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(backend().pid()));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    const QByteArray arguments = cmdline.readAll();
    ASSERT_FALSE(arguments.isEmpty());
    EXPECT_FALSE(arguments.contains(kAdminToken));
    EXPECT_EQ(backend().admin("GET", "/admin/stats").status, 200);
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
