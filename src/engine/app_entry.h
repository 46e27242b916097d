#pragma once

// What the engine hands the application library's entry. Header-only: the application
// library includes it but links nothing of the engine.
//
// The entry is an `extern "C"` function of the library, looked up by name when the engine
// starts (kDefaultAppEntry unless the engine project names another):
//
//     extern "C" VELMORA_APP_ENTRY void velmora_app_main(velmora::engine::AppEntry* entry);
//
// It runs once, on the event loop's first turn after the plug-ins were registered, and
// calls `entry->finished` exactly once when the application's start-up has completed
// (with no error) or failed (with the failure). `entry` is the engine's and goes with
// it: the entry copies what it keeps before it first suspends. The callbacks do nothing
// once the engine is gone.

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

#define VELMORA_APP_ENTRY __attribute__((visibility("default")))

namespace velmora::engine {

struct AppEntry {
    // The entry-point arguments of the engine project, UTF-8.
    std::vector<std::string> arguments;
    // The plug-ins registered before the entry ran, in registration order.
    std::vector<std::string> registeredPlugins;
    // Initialises the backend with the deployment's options and publishes the backend
    // plug-ins' clients into the current platform context. Fails when no backend core
    // plug-in was registered or the deployment settings cannot be read.
    std::function<QCoro::Task<void>()> initializeBackend;
    // Makes `root` the content of the engine's view (replacing an earlier root) and
    // schedules a frame.
    std::function<void(std::unique_ptr<QWidget> root)> presentRoot;
    // Start-up has completed (null) or failed.
    std::function<void(std::exception_ptr failure)> finished;
};

using AppEntryFunction = void (*)(AppEntry* entry);

inline constexpr const char* kDefaultAppEntry = "velmora_app_main";

} // namespace velmora::engine
