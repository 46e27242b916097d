#include "http_call.h"

#include <QBuffer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <memory>

namespace velmora::stack {

HttpReply httpCall(const QByteArray& method, const QUrl& url, const QByteArray& body,
                   const HttpHeaders& headers, std::chrono::milliseconds timeout)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    bool typed = false;
    for (const auto& [name, value] : headers) {
        request.setRawHeader(name, value);
        typed = typed || name.compare("content-type", Qt::CaseInsensitive) == 0;
    }
    if (!body.isEmpty() && !typed)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));

    QBuffer payload;
    payload.setData(body);
    payload.open(QIODevice::ReadOnly);
    // A manager of the call's own, gone with it: a manager kept for the thread outlived the
    // application object and left the network objects of its last calls behind at exit
    // (LeakSanitizer, now and then). Calls go to 127.0.0.1, where a new connection costs
    // little.
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy); // the stack is only ever on 127.0.0.1
    manager.setAutoDeleteReplies(false);
    std::unique_ptr<QNetworkReply> reply(
        manager.sendCustomRequest(request, method, body.isEmpty() && method == "GET" ? nullptr : &payload));

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        reply->abort();
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(timeout);
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);

    HttpReply result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    if (timedOut)
        result.error = QStringLiteral("no reply within %1 ms").arg(timeout.count());
    else if (result.status == 0)
        result.error = reply->errorString();
    return result;
}

} // namespace velmora::stack
