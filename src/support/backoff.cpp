/*
 * Each call hands out the next retry wait: after construction or reset() the clamped initial
 * delay, otherwise the stored delay times the factor, capped at max. Jitter only shortens the
 * returned value, so the stored delay keeps growing undisturbed.
 */
#include "support/backoff.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

namespace velmora {

Backoff::Backoff(BackoffPolicy policy, std::function<double()> random)
    : _policy(policy)
    , _random(random ? std::move(random) : [] { return QRandomGenerator::global()->generateDouble(); })
{
}

Duration Backoff::next()
{
    const auto max = std::max(_policy.max, Duration(1));
    if (_delay <= Duration::zero()) {
        _delay = std::clamp(_policy.initial, Duration(1), max);
        _attempts = 0;
    } else {
        // A factor below 1 counts as 1, so waits never shrink.
        const double grown = static_cast<double>(_delay.count()) * std::max(1.0, _policy.factor);
        _delay = grown >= static_cast<double>(max.count()) ? max : Duration(static_cast<Duration::rep>(grown));
    }
    ++_attempts;
    const double jitter = std::clamp(_policy.jitter, 0.0, 1.0);
    const double r = std::clamp(_random(), 0.0, 1.0);
    const double scale = 1.0 - jitter * r;
    // With a 4 s delay, jitter 0.4 and r 0.5, the scale is 0.8 and the call returns 3.2 s.
    return Duration(static_cast<Duration::rep>(std::llround(static_cast<double>(_delay.count()) * scale)));
}

} // namespace velmora
