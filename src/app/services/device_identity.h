#pragma once

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <string>

namespace velmora {

class Preferences;
class SecureRandom;

// This installation's persistent device id: 32 lowercase hexadecimal characters, made
// once and kept in the preferences store under "velmora_client.deviceId".
class DeviceIdentity {
public:
    DeviceIdentity() = delete;

    static constexpr const char* kPreferenceKey = "velmora_client.deviceId";

    // The id of this run: read from the store, or made and stored when there is none (or
    // it is empty). Uses the current platform context's preferences store and secure
    // random source. A failure of either passes on; the next call tries again.
    static QCoro::Task<std::string> getOrCreate();
    static QCoro::Task<std::string> getOrCreate(std::shared_ptr<Preferences> preferences,
                                                std::shared_ptr<SecureRandom> random);

    // Forgets the id of this run (tests start each case afresh).
    static void resetCacheForTesting();

private:
    static std::string _generate(SecureRandom& random);
    static std::optional<std::string> cachedId;
};

} // namespace velmora
