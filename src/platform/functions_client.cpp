#include "platform/functions_client.h"

namespace velmora {

FunctionsError::FunctionsError(std::string code, std::optional<std::string> message, Json details)
    : std::runtime_error(message ? *message + " (" + code + ")" : code)
    , _code(std::move(code))
    , _message(std::move(message))
    , _details(std::move(details))
{
}

} // namespace velmora
