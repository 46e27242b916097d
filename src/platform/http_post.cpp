/*
 * Sends one POST through a Qt network manager and waits until the reply finishes, is destroyed, or
 * is aborted by the time-out. The result becomes an HttpOutcome: a status and body when an HTTP
 * answer came in time, otherwise a transport error text.
 */
#include "platform/detail/http_post.h"

#include "support/deferred.h"

#include <QNetworkReply>
#include <QPointer>

#include <memory>

namespace velmora::detail {

QCoro::Task<HttpOutcome> httpPost(QNetworkAccessManager& network, QNetworkRequest request, QByteArray body,
                                  Clock& clock, Duration timeout)
{
    // The QPointer goes null if the reply is deleted, which is how an abandoned request is told
    // apart below.
    QPointer<QNetworkReply> reply = network.post(request, body);
    auto timedOut = std::make_shared<bool>(false);
    DeferredSignal finished;
    QObject::connect(reply, &QNetworkReply::finished, reply, [finished] { finished.resolve({}); });
    // A reply deleted unfinished (its manager went) emits no finished: this request then
    // ends as abandoned instead of leaving its awaiter suspended for good.
    QObject::connect(reply, &QObject::destroyed, [finished] { finished.resolve({}); });
    // Aborting makes the reply emit finished, so the wait resumes by the usual path; the shared
    // flag records that the abort came from this deadline.
    TimerHandle deadline = clock.singleShot(timeout, [timedOut, reply] {
        *timedOut = true;
        if (reply)
            reply->abort();
    });
    co_await finished;
    deadline.reset();

    HttpOutcome outcome;
    if (!reply) {
        outcome.transportError = "the request was abandoned";
        co_return outcome;
    }
    // deleteLater, not delete, because the reply is still read below.
    reply->deleteLater();
    outcome.timedOut = *timedOut;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && !outcome.timedOut) {
        outcome.status = status.toInt();
        outcome.body = reply->readAll();
    } else {
        outcome.transportError = reply->errorString().toStdString();
    }
    co_return outcome;
}

} // namespace velmora::detail
