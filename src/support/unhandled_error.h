#pragma once

#include <exception>
#include <functional>

namespace velmora {

// Where failures go that nobody is there to receive: an error event of a stream listened
// to without an error callback, and an exception thrown by a stream listener's callback
// or by a producer's teardown. Such a failure never propagates into the Qt event loop.
using UnhandledErrorHandler = std::function<void(std::exception_ptr)>;

// Hands `error` to the process-wide handler. The default handler writes the failure's
// text to standard error and carries on.
void reportUnhandledError(std::exception_ptr error);

// Installs `handler` (an empty one restores the default) and returns the previous one,
// so a test can record unhandled failures and put the old handler back afterwards.
UnhandledErrorHandler setUnhandledErrorHandler(UnhandledErrorHandler handler);

} // namespace velmora
