#pragma once

#include "support/date_time.h"
#include "support/duration.h"

namespace velmora {

// The schedule's clock between two readings of the server time.
//
// The server time (AudioSource::getServerTime) carries the UTC+3 wall clock on its calendar
// fields. The offset kept here is taken from the fields (read as UTC, whatever view the
// value is held in) against the local clock's instant, which both run at the pace of real
// time in every zone, so the server time formed from it follows the UTC+3 fields across a
// change of the machine's zone to or from daylight-saving time.
struct ServerClock {
    // The server's wall clock (`serverTime`'s fields read as UTC) minus the instant of
    // `localNow`, the local time read when `serverTime` arrived.
    static Duration offsetOf(const DateTime& serverTime, const DateTime& localNow);
    // The server time at the local time `localNow`: a date-time whose fields are the server's
    // wall clock. It is held in the UTC view, where no daylight-saving change of the
    // machine's zone skips or repeats a field; read its fields, not its instant.
    static DateTime at(const DateTime& localNow, Duration offset);
};

} // namespace velmora
