#pragma once

#include "app/model/venue_model.h"
#include "support/change_notifier.h"
#include "support/clock.h"
#include "support/duration.h"
#include "support/subscription.h"

#include <QCoro/QCoroTask>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class AudioSource;
class ClaimResult;
class Preferences;
enum class ConnectionStatus : int;

// Binds this installation to one branch: registration by branch code, the stored branch
// record, the presence claim at start and on request, the presence watch while the device
// holds the branch, reclaims with back-off when the record is released, and the blocked
// state when another device holds the branch or the reclaims run out.
class VenueVm : public ChangeNotifier {
public:
    // This installation's device id.
    using DeviceIdProvider = std::function<QCoro::Task<std::string>()>;

    // The preferences store, the device id (DeviceIdentity::getOrCreate) and the clock of
    // the current platform context.
    explicit VenueVm(AudioSource& source);
    // The given services; `source` and `clock` must outlive the view-model. Each simulated
    // device of one process has its own preferences and device id.
    VenueVm(AudioSource& source, std::shared_ptr<Preferences> preferences, DeviceIdProvider deviceId, Clock& clock);

    static constexpr const char* kPreferenceKey = "velmora_client.venue";
    // Reclaim delays by attempt index, and the refusals in a row that block the device.
    static constexpr std::array<Duration, 5> kReclaimDelays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                            std::chrono::seconds(4), std::chrono::seconds(8),
                                                            std::chrono::seconds(15)};
    static constexpr int kReclaimAttemptLimit = 5;

    static constexpr std::string_view kEmptyCodeText = "Lütfen şube kodunu girin.";
    static constexpr std::string_view kInvalidCodeText = "Geçersiz şube kodu. Lütfen kontrol edip tekrar deneyin.";
    static constexpr std::string_view kConnectionErrorText = "Bağlantı hatası. İnternet bağlantınızı kontrol edin.";
    static constexpr std::string_view kDisconnectedText =
        "Bağlantınız sonlandırıldı. Bu şube başka bir cihaza bağlanmış olabilir.";

    // Reads the stored branch record and, when there is one, claims it. An unusable record
    // is removed and the device starts unregistered. When the claim cannot even be made
    // (the device id cannot be read or stored) the record and the branch stay and the
    // blocked view offers a retry.
    QCoro::Task<void> loadPersisted();
    // Registers this device by the code as typed (trimmed); true when it now holds the
    // branch. Failures end in `error`, never in the task. (`register` is a C++ keyword.)
    QCoro::Task<bool> register_(std::string code);
    // Claims the registered branch again; nothing without one.
    QCoro::Task<void> retryClaim();
    // Releases the branch and forgets it.
    QCoro::Task<void> unregister();

    void dispose() override;

    const std::optional<Venue>& venue() const { return _venue; }
    bool isBusy() const { return _isBusy; }
    const std::optional<std::string>& error() const { return _error; }
    bool isBlocked() const { return _isBlocked; }
    const std::optional<std::string>& blockedMessage() const { return _blockedMessage; }
    int reclaimAttempts() const { return _reclaimAttempts; }
    bool isWatchingConnection() const { return _connectionSub.has_value(); }
    bool isReclaimPending() const { return _reclaimTimer != nullptr; }

private:
    QCoro::Task<void> _claimOrBlock(Venue venue);
    void _watchConnection(const Venue& venue, const std::string& deviceId);
    void _onConnection(ConnectionStatus status, const std::string& branchId, const std::string& deviceId);
    void _scheduleReclaim(const std::string& branchId, const std::string& deviceId);
    QCoro::Task<void> _reclaim(std::string branchId, std::string deviceId, std::uint64_t watch);
    void _cancelReclaim();
    void _endConnectionWatch();
    void _block();
    QCoro::Task<void> _persist(Venue venue);
    // Gives back a claim that answered after the state it was made for had gone.
    void _releaseStaleClaim(const ClaimResult& result, const std::string& branchId, const std::string& deviceId);

    AudioSource& _source;
    std::shared_ptr<Preferences> _preferences;
    DeviceIdProvider _deviceId;
    Clock& _clock;
    std::optional<Venue> _venue;
    bool _isBusy = false;
    std::optional<std::string> _error;
    bool _isBlocked = false;
    std::optional<std::string> _blockedMessage;
    std::optional<Subscription> _connectionSub;
    TimerHandle _reclaimTimer;
    int _reclaimAttempts = 0;

    // Moves on at every unregister: a claim that answers for an older registration gives
    // back what it took and changes nothing else.
    std::uint64_t _registration = 0;
    // Unregisters under way: a claim begun meanwhile is not made.
    int _unregistering = 0;
    // Moves on whenever a presence watch starts or ends: a reclaim that answers after its
    // watch has gone changes nothing (and gives back what it took unless a newer watch of
    // the same branch holds it).
    std::uint64_t _watchGeneration = 0;
    std::string _watchedBranchId;
};

} // namespace velmora
