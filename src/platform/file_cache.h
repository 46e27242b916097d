#pragma once

// The local store of downloaded track files.

#include "support/duration.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velmora {

class Clock;

// A download that was refused (an address that is not http/https, an empty key, a file
// declared larger than the cache) or did not complete (network error, a status other
// than 200, a body not proven complete, a transfer slower than the cache allows, a
// full disk).
class FileCacheError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FileCache {
public:
    virtual ~FileCache() = default;

    // The absolute path of the file stored under `key`, or none. Only complete files are
    // ever found. Counts as a use of the file for the cache's eviction order. A cache may
    // answer later than at once (one that reads an index from disk or from another
    // thread); callers treat it as a wait like any other.
    virtual QCoro::Task<std::optional<QString>> lookup(QString key) = 0;

    // Downloads `address` (http or https) and stores it under `key`, replacing what was
    // stored there; completes with the stored file's path, fails with FileCacheError.
    // While a download of `key` is under way, further downloads of `key` share it.
    virtual QCoro::Task<QString> download(QString address, QString key) = 0;
};

// The cache on disk: one file per key, named by the SHA-256 of the key (never by the key
// itself), written to a temporary file in the same folder and renamed only once it is
// complete and verified. The least recently used files go when the total passes the
// capacity. Opening a cache removes leftover temporaries of interrupted downloads
// (older than a day); no other file of the folder is ever touched.
//
// Downloads go through the backend clients' HTTP client (platform/detail/http_client.h),
// one shared by the cache's downloads; the rules each download keeps are
// platform/detail/download_check.h's. A body counts as complete only when it is proven so:
// its one valid Content-Length matches what arrived, or its chunked framing ended with the
// last chunk. A body that just stops (no length, the connection closed) is refused, as is
// a declared length above the capacity, before anything is written; the capacity also
// holds as the bytes arrive. Redirects lead only to http(s), never from https to http. A
// download must keep an average of minimumBytesPerSecond after a start-up allowance of
// downloadGrace: with a declared length that makes an overall deadline of downloadGrace +
// length / minimumBytesPerSecond (a 10 MB track: about 11 minutes), besides 30 s at most
// without any byte; both on the cache's Clock.
class DiskFileCache final : public FileCache {
public:
    static constexpr std::int64_t defaultCapacityBytes = std::int64_t(2) * 1024 * 1024 * 1024;
    static constexpr std::int64_t minimumBytesPerSecond = 16 * 1024;
    static constexpr Duration downloadGrace = seconds(30);

    // The application's track cache: <XDG cache>/velmora/velmora_client/tracks.
    DiskFileCache();
    // `clock` times the download deadlines (Clock::system() when none).
    explicit DiskFileCache(QString folder, std::int64_t capacityBytes = defaultCapacityBytes, Clock* clock = nullptr);
    ~DiskFileCache() override;
    DiskFileCache(const DiskFileCache&) = delete;
    DiskFileCache& operator=(const DiskFileCache&) = delete;

    QCoro::Task<std::optional<QString>> lookup(QString key) override;
    QCoro::Task<QString> download(QString address, QString key) override;

    QString folder() const;
    // Where the file of `key` is (or would be) stored.
    QString pathFor(const QString& key) const;
    // The folder under QStandardPaths::CacheLocation.
    static QString defaultFolder();

    struct State;

private:
    std::shared_ptr<State> _state;
};

} // namespace velmora
