/*
 * Judges one download from its HTTP events without doing any I/O: head() gets each answer's status
 * and headers, body() the size of each chunk, end() the close of a transfer, and expire() the
 * firing of a timer. The state sits in _step. It is go while the answer is acceptable and redirect
 * after a valid Location, which end() turns back to go for the next request. It ends as complete
 * or failed, and from then on every call returns that state unchanged. The deadline is the earlier
 * of a minimum-rate allowance over the declared or received size and a stall limit after the last
 * progress; callers re-arm their timer from deadline().
 */
#include "platform/detail/download_check.h"

#include <algorithm>

namespace velmora::detail {
namespace {

bool isRedirect(int status)
{
    // Only these statuses are followed through a Location header. Any other non-200 status, 300
    // and 304 included, fails in head().
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isHttpAddress(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

// The length the server declared: none when it sent no Content-Length, nullopt in
// `valid` when it sent one that is not a decimal number or several that disagree.
struct DeclaredLength {
    std::optional<std::int64_t> bytes;
    bool valid = true;
};

DeclaredLength declaredLength(const HttpHeaders& headers)
{
    // Each part must be 1 to 18 ASCII digits, so toLongLong cannot overflow int64. "100, 100"
    // gives 100, while "100, 200", "12a" or an empty part makes the whole length invalid.
    DeclaredLength out;
    for (const auto& [name, value] : headers) {
        if (name != "content-length")
            continue;
        // Repeated headers may also arrive joined by commas.
        for (const QByteArray& part : value.split(',')) {
            const QByteArray text = part.trimmed();
            const bool digits = !text.isEmpty() && text.size() <= 18
                                && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!digits || (out.bytes && *out.bytes != text.toLongLong())) {
                out.valid = false;
                return out;
            }
            out.bytes = text.toLongLong();
        }
    }
    return out;
}

// Whether the body is chunked: "chunked" is the last of the transfer codings.
bool isChunked(const HttpHeaders& headers)
{
    bool chunked = false;
    for (const auto& [name, value] : headers) {
        if (name != "transfer-encoding")
            continue;
        const QList<QByteArray> codings = value.split(',');
        // Only the last transfer-encoding header counts, and only its last coding: "gzip, chunked"
        // is chunked, "chunked, gzip" is not.
        chunked = codings.last().trimmed().compare("chunked", Qt::CaseInsensitive) == 0;
    }
    return chunked;
}

const QByteArray* headerValue(const HttpHeaders& headers, const char* name)
{
    // Returns the first header of that name. The name must match exactly, in the same lowercase
    // the other lookups here use.
    for (const auto& [n, value] : headers)
        if (n == name)
            return &value;
    return nullptr;
}

} // namespace

DownloadCheck::DownloadCheck(QUrl address, Rules rules) : _address(std::move(address)), _rules(rules)
{
    // A rate floor of at least 1 keeps deadline() from dividing by zero or by a negative rate.
    _rules.minimumBytesPerSecond = std::max<std::int64_t>(_rules.minimumBytesPerSecond, 1);
}

DownloadCheck::Step DownloadCheck::head(int status, const HttpHeaders& headers, Duration at)
{
    if (_step != Step::go)
        return _step;
    // The head counts as progress, so the stall limit starts afresh for each answer, redirects
    // included.
    _lastProgress = at;
    if (isRedirect(status))
        return redirectTo(headers);
    // A final answer was seen: from here each rule either fails the download or leaves it at go.
    _headSeen = true;
    if (status != 200)
        return fail(QStringLiteral("the server answered with status %1").arg(status));
    const DeclaredLength length = declaredLength(headers);
    if (!length.valid)
        return fail(QStringLiteral("the server's Content-Length is not one valid length"));
    _chunked = isChunked(headers);
    // Exactly one framing must be known for end() to judge completeness: either a length to
    // compare with the byte count, or chunked framing that ends with a clean close.
    if (_chunked && length.bytes)
        return fail(QStringLiteral("the server declared both a length and chunked framing"));
    if (!_chunked && !length.bytes)
        return fail(QStringLiteral("the server did not declare the length of the file, so it could not be known to be complete"));
    // An oversize file is refused from its declared size alone, before any byte of it arrives.
    if (length.bytes && *length.bytes > _rules.capacity)
        return fail(QStringLiteral("the file (%1 bytes) is larger than the cache").arg(*length.bytes));
    _declared = length.bytes;
    return _step;
}

DownloadCheck::Step DownloadCheck::redirectTo(const HttpHeaders& headers)
{
    const QByteArray* location = headerValue(headers, "location");
    if (!location)
        return fail(QStringLiteral("a redirect without a location"));
    // A relative Location is resolved against the current address, which after earlier redirects
    // is the last target.
    const QUrl target = _address.resolved(QUrl::fromEncoded(*location, QUrl::StrictMode));
    if (!isHttpAddress(target))
        return fail(QStringLiteral("a redirect to an address that is not http or https"));
    // Only a step down from https is refused; a redirect from http to https is followed.
    if (_address.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        && target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return fail(QStringLiteral("a redirect from https down to http"));
    // The counter rises before the check, so with maxRedirects 10 the tenth redirect is followed
    // and the eleventh fails.
    if (++_redirects > _rules.maxRedirects)
        return fail(QStringLiteral("more than %1 redirects").arg(_rules.maxRedirects));
    _address = target;
    _step = Step::redirect;
    return _step;
}

DownloadCheck::Step DownloadCheck::body(std::int64_t bytes, Duration at)
{
    if (_step != Step::go)
        return _step;
    if (!_headSeen)
        return fail(QStringLiteral("a body before its head"));
    _received += bytes;
    // Capacity is checked before the declared length, so an oversize chunked body, which declares
    // no length, fails with the cache message.
    if (_received > _rules.capacity)
        return fail(QStringLiteral("the file is larger than the cache"));
    if (_declared && _received > *_declared)
        return fail(QStringLiteral("the file is larger than the server declared"));
    // A chunk that arrives after the deadline fails even though bytes came. A chunk in time moves
    // _lastProgress and so pushes the stall limit out.
    if (at > deadline())
        return expire(at);
    _lastProgress = at;
    return _step;
}

DownloadCheck::Step DownloadCheck::end(bool clean, const QString& why)
{
    // This is the only place where redirect turns back to go, so end() must follow every request
    // before the next one starts.
    if (_step == Step::redirect) {
        // The next answer starts afresh.
        _step = Step::go;
        _headSeen = false;
        return Step::redirect;
    }
    if (_step != Step::go)
        return _step;
    if (!clean)
        return fail(QStringLiteral("the download failed: ") + why);
    if (!_headSeen)
        return fail(QStringLiteral("the answer had no head"));
    // A chunked answer has no _declared, so any byte count passes here; an empty body still fails
    // on the next check, whatever the framing.
    if (_declared && *_declared != _received)
        return fail(QStringLiteral("the download ended after %1 of %2 bytes").arg(_received).arg(*_declared));
    if (_received == 0)
        return fail(QStringLiteral("the server sent an empty file"));
    _step = Step::complete;
    return _step;
}

DownloadCheck::Step DownloadCheck::expire(Duration at)
{
    // A timer set for a deadline that has since moved later does nothing. Only a due time at or
    // past the current deadline fails the download.
    if (_step != Step::go || at < deadline())
        return _step;
    return fail(QStringLiteral("the download was slower than %1 bytes per second (%2 bytes received)")
                    .arg(_rules.minimumBytesPerSecond)
                    .arg(_received));
}

DownloadCheck::Step DownloadCheck::fail(QString why)
{
    // The first failure wins and keeps its message, and a completed download can no longer be
    // failed.
    if (_step == Step::failed || _step == Step::complete)
        return _step;
    _failure = std::move(why);
    _step = Step::failed;
    return _step;
}

Duration DownloadCheck::deadline() const
{
    // Without a declared size the rate allowance grows with what has arrived. A declared 2'000'000
    // bytes at 1'000 bytes per second gives a Duration count of 2'000'000'000 beyond grace, and
    // the earlier of that and last progress plus stall is returned.
    const std::int64_t allowed = _declared ? *_declared : _received;
    const Duration byRate = _rules.grace + Duration(allowed * 1'000'000 / _rules.minimumBytesPerSecond);
    return std::min(byRate, _lastProgress + _rules.stall);
}

} // namespace velmora::detail
