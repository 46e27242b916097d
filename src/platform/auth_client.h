#pragma once

// The authentication client: current user, anonymous sign-in, ID tokens.

#include "support/listener_list.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora {

// Every failure of a sign-in or of a token refresh: network error, time-out, an HTTP
// error of the service, a malformed reply, no signed-in user. `code()` tells them apart:
//   "network-request-failed"  no connection, TLS failure, reset
//   "timeout"                 no reply in time
//   "invalid-refresh-token"   the service refused the stored user's refresh token (the
//                             user is dropped; the next sign-in makes a new one)
//   "internal-error"          a reply of the wrong shape
//   "no-current-user"         idToken() without a signed-in user
//   "app-deleted"             the client was destroyed while the call was on its way
//   otherwise the service's own error name in lower case with dashes
//   ("operation-not-allowed", "too-many-attempts-try-later", …) or "http-<status>".
// Messages never contain a token.
class AuthError : public std::runtime_error {
public:
    AuthError(std::string code, const std::string& message);
    const std::string& code() const { return _code; }

private:
    std::string _code;
};

struct AuthUser {
    std::string uid;
    bool isAnonymous = true;
    bool operator==(const AuthUser&) const = default;
};

class AuthClient {
public:
    // Called with the new ID token whenever it changes (sign-in, refresh, restore) and
    // with none when the user is dropped. Listeners run synchronously, before the sign-in
    // or refresh that caused the change completes for its caller.
    using TokenListener = std::function<void(const std::optional<std::string>& idToken)>;

    virtual ~AuthClient() = default;

    // The signed-in user, or none.
    virtual std::optional<AuthUser> currentUser() const = 0;

    // Signs in a new anonymous user (or returns the current one when signed in). Throws
    // AuthError.
    virtual QCoro::Task<AuthUser> signInAnonymously() = 0;

    // The current user's ID token, refreshed first when it is near its expiry or when
    // `forceRefresh`. Throws AuthError (code "no-current-user" when signed out).
    virtual QCoro::Task<std::string> idToken(bool forceRefresh = false) = 0;

    // Registers `listener`; it is removed when the handle dies. The listener is not
    // called for the token current at registration.
    virtual ListenerConnection addTokenListener(TokenListener listener) = 0;

    // Completes once a user persisted by an earlier run has been read back (or found
    // absent); currentUser() is reliable from then on. Never fails (it completes, too,
    // when the client is destroyed first).
    virtual QCoro::Task<void> restored() = 0;
};

} // namespace velmora
