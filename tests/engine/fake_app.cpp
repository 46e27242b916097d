// An application library for the engine's tests. Its entries record what the engine
// handed them in the properties of the root label they present, which the tests find by
// object name.

#include "engine/app_entry.h"
#include "platform/platform_context.h"

#include <QLabel>
#include <QStringList>

#include <stdexcept>

namespace {

int entryRuns = 0;

std::unique_ptr<QWidget> recordingRoot(const velmora::engine::AppEntry& entry)
{
    auto root = std::make_unique<QLabel>(QStringLiteral("fake app"));
    root->setObjectName(QStringLiteral("fake_app_root"));
    QStringList arguments;
    for (const auto& argument : entry.arguments)
        arguments << QString::fromStdString(argument);
    QStringList plugins;
    for (const auto& plugin : entry.registeredPlugins)
        plugins << QString::fromStdString(plugin);
    root->setProperty("arguments", arguments);
    root->setProperty("plugins", plugins);
    root->setProperty("entryRuns", entryRuns);
    const bool hasContext = velmora::PlatformContext::hasCurrent();
    root->setProperty("hasAudioPlayers", hasContext && velmora::PlatformContext::current().audioPlayers != nullptr);
    root->setProperty("hasPreferences", hasContext && velmora::PlatformContext::current().preferences != nullptr);
    return root;
}

} // namespace

// Presents the recording root at once and completes.
extern "C" VELMORA_APP_ENTRY void velmora_app_main(velmora::engine::AppEntry* entry)
{
    ++entryRuns;
    entry->presentRoot(recordingRoot(*entry));
    entry->finished(nullptr);
}

QCoro::Task<void> startAfterBackend(velmora::engine::AppEntry* entry)
{
    auto initialize = entry->initializeBackend;
    auto finished = entry->finished;
    auto present = entry->presentRoot;
    auto root = recordingRoot(*entry);
    try {
        co_await initialize();
        present(std::move(root));
        finished(nullptr);
    } catch (...) {
        finished(std::current_exception());
    }
}

// Awaits the backend initialisation first, and fails with it.
extern "C" VELMORA_APP_ENTRY void fake_app_backend_main(velmora::engine::AppEntry* entry)
{
    startAfterBackend(entry);
}

// Fails before any screen exists.
extern "C" VELMORA_APP_ENTRY void fake_app_failing_main(velmora::engine::AppEntry* entry)
{
    entry->finished(std::make_exception_ptr(std::runtime_error("the deployment settings are missing")));
}

// Presents nothing.
extern "C" VELMORA_APP_ENTRY void fake_app_silent_main(velmora::engine::AppEntry* entry)
{
    entry->finished(nullptr);
}

// How often the default entry has run in this process.
extern "C" VELMORA_APP_ENTRY int fake_app_entry_runs()
{
    return entryRuns;
}
