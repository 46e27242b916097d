#include "platform/file_cache.h"

#include "support/clock.h"

#include <QCoro/QCoroSignal>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>
#include <coroutine>
#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

namespace velmora {

namespace {

constexpr int transferTimeoutMs = 30'000; // without a byte received
constexpr qint64 staleTemporaryAgeSeconds = 24 * 3600;

Duration timeFor(qint64 bytes)
{
    return DiskFileCache::downloadGrace + Duration(bytes * 1'000'000 / DiskFileCache::minimumBytesPerSecond);
}

bool isHexDigest(QStringView name)
{
    return name.size() == 64 && std::all_of(name.begin(), name.end(), [](QChar c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

bool isStoredName(const QString& name) { return isHexDigest(name); }

// The temporary file a download writes before it is renamed into place: the stored
// name, a dot and six letters or digits (QSaveFile's form).
bool isTemporaryName(const QString& name)
{
    if (name.size() != 64 + 7 || name[64] != u'.' || !isHexDigest(QStringView(name).left(64)))
        return false;
    return std::all_of(name.begin() + 65, name.end(), [](QChar c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// The length the server declared: none when it sent no Content-Length, an error when
// it sent one that is not a decimal number or several that disagree.
struct DeclaredLength {
    std::optional<qint64> bytes;
    bool garbled = false;
};

DeclaredLength declaredLength(const QNetworkReply& reply)
{
    DeclaredLength out;
    for (const auto& [name, value] : reply.rawHeaderPairs()) {
        if (name.compare("content-length", Qt::CaseInsensitive) != 0)
            continue;
        // Repeated headers may also arrive joined by commas.
        for (const QByteArray& part : value.split(',')) {
            const QByteArray text = part.trimmed();
            const bool digits = !text.isEmpty() && text.size() <= 18
                                && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!digits || (out.bytes && *out.bytes != text.toLongLong())) {
                out.garbled = true;
                return out;
            }
            out.bytes = text.toLongLong();
        }
    }
    return out;
}

// Whether the transport itself marks the end of the body: an HTTP/2 stream. Chunked
// transfer over HTTP/1.1 would, but Qt 6.4 at times reports a chunked body that the
// server cut off by closing the connection as finished without an error, so a body with
// no length over HTTP/1.1 cannot be shown to be complete and is not stored.
bool transportMarksTheEnd(const QNetworkReply& reply)
{
    return reply.attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
}

void touch(const QString& path)
{
    std::error_code error;
    std::filesystem::last_write_time(path.toStdString(), std::filesystem::file_time_type::clock::now(), error);
}

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};

// A download in flight, shared by every caller asking for the same key meanwhile.
struct Flight {
    bool done = false;
    QString path;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;

    void settle()
    {
        done = true;
        for (auto waiter : std::exchange(waiters, {}))
            waiter.resume();
    }
};

struct FlightAwaiter {
    std::shared_ptr<Flight> flight;
    bool await_ready() const noexcept { return flight->done; }
    void await_suspend(std::coroutine_handle<> h) { flight->waiters.push_back(h); }
    QString await_resume() const
    {
        if (flight->error)
            std::rethrow_exception(flight->error);
        return flight->path;
    }
};

} // namespace

struct DiskFileCache::State {
    QString folder;
    std::int64_t capacity = defaultCapacityBytes;
    Clock* clock = nullptr;
    std::unique_ptr<QNetworkAccessManager> network;
    QHash<QString, std::shared_ptr<Flight>> flights;

    QString pathFor(const QString& key) const
    {
        const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex();
        return QDir(folder).absoluteFilePath(QString::fromLatin1(digest));
    }

    QNetworkAccessManager& nam()
    {
        if (!network)
            network = std::make_unique<QNetworkAccessManager>();
        return *network;
    }

    // Leftovers of downloads interrupted by a crash: only files of the temporary form
    // (the folder may be shared with other files, which stay).
    void removeStaleTemporaries() const
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files)) {
            if (isTemporaryName(info.fileName()) && info.lastModified().secsTo(now) > staleTemporaryAgeSeconds)
                QFile::remove(info.absoluteFilePath());
        }
    }

    // Drops the least recently used files until the total fits the capacity; `keep` stays.
    void evict(const QString& keep) const
    {
        QFileInfoList files;
        qint64 total = 0;
        for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files)) {
            if (!isStoredName(info.fileName()))
                continue;
            files.push_back(info);
            total += info.size();
        }
        std::sort(files.begin(), files.end(), [](const QFileInfo& a, const QFileInfo& b) {
            return a.lastModified() != b.lastModified() ? a.lastModified() < b.lastModified() : a.fileName() < b.fileName();
        });
        for (const QFileInfo& info : files) {
            if (total <= capacity)
                break;
            if (info.absoluteFilePath() == keep)
                continue;
            if (QFile::remove(info.absoluteFilePath()))
                total -= info.size();
        }
    }

    static QCoro::Task<QString> transfer(std::shared_ptr<State> self, QUrl url, QString key);
};

QCoro::Task<QString> DiskFileCache::State::transfer(std::shared_ptr<State> self, QUrl url, QString key)
{
    if (!QDir().mkpath(self->folder))
        throw FileCacheError("the cache folder " + self->folder.toStdString() + " cannot be made");
    const QString target = self->pathFor(key);

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setRawHeader("Accept-Encoding", "identity"); // the body is stored as sent
    request.setTransferTimeout(transferTimeoutMs);

    // Opened at the first byte worth keeping: nothing is written for a refused answer.
    QSaveFile file(target);
    file.setDirectWriteFallback(false);

    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(self->nam().get(request));
    Clock& clock = *self->clock;
    const DateTime started = clock.now();
    qint64 received = 0;
    std::optional<qint64> declared;
    bool headersChecked = false;
    QString failure;
    TimerHandle deadline;

    auto fail = [&](QString why) {
        if (!failure.isEmpty())
            return;
        failure = std::move(why);
        // Not from within the reply's own signal: abort() finishes at once. A reply that
        // has finished meanwhile (the whole of a refused answer came) is left alone.
        QNetworkReply* running = reply.get();
        QMetaObject::invokeMethod(
            running, [running] { if (running->isRunning()) running->abort(); }, Qt::QueuedConnection);
    };
    // The transfer must have received `bytes` (all of a declared length, or what has
    // come so far) within the time that many bytes are given at the minimum rate.
    auto scheduleDeadline = [&](qint64 bytes) {
        const Duration left = timeFor(bytes) - (clock.now() - started);
        deadline = clock.singleShot(std::max(left, Duration::zero()), [&fail, &received] {
            fail(QStringLiteral("the download was slower than %1 bytes per second (%2 bytes received)")
                     .arg(DiskFileCache::minimumBytesPerSecond)
                     .arg(received));
        });
    };
    auto checkHeaders = [&](bool finished) {
        if (headersChecked || !failure.isEmpty())
            return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (redirect && !finished)
            return; // the answer of the address it leads to follows
        headersChecked = true;
        if (status != 200) {
            fail(QStringLiteral("the server answered with status %1").arg(status));
            return;
        }
        const DeclaredLength length = declaredLength(*reply);
        if (length.garbled) {
            fail("the server's Content-Length is not one valid length");
            return;
        }
        if (length.bytes && *length.bytes > self->capacity) {
            fail(QStringLiteral("the file (%1 bytes) is larger than the cache").arg(*length.bytes));
            return;
        }
        if (!length.bytes && !transportMarksTheEnd(*reply)) {
            fail("the server did not declare the length of the file, so it could not be known to be complete");
            return;
        }
        declared = length.bytes;
        if (declared)
            scheduleDeadline(*declared);
    };
    auto store = [&] {
        checkHeaders(false);
        if (!failure.isEmpty())
            return; // nothing more is kept, and an aborted reply is no longer open for reading
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty())
            return;
        received += chunk.size();
        if (received > self->capacity || (declared && received > *declared)) {
            fail("the file is larger than the cache (or than the server declared)");
            return;
        }
        if (!file.isOpen() && !file.open(QIODevice::WriteOnly)) {
            fail("the cache cannot write " + target + ": " + file.errorString());
            return;
        }
        if (file.write(chunk) != chunk.size()) {
            fail("the cache could not write the file: " + file.errorString());
            return;
        }
        if (!declared)
            scheduleDeadline(received); // no length: the allowance grows with what arrives
    };
    scheduleDeadline(0);
    auto headers = QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), [&] { checkHeaders(false); });
    auto connection = QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), store);
    if (!reply->isFinished())
        co_await qCoro(reply.get(), &QNetworkReply::finished);
    store();
    QObject::disconnect(headers);
    QObject::disconnect(connection);
    deadline.reset();

    if (failure.isEmpty() && reply->error() != QNetworkReply::NoError)
        failure = "the download failed: " + reply->errorString();
    checkHeaders(true); // a reply that finished before any signal
    if (failure.isEmpty() && declared && *declared != received)
        failure = QStringLiteral("the download ended after %1 of %2 bytes").arg(received).arg(*declared);
    if (failure.isEmpty() && received == 0)
        failure = "the server sent an empty file";
    if (!failure.isEmpty()) {
        if (file.isOpen())
            file.cancelWriting();
        throw FileCacheError(failure.toStdString());
    }
    if (!file.commit())
        throw FileCacheError("the cache could not store the file: " + file.errorString().toStdString());
    touch(target);
    self->evict(target);
    co_return target;
}

DiskFileCache::DiskFileCache() : DiskFileCache(defaultFolder()) {}

DiskFileCache::DiskFileCache(QString folder, std::int64_t capacityBytes, Clock* clock)
    : _state(std::make_shared<State>())
{
    _state->folder = QDir(folder).absolutePath();
    _state->clock = clock ? clock : &Clock::system();
    _state->capacity = std::max<std::int64_t>(capacityBytes, 0);
    QDir().mkpath(_state->folder);
    _state->removeStaleTemporaries();
}

// Downloads under way finish on their own: they hold the state.
DiskFileCache::~DiskFileCache() = default;

QString DiskFileCache::defaultFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).absoluteFilePath("tracks");
}

QString DiskFileCache::folder() const { return _state->folder; }

QString DiskFileCache::pathFor(const QString& key) const { return _state->pathFor(key); }

QCoro::Task<std::optional<QString>> DiskFileCache::lookup(QString key)
{
    // Answered at once: the files themselves are the index.
    const QString path = _state->pathFor(key);
    const QFileInfo info(path);
    if (!info.isFile() || info.size() == 0)
        co_return std::nullopt;
    touch(path);
    co_return path;
}

QCoro::Task<QString> DiskFileCache::download(QString address, QString key)
{
    if (key.isEmpty())
        throw FileCacheError("a cache key must not be empty");
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty())
        throw FileCacheError("the cache downloads only http and https addresses");

    auto state = _state;
    if (std::shared_ptr<Flight> running = state->flights.value(key)) {
        // A named awaiter: g++ 12 mishandles temporaries inside co_await operands.
        FlightAwaiter joined{std::move(running)};
        QString path = co_await joined;
        co_return path;
    }

    auto flight = std::make_shared<Flight>();
    state->flights.insert(key, flight);
    try {
        flight->path = co_await State::transfer(state, url, key);
    } catch (...) {
        flight->error = std::current_exception();
    }
    state->flights.remove(key);
    flight->settle();
    if (flight->error)
        std::rethrow_exception(flight->error);
    QString path = flight->path;
    co_return path;
}

} // namespace velmora
