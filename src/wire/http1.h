#pragma once

// HTTP/1.1 on the client's side, without any socket: the bytes of one request, and a
// reader that takes a response's bytes as they arrive.
//
//   const auto request = formatHttp1Request("POST", url, {{"Content-Type", "application/json"}}, body);
//   if (request) socket.write(*request);           // else request.error().message
//   Http1ResponseReader reader;
//   … on every read: reader.feed(socket.readAll());
//   … when the server closes the connection: reader.finish();
//   if (reader.state() == Http1ResponseReader::State::done) use(reader.status(), reader.body());
//   if (reader.state() == Http1ResponseReader::State::failed) log(reader.error());
//
// A response is hostile input: the head and the body have size limits, and anything the
// protocol does not allow fails the reader (never an exception). Interim 1xx responses
// are skipped; the reader keeps no bytes past the response's end (the connection is not
// to be used again when there were any: see extraBytes()).

#include "wire/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QUrl>

#include <string>
#include <utility>
#include <vector>

namespace velmora::wire {

using Http1Headers = std::vector<std::pair<QByteArray, QByteArray>>;

// The bytes of a request for `url` (http or https; the path and query as the target, the
// authority as Host) with `headers`, and `body` with its Content-Length. Fails for an
// address without a host, a header name that is no token, or a value holding a line break
// or a NUL (which would start a header of its own).
Result<QByteArray> formatHttp1Request(QByteArrayView method, const QUrl& url, const Http1Headers& headers,
                                      const QByteArray& body);

struct Http1Limits {
    qsizetype maxHeadBytes = 64 * 1024;       // status line and headers, each head
    qsizetype maxBodyBytes = 10 * 1024 * 1024; // the body without its framing
};

class Http1ResponseReader {
public:
    enum class State {
        head,   // the status line and headers are coming
        body,   // the body is coming
        done,   // the response is complete
        failed, // the bytes broke the protocol or a limit; error() says how
    };

    explicit Http1ResponseReader(Http1Limits limits = {});

    // Takes the next bytes of the connection; the state after them.
    State feed(QByteArrayView bytes);
    // The server closed the connection: that ends a body without a length; anything else
    // unfinished fails.
    State finish();

    State state() const { return _state; }
    // Whether any byte of the response arrived.
    bool started() const { return _started; }
    const std::string& error() const { return _error; }

    // Of a done response: the final status, the body (de-chunked), its headers (names in
    // lower case), and whether the connection may carry the next request.
    int status() const { return _status; }
    const QByteArray& body() const { return _body; }
    const Http1Headers& headers() const { return _headers; }
    bool keepAlive() const { return _keepAlive; }
    // Bytes that came after the response's end (none from a server that waits for the
    // next request).
    qsizetype extraBytes() const { return _extra; }

private:
    enum class Framing { none, length, chunked, close };
    enum class ChunkStep { size, data, dataEnd, trailer };

    void run();
    bool readHead();
    bool readChunked();
    void fail(std::string message);
    // The next line of _pending from _at, without its line break; false when the line is
    // not complete yet or grows past `limit`.
    bool takeLine(QByteArray& line, qsizetype limit);

    Http1Limits _limits;
    State _state = State::head;
    bool _started = false;
    std::string _error;

    QByteArray _pending; // received, not yet consumed from _at on
    qsizetype _at = 0;
    qsizetype _headBytes = 0;

    int _status = 0;
    Http1Headers _headers;
    bool _keepAlive = false;
    Framing _framing = Framing::none;
    qint64 _left = 0; // of the declared length, or of the current chunk
    ChunkStep _chunkStep = ChunkStep::size;
    qsizetype _trailerBytes = 0;
    QByteArray _body;
    qsizetype _extra = 0;
};

} // namespace velmora::wire
