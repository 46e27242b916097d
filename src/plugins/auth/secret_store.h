#pragma once

// Where the signed-in user's refresh token is kept between runs: the OS secret store
// through QtKeychain, or memory alone where no secret store is available (a restart then
// signs in anew). Never a plain file.

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <string>

namespace velmora::auth {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The secret under `key`, or none. Never fails: an unreadable store reads as empty.
    virtual QCoro::Task<std::optional<std::string>> read(std::string key) = 0;
    // Stores `value` under `key`; where the store fails, the value is kept in memory.
    virtual QCoro::Task<void> write(std::string key, std::string value) = 0;
    virtual QCoro::Task<void> remove(std::string key) = 0;
    // Whether secrets outlive the process (false for memory, and once the OS store
    // turned out to be unavailable).
    virtual bool isPersistent() const = 0;
};

std::shared_ptr<SecretStore> makeMemorySecretStore();
// The OS secret store under the service name `service`; falls back to memory for the
// rest of the run at its first failure other than a missing entry.
std::shared_ptr<SecretStore> makeKeychainSecretStore(std::string service);

} // namespace velmora::auth
