#include "platform/file_cache.h"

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
#include <vector>

namespace velmora {

namespace {

constexpr int transferTimeoutMs = 30'000; // without a byte received
constexpr qint64 staleTemporaryAgeSeconds = 24 * 3600;

bool isStoredName(const QString& name)
{
    if (name.size() != 64)
        return false;
    return std::all_of(name.begin(), name.end(), [](QChar c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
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

    // Leftovers of downloads interrupted by a crash.
    void removeStaleTemporaries() const
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden)) {
            if (!isStoredName(info.fileName()) && info.lastModified().secsTo(now) > staleTemporaryAgeSeconds)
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

    QSaveFile file(target);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        throw FileCacheError("the cache cannot write " + target.toStdString() + ": " + file.errorString().toStdString());

    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(self->nam().get(request));
    qint64 received = 0;
    QString failure;
    auto store = [&] {
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty() || !failure.isEmpty())
            return;
        received += chunk.size();
        if (received > self->capacity)
            failure = "the file is larger than the cache";
        else if (file.write(chunk) != chunk.size())
            failure = "the cache could not write the file: " + file.errorString();
        if (!failure.isEmpty()) // not from within its own signal: abort() finishes at once
            QMetaObject::invokeMethod(reply.get(), &QNetworkReply::abort, Qt::QueuedConnection);
    };
    auto connection = QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), store);
    if (!reply->isFinished())
        co_await qCoro(reply.get(), &QNetworkReply::finished);
    store();
    QObject::disconnect(connection);

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (failure.isEmpty() && reply->error() != QNetworkReply::NoError)
        failure = "the download failed: " + reply->errorString();
    if (failure.isEmpty() && status != 200)
        failure = QStringLiteral("the server answered with status %1").arg(status);
    if (failure.isEmpty() && length.isValid() && length.toLongLong() != received)
        failure = QStringLiteral("the download ended after %1 of %2 bytes").arg(received).arg(length.toLongLong());
    if (failure.isEmpty() && received == 0)
        failure = "the server sent an empty file";
    if (!failure.isEmpty()) {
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

DiskFileCache::DiskFileCache(QString folder, std::int64_t capacityBytes) : _state(std::make_shared<State>())
{
    _state->folder = QDir(folder).absolutePath();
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

std::optional<QString> DiskFileCache::lookup(const QString& key)
{
    const QString path = _state->pathFor(key);
    const QFileInfo info(path);
    if (!info.isFile() || info.size() == 0)
        return std::nullopt;
    touch(path);
    return path;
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
    co_return flight->path;
}

} // namespace velmora
