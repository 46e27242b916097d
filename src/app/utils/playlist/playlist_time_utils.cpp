#include "app/utils/playlist/playlist_time_utils.h"

#include "support/text.h"
#include "support/wide_int.h"

#include <array>

namespace velmora {
namespace {

constexpr std::int64_t kUsPerSecond = 1'000'000;

// Remainder of a by b in 0 to b - 1 (b > 0).
std::int64_t positiveRemainder(std::int64_t a, std::int64_t b)
{
    const std::int64_t r = a % b;
    return r < 0 ? r + b : r;
}

} // namespace

std::string PlaylistTimeUtils::two(std::int64_t n)
{
    std::string digits = std::to_string(n);
    if (digits.size() < 2)
        digits.insert(0, 2 - digits.size(), '0');
    return digits;
}

std::string PlaylistTimeUtils::formatLength(Duration length)
{
    const std::int64_t total = length.count() / kUsPerSecond; // toward zero
    const std::int64_t hours = total / 3600;                  // toward zero
    const std::int64_t minutes = positiveRemainder(total, 3600) / 60;
    const std::int64_t secs = positiveRemainder(total, 60);
    if (hours > 0)
        return std::to_string(hours) + ":" + two(minutes) + ":" + two(secs);
    return std::to_string(minutes) + ":" + two(secs);
}

Duration PlaylistTimeUtils::parseDuration(std::string_view text)
{
    text = text::trim(text);
    if (text.empty())
        return Duration::zero();

    // At most three parts count; a fourth makes the whole text zero.
    std::array<std::int64_t, 3> parts{};
    std::size_t count = 0;
    std::size_t begin = 0;
    while (true) {
        const std::size_t colon = text.find(':', begin);
        const std::string_view piece =
            text.substr(begin, colon == std::string_view::npos ? std::string_view::npos : colon - begin);
        if (count == parts.size())
            return Duration::zero();
        parts[count++] = text::parseInteger(piece).value_or(0);
        if (colon == std::string_view::npos)
            break;
        begin = colon + 1;
    }

    std::int64_t h = 0, m = 0, s = 0;
    switch (count) {
    case 1: s = parts[0]; break;
    case 2: m = parts[0]; s = parts[1]; break;
    default: h = parts[0]; m = parts[1]; s = parts[2]; break;
    }
    // Exact in 128 bits (each term is below 2^95), then saturated into the 64-bit range.
    const Int128 us = (static_cast<Int128>(h) * 3600 + static_cast<Int128>(m) * 60 + s) * kUsPerSecond;
    return Duration(saturate(us));
}

} // namespace velmora
