/*
 * Gives this installation one device id: it is read once from the preferences store, or made from
 * sixteen random draws and written back, and then served from the static cache for the rest of the
 * run.
 */
#include "app/services/device_identity.h"

#include "platform/platform_context.h"
#include "platform/preferences.h"
#include "platform/secure_random.h"

#include <stdexcept>

namespace velmora {

// Empty until a call succeeds; from then on, both overloads return it without touching the store.
std::optional<std::string> DeviceIdentity::cachedId;

QCoro::Task<std::string> DeviceIdentity::getOrCreate()
{
    if (cachedId) {
        std::string id = *cachedId;
        co_return id;
    }
    PlatformContext& context = PlatformContext::current();
    co_return co_await getOrCreate(context.preferences, context.secureRandom);
}

QCoro::Task<std::string> DeviceIdentity::getOrCreate(std::shared_ptr<Preferences> preferences,
                                                     std::shared_ptr<SecureRandom> random)
{
    if (cachedId) {
        std::string id = *cachedId;
        co_return id;
    }
    // Checked after the cache, so an id already cached is returned even when no store is given.
    if (!preferences || !random)
        throw std::logic_error("DeviceIdentity: no preferences store or secure random source");
    // A missing entry and an empty one both count as no id.
    std::string id = preferences->getString(kPreferenceKey).value_or(std::string());
    if (id.empty()) {
        id = _generate(*random);
        // The store's own report is not looked at: the id of this run stands either way.
        std::string key = kPreferenceKey;
        QCoro::Task<bool> writing = preferences->setString(std::move(key), id);
        co_await std::move(writing);
    }
    // Set only after the read and any write have finished, so a failure that passes on leaves the
    // cache empty for the next call.
    cachedId = id;
    co_return id;
}

void DeviceIdentity::resetCacheForTesting()
{
    cachedId.reset();
}

std::string DeviceIdentity::_generate(SecureRandom& random)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    id.reserve(32);
    // Each draw gives two digits, high nibble then low, so 16 draws make 32 characters.
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t byte = random.nextInt(256);
        id.push_back(kDigits[(byte >> 4) & 0xF]);
        id.push_back(kDigits[byte & 0xF]);
    }
    return id;
}

} // namespace velmora
