#pragma once

#include "support/duration.h"
#include "support/errors.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The one JSON and document value type: key order is kept, integers and floating-point
// numbers are distinct. Document kinds that JSON lacks travel as binary values whose
// subtype names the kind (see DocumentKind), so every record reader takes them for a
// wrong type.
using Json = nlohmann::ordered_json;

enum class DocumentKind : std::uint8_t {
    bytes = 1,     // raw bytes
    timestamp = 2, // 12 bytes: seconds (int64, big-endian), nanoseconds (int32, big-endian)
    reference = 3, // UTF-8 resource name of a document
    geoPoint = 4,  // 16 bytes: latitude, longitude (IEEE-754 doubles, big-endian)
};

namespace json {

// Describes a value's kind for error messages: "text", "integer", "map", …
std::string kindName(const Json& value);

// A key counts as present when the map holds it with a value other than null.
bool has(const Json& map, std::string_view key);

// `value` itself as a map (an object); TypeError naming `what` otherwise.
const Json& expectMap(const Json& value, std::string_view what);
// `value` itself as a list (an array); TypeError naming `what` otherwise.
const Json& expectList(const Json& value, std::string_view what);

// Keyed readers of a map. A missing key or a null value gives the fallback (or none); a
// present value of another type raises TypeError naming the key. Integers and
// floating-point numbers are distinct: 5.0 is no integer.
std::string readText(const Json& map, std::string_view key, std::string fallback = {});
std::optional<std::string> readOptionalText(const Json& map, std::string_view key);
bool readBool(const Json& map, std::string_view key, bool fallback);
std::optional<bool> readOptionalBool(const Json& map, std::string_view key);
std::int64_t readInt(const Json& map, std::string_view key, std::int64_t fallback);
std::optional<std::int64_t> readOptionalInt(const Json& map, std::string_view key);
// Integer milliseconds under `key` as a time span (the fallback when absent). TypeError as
// readInt; RangeError when the span does not fit 64 bits of microseconds.
Duration readMilliseconds(const Json& map, std::string_view key, Duration fallback = Duration::zero());
// A map or list under `key`, or nullptr when absent.
const Json* readMap(const Json& map, std::string_view key);
const Json* readList(const Json& map, std::string_view key);

// Required variants: absence is a TypeError too.
std::string requireText(const Json& map, std::string_view key);
const Json& requireMap(const Json& map, std::string_view key);

} // namespace json
} // namespace velmora
