#include "platform/detail/http_client.h"

#include "support/deferred.h"
#include "support/scope.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>
#include <vector>

namespace velmora::detail {
namespace {

// What Qt reads ahead of the reader: a server that floods the connection fills this, not
// the memory.
constexpr qint64 kSocketReadBuffer = 64 * 1024;
// Idle connections kept to one server; a burst of parallel calls leaves no more behind.
constexpr std::size_t kIdlePerOrigin = 4;

struct Origin {
    bool secure = false;
    QString host;
    int port = 0;
    bool operator==(const Origin&) const = default;

    static Origin of(const QUrl& url)
    {
        Origin origin;
        origin.secure = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
        origin.host = url.host().toLower();
        origin.port = url.port(origin.secure ? 443 : 80);
        return origin;
    }
};

// One connection to a server. Every event of its socket settles `event`, which the call
// using the connection renews before each wait; an event while the connection is idle
// (the server closing it, or sending what nobody asked for) closes it.
struct Connection {
    explicit Connection(Origin at) : origin(std::move(at))
    {
        QTcpSocket* raw = nullptr;
        if (origin.secure) {
            auto* ssl = new QSslSocket;
            QSslConfiguration configuration = ssl->sslConfiguration();
            configuration.setAllowedNextProtocols({QByteArray(QSslConfiguration::NextProtocolHttp1_1)});
            ssl->setSslConfiguration(configuration);
            QObject::connect(ssl, &QSslSocket::encrypted, ssl, [this] { notify(); });
            raw = ssl;
        } else {
            raw = new QTcpSocket;
        }
        socket.reset(raw);
        socket->setReadBufferSize(kSocketReadBuffer);
        QObject::connect(raw, &QAbstractSocket::connected, raw, [this] {
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            notify();
        });
        QObject::connect(raw, &QIODevice::readyRead, raw, [this] { notify(); });
        QObject::connect(raw, &QAbstractSocket::disconnected, raw, [this] { notify(); });
        QObject::connect(raw, &QAbstractSocket::errorOccurred, raw, [this](QAbstractSocket::SocketError) {
            if (error.empty())
                error = socket->errorString().toStdString();
            notify();
        });
        if (origin.secure)
            static_cast<QSslSocket*>(raw)->connectToHostEncrypted(origin.host, quint16(origin.port));
        else
            raw->connectToHost(origin.host, quint16(origin.port));
    }

    ~Connection()
    {
        // The socket's last signals (it may announce its own end) find nobody listening.
        QObject::disconnect(socket.get(), nullptr, nullptr, nullptr);
        socket->abort();
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connected, and encrypted when it is to be.
    bool ready() const
    {
        if (closed || socket->state() != QAbstractSocket::ConnectedState)
            return false;
        return !origin.secure || static_cast<QSslSocket*>(socket.get())->isEncrypted();
    }

    bool usable() const { return ready() && socket->bytesAvailable() == 0; }

    void notify()
    {
        if (idle)
            close();
        else
            event.resolve({});
    }

    void close()
    {
        if (closed)
            return;
        closed = true;
        socket->abort();
        event.resolve({});
    }

    std::string failure(const char* otherwise) const { return error.empty() ? otherwise : error; }

    Origin origin;
    std::unique_ptr<QTcpSocket> socket;
    DeferredSignal event;
    std::string error; // the socket's first failure
    bool idle = false;
    bool closed = false;
    int answered = 0; // answers it carried
    TimerHandle idleTimer;
};

// What one call shares with its deadline.
struct Call {
    bool timedOut = false;
    std::weak_ptr<Connection> connection;
};

struct Exchange {
    HttpOutcome outcome;
    // The connection went before any byte of an answer.
    bool lostBeforeAnswer = false;
    bool reusable = false;
};

HttpOutcome failed(HttpOutcome::Failure failure, std::string diagnostic)
{
    HttpOutcome outcome;
    outcome.failure = failure;
    outcome.diagnostic = std::move(diagnostic);
    return outcome;
}

// One request and its answer on `connection`. Touches nothing but the connection and the
// call, so it may end after the client is gone.
QCoro::Task<Exchange> exchange(std::shared_ptr<Connection> connection, QByteArray request, std::shared_ptr<Call> call,
                               wire::Http1Limits limits)
{
    Exchange result;
    Connection& c = *connection;
    while (!c.ready()) {
        if (call->timedOut) {
            result.outcome = failed(HttpOutcome::Failure::timedOut, "no connection within the time-out");
            co_return result;
        }
        if (c.closed || !c.error.empty() || c.socket->state() == QAbstractSocket::UnconnectedState) {
            result.outcome = failed(HttpOutcome::Failure::unreachable, c.failure("the connection closed"));
            result.lostBeforeAnswer = true;
            co_return result;
        }
        c.event = DeferredSignal();
        co_await c.event;
    }

    if (c.socket->write(request) != request.size()) {
        result.outcome = failed(HttpOutcome::Failure::unreachable, c.failure("the request could not be written"));
        result.lostBeforeAnswer = true;
        co_return result;
    }
    c.socket->flush();

    wire::Http1ResponseReader reader(limits);
    for (;;) {
        if (c.socket->bytesAvailable() > 0)
            reader.feed(c.socket->readAll());
        if (reader.state() == wire::Http1ResponseReader::State::done
            || reader.state() == wire::Http1ResponseReader::State::failed)
            break;
        if (call->timedOut) {
            result.outcome = failed(HttpOutcome::Failure::timedOut, "no whole answer within the time-out");
            co_return result;
        }
        if (c.closed || c.socket->state() != QAbstractSocket::ConnectedState) {
            if (reader.finish() == wire::Http1ResponseReader::State::done)
                break;
            result.lostBeforeAnswer = !reader.started();
            result.outcome = failed(HttpOutcome::Failure::unreachable,
                                    c.failure(reader.started() ? "the connection closed within the answer"
                                                               : "the connection closed before an answer"));
            co_return result;
        }
        c.event = DeferredSignal();
        co_await c.event;
    }

    if (reader.state() == wire::Http1ResponseReader::State::failed) {
        result.outcome = failed(HttpOutcome::Failure::badReply, reader.error());
        co_return result;
    }
    result.outcome.status = reader.status();
    result.outcome.body = reader.body();
    result.reusable = reader.keepAlive() && reader.extraBytes() == 0 && c.usable();
    co_return result;
}

} // namespace

struct HttpClient::Impl {
    Impl(Clock& clock, HttpClientOptions options) : clock(clock), options(std::move(options)) {}

    ~Impl()
    {
        scope.dispose();
        for (const auto& weak : busy)
            if (const auto connection = weak.lock())
                connection->close();
    }

    // The most recently used open connection to `origin`, if any; connections the server
    // let go meanwhile are dropped on the way.
    std::shared_ptr<Connection> take(const Origin& origin)
    {
        std::erase_if(idle, [](const auto& connection) { return !connection->usable(); });
        for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
            if ((*it)->origin != origin)
                continue;
            std::shared_ptr<Connection> connection = *it;
            idle.erase(std::next(it).base());
            connection->idle = false;
            connection->idleTimer.reset();
            track(connection);
            return connection;
        }
        return nullptr;
    }

    std::shared_ptr<Connection> open(const Origin& origin)
    {
        auto connection = std::make_shared<Connection>(origin);
        track(connection);
        return connection;
    }

    void keep(std::shared_ptr<Connection> connection)
    {
        ++connection->answered;
        connection->idle = true;
        Connection* raw = connection.get();
        // The timer only closes it: the connection is dropped at the next take.
        connection->idleTimer = clock.singleShot(options.idleLifetime, [raw] { raw->close(); });
        idle.push_back(std::move(connection));
        const Origin& origin = idle.back()->origin;
        const auto sameOrigin = [&origin](const auto& c) { return c->origin == origin; };
        if (std::size_t(std::count_if(idle.begin(), idle.end(), sameOrigin)) > kIdlePerOrigin)
            idle.erase(std::find_if(idle.begin(), idle.end(), sameOrigin));
    }

    void track(const std::shared_ptr<Connection>& connection)
    {
        std::erase_if(busy, [](const auto& weak) { return weak.expired(); });
        busy.push_back(connection);
    }

    Clock& clock;
    HttpClientOptions options;
    std::vector<std::shared_ptr<Connection>> idle; // oldest first
    std::vector<std::weak_ptr<Connection>> busy;   // closed when the client goes
    Scope scope;
};

HttpClient::HttpClient(Clock& clock, HttpClientOptions options)
    : _impl(std::make_unique<Impl>(clock, std::move(options)))
{
}

HttpClient::~HttpClient() = default;

QCoro::Task<HttpOutcome> HttpClient::post(QUrl url, wire::Http1Headers headers, QByteArray body, Duration timeout)
{
    const ScopeGuard guard = _impl->scope.guard();
    const auto request = wire::formatHttp1Request("POST", url, headers, body);
    if (!request)
        co_return failed(HttpOutcome::Failure::badRequest, request.error().message);
    const Origin origin = Origin::of(url);
    const wire::Http1Limits limits = _impl->options.limits;

    auto call = std::make_shared<Call>();
    TimerHandle deadline = _impl->clock.singleShot(timeout, [call] {
        call->timedOut = true;
        if (const auto connection = call->connection.lock())
            connection->event.resolve({});
    });
    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<Connection> connection = _impl->take(origin);
        const bool reused = connection != nullptr;
        if (!connection)
            connection = _impl->open(origin);
        call->connection = connection;

        Exchange result = co_await exchange(connection, *request, call, limits);
        if (!guard) {
            connection->close();
            co_return failed(HttpOutcome::Failure::abandoned, "the client was closed");
        }
        if (result.reusable) {
            _impl->keep(std::move(connection));
        } else {
            connection->close();
            // A kept connection that was gone: the request goes once more, on a new one.
            if (result.lostBeforeAnswer && reused && attempt == 0 && !call->timedOut)
                continue;
        }
        HttpOutcome outcome = std::move(result.outcome);
        co_return outcome;
    }
}

} // namespace velmora::detail
