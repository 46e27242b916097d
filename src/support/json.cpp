/*
 * Typed readers for keyed values of a Json map, used when records are built from documents or
 * stored JSON. Each keyed reader goes through present, which rejects a non-map with TypeError and
 * treats a missing key and a null value alike as absent. The optional readers then check the kind,
 * and the fallback and required readers are built on them. Kind mismatches are raised through
 * wrongType, whose message names the key, the expected kind and the kindName of what was found.
 */
#include "support/json.h"

#include <limits>

namespace velmora::json {
namespace {

[[noreturn]] void wrongType(std::string_view key, std::string_view expected, const Json& value)
{
    // For example key "age", expected "an integer" and a string value give "\"age\": expected an
    // integer, found text".
    throw TypeError("\"" + std::string(key) + "\": expected " + std::string(expected) + ", found " + kindName(value));
}

const Json* present(const Json& map, std::string_view key)
{
    // Even has() throws here when `map` is not an object, rather than reporting the key as absent.
    if (!map.is_object())
        throw TypeError("expected a map, found " + kindName(map));
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return nullptr;
    // The pointer refers into `map` and holds only while that map is alive and unmodified.
    return &*it;
}

} // namespace

std::string kindName(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "flag";
    case Json::value_t::string: return "text";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating-point number";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "list";
    case Json::value_t::binary:
        // Binary values carry a DocumentKind in their subtype; a missing subtype, or one outside
        // the four kinds, falls through to "binary".
        if (value.get_binary().has_subtype()) {
            switch (static_cast<DocumentKind>(value.get_binary().subtype())) {
            case DocumentKind::bytes: return "bytes";
            case DocumentKind::timestamp: return "timestamp";
            case DocumentKind::reference: return "reference";
            case DocumentKind::geoPoint: return "geo point";
            }
        }
        return "binary";
    case Json::value_t::discarded: return "discarded";
    }
    return "unknown";
}

bool has(const Json& map, std::string_view key)
{
    return present(map, key) != nullptr;
}

const Json& expectMap(const Json& value, std::string_view what)
{
    if (!value.is_object())
        wrongType(what, "a map", value);
    return value;
}

const Json& expectList(const Json& value, std::string_view what)
{
    if (!value.is_array())
        wrongType(what, "a list", value);
    return value;
}

std::optional<std::string> readOptionalText(const Json& map, std::string_view key)
{
    const Json* v = present(map, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        wrongType(key, "a text", *v);
    return v->get<std::string>();
}

std::string readText(const Json& map, std::string_view key, std::string fallback)
{
    auto v = readOptionalText(map, key);
    // The fallback is used only when the key is absent or null; a present value of another type
    // still throws.
    return v ? std::move(*v) : std::move(fallback);
}

std::optional<bool> readOptionalBool(const Json& map, std::string_view key)
{
    const Json* v = present(map, key);
    if (!v)
        return std::nullopt;
    if (!v->is_boolean())
        wrongType(key, "a flag", *v);
    return v->get<bool>();
}

bool readBool(const Json& map, std::string_view key, bool fallback)
{
    return readOptionalBool(map, key).value_or(fallback);
}

std::optional<std::int64_t> readOptionalInt(const Json& map, std::string_view key)
{
    const Json* v = present(map, key);
    if (!v)
        return std::nullopt;
    // A non-negative integer may be stored as unsigned; values above the int64 maximum, such as
    // 2^63, become a RangeError instead of wrapping to a negative.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw RangeError("\"" + std::string(key) + "\": integer beyond the 64-bit range");
        return static_cast<std::int64_t>(u);
    }
    if (!v->is_number_integer())
        wrongType(key, "an integer", *v);
    return v->get<std::int64_t>();
}

std::int64_t readInt(const Json& map, std::string_view key, std::int64_t fallback)
{
    return readOptionalInt(map, key).value_or(fallback);
}

Duration readMilliseconds(const Json& map, std::string_view key, Duration fallback)
{
    const auto ms = readOptionalInt(map, key);
    if (!ms)
        return fallback;
    std::int64_t us = 0;
    // Multiplying by 1000 overflows above about 9.22e15 ms; the builtin reports this instead of
    // wrapping, and the check turns it into RangeError.
    if (__builtin_mul_overflow(*ms, std::int64_t{1000}, &us))
        throw RangeError("\"" + std::string(key) + "\": " + std::to_string(*ms) + " ms is beyond the range of a time span");
    return Duration(us);
}

const Json* readMap(const Json& map, std::string_view key)
{
    const Json* v = present(map, key);
    if (v && !v->is_object())
        wrongType(key, "a map", *v);
    return v;
}

const Json* readList(const Json& map, std::string_view key)
{
    const Json* v = present(map, key);
    if (v && !v->is_array())
        wrongType(key, "a list", *v);
    return v;
}

std::string requireText(const Json& map, std::string_view key)
{
    auto v = readOptionalText(map, key);
    // Reached for a missing key or a null value; a present non-text value has already thrown in
    // readOptionalText.
    if (!v)
        throw TypeError("\"" + std::string(key) + "\": required text is missing");
    return std::move(*v);
}

const Json& requireMap(const Json& map, std::string_view key)
{
    const Json* v = readMap(map, key);
    if (!v)
        throw TypeError("\"" + std::string(key) + "\": required map is missing");
    return *v;
}

} // namespace velmora::json
