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
// "internal", …, from the error's status name) or of the transport ("unavailable" for no
// connection or TLS failure, "deadline-exceeded" when the time-out passed, "internal" for
// a reply of the wrong shape). `message()` is the error's own message, or none.
class FunctionsError : public std::runtime_error {
public:
    FunctionsError(std::string code, std::optional<std::string> message, Json details = nullptr);
    const std::string& code() const { return _code; }
    const std::optional<std::string>& message() const { return _message; }
    const Json& details() const { return _details; }

private:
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
