#pragma once

// The realtime database client: references by path, transactions, reads, writes, value
// listeners and on-disconnect removal.
//
//   auto ref = database->ref("presence/" + branchId);
//   auto result = co_await ref.runTransaction([](const Json& current) -> std::optional<Json> {
//       if (!current.is_null()) return std::nullopt;  // abort
//       return Json{{"connected", true}, {"since", RealtimeDatabase::serverTimestamp()}};
//   });
//   if (result.committed) co_await ref.onDisconnect().remove();

#include "support/json.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora {

template <typename T>
class Stream;

// A failure of the realtime database: the server refused a request, the connection was
// not there in time, or a transaction gave up. `code()`:
//   "permission_denied", "datastale", … the server's status of a refused request
//   "disconnected"   no connection within the wait for one (10 s), or it was shut down
//   "maxretry"       a transaction whose hash went stale 25 times
//   "permission_denied" also when the server cancels a value listener that was granted
//                    (its rules changed): the listener's stream ends with it, as
//                    Firebase's own clients report such a cancellation
//   "invalid_path"   a path with a key the database forbids
//   "invalid_value"  a value the database cannot hold
class RealtimeDatabaseError : public std::runtime_error {
public:
    RealtimeDatabaseError(std::string code, const std::string& message);
    const std::string& code() const { return _code; }

private:
    std::string _code;
};

// Asked with the value the client holds (null when it holds none); answers the value to
// write, or none to abort. It may run several times; the last answer counts. An
// exception it throws fails the transaction with that exception.
using TransactionHandler = std::function<std::optional<Json>(const Json& current)>;

struct TransactionResult {
    bool committed = false;
    // The value at the path after the transaction (the committed value, or the value the
    // last run saw when it aborted).
    Json snapshot;
};

class DatabaseReference;

class RealtimeDatabase : public std::enable_shared_from_this<RealtimeDatabase> {
public:
    virtual ~RealtimeDatabase() = default;

    // A reference to `path` ("a/b", "/a/b"); throws RealtimeDatabaseError "invalid_path".
    DatabaseReference ref(std::string_view path = {});

    // The server-timestamp placeholder {".sv": "timestamp"}.
    static Json serverTimestamp();

    // Operations on normalised paths ("a/b", no leading slash; "" is the root). Callers
    // normally go through DatabaseReference.
    virtual QCoro::Task<TransactionResult> runTransaction(std::string path, TransactionHandler handler) = 0;
    virtual QCoro::Task<Json> get(std::string path) = 0;
    // Null removes the node.
    virtual QCoro::Task<void> set(std::string path, Json value) = 0;
    // The current value when listening starts, then one value per change; failures as
    // error events (RealtimeDatabaseError), after which the stream ends.
    virtual Stream<Json> valueChanges(std::string path) = 0;
    // Arms the server to remove the node when this client's connection ends.
    virtual QCoro::Task<void> onDisconnectRemove(std::string path) = 0;
    // Disarms every on-disconnect write of the node.
    virtual QCoro::Task<void> onDisconnectCancel(std::string path) = 0;
};

class OnDisconnect {
public:
    OnDisconnect(std::shared_ptr<RealtimeDatabase> database, std::string path);
    // Set to none when the connection ends.
    QCoro::Task<void> remove() const;
    QCoro::Task<void> cancel() const;

private:
    std::shared_ptr<RealtimeDatabase> _database;
    std::string _path;
};

class DatabaseReference {
public:
    DatabaseReference(std::shared_ptr<RealtimeDatabase> database, std::string path);

    const std::string& path() const { return _path; }
    // The last key of the path; empty at the root.
    std::string key() const;
    // A reference below this one; throws RealtimeDatabaseError "invalid_path".
    DatabaseReference child(std::string_view relativePath) const;

    QCoro::Task<TransactionResult> runTransaction(TransactionHandler handler) const;
    QCoro::Task<Json> get() const;
    QCoro::Task<void> set(Json value) const;
    QCoro::Task<void> remove() const;
    Stream<Json> valueChanges() const;
    OnDisconnect onDisconnect() const;

private:
    std::shared_ptr<RealtimeDatabase> _database;
    std::string _path;
};

} // namespace velmora
