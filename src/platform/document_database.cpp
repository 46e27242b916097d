/*
 * Implements the document database's value layer: error codes with their names, Firestore kinds
 * packed as binary Json, id and path checks, and the references and snapshots built on them. Every
 * path goes through document_path::split, which checks each id. A reference keeps the segment
 * list, the joined path and a weak handle onto the database's _self shared pointer. It finds its
 * database by locking that handle, so once _self is reset by detachReferences or destroyed with
 * the database, the lock gives null and a listener becomes a stream holding one cancelled error.
 * Refused arguments are thrown at once, as invalid-argument errors, through refuse.
 */
#include "platform/document_database.h"

#include <array>
#include <bit>
#include <utility>

namespace velmora {

namespace {

// Indexed by the numeric Code, so entry i must be the name of code i, in the enum's order from ok
// (0) to unauthenticated (16). codeName checks an index against this array's size.
constexpr std::array<const char*, 17> codeNames = {
    "ok",
    "cancelled",
    "unknown",
    "invalid-argument",
    "deadline-exceeded",
    "not-found",
    "already-exists",
    "permission-denied",
    "resource-exhausted",
    "failed-precondition",
    "aborted",
    "out-of-range",
    "unimplemented",
    "internal",
    "unavailable",
    "data-loss",
    "unauthenticated",
};

// Every argument refusal in this file comes through here, so each carries code 3
// (invalidArgument). Because it never returns, callers use it in a bare if with no else.
[[noreturn]] void refuse(std::string message)
{
    throw DocumentDatabaseError(DocumentDatabaseError::invalidArgument, std::move(message));
}

// A reference made by a database (alive or not), as opposed to a plain value: its weak
// handle was set from a live one.
bool madeByDatabase(const std::weak_ptr<DocumentDatabase* const>& database)
{
    using Handle = std::weak_ptr<DocumentDatabase* const>;
    // owner_before is false both ways only when both handles share one owner or both have none. A
    // handle made from nullptr has no owner and equals Handle{}, while one copied from _self keeps
    // its owner even after it expired. So this tells a plain value from a reference whose database
    // is gone.
    return database.owner_before(Handle{}) || Handle{}.owner_before(database);
}

std::exception_ptr closedDatabase()
{
    // The single error event of a listener made through a reference whose database is gone, with
    // code cancelled.
    return std::make_exception_ptr(
        DocumentDatabaseError(DocumentDatabaseError::cancelled, "The document database was closed."));
}

// Puts no leading or trailing slash: {"users", "u1"} gives "users/u1", and an empty list gives an
// empty string.
std::string join(const std::vector<std::string>& segments)
{
    std::string path;
    for (const auto& segment : segments) {
        if (!path.empty())
            path += '/';
        path += segment;
    }
    return path;
}

} // namespace

// what() falls back to "document database error 7" when the message is empty, while message()
// keeps the empty text as given.
DocumentDatabaseError::DocumentDatabaseError(int code, std::string message)
    : std::runtime_error(message.empty() ? "document database error " + std::to_string(code) : message)
    , _code(code)
    , _message(std::move(message))
{
}

std::string DocumentDatabaseError::codeName() const
{
    // A negative code or one above 16 reads as "unknown", the same as code 2.
    if (_code >= 0 && static_cast<std::size_t>(_code) < codeNames.size())
        return codeNames[static_cast<std::size_t>(_code)];
    return "unknown";
}

namespace document_value {

namespace {

using Bytes = Json::binary_t::container_type;

// Writes the low `bytes` bytes of `value`, most significant first: value 0x0102 with bytes 4
// appends 00 00 01 02.
void putBigEndian(Bytes& out, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Json binary(Bytes bytes, DocumentKind kind)
{
    // The kind becomes the binary subtype, which is what lets same() and record readers tell
    // bytes, timestamps, references and geo points apart.
    return Json::binary(std::move(bytes), static_cast<std::uint8_t>(kind));
}

} // namespace

Json bytes(std::string_view bytes)
{
    return binary(Bytes(bytes.begin(), bytes.end()), DocumentKind::bytes);
}

Json timestamp(std::int64_t seconds, std::int32_t nanos)
{
    Bytes bytes;
    // The unsigned casts keep the two's-complement bits, so a negative seconds or nanos value
    // fills its 8 or 4 bytes without loss.
    putBigEndian(bytes, static_cast<std::uint64_t>(seconds), 8);
    putBigEndian(bytes, static_cast<std::uint32_t>(nanos), 4);
    return binary(std::move(bytes), DocumentKind::timestamp);
}

Json reference(std::string_view resourceName)
{
    return binary(Bytes(resourceName.begin(), resourceName.end()), DocumentKind::reference);
}

Json geoPoint(double latitude, double longitude)
{
    Bytes bytes;
    // bit_cast stores the exact IEEE-754 bits, so -0.0 keeps its sign, which a numeric conversion
    // would not.
    putBigEndian(bytes, std::bit_cast<std::uint64_t>(latitude), 8);
    putBigEndian(bytes, std::bit_cast<std::uint64_t>(longitude), 8);
    return binary(std::move(bytes), DocumentKind::geoPoint);
}

bool same(const Json& a, const Json& b)
{
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case Json::value_t::object: {
        if (a.size() != b.size())
            return false;
        // Walks both objects in step. With equal sizes, an equal key and a same() value at each
        // step means the same members in the same order of iteration.
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (i.key() != j.key() || !same(*i, *j))
                return false;
        }
        return true;
    }
    case Json::value_t::array: {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same(a[i], b[i]))
                return false;
        }
        return true;
    }
    case Json::value_t::binary: {
        const auto& x = a.get_binary();
        const auto& y = b.get_binary();
        // Subtype presence, subtype and raw bytes must all match, so a bytes value and a reference
        // with identical content are different.
        return x.has_subtype() == y.has_subtype() && x.subtype() == y.subtype()
            && static_cast<const Bytes&>(x) == static_cast<const Bytes&>(y);
    }
    default:
        // The types already match here, so Json's == only ever compares values of one kind: an
        // integer 1 and a double 1.0 are told apart by the type check above.
        return a == b;
    }
}

} // namespace document_value

namespace document_path {

bool isValidId(std::string_view id)
{
    // Applies the same rules as checkId without throwing. The reserved form needs at least 4
    // characters, so "__" and "___" pass while "____" and "__a__" are refused.
    return !id.empty() && id.find('/') == std::string_view::npos && id != "." && id != ".."
           && !(id.size() >= 4 && id.substr(0, 2) == "__" && id.substr(id.size() - 2) == "__");
}

void checkId(std::string_view id)
{
    // The rules are tested in the same order as in isValidId, so the message names the first rule
    // broken: "a/b" is refused for its slash.
    if (id.empty())
        refuse("A document or collection id must not be empty.");
    if (id.find('/') != std::string_view::npos)
        refuse("A document or collection id must not contain \"/\": \"" + std::string(id) + "\".");
    if (id == "." || id == "..")
        refuse("\"" + std::string(id) + "\" is not a valid document or collection id.");
    if (id.size() >= 4 && id.substr(0, 2) == "__" && id.substr(id.size() - 2) == "__")
        refuse("Ids of the form __…__ are reserved: \"" + std::string(id) + "\".");
}

std::vector<std::string> split(std::string_view path)
{
    // Walks from slash to slash. "users/u1" gives {"users", "u1"}, while "/users", "users/" and
    // "a//b" each produce an empty segment and are refused with the whole path in the message.
    if (path.empty())
        refuse("A path must not be empty.");
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty())
            refuse("Malformed path \"" + std::string(path) + "\": empty segment.");
        checkId(segment);
        segments.emplace_back(segment);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return segments;
}

} // namespace document_path

void checkIdList(const std::vector<std::string>& ids)
{
    if (ids.empty())
        refuse("A by-id listener needs at least one id.");
    // The count is checked before the contents, so a list of 31 ids is refused for its size even
    // if one of them is also malformed.
    if (ids.size() > maxIdsPerQuery)
        refuse("A by-id listener takes at most " + std::to_string(maxIdsPerQuery) + " ids, not "
               + std::to_string(ids.size()) + ".");
    for (const auto& id : ids)
        document_path::checkId(id);
}

// ---- DocumentReference

DocumentReference::DocumentReference(std::vector<std::string> segments,
                                     std::weak_ptr<DocumentDatabase* const> database)
    : _segments(std::move(segments))
    , _path(join(_segments))
    , _database(std::move(database))
{
}

DocumentReference DocumentReference::fromPath(std::string_view path, DocumentDatabase* database)
{
    auto segments = document_path::split(path);
    // Ids go in pairs of collection and document, so "songs/s1" (2 segments) passes and "songs" (1
    // segment) is refused. A null database gives an empty weak handle, which makes a plain value.
    if (segments.size() % 2 != 0)
        refuse("\"" + std::string(path) + "\" names a collection, not a document.");
    return DocumentReference(std::move(segments), database ? database->_self : nullptr);
}

DocumentDatabase* DocumentReference::database() const
{
    // Locking gives the shared DocumentDatabase* const. The result is null once detachReferences
    // has reset _self or the database is gone.
    const auto database = _database.lock();
    return database ? *database : nullptr;
}

CollectionReference DocumentReference::parent() const
{
    // A document has at least two segments, so dropping the last one leaves a non-empty collection
    // path that shares this reference's database handle.
    return CollectionReference({_segments.begin(), _segments.end() - 1}, _database);
}

CollectionReference DocumentReference::collection(std::string_view id) const
{
    document_path::checkId(id);
    auto segments = _segments;
    segments.emplace_back(id);
    return CollectionReference(std::move(segments), _database);
}

Stream<DocumentSnapshot> DocumentReference::snapshots() const
{
    if (auto* database = this->database())
        return database->watchDocument(*this);
    // Reached only without a live database. A reference never tied to one throws at once, while
    // one whose database is gone gets a stream instead of an exception.
    if (!madeByDatabase(_database))
        throw DocumentDatabaseError(DocumentDatabaseError::failedPrecondition,
                                    "This reference was made without a database.");
    return Stream<DocumentSnapshot>::error(closedDatabase());
}

// ---- CollectionReference

CollectionReference::CollectionReference(std::vector<std::string> segments,
                                         std::weak_ptr<DocumentDatabase* const> database)
    : _segments(std::move(segments))
    , _path(join(_segments))
    , _database(std::move(database))
{
}

CollectionReference CollectionReference::fromPath(std::string_view path, DocumentDatabase* database)
{
    auto segments = document_path::split(path);
    // An odd count is a collection: "songs" and "users/u1/branches" pass, "users/u1" does not.
    if (segments.size() % 2 != 1)
        refuse("\"" + std::string(path) + "\" names a document, not a collection.");
    return CollectionReference(std::move(segments), database ? database->_self : nullptr);
}

DocumentDatabase* CollectionReference::database() const
{
    const auto database = _database.lock();
    return database ? *database : nullptr;
}

std::optional<DocumentReference> CollectionReference::parent() const
{
    // A root collection has one segment and so no parent document.
    if (_segments.size() < 2)
        return std::nullopt;
    return DocumentReference({_segments.begin(), _segments.end() - 1}, _database);
}

DocumentReference CollectionReference::doc(std::string_view id) const
{
    document_path::checkId(id);
    auto segments = _segments;
    segments.emplace_back(id);
    return DocumentReference(std::move(segments), _database);
}

Stream<QuerySnapshot> CollectionReference::snapshots() const
{
    if (auto* database = this->database())
        return database->watchCollection(*this);
    if (!madeByDatabase(_database))
        throw DocumentDatabaseError(DocumentDatabaseError::failedPrecondition,
                                    "This reference was made without a database.");
    return Stream<QuerySnapshot>::error(closedDatabase());
}

Stream<QuerySnapshot> CollectionReference::whereIdIn(const std::vector<std::string>& ids) const
{
    // The ids are checked before the database is looked up, so a refused list throws even when the
    // database is already gone.
    checkIdList(ids);
    if (auto* database = this->database())
        return database->watchDocumentsById(*this, ids);
    if (!madeByDatabase(_database))
        throw DocumentDatabaseError(DocumentDatabaseError::failedPrecondition,
                                    "This reference was made without a database.");
    return Stream<QuerySnapshot>::error(closedDatabase());
}

// ---- DocumentSnapshot

DocumentSnapshot::DocumentSnapshot(DocumentReference reference, std::optional<Json> data, bool fromCache)
    : _reference(std::move(reference))
    , _data(std::move(data))
    , _fromCache(fromCache)
{
}

const Json& DocumentSnapshot::data() const
{
    // One null Json is shared by every missing document, so the returned reference stays valid
    // after the call returns.
    static const Json none;
    return _data ? *_data : none;
}

// ---- DocumentDatabase

DocumentDatabase::DocumentDatabase()
    : _self(std::make_shared<DocumentDatabase* const>(this))
{
}

DocumentDatabase::~DocumentDatabase() = default;

CollectionReference DocumentDatabase::collection(std::string_view path)
{
    // Passing this hands the reference a weak handle taken from _self, so it can listen through
    // this database.
    return CollectionReference::fromPath(path, this);
}

DocumentReference DocumentDatabase::doc(std::string_view path)
{
    return DocumentReference::fromPath(path, this);
}

} // namespace velmora
