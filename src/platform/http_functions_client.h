#pragma once

// The callable-functions client over HTTP(S): POST {"data": …} to the function's address
// with the signed-in user's ID token; {"result": …} back, or {"error": {"status", "message",
// "details"}}.

#include "platform/functions_client.h"

#include <memory>
#include <string>

namespace velmora {

class AuthClient;
class Clock;
class FirebaseApp;

class HttpFunctionsClient final : public FunctionsClient {
public:
    // `auth` may be null (calls then carry no credentials); `clock` times the time-outs.
    HttpFunctionsClient(std::shared_ptr<FirebaseApp> app, std::shared_ptr<AuthClient> auth,
                        std::string region = kDefaultRegion, Clock* clock = nullptr);
    ~HttpFunctionsClient() override;

    QCoro::Task<Json> call(std::string name, Json data, CallableOptions options = {}) override;

    const std::string& region() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// The code of an error status name ("NOT_FOUND" → "not-found"); "internal" for names it
// does not know.
std::string functionsCodeForStatus(const std::string& statusName);
// The code for an HTTP status when the body carries no error object ("ok" for 2xx).
std::string functionsCodeForHttpStatus(int httpStatus);

} // namespace velmora
