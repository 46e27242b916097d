#pragma once

// Small fakes of the authentication, realtime-database, functions and NTP clients, and of
// the preferences store and the secure random source, for unit tests.

#include "platform/auth_client.h"
#include "platform/functions_client.h"
#include "platform/ntp_client.h"
#include "platform/preferences.h"
#include "platform/realtime_database.h"
#include "platform/secure_random.h"
#include "support/stream.h"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::testing {

class FakeAuthClient final : public AuthClient {
public:
    std::optional<AuthUser> user;
    // When set, sign-ins fail with an AuthError of this code.
    std::optional<std::string> signInErrorCode;
    int signIns = 0;

    std::optional<AuthUser> currentUser() const override { return user; }
    QCoro::Task<AuthUser> signInAnonymously() override;
    QCoro::Task<std::string> idToken(bool forceRefresh = false) override;
    ListenerConnection addTokenListener(TokenListener listener) override;
    QCoro::Task<void> restored() override;
};

// Values by full path (no tree): enough for single-record operations.
class FakeRealtimeDatabase final : public RealtimeDatabase {
public:
    std::map<std::string, Json> values;
    // Paths whose removal on disconnect is armed.
    std::set<std::string> armed;
    // When set, every operation fails with a RealtimeDatabaseError of this code.
    std::optional<std::string> failAllCode;
    // When set, arming the removal on disconnect fails with this code.
    std::optional<std::string> failArmingCode;
    int transactions = 0;

    void put(const std::string& path, Json value);
    Json value(const std::string& path) const;

    QCoro::Task<TransactionResult> runTransaction(std::string path, TransactionHandler handler) override;
    QCoro::Task<Json> get(std::string path) override;
    QCoro::Task<void> set(std::string path, Json value) override;
    Stream<Json> valueChanges(std::string path) override;
    QCoro::Task<void> onDisconnectRemove(std::string path) override;
    QCoro::Task<void> onDisconnectCancel(std::string path) override;

private:
    void check() const;
    struct Listener {
        std::string path;
        StreamSink<Json> sink;
    };
    std::shared_ptr<std::map<int, Listener>> _listeners = std::make_shared<std::map<int, Listener>>();
    int _nextListener = 0;
};

class FakeFunctionsClient final : public FunctionsClient {
public:
    struct Call {
        std::string name;
        Json data;
    };
    std::vector<Call> calls;
    // Answers a call (or throws); by default {"url": "https://media/<name>"}.
    std::function<Json(const std::string& name, const Json& data)> answer;
    // Whether the auth client had a user at the time of each call.
    const FakeAuthClient* auth = nullptr;
    std::vector<bool> signedInAtCall;

    QCoro::Task<Json> call(std::string name, Json data, CallableOptions options = {}) override;
};

class FakeNtpClient final : public NtpClient {
public:
    // The network time to answer; none fails with NtpError.
    std::optional<DateTime> time;
    int queries = 0;

    QCoro::Task<DateTime> now() override;
};

class FakePreferences final : public Preferences {
public:
    std::map<std::string, std::string> values;
    int writes = 0;
    bool failWrites = false;
    // What folder() answers: none by default, as a store in memory keeps no file.
    QString folderPath;

    std::optional<std::string> getString(std::string_view key) const override;
    QCoro::Task<bool> setString(std::string key, std::string value) override;
    QCoro::Task<bool> remove(std::string key) override;
    QString folder() const override { return folderPath; }
};

// Hands out the given values in order (each below the bound asked for), then fails.
class FakeSecureRandom final : public SecureRandom {
public:
    std::deque<std::uint32_t> values;
    std::vector<std::uint32_t> bounds;

    std::uint32_t nextInt(std::uint32_t bound) override;
};

} // namespace velmora::testing
