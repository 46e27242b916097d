/*
 * Gives the abstract RealtimeDatabase its path-based front ends. ref() and child() validate and
 * normalise paths through the wire parser. Each DatabaseReference or OnDisconnect holds a shared
 * pointer to the database plus its normalised path, and forwards every operation to the database's
 * virtual methods with that path. A bad path throws "invalid_path" before any request is made.
 */
#include "platform/realtime_database.h"

#include "support/stream.h"
#include "wire/rtdb_hash.h"

namespace velmora {
namespace {

std::string normalise(std::string_view path)
{
    auto parsed = wire::parsePath(path);
    if (!parsed)
        throw RealtimeDatabaseError("invalid_path", "invalid database path \"" + std::string(path)
                                                        + "\": " + parsed.error().message);
    // Printing the parsed path back gives the canonical form, so "/a/b" and "a/b" both become
    // "a/b".
    return wire::pathString(*parsed);
}

} // namespace

// An empty message leaves the code alone as the text; otherwise "denied" with "permission_denied"
// reads "denied (permission_denied)".
RealtimeDatabaseError::RealtimeDatabaseError(std::string code, const std::string& message)
    : std::runtime_error(message.empty() ? code : message + " (" + code + ")"), _code(std::move(code))
{
}

DatabaseReference RealtimeDatabase::ref(std::string_view path)
{
    // shared_from_this needs the database to be owned by a shared_ptr; otherwise it throws
    // std::bad_weak_ptr.
    return DatabaseReference(shared_from_this(), normalise(path));
}

Json RealtimeDatabase::serverTimestamp()
{
    return Json{{".sv", "timestamp"}};
}

OnDisconnect::OnDisconnect(std::shared_ptr<RealtimeDatabase> database, std::string path)
    : _database(std::move(database)), _path(std::move(path))
{
}

QCoro::Task<void> OnDisconnect::remove() const
{
    return _database->onDisconnectRemove(_path);
}

QCoro::Task<void> OnDisconnect::cancel() const
{
    return _database->onDisconnectCancel(_path);
}

DatabaseReference::DatabaseReference(std::shared_ptr<RealtimeDatabase> database, std::string path)
    : _database(std::move(database)), _path(std::move(path))
{
}

std::string DatabaseReference::key() const
{
    const auto slash = _path.rfind('/');
    // "a/b/c" gives "c"; the root "" has no slash and gives "".
    return slash == std::string::npos ? _path : _path.substr(slash + 1);
}

DatabaseReference DatabaseReference::child(std::string_view relativePath) const
{
    const std::string tail = normalise(relativePath);
    if (tail.empty())
        return *this;
    // The joined path is normalised again so it has the same canonical form as ref(). An empty
    // tail returns this reference unchanged.
    return DatabaseReference(_database, normalise(_path.empty() ? tail : _path + "/" + tail));
}

QCoro::Task<TransactionResult> DatabaseReference::runTransaction(TransactionHandler handler) const
{
    return _database->runTransaction(_path, std::move(handler));
}

QCoro::Task<Json> DatabaseReference::get() const
{
    return _database->get(_path);
}

QCoro::Task<void> DatabaseReference::set(Json value) const
{
    return _database->set(_path, std::move(value));
}

QCoro::Task<void> DatabaseReference::remove() const
{
    return _database->set(_path, nullptr);
}

Stream<Json> DatabaseReference::valueChanges() const
{
    return _database->valueChanges(_path);
}

OnDisconnect DatabaseReference::onDisconnect() const
{
    return OnDisconnect(_database, _path);
}

} // namespace velmora
