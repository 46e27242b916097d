#pragma once

// The backend interface of the app and the result types its operations share.

#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "support/date_time.h"
#include "support/stream.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The one failure type of the backend gateway: a text for the user, and whether the item
// asked for does not exist on the backend (the caller skips it then).
class AudioSourceException : public std::exception {
public:
    explicit AudioSourceException(std::string message, bool isNotFound = false);

    const std::string& message() const { return _message; }
    bool isNotFound() const { return _isNotFound; }
    const char* what() const noexcept override { return _message.c_str(); }

    // "Çalınabilir medya bulunamadı.": the playback address call gave no usable address.
    static const AudioSourceException& noPlayableMedia();
    // "Kimlik doğrulanamadı. …": the anonymous sign-in failed.
    static const AudioSourceException& authenticationFailed();

    // The fallback texts when the backend's error carries no message of its own.
    static constexpr std::string_view kBackendFailureText = "Firebase hatası oluştu.";
    static constexpr std::string_view kStreamUrlFailureText = "Oynatma linki alınamadı.";

private:
    std::string _message;
    bool _isNotFound;
};

// The outcome of claiming a branch. There are exactly three results, each one fixed
// instance; a ClaimResult is a handle to one of them, so copies are the same instance and
// compare equal only to it.
class ClaimResult {
public:
    ClaimResult() = delete;

    static ClaimResult claimed();
    static ClaimResult heldByAnotherDevice();
    static ClaimResult unreachable();

    bool ok() const { return _instance->ok; }
    const std::optional<std::string>& message() const { return _instance->message; }

    bool operator==(const ClaimResult& other) const { return _instance == other._instance; }

    struct Instance {
        bool ok;
        std::optional<std::string> message;
    };

private:
    explicit ClaimResult(const Instance* instance) : _instance(instance) {}
    const Instance* _instance;
};

// One state of a branch's broadcast for one day: either the day's segments (ascending by
// start) with the plan id and the branch's permission, or a refusal text.
class PlaybackStateUpdate {
public:
    // An ok state.
    static PlaybackStateUpdate success(std::vector<PlaylistSegment> segments, std::string planId,
                                       bool canChangePlaylistSongs);

    // The refusals, fixed values.
    static const PlaybackStateUpdate& branchNotFound();   // "Bu şube artık bulunamıyor. …"
    static const PlaybackStateUpdate& branchInactive();   // "Bu şube pasifleştirildi. …"
    static const PlaybackStateUpdate& noPlanAssigned();   // "Bu şubeye henüz bir yayın planı atanmamış."
    static const PlaybackStateUpdate& planNotFound();     // "Yayın planı bulunamadı."

    bool ok() const { return _ok; }
    // The refusal text; none when ok.
    const std::optional<std::string>& message() const { return _message; }
    // Empty when not ok.
    const std::vector<PlaylistSegment>& segments() const { return _segments; }
    // Empty when not ok.
    const std::string& planId() const { return _planId; }
    // False when not ok.
    bool canChangePlaylistSongs() const { return _canChangePlaylistSongs; }

private:
    PlaybackStateUpdate(bool ok, std::optional<std::string> message, std::vector<PlaylistSegment> segments,
                        std::string planId, bool canChangePlaylistSongs);
    static PlaybackStateUpdate refusal(std::string message);

    bool _ok;
    std::optional<std::string> _message;
    std::vector<PlaylistSegment> _segments;
    std::string _planId;
    bool _canChangePlaylistSongs;
};

// This device's hold on its branch, as the presence record tells it.
enum class ConnectionStatus : int {
    owned = 0,     // connected, with this device's id
    released = 1,  // no record, not a map, or not marked connected
    takenOver = 2, // connected, with another device's id
};

// "owned", "released" or "takenOver".
std::string_view name(ConnectionStatus status);
// "ConnectionStatus." followed by the name.
std::string toString(ConnectionStatus status);

// The backend as the view-models reach it. FirebaseAudioSource is the implementation.
class AudioSource {
public:
    virtual ~AudioSource();

    // The branch whose code is `code` (surrounding white space ignored), or none.
    // Throws AudioSourceException for a backend failure.
    virtual QCoro::Task<std::optional<Venue>> validateVenueCode(std::string code) = 0;
    // Claims the branch's presence record for this device. Never fails.
    virtual QCoro::Task<ClaimResult> claimBranch(std::string branchId, std::string deviceId) = 0;
    // Gives the record up when this device holds it. Never fails.
    virtual QCoro::Task<void> releaseBranch(std::string branchId, std::string deviceId) = 0;
    // This device's hold on the branch, on every change of the presence record.
    virtual Stream<ConnectionStatus> watchConnection(std::string branchId, std::string deviceId) = 0;
    // The branch's broadcast for `day` (midnight of the server day), for one listener.
    virtual Stream<PlaybackStateUpdate> watchPlaybackState(Venue venue, DateTime day) = 0;
    // The signed playback address of `item`. Throws AudioSourceException.
    virtual QCoro::Task<std::string> getStreamUrl(Venue venue, PlaylistMediaItem item) = 0;
    // The server time: the UTC+3 wall clock on the calendar fields of a date-time held in
    // the UTC view (read its fields, not its instant). Never fails.
    virtual QCoro::Task<DateTime> getServerTime() = 0;
};

} // namespace velmora
