#pragma once

// Blocking HTTP requests to the stack's servers on 127.0.0.1. They run a nested event loop
// until the reply arrives, so they belong in tests and tools, never in the app.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <utility>

namespace velmora::stack {

struct HttpReply {
    int status = 0;           // 0 when no reply arrived (refused, timed out)
    QByteArray body;
    QString error;            // the transport failure, empty when a reply arrived

    bool ok() const { return status >= 200 && status < 300; }
};

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

HttpReply httpCall(const QByteArray& method, const QUrl& url, const QByteArray& body = {},
                   const HttpHeaders& headers = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

} // namespace velmora::stack
