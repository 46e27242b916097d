#pragma once

// The broadcast watch: one branch's day as a live stream of PlaybackStateUpdate, from the
// branch document through its plan and the day's playlists down to the song catalogue and
// the account's announcements. The gateway (firebase_audio_source) hands it out as
// watchPlaybackState and lends it its sign-in; the readers of catalogue documents and the
// resolution of a segment's tracks are here too.

#include "app/model/playlist_model.h"
#include "app/services/audio_source.h"
#include "support/date_time.h"
#include "support/duration.h"
#include "support/json.h"
#include "support/stream.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora {

class DocumentDatabase;

class BroadcastWatch {
public:
    // Item id to the length the catalogue gives, or none to keep the playlist's own length;
    // an id that is not a key may not be played.
    using LengthTable = std::unordered_map<std::string, std::optional<Duration>>;
    // Completes once a user is signed in; fails with the gateway's AudioSourceException.
    using SignIn = std::function<QCoro::Task<void>()>;

    // The day `day` of the branch `branchId` of the user `userId`, read through `firestore`;
    // `signIn` runs before catalogue queries are made. Nothing is read before the stream is
    // listened to. Throws DocumentDatabaseError at once when the user or branch id cannot
    // name a document.
    static Stream<PlaybackStateUpdate> watch(std::shared_ptr<DocumentDatabase> firestore, SignIn signIn,
                                             const std::string& userId, const std::string& branchId, DateTime day);

    // The tracks of one segment as the catalogue allows them: items missing from their
    // table are dropped, those with a length get it as their length text.
    static std::vector<PlaylistMediaItem> _resolveTracks(const std::vector<PlaylistMediaItem>& tracks,
                                                         const LengthTable& songs,
                                                         const LengthTable& announcements);
    // Readers of catalogue documents. Throw TypeError for an active flag that is no flag, or
    // an announcement length that is no text.
    static bool _songIsActive(const Json& data);
    static std::optional<Duration> _songLength(const Json& data);
    static bool _announcementIsActive(const Json& data);
    static std::optional<Duration> _announcementLength(const Json& data);
};

} // namespace velmora
