#include "platform/secure_random.h"

#include <QRandomGenerator>

#include <stdexcept>

namespace velmora {

std::uint32_t SystemSecureRandom::nextInt(std::uint32_t bound)
{
    if (bound == 0)
        throw std::invalid_argument("SecureRandom: bound must be at least 1");
    return QRandomGenerator::system()->bounded(bound);
}

} // namespace velmora
