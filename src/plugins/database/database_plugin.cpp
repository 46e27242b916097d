// Registration of the realtime-database plug-in: the WebSocket client, made once the
// backend app and the auth client exist.

#include "engine/plugin_registrar.h"
#include "platform/firebase_app.h"
#include "platform/platform_context.h"
#include "plugins/database/websocket_database.h"

#include <stdexcept>

namespace {

QCoro::Task<void> makeRealtimeDatabase(velmora::PlatformContext& context)
{
    if (!context.auth)
        throw std::runtime_error("the realtime database needs the authentication plug-in");
    velmora::database::WebSocketDatabaseOptions options;
    options.clock = &context.clock();
    context.realtimeDatabase =
        std::make_shared<velmora::database::WebSocketDatabase>(context.app, context.auth, options);
    co_return;
}

} // namespace

extern "C" void velmora_realtime_database_plugin_register(VelmoraPluginRegistrar* handle)
{
    if (auto* registrar = velmora::engine::PluginRegistrar::from(handle))
        registrar->addBackendStep(velmora::engine::BackendStage::clients, makeRealtimeDatabase);
}
