#include "support/unhandled_error.h"

#include "support/logging.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace velmora {
namespace {

void printToStderr(std::exception_ptr error)
{
    if (!error) {
        qCWarning(lcSupport, "unhandled error (no exception)");
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        qCWarning(lcSupport, "unhandled error: %s", e.what());
    } catch (...) {
        qCWarning(lcSupport, "unhandled error of an unknown type");
    }
}

UnhandledErrorHandler& currentHandler()
{
    static UnhandledErrorHandler handler;
    return handler;
}

} // namespace

void reportUnhandledError(std::exception_ptr error)
{
    // A copy, so a handler that installs another handler does not destroy itself.
    const UnhandledErrorHandler handler = currentHandler();
    try {
        if (handler)
            handler(error);
        else
            printToStderr(error);
    } catch (...) {
        // A failing handler must not take the event loop down with it.
        printToStderr(std::current_exception());
    }
}

UnhandledErrorHandler setUnhandledErrorHandler(UnhandledErrorHandler handler)
{
    return std::exchange(currentHandler(), std::move(handler));
}

} // namespace velmora
