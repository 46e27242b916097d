/*
 * Builds AuthError's text: the message with its code in parentheses, or the code alone.
 */
#include "platform/auth_client.h"

namespace velmora {

AuthError::AuthError(std::string code, const std::string& message)
    : std::runtime_error(message.empty() ? code : message + " (" + code + ")"), _code(std::move(code))
{
}

} // namespace velmora
