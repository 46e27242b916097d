/*
 * Defines the fixed results of the audio source. Exceptions and playback refusals are built once
 * as function-local statics and returned by reference. Claim outcomes point at one of three
 * constant instances. The file also holds PlaybackStateUpdate's success and refusal builders and
 * the name text of ConnectionStatus values. The messages are shown to users as they stand.
 * AudioSource's destructor is defined here.
 */
#include "app/services/audio_source.h"

#include <utility>

namespace velmora {

AudioSourceException::AudioSourceException(std::string message, bool isNotFound)
    : _message(std::move(message))
    , _isNotFound(isNotFound)
{
}

const AudioSourceException& AudioSourceException::noPlayableMedia()
{
    // Built on the first call and returned by reference, so every caller gets the same object; its
    // not-found flag is false.
    static const AudioSourceException instance("Çalınabilir medya bulunamadı.", false);
    return instance;
}

const AudioSourceException& AudioSourceException::authenticationFailed()
{
    static const AudioSourceException instance(
        "Kimlik doğrulanamadı. İnternet bağlantınızı kontrol edip tekrar deneyin.", false);
    return instance;
}

namespace {

// Each ClaimResult holds only a pointer to one of these three constants, so every call of a
// factory points at the same instance. Only the claimed outcome carries no message.
const ClaimResult::Instance kClaimed{true, std::nullopt};
const ClaimResult::Instance kHeldByAnotherDevice{
    false, "Bu şube kodu şu anda başka bir cihazda aktif olarak kullanılıyor. Önce o cihazın "
           "bağlantısını sonlandırın."};
const ClaimResult::Instance kUnreachable{
    false, "Bağlantı kurulamadı. İnternet bağlantınızı kontrol edip tekrar deneyin."};

} // namespace

ClaimResult ClaimResult::claimed()
{
    return ClaimResult(&kClaimed);
}

ClaimResult ClaimResult::heldByAnotherDevice()
{
    return ClaimResult(&kHeldByAnotherDevice);
}

ClaimResult ClaimResult::unreachable()
{
    return ClaimResult(&kUnreachable);
}

PlaybackStateUpdate::PlaybackStateUpdate(bool ok, std::optional<std::string> message,
                                         std::vector<PlaylistSegment> segments, std::string planId,
                                         bool canChangePlaylistSongs)
    : _ok(ok)
    , _message(std::move(message))
    , _segments(std::move(segments))
    , _planId(std::move(planId))
    , _canChangePlaylistSongs(canChangePlaylistSongs)
{
}

PlaybackStateUpdate PlaybackStateUpdate::success(std::vector<PlaylistSegment> segments, std::string planId,
                                                 bool canChangePlaylistSongs)
{
    return PlaybackStateUpdate(true, std::nullopt, std::move(segments), std::move(planId), canChangePlaylistSongs);
}

PlaybackStateUpdate PlaybackStateUpdate::refusal(std::string message)
{
    // A refusal carries no segments, an empty plan id and the flag false; only the false ok and
    // the message set it apart from a success.
    return PlaybackStateUpdate(false, std::move(message), {}, {}, false);
}

const PlaybackStateUpdate& PlaybackStateUpdate::branchNotFound()
{
    // Each named refusal is built once through refusal on its first use and then shared by
    // reference.
    static const PlaybackStateUpdate instance = refusal("Bu şube artık bulunamıyor. Lütfen tekrar kayıt olun.");
    return instance;
}

const PlaybackStateUpdate& PlaybackStateUpdate::branchInactive()
{
    static const PlaybackStateUpdate instance =
        refusal("Bu şube pasifleştirildi. Aktif hale getirmek için işletme sahibinin Şubeler sekmesinden "
                "düzenlemesi gerekiyor.");
    return instance;
}

const PlaybackStateUpdate& PlaybackStateUpdate::noPlanAssigned()
{
    static const PlaybackStateUpdate instance = refusal("Bu şubeye henüz bir yayın planı atanmamış.");
    return instance;
}

const PlaybackStateUpdate& PlaybackStateUpdate::planNotFound()
{
    static const PlaybackStateUpdate instance = refusal("Yayın planı bulunamadı.");
    return instance;
}

std::string_view name(ConnectionStatus status)
{
    switch (status) {
    case ConnectionStatus::owned:
        return "owned";
    case ConnectionStatus::released:
        return "released";
    case ConnectionStatus::takenOver:
        return "takenOver";
    }
    // Any value outside the three enumerators reads as "released".
    return "released";
}

std::string toString(ConnectionStatus status)
{
    return "ConnectionStatus." + std::string(name(status));
}

// The destructor is defaulted here rather than in the class body.
AudioSource::~AudioSource() = default;

} // namespace velmora
