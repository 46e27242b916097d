/*
 * Reads seed data for the local stack from JSON fixture files, and converts JSON values into
 * Firestore's REST value encoding. A fixture is either a bare list of documents or a map of the
 * sections documents, realtime and media; fromJson checks each entry and collects it. fromFile
 * prefixes errors with the file path and resolves relative media files against the file's folder.
 * fromDirectory concatenates the folder's .json files in name order through append.
 * toFirestoreValue recurses through arrays and maps and encodes binary values by their subtype.
 */
#include "fixture.h"

#include "stack_error.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>

namespace velmora::stack {
namespace {

// A document path alternates collection and document names, so it needs an even count of at least
// two non-empty parts. "." and "..", and names both starting and ending with "__", are refused.
// For example, "users/demo" passes, while "users", "users/demo/plans" and "a//b" do not.
bool validDocumentPath(const std::string& path)
{
    const QStringList parts = QString::fromStdString(path).split('/');
    if (parts.size() < 2 || parts.size() % 2 != 0)
        return false;
    for (const QString& part : parts)
        if (part.isEmpty() || part == "." || part == ".." ||
            (part.startsWith("__") && part.endsWith("__")))
            return false;
    return true;
}

// Throws when the key is missing, is not a string, or is empty; `where` prefixes the message.
std::string requireString(const Json& map, const char* key, const std::string& where)
{
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string() || it->get<std::string>().empty())
        throw StackError(where + ": \"" + key + "\" must be a non-empty text");
    return it->get<std::string>();
}

// Chosen by file extension, ignoring case; any other extension, or none, gives audio/ogg.
std::string contentTypeFor(const QString& file)
{
    const QString suffix = QFileInfo(file).suffix().toLower();
    if (suffix == "mp3")
        return "audio/mpeg";
    if (suffix == "wav")
        return "audio/wav";
    if (suffix == "m4a" || suffix == "aac")
        return "audio/mp4";
    return "audio/ogg";
}

// Reads `width` bytes starting at `offset` as an unsigned big-endian number; for example, bytes 01
// 02 with width 2 give 258. The caller checks that the bytes are there.
std::uint64_t bigEndian(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | bytes[offset + i];
    return value;
}

double bigEndianDouble(const std::vector<std::uint8_t>& bytes, std::size_t offset)
{
    const std::uint64_t bits = bigEndian(bytes, offset, 8);
    double value = 0;
    // The eight bytes are the bit pattern of an IEEE double; memcpy reinterprets them without
    // breaking aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

Json binaryValue(const Json::binary_t& binary, const std::string& databasePath)
{
    const std::vector<std::uint8_t>& bytes = binary;
    // A binary without a subtype is plain bytes; a subtype number outside the four kinds falls
    // through the switch to the throw below.
    const auto kind = binary.has_subtype() ? static_cast<DocumentKind>(binary.subtype()) : DocumentKind::bytes;
    switch (kind) {
    case DocumentKind::timestamp: {
        // Twelve bytes: eight of seconds since the epoch, then four of nanoseconds, both
        // big-endian. The nanoseconds are padded to nine digits, so seconds 0 and nanos 5 give
        // "1970-01-01T00:00:00.000000005Z".
        if (bytes.size() != 12)
            break;
        const auto seconds = static_cast<std::int64_t>(bigEndian(bytes, 0, 8));
        const auto nanos = static_cast<std::int32_t>(bigEndian(bytes, 8, 4));
        const QDateTime instant = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
        const std::string text = instant.toString("yyyy-MM-ddTHH:mm:ss").toStdString() + "." +
                                 QString::number(nanos).rightJustified(9, '0').toStdString() + "Z";
        return {{"timestampValue", text}};
    }
    case DocumentKind::reference: {
        std::string name(bytes.begin(), bytes.end());
        // A name that does not start with "projects/" is relative. With databasePath
        // "projects/p/databases/(default)", "users/demo" becomes
        // "projects/p/databases/(default)/documents/users/demo".
        if (name.rfind("projects/", 0) != 0)
            name = databasePath + "/documents/" + name;
        return {{"referenceValue", name}};
    }
    case DocumentKind::geoPoint:
        // Sixteen bytes: latitude, then longitude, each a big-endian double.
        if (bytes.size() != 16)
            break;
        return {{"geoPointValue",
                 {{"latitude", bigEndianDouble(bytes, 0)}, {"longitude", bigEndianDouble(bytes, 8)}}}};
    case DocumentKind::bytes: {
        const QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
        // The REST encoding carries bytes as base64 text.
        return {{"bytesValue", raw.toBase64().toStdString()}};
    }
    }
    // Reached for a timestamp or geo point of the wrong size, and for an unknown subtype.
    throw StackError("a binary document value of subtype " + std::to_string(binary.subtype()) +
                     " has the wrong size");
}

} // namespace

Json toFirestoreValue(const Json& value, const std::string& databasePath)
{
    switch (value.type()) {
    case Json::value_t::null:
        return {{"nullValue", nullptr}};
    case Json::value_t::boolean:
        return {{"booleanValue", value.get<bool>()}};
    case Json::value_t::number_integer:
        // The REST encoding writes 64-bit integers as decimal strings.
        return {{"integerValue", std::to_string(value.get<std::int64_t>())}};
    case Json::value_t::number_unsigned:
        // integerValue is signed, so an unsigned value above INT64_MAX cannot be encoded.
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            throw StackError("integer " + value.dump() + " is beyond Firestore's 64-bit range");
        return {{"integerValue", std::to_string(value.get<std::uint64_t>())}};
    case Json::value_t::number_float:
        return {{"doubleValue", value.get<double>()}};
    case Json::value_t::string:
        return {{"stringValue", value.get<std::string>()}};
    case Json::value_t::array: {
        Json values = Json::array();
        for (const Json& element : value)
            values.push_back(toFirestoreValue(element, databasePath));
        return {{"arrayValue", {{"values", values}}}};
    }
    case Json::value_t::object:
        return {{"mapValue", {{"fields", toFirestoreFields(value, databasePath)}}}};
    case Json::value_t::binary:
        return binaryValue(value.get_binary(), databasePath);
    case Json::value_t::discarded:
        break;
    }
    throw StackError("a discarded JSON value cannot be stored");
}

Json toFirestoreFields(const Json& map, const std::string& databasePath)
{
    Json fields = Json::object();
    // Keys are kept as given, and each value is encoded recursively, so nested maps and arrays
    // come out fully encoded.
    for (const auto& [key, value] : map.items())
        fields[key] = toFirestoreValue(value, databasePath);
    return fields;
}

Fixture Fixture::fromJson(const Json& value, const QString& baseDirectory)
{
    Fixture fixture;
    const Json* documents = &value;
    // Unknown top-level keys are refused before anything is read. A map without "documents" yields
    // no documents, and a bare list has no realtime or media sections.
    if (value.is_object()) {
        for (const auto& [key, _] : value.items())
            if (key != "documents" && key != "realtime" && key != "media")
                throw StackError("fixture: unknown section \"" + key + "\"");
        documents = value.contains("documents") ? &value["documents"] : nullptr;
    } else if (!value.is_array()) {
        throw StackError("fixture: expected a list of documents or a map of sections");
    }

    if (documents) {
        if (!documents->is_array())
            throw StackError("fixture: \"documents\" must be a list");
        for (const Json& entry : *documents) {
            // Error messages quote at most the first 120 characters of the entry's JSON.
            const std::string where = "fixture document " + entry.dump().substr(0, 120);
            if (!entry.is_object())
                throw StackError(where + ": expected a map with \"path\" and \"data\"");
            std::string path = requireString(entry, "path", where);
            if (!validDocumentPath(path))
                throw StackError(where + ": \"" + path + "\" is not a document path (collection/document, …)");
            const auto data = entry.find("data");
            if (data == entry.end() || !data->is_object())
                throw StackError(where + ": \"data\" must be a map");
            // The data map is stored as JSON; conversion to Firestore fields is left to
            // toFirestoreFields.
            fixture.documents.push_back({std::move(path), *data});
        }
    }

    if (value.is_object() && value.contains("realtime")) {
        const Json& realtime = value["realtime"];
        if (!realtime.is_object())
            throw StackError("fixture: \"realtime\" must be a map from path to value");
        // Each key is taken as a database path and its value is stored unchecked, in the order the
        // Json object iterates.
        for (const auto& [path, entry] : realtime.items())
            fixture.realtime.push_back({path, entry});
    }

    if (value.is_object() && value.contains("media")) {
        const Json& media = value["media"];
        if (!media.is_array())
            throw StackError("fixture: \"media\" must be a list");
        for (const Json& entry : media) {
            const std::string where = "fixture media " + entry.dump().substr(0, 120);
            if (!entry.is_object())
                throw StackError(where + ": expected a map");
            Media item;
            item.kind = requireString(entry, "kind", where);
            if (item.kind != "song" && item.kind != "announcement")
                throw StackError(where + ": \"kind\" must be \"song\" or \"announcement\"");
            item.id = requireString(entry, "id", where);
            // userId is required only for announcements.
            if (item.kind == "announcement")
                item.userId = requireString(entry, "userId", where);
            // With a file, a relative path is resolved against baseDirectory and the content type
            // is guessed from the extension. Without one, any tone, speak and seconds keys present
            // are copied into the recipe, which stays an empty map when none is there.
            if (entry.contains("file")) {
                const QString file = QString::fromStdString(requireString(entry, "file", where));
                item.file = QFileInfo(file).isAbsolute() ? file : QDir(baseDirectory).absoluteFilePath(file);
                item.contentType = contentTypeFor(item.file);
            } else {
                item.recipe = Json::object();
                for (const char* key : {"tone", "speak", "seconds"})
                    if (entry.contains(key))
                        item.recipe[key] = entry[key];
            }
            // An explicit contentType overrides the guess; without a file it is the only source of
            // a content type.
            if (entry.contains("contentType"))
                item.contentType = requireString(entry, "contentType", where);
            fixture.media.push_back(std::move(item));
        }
    }
    return fixture;
}

Fixture Fixture::fromFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw StackError("cannot read fixture " + path.toStdString() + ": " + file.errorString().toStdString());
    Json value;
    try {
        // The whole file is parsed at once; a syntax error becomes a StackError naming the file.
        value = Json::parse(file.readAll().toStdString());
    } catch (const Json::exception& error) {
        throw StackError("fixture " + path.toStdString() + " is not JSON: " + error.what());
    }
    try {
        return fromJson(value, QFileInfo(path).absolutePath());
    } catch (const StackError& error) {
        throw StackError(path.toStdString() + ": " + error.what());
    }
}

Fixture Fixture::fromDirectory(const QString& path)
{
    const QDir dir(path);
    if (!dir.exists())
        throw StackError("no fixture folder " + path.toStdString());
    Fixture fixture;
    // Only regular files matching *.json are read, sorted by name. An error in any file aborts the
    // whole load, and an empty folder gives an empty fixture.
    for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name))
        fixture.append(fromFile(dir.filePath(name)));
    return fixture;
}

// Entries are appended in order and nothing is merged, so a path that appears twice stays twice.
void Fixture::append(const Fixture& other)
{
    documents.insert(documents.end(), other.documents.begin(), other.documents.end());
    realtime.insert(realtime.end(), other.realtime.begin(), other.realtime.end());
    media.insert(media.end(), other.media.begin(), other.media.end());
}

} // namespace velmora::stack
