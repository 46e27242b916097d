#pragma once

// The NTP client: one SNTP query over UDP per now(), with a bounded wait.

#include "platform/deployment.h"
#include "platform/ntp_client.h"

#include <memory>
#include <optional>

namespace velmora {

class Clock;

class SntpClient final : public NtpClient {
public:
    static constexpr Duration kDefaultTimeout = seconds(3);

    // `server` none makes every now() fail. `clock` is the local clock corrected.
    explicit SntpClient(std::optional<HostPort> server, Clock* clock = nullptr, Duration timeout = kDefaultTimeout);
    ~SntpClient() override;

    // Sends one request and waits for the server's reply (datagrams from other senders
    // and replies that do not echo the request are ignored). A reply that fails its
    // checks (mode, version, stratum, Kiss-o'-Death, unsynchronised clock), or no reply
    // in time, is an NtpError.
    QCoro::Task<DateTime> now() override;

private:
    std::optional<HostPort> _server;
    Clock* _clock;
    Duration _timeout;
};

} // namespace velmora
