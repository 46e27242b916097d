/*
 * Writes HTTP/1.1 requests and reads responses incrementally. formatHttp1Request checks the URL,
 * the method and the headers, and writes a Host and a Content-Length header around the caller's
 * own. Http1ResponseReader is a push parser: feed appends bytes to _pending, and run drives
 * readHead line by line and then reads the body by the framing the head chose (length, chunked or
 * until close), with _at marking how far _pending is consumed. finish reports that the connection
 * closed. Once done, further bytes are only counted in _extra; once failed, buffered data is
 * dropped and only the message is kept.
 */
#include "wire/http1.h"

#include <algorithm>
#include <cctype>

namespace velmora::wire {
namespace {

// The longest chunk-size line (the size and any extensions) a reader takes.
constexpr qsizetype kMaxChunkLine = 1024;
// Hex digits of a chunk size: 15 hold any size below 2^60 without overflow.
constexpr int kMaxChunkDigits = 15;
// Decimal digits of a Content-Length: 18 hold any length below 10^18 without overflow.
constexpr int kMaxLengthDigits = 18;

// The token characters of HTTP: letters, digits and the listed symbols.
bool isTokenChar(char c)
{
    if (std::isalnum(static_cast<unsigned char>(c)))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(QByteArrayView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// The digit cap keeps the later toInt and toLongLong conversions within range.
bool isDigits(QByteArrayView text, int maxDigits)
{
    return !text.isEmpty() && text.size() <= maxDigits
           && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whether the comma-separated list `value` holds `token` (case-insensitive).
bool listHolds(const QByteArray& value, QByteArrayView token)
{
    for (const QByteArray& item : value.split(','))
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

std::string number(qint64 n)
{
    return std::to_string(n);
}

} // namespace

Result<QByteArray> formatHttp1Request(QByteArrayView method, const QUrl& url, const Http1Headers& headers,
                                      const QByteArray& body)
{
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
        return WireError{"not an http or https address with a host"};
    if (!isToken(method))
        return WireError{"not a request method"};

    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':')) // an IPv6 literal
        host = '[' + host + ']';
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    if (url.port() != -1 && url.port() != defaultPort)
        host += ':' + QByteArray::number(url.port());
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    // A request target cannot be empty, so a URL without a path asks for "/".
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();

    QByteArray request;
    request.reserve(256 + body.size());
    request += method.toByteArray() + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : headers) {
        if (!isToken(name))
            return WireError{"a header name that is no token"};
        // Keeps a value from ending its header line early and adding lines of its own.
        if (value.contains('\r') || value.contains('\n') || value.contains('\0'))
            return WireError{"the value of the " + name.toStdString() + " header holds a line break or a NUL"};
        request += name + ": " + value + "\r\n";
    }
    // Written for every request, including "Content-Length: 0" for an empty body.
    request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    request += body;
    return request;
}

Http1ResponseReader::Http1ResponseReader(Http1Limits limits) : _limits(limits) {}

Http1ResponseReader::State Http1ResponseReader::feed(QByteArrayView bytes)
{
    // Empty input changes nothing, not even _started, so finish still reports that nothing
    // arrived.
    if (bytes.isEmpty())
        return _state;
    _started = true;
    if (_state == State::done) {
        // Bytes after a complete response are counted, never parsed.
        _extra += bytes.size();
        return _state;
    }
    if (_state == State::failed)
        return _state;
    _pending.append(bytes);
    run();
    return _state;
}

Http1ResponseReader::State Http1ResponseReader::finish()
{
    // Only a body framed by the close may end at the close; any other unfinished state becomes a
    // failure.
    switch (_state) {
    case State::head:
        fail(_started ? "the connection closed within the response's head"
                      : "the connection closed before any response");
        break;
    case State::body:
        if (_framing == Framing::close) {
            _keepAlive = false;
            _state = State::done;
        } else {
            fail("the connection closed within the response's body");
        }
        break;
    case State::done:
    case State::failed:
        break;
    }
    return _state;
}

void Http1ResponseReader::fail(std::string message)
{
    _state = State::failed;
    _error = std::move(message);
    // A failed reader keeps no buffered input or partial body, only its message.
    _pending.clear();
    _at = 0;
    _body.clear();
}

// The limit covers the line with its LF, measured from _at, and is checked even before the LF
// arrives, so an unterminated long line fails at once instead of growing the buffer. With limit 2,
// "\r\n" passes and "xy\r\n" fails. False means either that more input is needed or that the
// reader failed; callers tell these apart by _state.
bool Http1ResponseReader::takeLine(QByteArray& line, qsizetype limit)
{
    const qsizetype end = _pending.indexOf('\n', _at);
    const qsizetype length = (end < 0 ? _pending.size() : end + 1) - _at;
    if (length > limit) {
        fail("a line of the response is too long");
        return false;
    }
    if (end < 0)
        return false;
    line = _pending.mid(_at, end - _at);
    if (line.endsWith('\r'))
        line.chop(1);
    _at = end + 1;
    return true;
}

void Http1ResponseReader::run()
{
    // Each step returns true when it made progress, so the loop repeats until input runs out; the
    // length and close branches take everything available and stop.
    while (_state == State::head || _state == State::body) {
        if (_state == State::head) {
            if (!readHead())
                break;
            continue;
        }
        if (_framing == Framing::chunked) {
            if (!readChunked())
                break;
            continue;
        }
        const qsizetype available = _pending.size() - _at;
        if (_framing == Framing::length) {
            // With 10 bytes left and 4 available, 4 are taken, 6 remain and the reader stays in
            // body.
            const qsizetype take = qsizetype(std::min<qint64>(_left, available));
            _body.append(QByteArrayView(_pending).sliced(_at, take));
            _at += take;
            _left -= take;
            if (_left == 0)
                _state = State::done;
            break;
        }
        // Until the connection closes.
        if (_body.size() + available > _limits.maxBodyBytes) {
            fail("the response's body exceeds " + number(_limits.maxBodyBytes) + " bytes");
            break;
        }
        _body.append(QByteArrayView(_pending).sliced(_at));
        _at = _pending.size();
        break;
    }
    // Whatever follows the end of this response in the same feed is counted as extra.
    if (_state == State::done)
        _extra += _pending.size() - _at;
    if (_state == State::failed || _state == State::done) {
        _pending.clear();
        _at = 0;
        return;
    }
    // The consumed prefix is removed once per feed, not once per line.
    _pending.remove(0, _at);
    _at = 0;
}

// One line of the head; false when more bytes are needed or the reader failed.
bool Http1ResponseReader::readHead()
{
    const qsizetype before = _at;
    QByteArray line;
    // The budget covers the whole head: with maxHeadBytes 8192 and 8000 already used, the next
    // line may be at most 192 bytes.
    if (!takeLine(line, _limits.maxHeadBytes - _headBytes))
        return false;
    _headBytes += _at - before;

    if (_status == 0) {
        // HTTP/1.x SP 3DIGIT [SP reason]
        const bool version = line.startsWith("HTTP/1.1 ") || line.startsWith("HTTP/1.0 ");
        // The three characters after "HTTP/1.x "; a character after them must be a space, so
        // "HTTP/1.1 2000" is rejected.
        const QByteArray code = line.mid(9, 3);
        if (!version || !isDigits(code, 3) || (line.size() > 12 && line[12] != ' ')) {
            fail("the response does not start with an HTTP/1.x status line");
            return false;
        }
        const int status = code.toInt();
        if (status < 100 || status > 599) {
            fail("the response's status " + number(status) + " is out of range");
            return false;
        }
        _status = status;
        // The minor version digit sets the default: 1.1 keeps the connection, 1.0 does not.
        _keepAlive = line[7] == '1';
        return true;
    }

    if (!line.isEmpty()) {
        if (line[0] == ' ' || line[0] == '\t') {
            fail("the response folds a header over lines");
            return false;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon))) {
            fail("the response has a malformed header");
            return false;
        }
        // Names are lower-cased so the checks below match any spelling.
        _headers.emplace_back(line.left(colon).toLower(), line.mid(colon + 1).trimmed());
        return true;
    }

    // The end of a head.
    if (_status < 200) {
        if (_status == 101) {
            fail("the server switched protocols unasked");
            return false;
        }
        // An interim answer: the final one follows.
        _status = 0;
        // The interim head is forgotten so the next line is read as a status line again, with a
        // fresh byte budget.
        _headers.clear();
        _headBytes = 0;
        return true;
    }

    std::vector<QByteArray> lengths;
    std::vector<QByteArray> codings;
    bool close = false;
    bool keepAlive = false;
    for (const auto& [name, value] : _headers) {
        if (name == "content-length") {
            lengths.push_back(value);
        } else if (name == "transfer-encoding") {
            codings.push_back(value);
        } else if (name == "connection") {
            // A close in any Connection header wins over keep-alive.
            close = close || listHolds(value, "close");
            keepAlive = keepAlive || listHolds(value, "keep-alive");
        }
    }
    // HTTP/1.1 keeps the connection unless told to close it; HTTP/1.0 only when asked to.
    if (close)
        _keepAlive = false;
    else if (keepAlive)
        _keepAlive = true;
    if (!codings.empty()) {
        // Only chunked is ever sent to a client that asks for no coding.
        QByteArray joined = codings.front();
        for (std::size_t i = 1; i < codings.size(); ++i)
            joined += ',' + codings[i];
        // All Transfer-Encoding values are joined first, so "gzip" and "chunked" in separate
        // headers give "gzip,chunked" and fail, and so does "chunked, chunked".
        if (joined.trimmed().compare("chunked", Qt::CaseInsensitive) != 0) {
            fail("the response has a transfer coding other than chunked");
            return false;
        }
        if (!lengths.empty()) // a length beside chunked framing: the connection is not trusted again
            _keepAlive = false;
    }
    // These statuses have no body whatever the framing headers say; the coding check above still
    // applies to them.
    if (_status == 204 || _status == 304) {
        _framing = Framing::none;
        _state = State::done;
        return true;
    }
    if (!codings.empty()) {
        _framing = Framing::chunked;
        _chunkStep = ChunkStep::size;
        _state = State::body;
        return true;
    }
    if (!lengths.empty()) {
        for (const QByteArray& length : lengths) {
            // Every Content-Length must be the same plain digit string: "10" beside "010"
            // conflicts, and "10, 10" in one header is not digits.
            if (!isDigits(length, kMaxLengthDigits) || length != lengths.front()) {
                fail("the response's Content-Length is invalid or conflicting");
                return false;
            }
        }
        // At most 18 digits, so the value fits a qint64.
        _left = lengths.front().toLongLong();
        if (_left > _limits.maxBodyBytes) {
            fail("the response's body exceeds " + number(_limits.maxBodyBytes) + " bytes");
            return false;
        }
        _framing = Framing::length;
        _state = _left == 0 ? State::done : State::body;
        return true;
    }
    // Without framing headers the body lasts until the connection closes, so the connection cannot
    // be used again.
    _framing = Framing::close;
    _keepAlive = false;
    _state = State::body;
    return true;
}

// One step of a chunked body; false when more bytes are needed or the reader failed.
bool Http1ResponseReader::readChunked()
{
    QByteArray line;
    switch (_chunkStep) {
    case ChunkStep::size: {
        if (!takeLine(line, kMaxChunkLine))
            return false;
        qsizetype digits = 0;
        qint64 size = 0;
        // Reads the leading hex digits and stops at the first other character; "1a;x=y" gives 26.
        while (digits < line.size() && hexValue(line[digits]) >= 0) {
            // A 16th digit fails before the multiply that could overflow.
            if (digits == kMaxChunkDigits) {
                fail("a chunk size of the response is too large");
                return false;
            }
            size = size * 16 + hexValue(line[digits]);
            ++digits;
        }
        const QByteArrayView rest = QByteArrayView(line).sliced(digits);
        // After the size only an extension (';') or white space may follow; extensions are
        // ignored.
        if (digits == 0 || (!rest.isEmpty() && rest[0] != ';' && rest[0] != ' ' && rest[0] != '\t')) {
            fail("the response has a malformed chunk size");
            return false;
        }
        // Counts all chunks together: with 100 of 1000 bytes used, a chunk larger than 900 fails.
        // Subtracting from the limit avoids an overflowing sum.
        if (size > _limits.maxBodyBytes - _body.size()) {
            fail("the response's body exceeds " + number(_limits.maxBodyBytes) + " bytes");
            return false;
        }
        _left = size;
        _chunkStep = size == 0 ? ChunkStep::trailer : ChunkStep::data;
        return true;
    }
    case ChunkStep::data: {
        // Chunk data may arrive in pieces; taking nothing means waiting for more input.
        const qsizetype take = qsizetype(std::min<qint64>(_left, _pending.size() - _at));
        if (take == 0)
            return false;
        _body.append(QByteArrayView(_pending).sliced(_at, take));
        _at += take;
        _left -= take;
        if (_left == 0)
            _chunkStep = ChunkStep::dataEnd;
        return true;
    }
    case ChunkStep::dataEnd:
        // Limit 2 admits only "\r\n" or "\n" as the line; "x\n" passes takeLine but is rejected
        // below.
        if (!takeLine(line, 2))
            return false;
        if (!line.isEmpty()) {
            fail("a chunk of the response does not end where its size says");
            return false;
        }
        _chunkStep = ChunkStep::size;
        return true;
    case ChunkStep::trailer: {
        const qsizetype before = _at;
        // Trailer lines share the head's byte limit through their own counter and are discarded;
        // an empty line ends the response.
        if (!takeLine(line, _limits.maxHeadBytes - _trailerBytes))
            return false;
        _trailerBytes += _at - before;
        if (line.isEmpty())
            _state = State::done;
        return true;
    }
    }
    // Reached only for a value outside the enumerators.
    return false;
}

} // namespace velmora::wire
