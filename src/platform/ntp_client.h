#pragma once

// The network-time client.

#include "support/date_time.h"
#include "support/duration.h"

#include <QCoro/QCoroTask>

#include <stdexcept>

namespace velmora {

// No usable network time: no server configured, no reply within the wait, or a reply
// that failed its checks.
class NtpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class NtpClient {
public:
    virtual ~NtpClient() = default;

    // Queries the server once and returns the local clock corrected by the measured
    // offset, in UTC. Throws NtpError.
    virtual QCoro::Task<DateTime> now() = 0;
};

} // namespace velmora
