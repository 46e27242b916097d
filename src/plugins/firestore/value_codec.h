#pragma once

// Firestore values and resource names, between the wire (generated protobuf messages) and
// the app's `Json`. Internal to the Firestore plug-in.

#include "support/json.h"

#include "google/firestore/v1/document.pb.h"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::firestore {

// protobuf Value → Json. Null, bool, integer (int64), double, string, map (keys sorted)
// and array map to their JSON kinds; bytes, timestamps, references and geo points become
// binary values whose subtype is the DocumentKind. A value with no kind set (a malformed
// message) reads as null.
Json toJson(const google::firestore::v1::Value& value);
// The fields of a document or map value as a Json map.
Json toJson(const google::protobuf::Map<std::string, google::firestore::v1::Value>& fields);

// Json → protobuf Value, the inverse of toJson. Throws DocumentDatabaseError (invalid
// argument) for a binary value without a known kind or of the wrong size.
google::firestore::v1::Value toValue(const Json& value);

// Names of the database and its documents: "projects/P/databases/D" and
// "projects/P/databases/D/documents/<relative path>".
class ResourceNames {
public:
    ResourceNames(std::string projectId, std::string databaseId);

    const std::string& database() const { return _database; }
    // "…/documents", the root parent of queries.
    const std::string& documentsRoot() const { return _documentsRoot; }
    std::string name(std::string_view relativePath) const;
    // The relative path of a resource name of this database, or none when the name is not
    // one (another database, or malformed).
    std::optional<std::string> relativePath(std::string_view name) const;

private:
    std::string _database;
    std::string _documentsRoot;
};

} // namespace velmora::firestore
