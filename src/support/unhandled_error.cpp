#include "support/unhandled_error.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace velmora {
namespace {

void printToStderr(std::exception_ptr error)
{
    if (!error) {
        std::fputs("velmora: unhandled error (no exception)\n", stderr);
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora: unhandled error: %s\n", e.what());
    } catch (...) {
        std::fputs("velmora: unhandled error of an unknown type\n", stderr);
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
