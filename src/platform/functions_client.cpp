/*
 * Builds call failures. what() reads "message (code)", for example "Not allowed
 * (permission-denied)", or just the code when the message is missing or empty, and such a message
 * is stored as none. local() adds a diagnostic to what() but leaves message() empty.
 */
#include "platform/functions_client.h"

namespace velmora {

FunctionsError::FunctionsError(std::string code, std::optional<std::string> message, Json details)
    : std::runtime_error(message && !message->empty() ? *message + " (" + code + ")" : code)
    , _code(std::move(code))
    , _message(message && !message->empty() ? std::move(message) : std::nullopt)
    , _details(std::move(details))
{
}

FunctionsError::FunctionsError(LocalTag, std::string code, const std::string& diagnostic)
    : std::runtime_error(diagnostic + " (" + code + ")")
    , _code(std::move(code))
    , _details(nullptr)
{
}

FunctionsError FunctionsError::local(std::string code, const std::string& diagnostic)
{
    return FunctionsError(LocalTag{}, std::move(code), diagnostic);
}

} // namespace velmora
