#pragma once

#include "platform/auth_client.h"

namespace velmora::testing {

// An auth client that is signed in with a fixed token, or signed out.
class FakeAuth final : public AuthClient {
public:
    std::optional<std::string> token;
    std::optional<AuthUser> currentUser() const override
    {
        // Signed in or not hinges on `token` alone; the user id is the same "u1" that
        // signInAnonymously returns.
        return token ? std::optional<AuthUser>(AuthUser{"u1", true}) : std::nullopt;
    }
    QCoro::Task<AuthUser> signInAnonymously() override { co_return AuthUser{"u1", true}; }
    QCoro::Task<std::string> idToken(bool) override
    {
        if (!token)
            throw AuthError("no-current-user", "signed out");
        std::string current = *token;
        co_return current;
    }
    ListenerConnection addTokenListener(TokenListener) override { return {}; }
    QCoro::Task<void> restored() override { co_return; }
};

// The address is spliced unescaped into both emulator entries, so a test server's "host:port" text
// becomes the endpoint for auth and for functions alike.
inline std::string settingsFor(const QString& httpAddress)
{
    return R"({"backend": {"apiKey": "test-key", "appId": "a", "projectId": "demo-velmora",
               "databaseURL": "https://demo-velmora.firebaseio.com"},
               "emulators": {"auth": ")" + httpAddress.toStdString() + R"(", "functions": ")" + httpAddress.toStdString() + R"("}})";
}

} // namespace velmora::testing
