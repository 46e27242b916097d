// The application library's entry, found by the engine by name.

#include "app/main.h"
#include "engine/app_entry.h"

#include <QWidget>

namespace {

QCoro::Task<void> start(velmora::engine::AppEntry* entry)
{
    // The callbacks are copied before the first suspension: the engine may be destroyed
    // (and `entry` with it) while start-up awaits; the callbacks then do nothing.
    auto initializeBackend = entry->initializeBackend;
    auto presentRoot = entry->presentRoot;
    auto finished = entry->finished;
    std::exception_ptr failure;
    try {
        co_await velmora::main(std::move(initializeBackend), std::move(presentRoot));
    } catch (...) {
        failure = std::current_exception();
    }
    finished(failure);
}

} // namespace

extern "C" VELMORA_APP_ENTRY void velmora_app_main(velmora::engine::AppEntry* entry)
{
    // The task runs on by itself once started; its end is reported through finished().
    start(entry);
}
