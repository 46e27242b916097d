#pragma once

// Anonymous accounts and their tokens: the identitytoolkit sign-up and lookup calls and
// the securetoken refresh call, as the Firebase SDKs make them. ID tokens are HS256
// JWTs signed with a key made at start-up; refresh tokens are random and remembered.

#include "faults.h"
#include "http_server.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <chrono>
#include <string>

namespace velmora::backend {

class AuthService {
public:
    static constexpr std::chrono::seconds kDefaultLifetime{3600};

    AuthService(std::string projectId, Faults& faults);

    // Handles the request when its path is one of the three endpoints; false otherwise.
    bool handle(const HttpRequest& request, HttpResponder& responder);

    enum class TokenState { valid, invalid, expired };
    struct TokenCheck {
        TokenState state = TokenState::invalid;
        std::string uid;
    };
    // Whether `token` is an unexpired ID token this server issued.
    TokenCheck checkIdToken(const std::string& token) const;

    void setTokenLifetime(std::chrono::seconds lifetime) { _lifetime = lifetime; }
    void resetTokenLifetime() { _lifetime = kDefaultLifetime; }
    int signUps() const { return _signUps; }
    int refreshes() const { return _refreshes; }

private:
    void signUp(const HttpRequest& request, HttpResponder& responder);
    void lookup(const HttpRequest& request, HttpResponder& responder);
    void refresh(const HttpRequest& request, HttpResponder& responder);
    std::string issueIdToken(const std::string& uid) const;

    std::string _projectId;
    Faults& _faults;
    QByteArray _key;
    QHash<QString, std::string> _refreshTokens; // refresh token -> uid
    std::chrono::seconds _lifetime = kDefaultLifetime;
    int _signUps = 0;
    int _refreshes = 0;
};

// A random text of `bytes` bytes from the OS CSPRNG, in hex.
QByteArray randomHex(int bytes);

} // namespace velmora::backend
