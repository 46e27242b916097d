// Registration of the document-database plug-in: the Firestore client, made once the
// backend app and the auth client exist.

#include "engine/plugin_registrar.h"
#include "platform/firebase_app.h"
#include "platform/platform_context.h"
#include "plugins/firestore/firestore_client.h"

#include <stdexcept>

namespace {

QCoro::Task<void> makeDocumentDatabase(velmora::PlatformContext& context)
{
    if (!context.auth)
        throw std::runtime_error("the document database needs the authentication plug-in");
    context.documentDatabase =
        velmora::FirestoreClient::fromDeployment(context.app->settings(), context.auth, context.clock());
    co_return;
}

} // namespace

extern "C" void velmora_document_database_plugin_register(VelmoraPluginRegistrar* handle)
{
    if (auto* registrar = velmora::engine::PluginRegistrar::from(handle))
        registrar->addBackendStep(velmora::engine::BackendStage::clients, makeDocumentDatabase);
}
