// Registration of the authentication plug-in: the auth client, made once the backend app
// exists; the persisted user is restored before the clients that sign in through it.

#include "engine/plugin_registrar.h"
#include "platform/firebase_app.h"
#include "platform/platform_context.h"
#include "plugins/auth/rest_auth_client.h"
#include "plugins/auth/secret_store.h"
#include "plugins/core/backend_core.h"

namespace {

QCoro::Task<void> makeAuthClient(velmora::PlatformContext& context)
{
    velmora::auth::RestAuthOptions options;
    options.clock = &context.clock();
    options.secrets = velmora::auth::makeKeychainSecretStore(velmora::core::kSecretService);
    auto client = std::make_shared<velmora::auth::RestAuthClient>(context.app, options);
    context.auth = client;
    co_await client->restored();
}

} // namespace

extern "C" void velmora_auth_plugin_register(VelmoraPluginRegistrar* handle)
{
    if (auto* registrar = velmora::engine::PluginRegistrar::from(handle))
        registrar->addBackendStep(velmora::engine::BackendStage::identity, makeAuthClient);
}
