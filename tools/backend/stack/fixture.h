#pragma once

// Seed data for the local stack: Firestore documents, realtime-database values and media.
//
// A fixture file is either a list of documents, or a map:
//   {"documents": [{"path": "users/u1/branches/b1", "data": {…}}, …],
//    "realtime":  {"presence/b1": {…}, …},
//    "media":     [{"kind": "song", "id": "s1", "tone": 220, "seconds": 185},
//                  {"kind": "announcement", "userId": "u1", "id": "a1", "speak": "…", "seconds": 8},
//                  {"kind": "song", "id": "s2", "file": "clips/s2.ogg", "contentType": "audio/ogg"}]}
// A media entry either names a file (relative to the fixture's folder) or gives a recipe
// of MediaCache. Document data is JSON; binary values with a DocumentKind subtype become
// Firestore timestamps, bytes, references and geo points.

#include "support/json.h"

#include <QString>

#include <string>
#include <vector>

namespace velmora::stack {

struct Fixture {
    struct Document {
        std::string path; // collection/doc[/collection/doc…]
        Json data;        // a map
    };
    struct RealtimeValue {
        std::string path;
        Json value;
    };
    struct Media {
        std::string kind;   // "song" or "announcement"
        std::string id;
        std::string userId; // announcements only
        Json recipe;        // a MediaCache recipe, or null when `file` is given
        QString file;       // absolute path, or empty when generated
        std::string contentType = "audio/ogg";
    };

    std::vector<Document> documents;
    std::vector<RealtimeValue> realtime;
    std::vector<Media> media;

    // StackError naming the offending entry for anything malformed.
    static Fixture fromJson(const Json& value, const QString& baseDirectory = {});
    static Fixture fromFile(const QString& path);
    // Every *.json file of the folder, in name order, as one fixture.
    static Fixture fromDirectory(const QString& path);

    void append(const Fixture& other);
};

// The Firestore REST form of a value ({"stringValue": …}, {"mapValue": {"fields": …}}, …)
// and of a document's data map.
Json toFirestoreValue(const Json& value, const std::string& databasePath);
Json toFirestoreFields(const Json& map, const std::string& databasePath);

} // namespace velmora::stack
