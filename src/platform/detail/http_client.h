#pragma once

// The one HTTP client of the product (the callable-function and authentication calls, the
// file cache's downloads): libcurl's multi interface on the calling thread's event loop
// (platform/detail/curl_multi.h), with the call's time on a Clock.
//
// Connections are kept between calls (for `idleLifetime` on the Clock, or until the
// server lets them go): a call on an open connection costs one round trip, without the
// connection's set-up or TLS handshake. Requests go out with Nagle's algorithm off, over
// HTTP/1.1.
//
// https addresses are spoken to over TLS with the peer and its name verified (curl's
// defaults, never switched off), http ones in the clear (the deployment settings allow
// that only for emulators); no other scheme is spoken. Redirects are not followed (a 3xx
// is the answer), nor are calls retried, but for one case: a request on a kept
// connection that the server had closed, or closes before any byte of its answer, is sent
// again once on a new connection, as curl does for every request. For a POST that means
// the server may have acted on the first one: a sign-up so repeated leaves an anonymous
// account nobody signs in to again, which is the worst it does.
//
// curl reads the proxy variables of the environment (https_proxy …) by itself.

#include "support/clock.h"
#include "support/duration.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::detail {

// Header names and values; names of a response's headers are in lower case.
using HttpHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

struct HttpLimits {
    qsizetype maxHeadBytes = 64 * 1024;        // status line and headers, each head
    qsizetype maxBodyBytes = 10 * 1024 * 1024; // the body without its framing
};

struct HttpOutcome {
    enum class Failure {
        none,        // an answer came: status and body
        unreachable, // no connection, TLS failure, or the connection went before the answer's end
        timedOut,    // no whole answer within the time-out
        badReply,    // the answer broke HTTP/1.1 or the size limits
        badRequest,  // the address or a header cannot be sent
        abandoned,   // the client was destroyed first
        cancelled,   // the caller ended it: its receiver refused the answer, or it cancelled
    };

    Failure failure = Failure::none;
    int status = 0;
    QByteArray body; // of a post; a receiver took a get's
    // What failed, for the log; never holds a header of the request.
    std::string diagnostic;
};

struct HttpClientOptions {
    // How long an idle connection is kept for the next call.
    Duration idleLifetime = seconds(120);
    HttpLimits limits;
    // A file of the only certificate authorities to trust instead of the system's; for
    // tests, which run servers of their own authority. Verification stays on either way.
    QString caFile;
};

// Takes an answer as it arrives, for a body that goes elsewhere than into memory. Both
// run inside the client's transfer: neither may call the client, nor cancel.
struct HttpReceiver {
    // The final head (not an interim 1xx one): its status and headers. False ends the
    // transfer, as cancelled.
    std::function<bool(int status, const HttpHeaders& headers)> head;
    // The body's next bytes, without their framing. False ends the transfer, as cancelled.
    std::function<bool(QByteArrayView bytes)> body;
};

// Ends a call from outside before its end (a deadline of the caller's own): the call ends
// as cancelled. Copies share one state; cancelling a call that ended does nothing.
class HttpCancel {
public:
    HttpCancel();
    void cancel() const;

private:
    friend class HttpClient;
    std::shared_ptr<std::function<void()>> _hook;
};

class HttpClient {
public:
    explicit HttpClient(Clock& clock, HttpClientOptions options = {});
    // Calls still on their way end as abandoned.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // POSTs `body` with `headers` (Host and Content-Length are added) to `url`; the whole
    // call, connecting included, has `timeout`. Header names must be tokens and values
    // free of line breaks and NULs (else badRequest, nothing sent).
    QCoro::Task<HttpOutcome> post(QUrl url, HttpHeaders headers, QByteArray body, Duration timeout);

    // GETs `url` with `headers`, handing the answer to `receiver` as it arrives; the body
    // limit does not apply (the receiver keeps its own). No time-out of its own: the caller
    // ends it with `cancel` (one per call). A success means the answer ended as its framing
    // says (its length, or a chunked body's last chunk) or, without either, at the
    // server's close.
    QCoro::Task<HttpOutcome> get(QUrl url, HttpHeaders headers, HttpReceiver receiver, HttpCancel cancel);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace velmora::detail
