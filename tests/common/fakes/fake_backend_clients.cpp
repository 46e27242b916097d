/*
 * In-memory fakes of the platform clients. Each one counts or records its calls in public fields
 * that tests read, fails when a public switch is set, and otherwise answers from public state. The
 * database keeps its values by full path. Whenever put writes a path, the database feeds the
 * valueChanges listeners of exactly that path, which are kept in a shared map.
 */
#include "common/fakes/fake_backend_clients.h"

#include <stdexcept>

namespace velmora::testing {

QCoro::Task<AuthUser> FakeAuthClient::signInAnonymously()
{
    ++signIns;
    if (signInErrorCode)
        throw AuthError(*signInErrorCode, "sign-in refused");
    // A user is made only when none exists and is named after the sign-in count. The first sign-in
    // gives "anon-1" and later ones return that user, but after one refused sign-in the first
    // success gives "anon-2".
    if (!user)
        user = AuthUser{"anon-" + std::to_string(signIns), true};
    AuthUser current = *user;
    co_return current;
}

QCoro::Task<std::string> FakeAuthClient::idToken(bool)
{
    if (!user)
        throw AuthError("no-current-user", "no user");
    // The token follows the uid, so "anon-1" gets "token-anon-1"; forceRefresh changes nothing.
    co_return "token-" + user->uid;
}

ListenerConnection FakeAuthClient::addTokenListener(TokenListener)
{
    // The listener is not stored, so it is never called.
    return {};
}

QCoro::Task<void> FakeAuthClient::restored()
{
    co_return;
}

void FakeRealtimeDatabase::check() const
{
    if (failAllCode)
        throw RealtimeDatabaseError(*failAllCode, "refused by the fake");
}

void FakeRealtimeDatabase::put(const std::string& path, Json value)
{
    // A null value removes the path, yet listeners of that path still receive the null.
    if (value.is_null())
        values.erase(path);
    else
        values[path] = value;
    // Sinks are gathered before any is fed, so a listener that tears down while being fed cannot
    // alter the map under iteration.
    std::vector<StreamSink<Json>> sinks;
    for (const auto& [id, listener] : *_listeners)
        if (listener.path == path)
            sinks.push_back(listener.sink);
    for (auto& sink : sinks)
        sink.add(value);
}

Json FakeRealtimeDatabase::value(const std::string& path) const
{
    const auto found = values.find(path);
    return found == values.end() ? Json() : found->second;
}

QCoro::Task<TransactionResult> FakeRealtimeDatabase::runTransaction(std::string path, TransactionHandler handler)
{
    // Counted even when check() fails. The handler sees the current value once: for 4 returning 5,
    // 5 is stored and reported as committed, while nullopt leaves the value and reports it
    // uncommitted.
    ++transactions;
    check();
    const Json current = value(path);
    const std::optional<Json> next = handler(current);
    if (!next)
        co_return TransactionResult{false, current};
    put(path, *next);
    co_return TransactionResult{true, *next};
}

QCoro::Task<Json> FakeRealtimeDatabase::get(std::string path)
{
    check();
    co_return value(path);
}

QCoro::Task<void> FakeRealtimeDatabase::set(std::string path, Json newValue)
{
    check();
    put(path, std::move(newValue));
    co_return;
}

Stream<Json> FakeRealtimeDatabase::valueChanges(std::string path)
{
    // The listener map is shared with the stream and its teardown, so both stay usable after the
    // fake is destroyed.
    auto listeners = _listeners;
    const int id = _nextListener++;
    // The initial value and the failure switch are taken now, when the stream is made, not when it
    // is listened to.
    const Json initial = value(path);
    const std::optional<std::string> failure = failAllCode;
    return Stream<Json>([listeners, id, path, initial, failure](StreamSink<Json> sink) -> Teardown {
        if (failure) {
            sink.addError(std::make_exception_ptr(RealtimeDatabaseError(*failure, "refused by the fake")));
            sink.close();
            return {};
        }
        listeners->emplace(id, Listener{path, sink});
        sink.add(initial);
        return syncTeardown([listeners, id] { listeners->erase(id); });
    });
}

QCoro::Task<void> FakeRealtimeDatabase::onDisconnectRemove(std::string path)
{
    check();
    // Only arming can be refused this way; onDisconnectCancel ignores failArmingCode.
    if (failArmingCode)
        throw RealtimeDatabaseError(*failArmingCode, "arming refused by the fake");
    armed.insert(path);
    co_return;
}

QCoro::Task<void> FakeRealtimeDatabase::onDisconnectCancel(std::string path)
{
    check();
    armed.erase(path);
    co_return;
}

QCoro::Task<Json> FakeFunctionsClient::call(std::string name, Json data, CallableOptions)
{
    calls.push_back({name, data});
    signedInAtCall.push_back(auth && auth->user.has_value());
    if (answer)
        co_return answer(name, data);
    co_return Json{{"url", "https://media/" + name}};
}

QCoro::Task<DateTime> FakeNtpClient::now()
{
    ++queries;
    if (!time)
        throw NtpError("no network time");
    DateTime answer = *time;
    co_return answer;
}

std::optional<std::string> FakePreferences::getString(std::string_view key) const
{
    const auto found = values.find(std::string(key));
    return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
}

QCoro::Task<bool> FakePreferences::setString(std::string key, std::string value)
{
    ++writes;
    // Counted even when refused, and a refused write leaves values unchanged.
    if (failWrites)
        throw std::runtime_error("the store cannot be written");
    values[key] = value;
    co_return true;
}

QCoro::Task<bool> FakePreferences::remove(std::string key)
{
    // Returns whether the key existed; failWrites does not apply to removal.
    co_return values.erase(key) > 0;
}

std::uint32_t FakeSecureRandom::nextInt(std::uint32_t bound)
{
    // The bound is recorded even when the queue is empty. Values [7] with bound 5 give 2.
    bounds.push_back(bound);
    if (values.empty())
        throw std::runtime_error("no more random values");
    const std::uint32_t value = values.front();
    values.pop_front();
    return value % bound;
}

} // namespace velmora::testing
