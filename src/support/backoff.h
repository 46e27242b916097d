#pragma once

// The one back-off of the code base: how long a client waits before it tries again
// after a failure. The first wait is `initial`, each further one `factor` times the
// last, never above `max`; each wait is drawn from [delay × (1 − jitter), delay], so
// clients that failed together do not all come back in the same instant. A success
// resets it.

#include "support/duration.h"

#include <functional>

namespace velmora {

struct BackoffPolicy {
    Duration initial = seconds(1);
    double factor = 2.0;
    Duration max = seconds(30);
    double jitter = 0.5; // 0: exact delays; 1: anywhere from zero to the delay
};

class Backoff {
public:
    // `random` gives numbers in [0, 1); the default is the process's shared generator.
    explicit Backoff(BackoffPolicy policy, std::function<double()> random = {});

    // The wait before the next attempt; the one after it grows.
    Duration next();
    // After a success: the next wait is the initial one again.
    void reset() { _delay = Duration::zero(); }
    // How many waits were handed out since the last reset.
    int attempts() const { return _attempts; }
    const BackoffPolicy& policy() const { return _policy; }
    void setPolicy(BackoffPolicy policy) { _policy = policy; }

private:
    BackoffPolicy _policy;
    std::function<double()> _random;
    Duration _delay = Duration::zero();
    int _attempts = 0;
};

} // namespace velmora
