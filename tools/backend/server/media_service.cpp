/*
 * Serves registered files under /media/ from addresses that carry an expiry and an HMAC-SHA256
 * signature. registerFile checks its arguments and stores the absolute path and content type under
 * "kind/mediaId". signedUrl signs "kind/mediaId/exp" with a random per-process key and prefixes
 * the base set by setBaseUrl, which must be called first for the addresses to be usable. handle
 * reverses this: it splits the path, checks expiry and signature, looks up the entry, opens the
 * file and hands it to HttpResponder::sendFile, honouring one Range header through parseRange.
 */
#include "media_service.h"

#include "auth_service.h"

#include "wire/jwt.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QUrl>

#include <memory>

namespace velmora::backend {
namespace {

// The first byte offset and byte count to send; handle starts it as the whole file.
struct ByteRange {
    qint64 first = 0;
    qint64 length = 0;
};

// whole leads to 200 with the full file, range to 206 with out filled in, and unsatisfiable to
// 416.
enum class RangeParse { whole, range, unsatisfiable };

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; anything else (several ranges, other
// units, garbage) is ignored and the whole file is sent, as HTTP allows.
RangeParse parseRange(const QByteArray& header, qint64 size, ByteRange& out)
{
    // Blanks are allowed around each part, and both numbers may be empty; the header is read as
    // Latin-1.
    static const QRegularExpression form(QStringLiteral(R"(^\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*$)"));
    const auto match = form.match(QString::fromLatin1(header));
    if (header.isEmpty() || !match.hasMatch())
        return RangeParse::whole;
    const QString a = match.captured(1);
    const QString b = match.captured(2);
    bool okA = true;
    bool okB = true;
    // Suffix form, from a 1200-byte file: "bytes=-500" gives first 700 and length 500, while
    // "bytes=-5000" clamps to first 0 and length 1200. A zero suffix or an empty file is
    // unsatisfiable, and "bytes=-" is treated as no range.
    if (a.isEmpty()) {
        if (b.isEmpty())
            return RangeParse::whole;
        const qint64 suffix = b.toLongLong(&okB);
        if (!okB || suffix == 0 || size == 0)
            return RangeParse::unsatisfiable;
        out.first = std::max<qint64>(0, size - suffix);
        out.length = size - out.first;
        return RangeParse::range;
    }
    const qint64 first = a.toLongLong(&okA);
    // Open-ended form: "bytes=100-" on 1200 bytes gives last 1199 and length 1100. A number too
    // large for toLongLong, or a reversed range such as "bytes=500-100", is ignored and the whole
    // file is sent rather than answering 416.
    qint64 last = b.isEmpty() ? size - 1 : b.toLongLong(&okB);
    if (!okA || !okB || (!b.isEmpty() && last < first))
        return RangeParse::whole;
    if (first >= size)
        return RangeParse::unsatisfiable;
    // An end past the file is clamped: "bytes=0-99999" on 1200 bytes gives length 1200.
    last = std::min(last, size - 1);
    out.first = first;
    out.length = last - first + 1;
    return RangeParse::range;
}

} // namespace

bool isValidId(const QString& id)
{
    // The 1500 limit counts UTF-8 bytes, not characters. The loop that follows refuses only code
    // points below 0x20 and DEL.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String("..") || id.contains(u'/')
        || id.toUtf8().size() > 1500)
        return false;
    for (QChar c : id)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    return true;
}

// The key is random per process, so an address signed before a restart fails the signature check
// afterwards.
MediaService::MediaService() : _key(randomHex(32)) {}

std::optional<QString> MediaService::registerFile(const QString& kind, const QString& id, const QString& userId,
                                                  const QString& file, const QByteArray& contentType)
{
    if (kind != QLatin1String("song") && kind != QLatin1String("announcement"))
        return QStringLiteral("kind must be \"song\" or \"announcement\"");
    if (!isValidId(id))
        return QStringLiteral("id must be a non-empty id without \"/\"");
    if (kind == QLatin1String("announcement") && !isValidId(userId))
        return QStringLiteral("an announcement needs a valid userId");
    const QFileInfo info(file);
    if (!info.isAbsolute() || !info.isFile() || !info.isReadable())
        return QStringLiteral("file must be the absolute path of a readable regular file");
    if (contentType.isEmpty() || contentType.contains('\n') || contentType.contains('\r'))
        return QStringLiteral("contentType must be a MIME type");
    // An announcement's mediaId joins userId and id with "/", which isValidId forbids inside
    // either part, so the join cannot be ambiguous. Registering the same key again replaces the
    // earlier entry.
    const QString mediaId = kind == QLatin1String("song") ? id : userId + u'/' + id;
    _files.insert(kind + u'/' + mediaId, {info.absoluteFilePath(), contentType});
    return std::nullopt;
}

bool MediaService::has(const QString& kind, const QString& mediaId) const
{
    return _files.contains(kind + u'/' + mediaId);
}

QByteArray MediaService::signature(const QString& kind, const QString& mediaId, qint64 exp) const
{
    // exp is part of the signed text, so changing exp in an address makes its sig fail.
    const QByteArray message = (kind + u'/' + mediaId + u'/' + QString::number(exp)).toUtf8();
    return QMessageAuthenticationCode::hash(message, _key, QCryptographicHash::Sha256).toHex();
}

QString MediaService::signedUrl(const QString& kind, const QString& mediaId) const
{
    // An address is good for kUrlLifetime (600 s) from the moment it is signed.
    const qint64 exp = QDateTime::currentSecsSinceEpoch() + kUrlLifetime.count();
    QString path;
    // Each segment is percent-encoded on its own, so the "/" between userId and id stays a path
    // separator while other reserved characters are escaped. handle sees the decoded path and
    // rebuilds the same mediaId.
    for (const QString& segment : mediaId.split(u'/'))
        path += u'/' + QString::fromLatin1(QUrl::toPercentEncoding(segment));
    return _base + QStringLiteral("/media/") + kind + path + QStringLiteral("?exp=") + QString::number(exp)
           + QStringLiteral("&sig=") + QString::fromLatin1(signature(kind, mediaId, exp));
}

bool MediaService::handle(const HttpRequest& request, HttpResponder& responder)
{
    if (!request.path.startsWith(QLatin1String("/media/")))
        return false;
    if (request.method != "GET" && request.method != "HEAD") {
        responder.send(405, "text/plain", "method not allowed\n");
        return true;
    }
    // mid(7) drops "/media/". The first slash ends the kind, and mediaId keeps any later slashes:
    // "/media/announcement/u1/a9" gives kind "announcement" and mediaId "u1/a9".
    const QString rest = request.path.mid(7);
    const qsizetype slash = rest.indexOf(u'/');
    const QString kind = slash < 0 ? rest : rest.left(slash);
    const QString mediaId = slash < 0 ? QString() : rest.mid(slash + 1);
    bool expOk = false;
    const qint64 exp = request.query.queryItemValue("exp").toLongLong(&expOk);
    // Lower-cased so that an upper-case hex signature still matches the lower-case output of
    // toHex.
    const QByteArray sig = request.query.queryItemValue("sig").toLatin1().toLower();
    // A missing or non-numeric exp, a past exp, an empty mediaId and a wrong signature all give
    // the same 403. The comparison runs in constant time, and the lookup happens only after it
    // passes.
    if (!expOk || mediaId.isEmpty() || exp < QDateTime::currentSecsSinceEpoch()
        || !wire::constantTimeEqual(sig, signature(kind, mediaId, exp))) {
        responder.send(403, "text/plain", "forbidden\n");
        return true;
    }
    const auto entry = _files.constFind(kind + u'/' + mediaId);
    if (entry == _files.constEnd()) {
        responder.send(404, "text/plain", "not found\n");
        return true;
    }
    // The unique_ptr closes and frees the file on every early return; release hands ownership to
    // sendFile.
    auto file = std::make_unique<QFile>(entry->file);
    if (!file->open(QIODevice::ReadOnly)) {
        responder.send(404, "text/plain", "not found\n");
        return true;
    }
    // The size comes from the opened file, so a file changed since registration is served at its
    // current length.
    const qint64 size = file->size();
    ByteRange range{0, size};
    switch (parseRange(request.header("range"), size, range)) {
    case RangeParse::unsatisfiable:
        responder.send(416, "text/plain", "range not satisfiable\n",
                       {{"Content-Range", "bytes */" + QByteArray::number(size)}});
        return true;
    case RangeParse::range:
        // The Content-Range end is inclusive: first 700 with length 500 of 1200 bytes gives "bytes
        // 700-1199/1200".
        responder.sendFile(206,
                           {{"Content-Type", entry->contentType},
                            {"Accept-Ranges", "bytes"},
                            {"Content-Range", "bytes " + QByteArray::number(range.first) + '-'
                                                  + QByteArray::number(range.first + range.length - 1) + '/'
                                                  + QByteArray::number(size)}},
                           file.release(), range.first, range.length);
        return true;
    case RangeParse::whole:
        responder.sendFile(200, {{"Content-Type", entry->contentType}, {"Accept-Ranges", "bytes"}}, file.release(),
                           0, size);
        return true;
    }
    return true;
}

} // namespace velmora::backend
