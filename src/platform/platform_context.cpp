/*
 * Keeps the process-wide current PlatformContext in one function-local static shared pointer.
 * current() throws when the slot is empty, and clock() falls back to the system clock when none
 * was set.
 */
#include "platform/platform_context.h"

#include "support/clock.h"

#include <stdexcept>

namespace velmora {
namespace {

std::shared_ptr<PlatformContext>& currentSlot()
{
    static std::shared_ptr<PlatformContext> context;
    return context;
}

} // namespace

Clock& PlatformContext::clock() const
{
    return _clock ? *_clock : Clock::system();
}

PlatformContext& PlatformContext::current()
{
    auto& slot = currentSlot();
    if (!slot)
        throw std::logic_error("no platform context is current");
    return *slot;
}

std::shared_ptr<PlatformContext> PlatformContext::currentShared()
{
    // Called only for its throw, so an empty slot fails here instead of returning null.
    current();
    return currentSlot();
}

bool PlatformContext::hasCurrent()
{
    return static_cast<bool>(currentSlot());
}

void PlatformContext::setCurrent(std::shared_ptr<PlatformContext> context)
{
    currentSlot() = std::move(context);
}

} // namespace velmora
