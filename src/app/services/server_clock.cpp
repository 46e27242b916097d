/*
 * Converts between local instants and the server's UTC+3 wall-clock fields through a single
 * offset.
 */
#include "app/services/server_clock.h"

namespace velmora {

Duration ServerClock::offsetOf(const DateTime& serverTime, const DateTime& localNow)
{
    const DateTime fields = DateTime::utc(serverTime.year(), serverTime.month(), serverTime.day(), serverTime.hour(),
                                          serverTime.minute(), serverTime.second(), serverTime.microsecondOfSecond());
    // Example: fields of 12:00 against a local instant of 09:00 UTC give three hours, so at() maps
    // 10:00 UTC to 13:00.
    return fields - localNow;
}

DateTime ServerClock::at(const DateTime& localNow, Duration offset)
{
    return localNow.toUtc() + offset;
}

} // namespace velmora
