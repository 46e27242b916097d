#pragma once

#include "support/duration.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Writes and reads length texts: "M:SS" below one hour, "H:MM:SS" from one hour on
// (hours not wrapped at 24). This is the only place that knows the format.
class PlaylistTimeUtils {
public:
    PlaylistTimeUtils() = delete;

    // The length text of `length`, whole seconds only (the fraction is dropped). A
    // negative length gives the remainder within its hour without a sign: -30 s is "59:30".
    static std::string formatLength(Duration length);

    // The length of a length text. Never fails: an absent or blank text, a text of more
    // than three parts and the sum of unreadable parts are zero; a part that does not read
    // as a whole number counts as 0. Parts may exceed 59 or be negative and simply add
    // up. A sum beyond the 64-bit range of microseconds saturates at that range's end.
    static Duration parseDuration(std::string_view text);
    static Duration parseDuration(const std::optional<std::string>& text)
    {
        return text ? parseDuration(std::string_view(*text)) : Duration::zero();
    }
    // Exact overloads so that texts and literals do not make the two above ambiguous.
    static Duration parseDuration(const std::string& text) { return parseDuration(std::string_view(text)); }
    static Duration parseDuration(const char* text)
    {
        return text ? parseDuration(std::string_view(text)) : Duration::zero();
    }

private:
    // `n` in decimal, filled with "0" on the left to at least two characters.
    static std::string two(std::int64_t n);
};

} // namespace velmora
