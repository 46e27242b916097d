#pragma once

// The test and tool endpoint under /admin/: every call needs
// "Authorization: Bearer <admin token>".
//
//   GET  /admin/rtdb?path=/a/b          the value at the path (JSON, null when none)
//   PUT  /admin/rtdb?path=/a/b          body: a JSON value (null deletes); pushed to listeners
//   POST /admin/media                   {"kind","id","userId" (announcements),"file","contentType"}
//   POST /admin/token-lifetime          {"seconds": N} for ID tokens issued from now on
//   POST /admin/faults                  any of the switches in Faults (see applyFaults)
//   POST /admin/reset                   realtime data, faults and token lifetime to defaults
//   GET  /admin/stats                   counters
//
// Failures answer {"error": "<why>"} with 400 (401 without the token, 404 for unknown paths).

#include "auth_service.h"
#include "faults.h"
#include "functions_service.h"
#include "http_server.h"
#include "media_service.h"
#include "realtime_server.h"
#include "sntp_server.h"

#include <QByteArray>

namespace velmora::backend {

class AdminService {
public:
    struct Parts {
        Faults& faults;
        AuthService& auth;
        MediaService& media;
        FunctionsService& functions;
        RealtimeServer& realtime;
        SntpServer& sntp;
    };

    AdminService(QByteArray token, Parts parts);

    bool handle(const HttpRequest& request, HttpResponder& responder);

private:
    void rtdb(const HttpRequest& request, HttpResponder& responder);
    void media(const Json& body, HttpResponder& responder);
    void tokenLifetime(const Json& body, HttpResponder& responder);
    void faults(const Json& body, HttpResponder& responder);
    void reset(HttpResponder& responder);
    void stats(HttpResponder& responder);

    QByteArray _token;
    Parts _parts;
};

} // namespace velmora::backend
