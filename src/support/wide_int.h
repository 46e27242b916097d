#pragma once

#include <cstdint>
#include <limits>

namespace velmora {

// A 128-bit signed integer for exact intermediate sums and products of 64-bit values
// (time arithmetic that must not overflow), brought back with saturate().
__extension__ typedef __int128 Int128;

// `v` clamped into the signed 64-bit range.
constexpr std::int64_t saturate(Int128 v)
{
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    return v > kMax ? kMax : v < kMin ? kMin : static_cast<std::int64_t>(v);
}

} // namespace velmora
