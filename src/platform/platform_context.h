#pragma once

// The one holder of every platform service the app reaches. The app's constructors that
// take no services read PlatformContext::current(); tests hand contexts of fakes, or build
// several real ones (two devices in one process) with createPlatformContext.
//
// Slots stay empty until something fills them: the engine from its registered plug-ins,
// createPlatformContext with the real implementations it knows, or a test.

#include <QCoro/QCoroTask>

#include <memory>
#include <string>
#include <utility>

namespace velmora {

class Clock;
class FirebaseApp;
class DocumentDatabase;
class RealtimeDatabase;
class AuthClient;
class FunctionsClient;
class NtpClient;
class AudioPlayerFactory;
class FileCache;
class WakeLock;
class Preferences;
class SecureRandom;
struct DeploymentSettings;

class PlatformContext {
public:
    // Backend: the app the four Firebase clients belong to, and the clients.
    std::shared_ptr<FirebaseApp> app;
    std::shared_ptr<DocumentDatabase> documentDatabase;
    std::shared_ptr<RealtimeDatabase> realtimeDatabase;
    std::shared_ptr<AuthClient> auth;
    std::shared_ptr<FunctionsClient> functions;
    std::shared_ptr<NtpClient> ntp;
    // Playback.
    std::shared_ptr<AudioPlayerFactory> audioPlayers;
    std::shared_ptr<FileCache> fileCache;
    std::shared_ptr<WakeLock> wakeLock;
    // Storage and randomness.
    std::shared_ptr<Preferences> preferences;
    std::shared_ptr<SecureRandom> secureRandom;

    // The clock every timer and reading of the time goes through; Clock::system() when
    // none was set.
    Clock& clock() const;
    void setClock(std::shared_ptr<Clock> clock) { _clock = std::move(clock); }

    // The app's current context. Throws std::logic_error when none was set.
    static PlatformContext& current();
    static std::shared_ptr<PlatformContext> currentShared();
    static bool hasCurrent();
    // Makes `context` current (none clears it).
    static void setCurrent(std::shared_ptr<PlatformContext> context);

private:
    std::shared_ptr<Clock> _clock;
};

// How createPlatformContext builds its clients.
struct PlatformContextOptions {
    // The name of the backend app; empty makes (or reuses) the default app. Give each
    // simulated device of one process its own name.
    std::string appName;
    // Keep the signed-in user in the OS secret store when one is there (else in memory).
    bool useSecretStore = true;
    // The clock of the context; Clock::system() when none.
    std::shared_ptr<Clock> clock;
    // The preferences file and the track-cache folder; the user's usual ones when empty.
    std::string preferencesFile;
    std::string cacheFolder;
    // Fill the audio-player slot with the libmpv player (where this build has it).
    bool audioPlayer = true;
};

// A context of the real implementations this build has, for `settings`: the Firebase
// clients, NTP, and the other services whose implementations exist. Awaits the restore
// of a persisted user. Defined in the core plug-in library (velmora_plugin_core).
QCoro::Task<std::shared_ptr<PlatformContext>> createPlatformContext(DeploymentSettings settings,
                                                                   PlatformContextOptions options = {});
// The same from a settings file (DeploymentSettings::loadFile; throws DeploymentError).
QCoro::Task<std::shared_ptr<PlatformContext>> createPlatformContextFromFile(std::string path,
                                                                           PlatformContextOptions options = {});

} // namespace velmora
