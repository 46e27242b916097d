#pragma once

// The callable-functions client: call a function by name with a map.

#include "support/duration.h"
#include "support/json.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <stdexcept>
#include <string>

namespace velmora {

// Every failure of a call: reported by the function ("not-found", "unauthenticated",
// "internal", …, from the error's status name) or of the client itself ("unavailable"
// for no connection or TLS failure, "deadline-exceeded" when the time-out passed,
// "internal" for a reply of the wrong shape, "invalid-argument" for a name that cannot be
// called, "cancelled" when the client was destroyed while the call was on its way). `message()` is the message the function sent, for a user to read, or none (an
// empty one counts as none); the client's own failures carry none, and their diagnostic
// text is only in what() and the log.
class FunctionsError : public std::runtime_error {
public:
    FunctionsError(std::string code, std::optional<std::string> message, Json details = nullptr);
    // A failure of the client itself: a code and a diagnostic, no message for the user.
    static FunctionsError local(std::string code, const std::string& diagnostic);
    const std::string& code() const { return _code; }
    const std::optional<std::string>& message() const { return _message; }
    const Json& details() const { return _details; }

private:
    struct LocalTag {};
    FunctionsError(LocalTag, std::string code, const std::string& diagnostic);

    std::string _code;
    std::optional<std::string> _message;
    Json _details;
};

struct CallableOptions {
    Duration timeout = seconds(60);
};

class FunctionsClient {
public:
    static constexpr const char* kDefaultRegion = "us-central1";

    virtual ~FunctionsClient() = default;

    // Calls `name` with `data` (sent as {"data": data}) and the signed-in user's ID token
    // when there is one; the result's data (any JSON value). Throws FunctionsError only.
    virtual QCoro::Task<Json> call(std::string name, Json data, CallableOptions options = {}) = 0;
};

} // namespace velmora
