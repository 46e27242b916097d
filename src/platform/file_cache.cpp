/*
 * Keeps downloaded files on disk, each named by the SHA-256 hex digest of its key. The files
 * themselves are the index, and their modification times give the order of recent use. download()
 * joins a transfer already running for the same key or starts transfer(), which follows redirects
 * through a DownloadCheck and streams the body into a QSaveFile. The file is committed under its
 * digest name only when the check completes; it is then touched and older files are evicted down
 * to the capacity. lookup() answers from the disk alone and touches a hit, and the shared State
 * outlives the DiskFileCache object while transfers still hold it.
 */
#include "platform/file_cache.h"

#include "platform/detail/download_check.h"
#include "platform/detail/http_client.h"
#include "support/clock.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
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

constexpr Duration kStallTimeout = seconds(30); // without a byte received
constexpr int kMaxRedirects = 10;
// Only temporaries older than this are removed at construction; younger ones stay where they are.
constexpr qint64 staleTemporaryAgeSeconds = 24 * 3600;

bool isHexDigest(QStringView name)
{
    // Lowercase only, matching the output of toHex, so a 64-character name in uppercase is not
    // taken for a stored file.
    return name.size() == 64 && std::all_of(name.begin(), name.end(), [](QChar c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

bool isStoredName(const QString& name) { return isHexDigest(name); }

// The temporary file a download writes before it is renamed into place: the stored
// name, a dot and six letters or digits (QSaveFile's form).
bool isTemporaryName(const QString& name)
{
    // 64 digest characters, a dot at index 64 and six more characters: 71 in all.
    if (name.size() != 64 + 7 || name[64] != u'.' || !isHexDigest(QStringView(name).left(64)))
        return false;
    return std::all_of(name.begin() + 65, name.end(), [](QChar c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

void touch(const QString& path)
{
    std::error_code error;
    // Setting the modification time to now is what makes a file recent for evict(). Failures go
    // into the error code and are ignored.
    std::filesystem::last_write_time(path.toStdString(), std::filesystem::file_time_type::clock::now(), error);
}

// A download in flight, shared by every caller asking for the same key meanwhile.
struct Flight {
    bool done = false;
    QString path;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;

    void settle()
    {
        // done is set before the waiters resume, so an awaiter made later returns at once. The
        // list is swapped out first, so a resumed waiter cannot change the list being walked.
        done = true;
        for (auto waiter : std::exchange(waiters, {}))
            waiter.resume();
    }
};

struct FlightAwaiter {
    std::shared_ptr<Flight> flight;
    // A settled flight lets its caller go on without suspending.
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
    std::unique_ptr<detail::HttpClient> network; // made at the first download
    QHash<QString, std::shared_ptr<Flight>> flights;

    QString pathFor(const QString& key) const
    {
        // Key to UTF-8, then SHA-256, then 64 lowercase hex characters, so any key gives a
        // fixed-length name with no path separators.
        const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex();
        return QDir(folder).absoluteFilePath(QString::fromLatin1(digest));
    }

    detail::HttpClient& http()
    {
        // Made at first use with the clock the constructor set, so nothing runs against the
        // network until a download starts.
        if (!network)
            network = std::make_unique<detail::HttpClient>(*clock);
        return *network;
    }

    // Leftovers of downloads interrupted by a crash: only files of the temporary form
    // (the folder may be shared with other files, which stay).
    void removeStaleTemporaries() const
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files)) {
            // The age is measured from the file's time to now, so a file with a future timestamp
            // has a negative age and stays.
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
        // Oldest modification first, with ties broken by name so the order of removal is the same
        // on every run.
        std::sort(files.begin(), files.end(), [](const QFileInfo& a, const QFileInfo& b) {
            return a.lastModified() != b.lastModified() ? a.lastModified() < b.lastModified() : a.fileName() < b.fileName();
        });
        for (const QFileInfo& info : files) {
            // Stops as soon as the total fits. A file that cannot be removed stays in the total,
            // so the loop goes on to newer files.
            if (total <= capacity)
                break;
            // The file just stored is skipped even when it alone is over the capacity.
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
    using Step = detail::DownloadCheck::Step;
    if (!QDir().mkpath(self->folder))
        throw FileCacheError("the cache folder " + self->folder.toStdString() + " cannot be made");
    const QString target = self->pathFor(key);

    Clock& clock = *self->clock;
    const DateTime started = clock.now();
    // Every time given to the check is measured from the start of the transfer, the same origin
    // its deadline and progress use.
    const auto elapsed = [&clock, started] { return clock.now() - started; };
    detail::DownloadCheck check(std::move(url), {.capacity = self->capacity,
                                                 .minimumBytesPerSecond = DiskFileCache::minimumBytesPerSecond,
                                                 .grace = DiskFileCache::downloadGrace,
                                                 .stall = kStallTimeout,
                                                 .maxRedirects = kMaxRedirects});
    // One request per address: the first, then where each redirect leads.
    for (;;) {
        // Opened at the first byte worth keeping: nothing is written for a refused answer.
        QSaveFile file(target);
        // With no direct-write fallback, the open fails when a temporary cannot be made, so a
        // partial body never sits under the stored name.
        file.setDirectWriteFallback(false);
        const detail::HttpCancel cancel;
        TimerHandle deadline;
        // Set again whenever the check's deadline may have moved. The timer's firing is what
        // says the time has come (not a second reading of the clock, which may have been set).
        const auto arm = [&] {
            const Duration due = check.deadline();
            // The delay is the check's deadline minus the time elapsed. The callback hands
            // expire() the due time it was armed for, so a timer whose deadline has since moved
            // does nothing.
            deadline = clock.singleShot(due - elapsed(), [&check, &cancel, due] {
                // Cancelling makes get() return; end() then returns the failure the check already
                // holds.
                if (check.expire(due) == Step::failed)
                    cancel.cancel();
            });
        };
        detail::HttpReceiver receiver;
        receiver.head = [&](int status, const detail::HttpHeaders& headers) {
            // The timer is re-armed even when the answer is refused, since the deadline may have
            // moved; it is dropped after the request returns.
            const bool more = check.head(status, headers, elapsed()) == Step::go;
            arm();
            return more;
        };
        receiver.body = [&](QByteArrayView bytes) {
            if (check.body(bytes.size(), elapsed()) != Step::go)
                return false;
            // The file opens at the first accepted chunk, so a redirect or a refused answer never
            // creates a temporary.
            if (!file.isOpen() && !file.open(QIODevice::WriteOnly)) {
                check.fail("the cache cannot write " + target + ": " + file.errorString());
                return false;
            }
            if (file.write(bytes.data(), bytes.size()) != bytes.size()) {
                check.fail("the cache could not write the file: " + file.errorString());
                return false;
            }
            arm();
            return true;
        };
        // Armed before the request, so a server that never answers still hits the stall limit.
        arm();
        // The body is stored as sent.
        detail::HttpHeaders headers = {{"Accept-Encoding", "identity"}};
        const detail::HttpOutcome outcome =
            co_await self->http().get(check.address(), std::move(headers), std::move(receiver), cancel);
        // The timer is dropped before end(), so it cannot fire against the next request in the
        // loop.
        deadline.reset();
        const Step step = check.end(outcome.failure == detail::HttpOutcome::Failure::none,
                                    QString::fromStdString(outcome.diagnostic));
        // A redirect discards any body written and loops; check.address() now holds the redirect
        // target.
        if (step == Step::redirect) {
            if (file.isOpen())
                file.cancelWriting();
            continue;
        }
        if (step != Step::complete) {
            if (file.isOpen())
                file.cancelWriting();
            throw FileCacheError(check.failure().toStdString());
        }
        // commit moves the temporary onto the target name, so a reader sees either the whole file
        // or none.
        if (!file.commit())
            throw FileCacheError("the cache could not store the file: " + file.errorString().toStdString());
        break;
    }
    // The new file becomes the most recent, and evict() is told to keep it anyway.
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
    // A negative capacity becomes 0, which makes every finished download evict all other stored
    // files.
    _state->capacity = std::max<std::int64_t>(capacityBytes, 0);
    QDir().mkpath(_state->folder);
    // Runs once, when the cache is made; temporaries left later are only cleared by the next
    // construction.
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
    // A missing file or an empty one is a miss.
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
    // The same rule the check applies to redirect targets, enforced here before any flight exists.
    if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty())
        throw FileCacheError("the cache downloads only http and https addresses");

    // This local copy keeps the state alive across suspensions, even if the cache object is
    // destroyed meanwhile.
    auto state = _state;
    if (std::shared_ptr<Flight> running = state->flights.value(key)) {
        // A named awaiter: g++ 12 mishandles temporaries inside co_await operands.
        FlightAwaiter joined{std::move(running)};
        QString path = co_await joined;
        co_return path;
    }

    auto flight = std::make_shared<Flight>();
    // Registered before the first suspension, so a second call for the same key that arrives while
    // this one waits joins it.
    state->flights.insert(key, flight);
    try {
        flight->path = co_await State::transfer(state, url, key);
    } catch (...) {
        flight->error = std::current_exception();
    }
    // Removed before settling, so a waiter that asks again after it resumes starts a fresh
    // download rather than joining a finished flight.
    state->flights.remove(key);
    flight->settle();
    // The error stays on the flight, so every joined waiter rethrows the same exception as this
    // caller.
    if (flight->error)
        std::rethrow_exception(flight->error);
    QString path = flight->path;
    co_return path;
}

} // namespace velmora
