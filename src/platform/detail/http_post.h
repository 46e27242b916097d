#pragma once

// One HTTP POST with an overall time-out on a Clock, for the REST clients.

#include "support/clock.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

#include <QCoro/QCoroTask>

#include <string>

namespace velmora::detail {

struct HttpOutcome {
    bool timedOut = false;
    // The HTTP status; 0 when no HTTP answer came (refused, unreachable, TLS, reset).
    int status = 0;
    QByteArray body;
    // The transport's description of a failure without an HTTP answer.
    std::string transportError;
};

QCoro::Task<HttpOutcome> httpPost(QNetworkAccessManager& network, QNetworkRequest request, QByteArray body,
                                  Clock& clock, Duration timeout);

} // namespace velmora::detail
