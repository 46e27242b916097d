#pragma once

// The file cache's rules for one download, apart from any I/O (the cache's transfer in
// platform/file_cache.cpp feeds it; its tests feed it by hand). Fed each answer's head,
// the body's bytes as they arrive and the answer's end, each with the time since the
// download started, it says whether to go on, to follow a redirect, to give up, or that
// the file is complete; and by when the download must have made its next progress.
//
// - Redirects (301, 302, 303, 307, 308) lead to http and https addresses only, never from
//   https down to http, and at most maxRedirects of them.
// - Only a 200 is a file. Its body counts as complete only when it is proven so: its one
//   valid Content-Length matches what arrived, or its chunked framing ended with the last
//   chunk (the transport's clean end). A body without either could stop anywhere and is
//   refused at the head, as is a declared length above the capacity and a head with both a
//   length and chunked framing (which of the two frames the body is the server's guess).
// - The bytes count against the capacity as they arrive, whatever was declared.
// - Time: the download must keep an average of minimumBytesPerSecond after a start-up
//   allowance of `grace` (for a declared length: grace + length / rate overall; without
//   one the allowance grows with what arrived), and never wait longer than `stall` for
//   its next byte.

#include "platform/detail/http_client.h"
#include "support/duration.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace velmora::detail {

class DownloadCheck {
public:
    struct Rules {
        std::int64_t capacity = 0;
        std::int64_t minimumBytesPerSecond = 1;
        Duration grace{0};
        Duration stall{0};
        int maxRedirects = 10;
    };

    enum class Step {
        go,       // more of this answer is wanted
        redirect, // ask address() next
        failed,   // failure() says why
        complete, // the body is the whole file
    };

    DownloadCheck(QUrl address, Rules rules);

    // Where the next request goes: the first address, or where the last redirect led.
    const QUrl& address() const { return _address; }

    // The final head of an answer (status and headers, names in lower case).
    Step head(int status, const HttpHeaders& headers, Duration at);
    // `bytes` more of the body arrived.
    Step body(std::int64_t bytes, Duration at);
    // The answer ended: `clean` when its transport said it ended as its framing says,
    // else `why` it did not.
    Step end(bool clean, const QString& why);
    // The deadline passed (the timer may fire early: then the step is go).
    Step expire(Duration at);
    // Gives up for a reason of the caller's (the file cannot be written).
    Step fail(QString why);

    Step step() const { return _step; }
    // The time since the start by which the next progress must come.
    Duration deadline() const;
    const QString& failure() const { return _failure; }
    std::int64_t received() const { return _received; }

private:
    Step redirectTo(const HttpHeaders& headers);

    QUrl _address;
    Rules _rules;
    Step _step = Step::go;
    QString _failure;
    int _redirects = 0;
    bool _headSeen = false;
    bool _chunked = false;
    std::optional<std::int64_t> _declared;
    std::int64_t _received = 0;
    Duration _lastProgress{0};
};

} // namespace velmora::detail
