/*
 * Converts values between Firestore's protobuf form and the Json form of the platform's document
 * database, in both directions, and turns relative document paths into full resource names and
 * back. toJson recurses through arrays and maps, and writes map keys in sorted order. toValue
 * recurses the other way and reads typed binary values by their subtype. Values it cannot
 * represent are refused by throwing an invalidArgument DocumentDatabaseError. ResourceNames builds
 * its documents root once, and name and relativePath are inverses for any non-empty path under
 * that root.
 */
#include "plugins/firestore/value_codec.h"

#include "platform/document_database.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace velmora::firestore {

namespace v1 = google::firestore::v1;

namespace {

using Bytes = Json::binary_t::container_type;

// Reads `bytes` bytes starting at `offset` as an unsigned big-endian number, so the bytes 01 02
// give 258. The caller must make sure offset plus bytes is within `in`; toValue checks the size
// before each read.
std::uint64_t getBigEndian(const Bytes& in, std::size_t offset, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | in[offset + static_cast<std::size_t>(i)];
    return value;
}

// Never returns; every refusal in toValue leaves through this throw.
[[noreturn]] void refuse(std::string message)
{
    throw DocumentDatabaseError(DocumentDatabaseError::invalidArgument, std::move(message));
}

} // namespace

Json toJson(const google::protobuf::Map<std::string, v1::Value>& fields)
{
    // Protobuf maps have no order; sorted keys make equal documents equal values.
    std::vector<const std::string*> keys;
    keys.reserve(fields.size());
    for (const auto& [key, value] : fields)
        keys.push_back(&key);
    // Sorting pointers avoids copying the keys, and they stay valid because `fields` is not
    // changed while they are used.
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    Json map = Json::object();
    for (const auto* key : keys)
        map[*key] = toJson(fields.at(*key));
    return map;
}

Json toJson(const v1::Value& value)
{
    switch (value.value_type_case()) {
    case v1::Value::kNullValue:
        return nullptr;
    case v1::Value::kBooleanValue:
        return value.boolean_value();
    case v1::Value::kIntegerValue:
        return static_cast<std::int64_t>(value.integer_value());
    case v1::Value::kDoubleValue:
        return value.double_value();
    case v1::Value::kStringValue:
        return value.string_value();
    case v1::Value::kTimestampValue:
        return document_value::timestamp(value.timestamp_value().seconds(), value.timestamp_value().nanos());
    case v1::Value::kBytesValue:
        return document_value::bytes(value.bytes_value());
    case v1::Value::kReferenceValue:
        return document_value::reference(value.reference_value());
    case v1::Value::kGeoPointValue:
        return document_value::geoPoint(value.geo_point_value().latitude(), value.geo_point_value().longitude());
    case v1::Value::kArrayValue: {
        Json list = Json::array();
        for (const auto& element : value.array_value().values())
            list.push_back(toJson(element));
        return list;
    }
    case v1::Value::kMapValue:
        return toJson(value.map_value().fields());
    case v1::Value::VALUE_TYPE_NOT_SET:
        break;
    }
    // VALUE_TYPE_NOT_SET, and any case not listed above, reads as null.
    return nullptr;
}

v1::Value toValue(const Json& value)
{
    v1::Value out;
    switch (value.type()) {
    case Json::value_t::null:
    // A discarded Json value is stored as null rather than refused.
    case Json::value_t::discarded:
        out.set_null_value(google::protobuf::NULL_VALUE);
        break;
    case Json::value_t::boolean:
        out.set_boolean_value(value.get<bool>());
        break;
    case Json::value_t::number_integer:
        out.set_integer_value(value.get<std::int64_t>());
        break;
    case Json::value_t::number_unsigned: {
        const auto n = value.get<std::uint64_t>();
        // Json keeps large non-negative numbers as unsigned, so 2^63 arrives here and is refused,
        // while 2^63 - 1 is stored unchanged.
        if (n > static_cast<std::uint64_t>(INT64_MAX))
            refuse("An integer above 2^63 - 1 cannot be stored.");
        out.set_integer_value(static_cast<std::int64_t>(n));
        break;
    }
    case Json::value_t::number_float:
        out.set_double_value(value.get<double>());
        break;
    case Json::value_t::string:
        out.set_string_value(value.get<std::string>());
        break;
    case Json::value_t::array:
        for (const auto& element : value)
            *out.mutable_array_value()->add_values() = toValue(element);
        // Without this call an empty Json array would leave the value type unset, and toJson would
        // read it back as null.
        out.mutable_array_value(); // an empty list is still a list
        break;
    case Json::value_t::object: {
        auto* fields = out.mutable_map_value()->mutable_fields();
        for (const auto& [key, element] : value.items())
            (*fields)[key] = toValue(element);
        break;
    }
    case Json::value_t::binary: {
        const auto& bin = value.get_binary();
        // A binary value without a subtype is treated as kind 0.
        const auto kind = bin.has_subtype() ? bin.subtype() : 0;
        switch (static_cast<DocumentKind>(kind)) {
        case DocumentKind::bytes:
            out.set_bytes_value(std::string(bin.begin(), bin.end()));
            break;
        case DocumentKind::timestamp:
            if (bin.size() != 12)
                refuse("A timestamp value must hold 12 bytes.");
            // The 12 bytes are big-endian: 8 for signed seconds, then 4 for nanos. For example,
            // nanos bytes 00 00 03 E8 give 1000.
            out.mutable_timestamp_value()->set_seconds(static_cast<std::int64_t>(getBigEndian(bin, 0, 8)));
            out.mutable_timestamp_value()->set_nanos(static_cast<std::int32_t>(getBigEndian(bin, 8, 4)));
            break;
        case DocumentKind::reference:
            out.set_reference_value(std::string(bin.begin(), bin.end()));
            break;
        case DocumentKind::geoPoint:
            if (bin.size() != 16)
                refuse("A geo point value must hold 16 bytes.");
            // Each coordinate is 8 big-endian bytes holding the bit pattern of a double, restored
            // unchanged by bit_cast.
            out.mutable_geo_point_value()->set_latitude(std::bit_cast<double>(getBigEndian(bin, 0, 8)));
            out.mutable_geo_point_value()->set_longitude(std::bit_cast<double>(getBigEndian(bin, 8, 8)));
            break;
        default:
            refuse("A binary value without a document kind cannot be stored.");
        }
        break;
    }
    }
    return out;
}

ResourceNames::ResourceNames(std::string projectId, std::string databaseId)
    : _database("projects/" + projectId + "/databases/" + databaseId)
    , _documentsRoot(_database + "/documents")
{
}

// The path is appended as it is, with no check of its form.
std::string ResourceNames::name(std::string_view relativePath) const
{
    return _documentsRoot + "/" + std::string(relativePath);
}

std::optional<std::string> ResourceNames::relativePath(std::string_view name) const
{
    const std::string_view root = _documentsRoot;
    // Accepts only the root, then '/', then at least one more character. For example, root +
    // "/a/b" gives "a/b", while root + "/" or root + "x/a" gives nullopt.
    if (name.size() <= root.size() + 1 || name.substr(0, root.size()) != root || name[root.size()] != '/')
        return std::nullopt;
    return std::string(name.substr(root.size() + 1));
}

} // namespace velmora::firestore
