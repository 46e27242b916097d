#pragma once

#include <chrono>
#include <cstdint>

namespace velmora {

// The one duration type: a signed count of microseconds in 64 bits.
using Duration = std::chrono::microseconds;

using std::chrono_literals::operator""h;
using std::chrono_literals::operator""min;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""us;

constexpr Duration microseconds(std::int64_t n) { return Duration(n); }
constexpr Duration milliseconds(std::int64_t n) { return Duration(n * 1000); }
constexpr Duration seconds(std::int64_t n) { return Duration(n * 1'000'000); }

// Whole milliseconds of a duration, the fraction dropped (toward zero).
constexpr std::int64_t wholeMilliseconds(Duration d) { return d.count() / 1000; }
// Whole seconds of a duration, the fraction dropped (toward zero).
constexpr std::int64_t wholeSeconds(Duration d) { return d.count() / 1'000'000; }

} // namespace velmora
