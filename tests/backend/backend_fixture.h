#pragma once

// One velmora-backend process (and, where the Google Cloud CLI is installed, one
// Firestore emulator) for all the cases of this binary, with small synchronous HTTP and
// realtime-database clients for the tests.

#include "support/json.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::testing {

inline const QByteArray kAdminToken = "test-admin-token";

struct HttpReply {
    int status = 0;
    QByteArray body;
    std::map<QByteArray, QByteArray> headers; // names in lower case
    Json json() const;
};

using Headers = std::vector<std::pair<QByteArray, QByteArray>>;

// A running backend; start() once per binary.
class Backend {
public:
    static Backend& instance();

    bool start();
    void stop();

    QString database() const { return _database; }
    QString http() const { return _http; }
    quint16 sntpPort() const { return _sntpPort; }
    qint64 pid() const { return _process.processId(); }
    bool running() const { return _process.state() == QProcess::Running; }
    // The Firestore emulator's host:port, or empty when it could not be started.
    QString firestore() const { return _firestore; }

    HttpReply request(const QByteArray& method, const QString& url, const QByteArray& body = {},
                      const Headers& headers = {});
    // Calls to this backend's http port; `path` begins with "/".
    HttpReply call(const QByteArray& method, const QString& path, const QByteArray& body = {},
                   const Headers& headers = {});
    HttpReply admin(const QByteArray& method, const QString& path, const Json& body = nullptr);
    void reset();
    Json stats();

    // An anonymous sign-up: {idToken, refreshToken, localId, …}.
    Json signUp();

private:
    bool startFirestore();

    QTemporaryDir _dir;
    QProcess _process;
    QProcess _emulator;
    QString _database;
    QString _http;
    quint16 _sntpPort = 0;
    QString _firestore;
};

// A raw realtime-database client over one WebSocket.
class RtdbClient {
public:
    RtdbClient();
    ~RtdbClient();

    // Opens the socket and waits for the handshake; false when that fails.
    bool open(const QString& path = QStringLiteral("/.ws?v=5&ns=demo-velmora"));
    void close();
    bool isOpen() const;
    bool waitClosed();

    const Json& handshake() const { return _handshake; }

    void sendText(const QString& frame);
    void sendJson(const Json& message);
    // Sends a request and returns its number.
    int send(const std::string& action, const Json& body);
    // The body ({"s":…,"d":…}) of the reply to request `r`; null on time-out.
    Json waitReply(int r);
    // send() and waitReply() in one.
    Json ask(const std::string& action, const Json& body);

    // Every message received so far (after the handshake), in order.
    const std::vector<Json>& messages() const { return _messages; }
    // The index in messages() of the reply to `r`, or -1.
    int replyIndex(int r) const;
    // Waits for a data push ({"a":…,"b":{"p":…,"d":…}}) matching `match`, from message
    // index `from` on; its index, or -1.
    int waitPush(const std::function<bool(const Json& push)>& match, std::size_t from = 0);
    std::size_t count() const { return _messages.size(); }

    int framesReceived() const { return _frames; }

private:
    std::unique_ptr<QWebSocket> _socket;
    QStringList _pending;
    int _remaining = 0;
    int _frames = 0;
    Json _handshake;
    std::vector<Json> _messages;
    int _next = 1;
    bool _closed = false;
};

// Each case starts from a reset backend (data, faults and token lifetime).
class BackendTest : public ::testing::Test {
protected:
    void SetUp() override;
    Backend& backend() { return Backend::instance(); }
};

} // namespace velmora::testing
