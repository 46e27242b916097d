#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::text {

// `s` without white space at either end. White space is ASCII blanks and controls
// (tab to carriage return) and the Unicode space characters (no-break space, the
// U+2000 block, line and paragraph separators, ideographic space, byte-order mark, …),
// read from UTF-8.
std::string_view trim(std::string_view s);

// Reads a whole number: surrounding white space ignored, an optional "+" or "-", then
// decimal digits, or hexadecimal digits after "0x" or "0X". Anything else, and a value
// outside the signed 64-bit range, gives none.
std::optional<std::int64_t> parseInteger(std::string_view s);

} // namespace velmora::text
