#pragma once

// Fault switches that tests turn on through POST /admin/faults; /admin/reset turns them
// off again. A count of -1 means "every call until reset".

#include "support/json.h"

#include <QDateTime>

#include <optional>

namespace velmora::backend {

struct Faults {
    QDateTime refuseRealtimeUntil;   // new database sockets are closed at once before this
    bool refuseSignUps = false;
    bool refuseRefresh = false;
    int functionDelayMs = 0;
    int functionDelayCount = 0;
    std::optional<Json> functionReply; // {"status": N, "body": …} answered instead of the real call
    int functionReplyCount = 0;
    qint64 sntpOffsetMs = 0;
    int sntpDelayMs = 0;
    bool sntpDrop = false;
    // How long an HTTP connection may take to send one whole request (head and body),
    // counted from its opening or from the end of the previous answer.
    int requestReadTimeoutMs = 15'000;

    // Takes one use of a counted fault; true when it applies to this call.
    static bool take(int& count)
    {
        if (count == 0)
            return false;
        if (count > 0)
            --count;
        return true;
    }
};

} // namespace velmora::backend
