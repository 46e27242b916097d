/*
 * Builds the backend objects. initializeBackend makes or reuses the default app.
 * createPlatformContext fills a PlatformContext with the app, one auth client and the clients
 * built on it, then awaits the auth client's restored() task before returning the context.
 * createPlatformContextFromFile does the same with settings loaded from a path.
 */
#include "plugins/core/backend_core.h"

#include "platform/deployment.h"
#include "platform/file_cache.h"
#include "platform/http_functions_client.h"
#include "platform/platform_context.h"
#include "platform/preferences.h"
#include "platform/secure_random.h"
#include "platform/sntp_client.h"
#include "platform/wake_lock.h"
#include "plugins/auth/rest_auth_client.h"
#include "plugins/auth/secret_store.h"
#include "plugins/database/websocket_database.h"
#include "plugins/firestore/firestore_client.h"
#include "support/clock.h"

#if VELMORA_HAVE_AUDIO_PLAYER
#include "plugins/audio_player/mpv_audio_player.h"
#endif

namespace velmora {

namespace core {

QCoro::Task<std::shared_ptr<FirebaseApp>> initializeBackend()
{
    // A later call returns the existing default app without loading the settings again.
    if (FirebaseApp::hasDefaultApp())
        co_return FirebaseApp::defaultApp();
    co_return FirebaseApp::initializeDefault(DeploymentSettings::load());
}

} // namespace core

QCoro::Task<std::shared_ptr<PlatformContext>> createPlatformContext(DeploymentSettings settings,
                                                                   PlatformContextOptions options)
{
    auto context = std::make_shared<PlatformContext>();
    if (options.clock)
        context->setClock(options.clock);
    // Taken after the optional replacement, so every client below gets the same clock.
    Clock* clock = &context->clock();

    // An empty appName selects the default app, reused when it exists, in which case the given
    // settings go unused; a named app is always created from them.
    if (options.appName.empty())
        context->app = FirebaseApp::hasDefaultApp() ? FirebaseApp::defaultApp()
                                                    : FirebaseApp::initializeDefault(std::move(settings));
    else
        context->app = FirebaseApp::create(options.appName, std::move(settings));

    auth::RestAuthOptions authOptions;
    authOptions.clock = clock;
    // With useSecretStore off, the user lives in memory only and no secret-store availability
    // check is made.
    authOptions.secrets = options.useSecretStore ? auth::makeKeychainSecretStore(core::kSecretService)
                                                 : auth::makeMemorySecretStore();
    // The same auth client is passed to the database, functions and document-database clients, so
    // all of them ask one object for the user and tokens.
    auto authClient = std::make_shared<auth::RestAuthClient>(context->app, authOptions);
    context->auth = authClient;

    database::WebSocketDatabaseOptions databaseOptions;
    databaseOptions.clock = clock;
    context->realtimeDatabase = std::make_shared<database::WebSocketDatabase>(context->app, authClient, databaseOptions);
    context->functions = std::make_shared<HttpFunctionsClient>(context->app, authClient,
                                                               FunctionsClient::kDefaultRegion, clock);
    context->ntp = std::make_shared<SntpClient>(context->app->settings().ntpServer, clock);
    // Empty strings select the default constructors rather than a path built from an empty string.
    context->preferences = options.preferencesFile.empty()
                               ? std::make_shared<SettingsPreferences>()
                               : std::make_shared<SettingsPreferences>(QString::fromStdString(options.preferencesFile));
    context->secureRandom = std::make_shared<SystemSecureRandom>();
    context->fileCache = options.cacheFolder.empty()
                             ? std::make_shared<DiskFileCache>()
                             : std::make_shared<DiskFileCache>(QString::fromStdString(options.cacheFolder));
    context->wakeLock = std::make_shared<DBusWakeLock>();
#if VELMORA_HAVE_AUDIO_PLAYER
    // The audio player factory is made only when the build has it and the options ask for it.
    if (options.audioPlayer)
        context->audioPlayers = std::make_shared<MpvAudioPlayerFactory>();
#endif
    context->documentDatabase = FirestoreClient::fromDeployment(context->app->settings(), authClient, *clock);

    // The clock pointer handed to the clients stays valid: it is the context's own clock
    // or the process-wide system clock, and the clients live in the context.
    co_await authClient->restored();
    co_return context;
}

QCoro::Task<std::shared_ptr<PlatformContext>> createPlatformContextFromFile(std::string path,
                                                                           PlatformContextOptions options)
{
    co_return co_await createPlatformContext(DeploymentSettings::loadFile(path), std::move(options));
}

} // namespace velmora
