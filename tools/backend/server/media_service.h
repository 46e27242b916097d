#pragma once

// Registered media files and their short-lived signed addresses.
//
// A media item is named by its kind and id: ("song", songId) or ("announcement",
// "<userId>/<announcementId>"). Its address is
//   <base>/media/<kind>/<id>?exp=<unix seconds>&sig=<hex HMAC-SHA256 of "kind/id/exp">
// signed with a key made at start-up. Files are served only from the paths registered
// through the admin endpoint, never from a path read off the address.

#include "http_server.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <chrono>
#include <optional>

namespace velmora::backend {

class MediaService {
public:
    static constexpr std::chrono::seconds kUrlLifetime{600};

    MediaService();

    void setBaseUrl(const QString& base) { _base = base; }

    // Registers a file; an error text when the arguments are unfit.
    std::optional<QString> registerFile(const QString& kind, const QString& id, const QString& userId,
                                        const QString& file, const QByteArray& contentType);
    bool has(const QString& kind, const QString& mediaId) const;
    // The signed address of a registered item, valid for kUrlLifetime.
    QString signedUrl(const QString& kind, const QString& mediaId) const;
    int count() const { return int(_files.size()); }

    // Serves GET and HEAD under /media/; false for other paths.
    bool handle(const HttpRequest& request, HttpResponder& responder);

private:
    struct Entry {
        QString file;
        QByteArray contentType;
    };
    QByteArray signature(const QString& kind, const QString& mediaId, qint64 exp) const;

    QByteArray _key;
    QString _base;
    QHash<QString, Entry> _files; // "kind/mediaId" -> file
};

// An id fit for a document path segment and an address: not empty, no "/", not "." or
// "..", no control characters, at most 1500 bytes.
bool isValidId(const QString& id);

} // namespace velmora::backend
