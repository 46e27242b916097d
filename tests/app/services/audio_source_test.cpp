/*
 * Tests the fixed result values of the audio source service: claim results, playback state
 * updates, connection status names and exceptions. Failures are shared instances reached through
 * static functions, each carrying a user-facing message, while the success cases carry none.
 */
#include "app/services/audio_source.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ClaimResultTest, ThreeFixedInstancesWithTheirTexts)
{
    // Only claimed is ok; its message is nullopt, while the two failures carry fixed texts.
    EXPECT_TRUE(ClaimResult::claimed().ok());
    EXPECT_EQ(ClaimResult::claimed().message(), std::nullopt);
    EXPECT_FALSE(ClaimResult::heldByAnotherDevice().ok());
    EXPECT_EQ(ClaimResult::heldByAnotherDevice().message(),
              "Bu şube kodu şu anda başka bir cihazda aktif olarak kullanılıyor. Önce o cihazın bağlantısını "
              "sonlandırın.");
    EXPECT_FALSE(ClaimResult::unreachable().ok());
    EXPECT_EQ(ClaimResult::unreachable().message(),
              "Bağlantı kurulamadı. İnternet bağlantınızı kontrol edip tekrar deneyin.");

    // Every handle names one of the three instances.
    EXPECT_EQ(ClaimResult::claimed(), ClaimResult::claimed());
    // Two calls give the same object, as the matching address of its message shows, so these are
    // single shared instances and not a new value per call.
    EXPECT_EQ(&ClaimResult::unreachable().message(), &ClaimResult::unreachable().message());
    EXPECT_NE(ClaimResult::heldByAnotherDevice(), ClaimResult::unreachable());
}

TEST(PlaybackStateUpdateTest, RefusalsCarryNothingButTheirText)
{
    // The four refusals are also shared instances, held here by address.
    const std::pair<const PlaybackStateUpdate*, const char*> cases[] = {
        {&PlaybackStateUpdate::branchNotFound(), "Bu şube artık bulunamıyor. Lütfen tekrar kayıt olun."},
        {&PlaybackStateUpdate::branchInactive(),
         "Bu şube pasifleştirildi. Aktif hale getirmek için işletme sahibinin Şubeler sekmesinden düzenlemesi "
         "gerekiyor."},
        {&PlaybackStateUpdate::noPlanAssigned(), "Bu şubeye henüz bir yayın planı atanmamış."},
        {&PlaybackStateUpdate::planNotFound(), "Yayın planı bulunamadı."},
    };
    for (const auto& [update, text] : cases) {
        EXPECT_FALSE(update->ok());
        EXPECT_EQ(update->message(), text);
        // A refusal carries no data: no segments, an empty plan id and the flag false.
        EXPECT_TRUE(update->segments().empty());
        EXPECT_EQ(update->planId(), "");
        EXPECT_FALSE(update->canChangePlaylistSongs());
    }
    // success builds an ok update from the segments, the plan id and the flag, and it has no
    // message.
    const auto ok = PlaybackStateUpdate::success({}, "p1", true);
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.message(), std::nullopt);
    EXPECT_EQ(ok.planId(), "p1");
    EXPECT_TRUE(ok.canChangePlaylistSongs());
}

TEST(ConnectionStatusTest, TextForms)
{
    EXPECT_EQ(toString(ConnectionStatus::owned), "ConnectionStatus.owned");
    EXPECT_EQ(toString(ConnectionStatus::released), "ConnectionStatus.released");
    EXPECT_EQ(toString(ConnectionStatus::takenOver), "ConnectionStatus.takenOver");
}

TEST(AudioSourceExceptionTest, FixedInstances)
{
    EXPECT_EQ(AudioSourceException::noPlayableMedia().message(), "Çalınabilir medya bulunamadı.");
    EXPECT_FALSE(AudioSourceException::noPlayableMedia().isNotFound());
    EXPECT_EQ(AudioSourceException::authenticationFailed().message(),
              "Kimlik doğrulanamadı. İnternet bağlantınızı kontrol edip tekrar deneyin.");
    EXPECT_FALSE(AudioSourceException::authenticationFailed().isNotFound());
    // The constructor takes the message and the not-found flag, and what() returns the message.
    EXPECT_STREQ(AudioSourceException("x", true).what(), "x");
}

} // namespace
} // namespace velmora
