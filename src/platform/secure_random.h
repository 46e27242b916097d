#pragma once

#include <cstdint>

namespace velmora {

// A cryptographically secure source of random integers.
class SecureRandom {
public:
    virtual ~SecureRandom() = default;
    // A value from 0 to bound - 1 (bound at least 1).
    virtual std::uint32_t nextInt(std::uint32_t bound) = 0;
};

// The operating system's CSPRNG.
class SystemSecureRandom final : public SecureRandom {
public:
    std::uint32_t nextInt(std::uint32_t bound) override;
};

} // namespace velmora
