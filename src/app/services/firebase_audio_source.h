#pragma once

// The backend gateway over the default app's Firebase clients: branch lookup, presence
// claim, playback addresses and server time; it hands out the broadcast watch
// (broadcast_watch.h) with its own sign-in.

#include "app/model/plan_model.h"
#include "app/services/audio_source.h"
#include "platform/document_database.h"

#include <memory>
#include <optional>
#include <string>

namespace velmora {

class AuthClient;
class Clock;
class DatabaseReference;
class FunctionsClient;
class NtpClient;
class PlatformContext;
class RealtimeDatabase;

class FirebaseAudioSource final : public AudioSource {
public:
    // The clients of the current platform context.
    FirebaseAudioSource();
    // The clients of `context` (kept alive with the gateway).
    explicit FirebaseAudioSource(std::shared_ptr<PlatformContext> context);
    // The given clients; `clock` is the local clock of the network-time fallback and must
    // outlive the gateway.
    FirebaseAudioSource(std::shared_ptr<DocumentDatabase> firestore, std::shared_ptr<FunctionsClient> functions,
                        std::shared_ptr<AuthClient> auth, std::shared_ptr<RealtimeDatabase> database,
                        std::shared_ptr<NtpClient> ntp, Clock& clock);
    ~FirebaseAudioSource() override;

    QCoro::Task<std::optional<Venue>> validateVenueCode(std::string code) override;
    QCoro::Task<ClaimResult> claimBranch(std::string branchId, std::string deviceId) override;
    QCoro::Task<void> releaseBranch(std::string branchId, std::string deviceId) override;
    Stream<ConnectionStatus> watchConnection(std::string branchId, std::string deviceId) override;
    // The broadcast watch (broadcast_watch.h). Throws DocumentDatabaseError at once when the
    // venue's user or branch id cannot name a document.
    Stream<PlaybackStateUpdate> watchPlaybackState(Venue venue, DateTime day) override;
    QCoro::Task<std::string> getStreamUrl(Venue venue, PlaylistMediaItem item) override;
    QCoro::Task<DateTime> getServerTime() override;

    // A local date-time with the calendar fields of `value`.
    static DateTime _asWallClock(const DateTime& value);

private:
    // The fields, in the order the constructor obtains them.
    std::shared_ptr<DocumentDatabase> firestore;
    std::shared_ptr<FunctionsClient> functions;
    std::shared_ptr<AuthClient> auth;
    std::shared_ptr<RealtimeDatabase> database;
    // The network-time client and the local clock of getServerTime.
    std::shared_ptr<NtpClient> ntp;
    Clock* clock;
    std::shared_ptr<PlatformContext> _context;
};

} // namespace velmora
