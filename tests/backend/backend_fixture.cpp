/*
 * Runs one velmora-backend process for the whole test binary, plus a Firestore emulator when its
 * jar and java are present, and gives tests blocking HTTP and WebSocket helpers. Backend::start
 * launches the emulator first so that its address can be handed to the backend. It then reads the
 * ports the backend chose from a ready file that the backend writes. A global gtest environment
 * stops both processes after the last case. RtdbClient numbers its requests, splits outgoing JSON
 * into frames, reassembles incoming frames and keeps the handshake apart from later messages.
 */
#include "backend_fixture.h"

#include "common/run_task.h"
#include "wire/rtdb_frames.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QTcpServer>
#include <QUrl>

namespace velmora::testing {
namespace {

// Fixed install location of the emulator jar; when it is absent, startFirestore returns false and
// the cases that need the emulator skip.
const QString kEmulatorJar =
    QStringLiteral("/usr/lib/google-cloud-sdk/platform/cloud-firestore-emulator/cloud-firestore-emulator.jar");

// Asks the OS for an unused loopback port by listening on port 0. The port is freed when the probe
// is destroyed on return, so the emulator can bind it.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// TearDown of a global environment runs once after every case, so the shared processes are stopped
// even though Backend lives in a function-local static.
class StopBackend : public ::testing::Environment {
public:
    void TearDown() override { Backend::instance().stop(); }
};
// gtest takes ownership of the environment; the variable exists only so that registration runs
// during static initialization.
const auto* const registered = ::testing::AddGlobalTestEnvironment(new StopBackend);

// One manager for all requests, created on first use and parented to the application object so
// that it is deleted with it.
QNetworkAccessManager& network()
{
    static auto* manager = new QNetworkAccessManager(QCoreApplication::instance());
    return *manager;
}

} // namespace

// Parses with exceptions turned off, so an empty or malformed body gives a discarded value instead
// of throwing inside a test.
Json HttpReply::json() const
{
    return Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
}

Backend& Backend::instance()
{
    static Backend backend;
    return backend;
}

// Returns false and leaves _firestore empty when the jar or java is missing, the process does not
// start within ten seconds, or it never answers; tests check that empty address before skipping.
bool Backend::startFirestore()
{
    if (!QFileInfo::exists(kEmulatorJar) || QStandardPaths::findExecutable("java").isEmpty())
        return false;
    const quint16 port = freePort();
    // The emulator logs a stack trace for every missing document.
    _emulator.setStandardOutputFile(QProcess::nullDevice());
    _emulator.setStandardErrorFile(QProcess::nullDevice());
    _emulator.start("java", {"-Duser.language=en", "-cp", kEmulatorJar,
                             "com.google.cloud.datastore.emulator.firestore.CloudFirestore", "--host=127.0.0.1",
                             QStringLiteral("--port=%1").arg(port), "--project_id=demo-velmora",
                             "--single_project_mode=true"});
    if (!_emulator.waitForStarted(10000))
        return false;
    const QString address = QStringLiteral("127.0.0.1:%1").arg(port);
    // The condition ends early if the emulator exits, so a crash does not cost the full thirty
    // seconds. The state check after the wait tells that case apart from a ready emulator.
    const bool ready = waitUntil(
        [&] {
            if (_emulator.state() != QProcess::Running)
                return true;
            // The emulator answers its root path with the body "Ok" once it serves requests;
            // earlier attempts fail and the loop tries again.
            return request("GET", "http://" + address + "/").body.trimmed() == "Ok";
        },
        std::chrono::seconds(30));
    if (!ready || _emulator.state() != QProcess::Running) {
        // Killing and reaping the half-started emulator means stop() will find it not running.
        _emulator.kill();
        _emulator.waitForFinished();
        return false;
    }
    _firestore = address;
    return true;
}

// Idempotent: _http is set only after a ready file has been read, so the calls from every later
// case's SetUp return at once.
bool Backend::start()
{
    if (!_http.isEmpty())
        return true;
    // The emulator's result is not checked: without it the backend still starts, given a fixed
    // loopback address instead.
    startFirestore();
    const QString readyFile = _dir.filePath("ready.json");
    _process.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The admin token reaches the backend through its environment and matches the bearer value
    // that admin() sends.
    environment.insert(QStringLiteral("VELMORA_BACKEND_ADMIN_TOKEN"), QString::fromLatin1(kAdminToken));
    _process.setProcessEnvironment(environment);
    // Port 0 for each listener lets the backend pick free ports. It reports the chosen addresses
    // in the ready file inside this fixture's temporary directory.
    _process.start(VELMORA_BACKEND_EXE,
                   {"--host", "127.0.0.1", "--database-port", "0", "--http-port", "0", "--sntp-port", "0",
                    "--firestore", _firestore.isEmpty() ? "127.0.0.1:9" : _firestore, "--project", "demo-velmora",
                    "--ready-file", readyFile});
    if (!_process.waitForStarted(10000))
        return false;
    // Stops waiting when the file appears or the backend exits; in the second case the open below
    // fails and start returns false.
    if (!waitUntil([&] { return QFileInfo::exists(readyFile) || _process.state() != QProcess::Running; }))
        return false;
    QFile file(readyFile);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const Json ready = Json::parse(file.readAll().toStdString(), nullptr, false);
    if (!ready.is_object())
        return false;
    _database = QString::fromStdString(ready.value("database", ""));
    _http = QString::fromStdString(ready.value("http", ""));
    _sntpPort = quint16(QString::fromStdString(ready.value("sntp", "")).section(':', 1).toUInt());
    // Requiring the file's pid to equal this QProcess's pid ties the addresses to the process just
    // launched.
    return ready.value("pid", 0) == _process.processId() && !_http.isEmpty();
}

// Stops the backend first, then the emulator. Each gets ten seconds after terminate before it is
// killed; processes already stopped are skipped.
void Backend::stop()
{
    for (QProcess* process : {&_process, &_emulator}) {
        if (process->state() == QProcess::NotRunning)
            continue;
        process->terminate();
        if (!process->waitForFinished(10000)) {
            process->kill();
            process->waitForFinished();
        }
    }
}

// Blocks until the reply finishes or thirty seconds pass, while the transfer itself times out
// after twenty. status stays 0 when no HTTP status arrived.
HttpReply Backend::request(const QByteArray& method, const QString& url, const QByteArray& body,
                           const Headers& headers)
{
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(20000);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    // Bodies default to JSON unless the caller passed a Content-Type, as the form-encoded refresh
    // calls do.
    if (!body.isEmpty() && request.header(QNetworkRequest::ContentTypeHeader).isNull())
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    // A custom "HEAD" would make the manager wait for a body.
    QNetworkReply* reply = method == "HEAD" ? network().head(request) : network().sendCustomRequest(request, method, body);
    waitUntil([&] { return reply->isFinished(); }, std::chrono::seconds(30));
    HttpReply result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    // Names are stored lower-cased so lookups ignore the server's spelling; a repeated header
    // keeps its last value.
    for (const auto& [name, value] : reply->rawHeaderPairs())
        result.headers[name.toLower()] = value;
    reply->deleteLater();
    return result;
}

HttpReply Backend::call(const QByteArray& method, const QString& path, const QByteArray& body, const Headers& headers)
{
    return request(method, "http://" + _http + path, body, headers);
}

HttpReply Backend::admin(const QByteArray& method, const QString& path, const Json& body)
{
    // A null body is sent as no body, except with PUT, where it is serialized as the JSON text
    // null.
    return call(method, path, body.is_null() && method != "PUT" ? QByteArray() : QByteArray::fromStdString(body.dump()),
                {{"Authorization", "Bearer " + kAdminToken}});
}

void Backend::reset()
{
    const HttpReply reply = admin("POST", "/admin/reset");
    // A failed reset is a fatal failure, so gtest skips the body of the case whose SetUp called
    // it.
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
}

Json Backend::stats() { return admin("GET", "/admin/stats").json(); }

Json Backend::signUp()
{
    const HttpReply reply =
        call("POST", "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=test-key", R"({"returnSecureToken":true})");
    // EXPECT rather than ASSERT, so the parsed error body still reaches the caller.
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    return reply.json();
}

void BackendTest::SetUp()
{
    // Only the first case launches the backend; every case then starts from a reset state.
    ASSERT_TRUE(backend().start()) << "velmora-backend did not start";
    backend().reset();
}

// --- RtdbClient -----------------------------------------------------------------------

RtdbClient::RtdbClient() : _socket(std::make_unique<QWebSocket>()) {}

RtdbClient::~RtdbClient() { close(); }

// The assembler is shared with the lambda so it lives as long as the connection. The socket is the
// context object, so the handlers disappear with it.
bool RtdbClient::open(const QString& path)
{
    auto assembler = std::make_shared<wire::FrameAssembler>();
    QObject::connect(_socket.get(), &QWebSocket::textMessageReceived, _socket.get(),
                     [this, assembler](const QString& frame) {
                         ++_frames;
                         const wire::FrameEvent event = assembler->accept(frame);
                         if (event.kind != wire::FrameKind::message)
                             return;
                         Json message = Json::parse(event.message.toStdString(), nullptr, false);
                         // Only the first control message whose t is "c" becomes the handshake.
                         // Everything after it goes to _messages in arrival order.
                         if (_handshake.is_null() && message.value("t", "") == "c")
                             _handshake = std::move(message);
                         else
                             _messages.push_back(std::move(message));
                     });
    QObject::connect(_socket.get(), &QWebSocket::disconnected, _socket.get(), [this] { _closed = true; });
    _socket->open(QUrl("ws://" + Backend::instance().database() + path));
    // True only if the handshake arrived; a disconnect before it ends the wait early with false.
    return waitUntil([&] { return !_handshake.is_null() || _closed; }) && !_handshake.is_null();
}

void RtdbClient::close()
{
    // Only a connected socket is closed and waited on, so the destructor's call after an explicit
    // close() does nothing.
    if (_socket->state() == QAbstractSocket::ConnectedState) {
        _socket->close();
        waitClosed();
    }
}

bool RtdbClient::isOpen() const { return !_closed && _socket->state() == QAbstractSocket::ConnectedState; }

bool RtdbClient::waitClosed()
{
    return waitUntil([&] { return _closed; });
}

void RtdbClient::sendText(const QString& frame) { _socket->sendTextMessage(frame); }

void RtdbClient::sendJson(const Json& message)
{
    // Long messages are split by the wire rules into several text frames, sent in order.
    for (const QString& frame : wire::splitMessage(QString::fromStdString(message.dump())))
        _socket->sendTextMessage(frame);
}

int RtdbClient::send(const std::string& action, const Json& body)
{
    // Request numbers start at 1 and rise by one per send, so the first call returns 1.
    const int r = _next++;
    sendJson({{"t", "d"}, {"d", {{"r", r}, {"a", action}, {"b", body}}}});
    return r;
}

// Linear scan for the first data message whose d.r equals r. Pushes carry no r, so they read as -1
// and never match a request number.
int RtdbClient::replyIndex(int r) const
{
    for (std::size_t i = 0; i < _messages.size(); ++i) {
        const Json& m = _messages[i];
        if (m.value("t", "") == "d" && m["d"].value("r", -1) == r)
            return int(i);
    }
    return -1;
}

Json RtdbClient::waitReply(int r)
{
    // Gives null on time-out and also when the socket closes before the reply arrives. The index
    // is looked up again after the wait because the condition only answers yes or no.
    if (!waitUntil([&] { return replyIndex(r) >= 0 || _closed; }) || replyIndex(r) < 0)
        return nullptr;
    return _messages[std::size_t(replyIndex(r))]["d"]["b"];
}

Json RtdbClient::ask(const std::string& action, const Json& body) { return waitReply(send(action, body)); }

// A push is a data message whose d holds an action key, while replies carry r and b instead. Each
// poll rescans from `from`, and -1 means the socket closed or the wait ran out.
int RtdbClient::waitPush(const std::function<bool(const Json&)>& match, std::size_t from)
{
    int found = -1;
    waitUntil([&] {
        for (std::size_t i = from; i < _messages.size(); ++i) {
            const Json& m = _messages[i];
            if (m.value("t", "") == "d" && m["d"].contains("a") && match(m["d"])) {
                found = int(i);
                return true;
            }
        }
        return _closed;
    });
    return found;
}

} // namespace velmora::testing
