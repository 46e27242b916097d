#pragma once

// The authentication client over the identity REST endpoints: anonymous sign-up, token
// refresh. The signed-in user (its id and refresh token) is persisted in a SecretStore
// under a key made of the project id and the app's name; the ID token lives in memory
// only and is refreshed ahead of its expiry (300 s before, or half its lifetime when that
// is shorter), on demand, and by a timer so token listeners hear of every new token.

#include "platform/auth_client.h"
#include "support/duration.h"

#include <memory>

namespace velmora {

class Clock;
class FirebaseApp;

namespace auth {

class SecretStore;

struct RestAuthOptions {
    // Where the user is kept; memory only when none.
    std::shared_ptr<SecretStore> secrets;
    // Times the refresh schedule and the requests' time-outs; Clock::system() when none.
    Clock* clock = nullptr;
    Duration requestTimeout = seconds(20);
    // A failed background refresh is tried again after this.
    Duration retryDelay = seconds(30);
};

class RestAuthClient final : public AuthClient {
public:
    RestAuthClient(std::shared_ptr<FirebaseApp> app, RestAuthOptions options);
    ~RestAuthClient() override;

    std::optional<AuthUser> currentUser() const override;
    QCoro::Task<AuthUser> signInAnonymously() override;
    QCoro::Task<std::string> idToken(bool forceRefresh = false) override;
    ListenerConnection addTokenListener(TokenListener listener) override;
    QCoro::Task<void> restored() override;

    // The key the user is stored under.
    std::string storageKey() const;

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
};

// The AuthError for an error reply of the identity service (its error.message, e.g.
// "INVALID_REFRESH_TOKEN" or "TOO_MANY_ATTEMPTS_TRY_LATER : …"), or for a bare HTTP status.
AuthError authErrorForReply(int httpStatus, const QByteArray& body);
// Whether an error of a refresh means the stored user is no longer valid.
bool refreshErrorDropsUser(const AuthError& error);

} // namespace auth
} // namespace velmora
