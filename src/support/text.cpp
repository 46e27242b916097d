/*
 * Trims white space from UTF-8 text and parses signed 64-bit integers. spaceAt recognises a
 * white-space character at a byte offset by matching its exact UTF-8 bytes. spaceBefore finds one
 * that ends at an offset by trying each start 1 to 3 bytes back through spaceAt. parseInteger
 * trims first, then reads the sign, an optional hex prefix and the digits. It accumulates a
 * negative value so the whole int64 range is covered.
 */
#include "support/text.h"

#include <limits>

namespace velmora::text {
namespace {

// Length in bytes of a white-space character starting at s[i], or 0.
std::size_t spaceAt(std::string_view s, std::size_t i)
{
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D))
        return 1;
    // The bounds checks make a multi-byte sequence cut off at the end of the string count as no
    // space, without reading past it.
    if (c == 0xC2 && i + 1 < s.size()) {
        const auto c1 = static_cast<unsigned char>(s[i + 1]);
        return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0; // NEL, no-break space
    }
    if (c == 0xE1 && i + 2 < s.size())
        return (static_cast<unsigned char>(s[i + 1]) == 0x9A && static_cast<unsigned char>(s[i + 2]) == 0x80) ? 3 : 0;
    if (c == 0xE2 && i + 2 < s.size()) {
        const auto c1 = static_cast<unsigned char>(s[i + 1]);
        const auto c2 = static_cast<unsigned char>(s[i + 2]);
        if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
            return 3; // U+2000–U+200A, U+2028, U+2029, U+202F
        if (c1 == 0x81 && c2 == 0x9F)
            return 3; // U+205F
        return 0;
    }
    if (c == 0xE3 && i + 2 < s.size())
        return (static_cast<unsigned char>(s[i + 1]) == 0x80 && static_cast<unsigned char>(s[i + 2]) == 0x80) ? 3 : 0;
    if (c == 0xEF && i + 2 < s.size())
        return (static_cast<unsigned char>(s[i + 1]) == 0xBB && static_cast<unsigned char>(s[i + 2]) == 0xBF) ? 3 : 0;
    return 0;
}

// Length in bytes of a white-space character ending at s[end - 1], or 0.
std::size_t spaceBefore(std::string_view s, std::size_t end)
{
    // Shortest first: for "a\xC2\xA0" and end 3, length 1 tests 0xA0 alone and gives 0, then
    // length 2 tests 0xC2 0xA0 and gives 2.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        const std::size_t start = end - len;
        if (spaceAt(s, start) == len)
            return len;
    }
    return 0;
}

int digitValue(char c, int base)
{
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    // A letter beyond the base is rejected: 'a' in base 10 gives 10, which is not below 10, so -1.
    // A non-digit stays -1, which passes through unchanged.
    return v < base ? v : -1;
}

} // namespace

std::string_view trim(std::string_view s)
{
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t n = spaceAt(s, begin);
        if (n == 0)
            break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const std::size_t n = spaceBefore(s, end);
        // Keeps the backward scan from moving end before begin.
        if (n == 0 || end - n < begin)
            break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

std::optional<std::int64_t> parseInteger(std::string_view s)
{
    s = trim(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // Requiring more than two characters leaves at least one digit after the prefix; a bare "0x"
    // stays decimal and fails on the 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty())
        return std::nullopt;
    // Accumulate as a negative number so that the minimum value fits.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (char c : s) {
        const int d = digitValue(c, base);
        if (d < 0)
            return std::nullopt;
        // Integer division rounds toward zero, so this is the exact overflow test for value * base
        // - d. With value -922337203685477580 in base 10, d = 8 passes and gives the minimum,
        // while d = 9 gives a bound of -922337203685477579 and is rejected.
        if (value < (kMin + d) / base)
            return std::nullopt;
        value = value * base - d;
    }
    if (!negative) {
        // The minimum has no positive counterpart: "9223372036854775808" gives none,
        // "-9223372036854775808" is accepted.
        if (value == kMin)
            return std::nullopt;
        value = -value;
    }
    return value;
}

} // namespace velmora::text
