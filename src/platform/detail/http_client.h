#pragma once

// The REST clients' HTTP/1.1 client: one POST at a time per connection, with an overall
// time-out on a Clock, on sockets of the calling thread.
//
// Connections are kept between calls (for `idleLifetime`, or until the server lets them
// go): a call on an open connection costs one round trip, without the connection's
// set-up or TLS handshake. Requests go out in one write with Nagle's algorithm off, and
// answers are read as they arrive, on the caller's event loop: no thread of Qt's network
// access stands between the call and its socket.
//
// https addresses are spoken to over TLS with the peer verified, http ones in the clear
// (the deployment settings allow that only for emulators). Redirects are not followed
// (a 3xx is the answer), nor are calls retried, but for one case: a request on a kept
// connection that the server had closed, or closes before any byte of its answer, is sent
// again once on a new connection, as every HTTP client does.

#include "support/clock.h"
#include "support/duration.h"
#include "wire/http1.h"

#include <QByteArray>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <memory>
#include <string>

namespace velmora::detail {

struct HttpOutcome {
    enum class Failure {
        none,        // an answer came: status and body
        unreachable, // no connection, TLS failure, or the connection went before the answer's end
        timedOut,    // no whole answer within the time-out
        badReply,    // the answer broke HTTP/1.1 or the size limits
        badRequest,  // the address or a header cannot be sent
        abandoned,   // the client was destroyed first
    };

    Failure failure = Failure::none;
    int status = 0;
    QByteArray body;
    // What failed, for the log; never holds a header of the request.
    std::string diagnostic;
};

struct HttpClientOptions {
    // How long an idle connection is kept for the next call.
    Duration idleLifetime = seconds(120);
    wire::Http1Limits limits;
};

class HttpClient {
public:
    explicit HttpClient(Clock& clock, HttpClientOptions options = {});
    // Calls still on their way end as abandoned.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // POSTs `body` with `headers` (Host and Content-Length are added) to `url`; the whole
    // call, connecting included, has `timeout`.
    QCoro::Task<HttpOutcome> post(QUrl url, wire::Http1Headers headers, QByteArray body, Duration timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace velmora::detail
