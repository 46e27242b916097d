// Registration of the backend-core plug-in: the first step of the backend initialisation
// (the deployment settings and the default app), and the app-side clients that belong to
// the backend (callable functions, network time).

#include "engine/plugin_registrar.h"
#include "platform/firebase_app.h"
#include "platform/functions_client.h"
#include "platform/http_functions_client.h"
#include "platform/platform_context.h"
#include "platform/sntp_client.h"
#include "plugins/core/backend_core.h"

#include <stdexcept>

namespace {

QCoro::Task<void> initializeApp(velmora::PlatformContext& context)
{
    context.app = co_await velmora::core::initializeBackend();
}

QCoro::Task<void> makeAppSideClients(velmora::PlatformContext& context)
{
    if (!context.auth)
        throw std::runtime_error("callable functions need the authentication plug-in");
    context.functions = std::make_shared<velmora::HttpFunctionsClient>(
        context.app, context.auth, velmora::FunctionsClient::kDefaultRegion, &context.clock());
    context.ntp = std::make_shared<velmora::SntpClient>(context.app->settings().ntpServer, &context.clock());
    co_return;
}

} // namespace

extern "C" void velmora_core_plugin_register(VelmoraPluginRegistrar* handle)
{
    auto* registrar = velmora::engine::PluginRegistrar::from(handle);
    if (!registrar)
        return;
    registrar->setBackendInitialization(initializeApp);
    registrar->addBackendStep(velmora::engine::BackendStage::clients, makeAppSideClients);
}
