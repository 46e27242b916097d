/*
 * Converts between a signed count of microseconds since the epoch and the calendar fields of one
 * view, either local time or UTC. Both constructors store the instant and the view, then call
 * computeFields, which fills the cached fields through gmtime_r or localtime_r so they match the
 * instant. The factories check the range first: local goes through mktime, and utc uses a pure
 * days-from-civil sum. Conversions and arithmetic keep the instant and rebuild the fields, and
 * comparisons use the instant alone.
 */
#include "support/date_time.h"

#include "support/errors.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace velmora {
namespace {

constexpr std::int64_t kUsPerSecond = 1'000'000;
// 8.64e15 ms times 1000 is 8.64e18 µs, which is still below the int64 maximum of about 9.22e18.
constexpr std::int64_t kMaxUs = DateTime::kMaxMillisecondsSinceEpoch * 1000;

// Division that rounds toward negative infinity, where / truncates toward zero: floorDiv(-1, 1000)
// starts with q = 0, remainder -1 and opposite signs, so it gives -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

void checkRange(std::int64_t us)
{
    if (us > kMaxUs || us < -kMaxUs)
        throw RangeError("instant out of range: " + std::to_string(us) + " microseconds since the epoch");
}

std::tm fieldsToTm(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime decide whether daylight saving is in force for these fields.
    tm.tm_isdst = -1;
    return tm;
}

// Seconds since the epoch of a UTC calendar value, fields normalised (days from civil).
std::int64_t utcSeconds(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                        std::int64_t minute, std::int64_t second)
{
    // Carry months into years first.
    std::int64_t m0 = month - 1;
    // Month 0 gives m0 = -1 and floorDiv -1, so the year drops by one and month becomes 12. Day,
    // hour, minute and second need no carry because they enter the final sum linearly.
    year += floorDiv(m0, 12);
    month = m0 - floorDiv(m0, 12) * 12 + 1;
    // Years are counted from March, so the leap day ends the year. For 1970-01-01: y 1969, era 4,
    // yoe 369, mp 10, doy 306, doe 135080, days 0.
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = floorDiv(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146097 + doe - 719468 + (day - 1);
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

} // namespace

DateTime::DateTime()
{
    computeFields();
}

DateTime::DateTime(std::int64_t us, bool isUtc)
    : _us(us)
    , _utc(isUtc)
{
    computeFields();
}

DateTime DateTime::fromMicrosecondsSinceEpoch(std::int64_t us, bool isUtc)
{
    checkRange(us);
    return DateTime(us, isUtc);
}

DateTime DateTime::fromMillisecondsSinceEpoch(std::int64_t ms, bool isUtc)
{
    if (ms > kMaxMillisecondsSinceEpoch || ms < -kMaxMillisecondsSinceEpoch)
        throw RangeError("instant out of range: " + std::to_string(ms) + " milliseconds since the epoch");
    return DateTime(ms * 1000, isUtc);
}

DateTime DateTime::local(int year, int month, int day, int hour, int minute, int second, int microsecond)
{
    // Carry whole seconds out of the microsecond field so mktime sees a plain second.
    const std::int64_t carry = floorDiv(microsecond, kUsPerSecond);
    // A microsecond of -1 gives carry -1 and micro 999999, so mktime sees one second earlier and
    // micro stays within 0 to 999999.
    const std::int64_t micro = microsecond - carry * kUsPerSecond;
    std::tm tm = fieldsToTm(year, month, day, hour, minute, second + static_cast<int>(carry));
    const std::time_t t = std::mktime(&tm);
    const std::int64_t us = static_cast<std::int64_t>(t) * kUsPerSecond + micro;
    checkRange(us);
    return DateTime(us, false);
}

DateTime DateTime::utc(int year, int month, int day, int hour, int minute, int second, int microsecond)
{
    const std::int64_t secs = utcSeconds(year, month, day, hour, minute, second);
    const std::int64_t us = secs * kUsPerSecond + microsecond;
    checkRange(us);
    return DateTime(us, true);
}

std::int64_t DateTime::millisecondsSinceEpoch() const
{
    // Floors, so an instant of -1 µs is -1 ms, not 0.
    return floorDiv(_us, 1000);
}

DateTime DateTime::toLocal() const
{
    // Same instant; the new value's fields are recomputed in the other view.
    return _utc ? DateTime(_us, false) : *this;
}

DateTime DateTime::toUtc() const
{
    return _utc ? *this : DateTime(_us, true);
}

DateTime DateTime::startOfDay() const
{
    // Rebuilds from this view's calendar fields, so a local midnight resolves through mktime.
    return _utc ? utc(_year, _month, _day) : local(_year, _month, _day);
}

DateTime DateTime::operator+(Duration d) const
{
    const std::int64_t us = _us + d.count();
    checkRange(us);
    return DateTime(us, _utc);
}

DateTime DateTime::operator-(Duration d) const
{
    return *this + Duration(-d.count());
}

void DateTime::computeFields()
{
    const std::int64_t secs = floorDiv(_us, kUsPerSecond);
    // Floor division keeps _micro within 0 to 999999: _us = -1 gives secs -1 and _micro 999999,
    // the last microsecond before the epoch.
    _micro = static_cast<int>(_us - secs * kUsPerSecond);
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (_utc) {
        gmtime_r(&t, &tm);
        _offsetUs = 0;
    } else {
        localtime_r(&t, &tm);
        // tm_gmtoff is the local offset east of UTC in seconds, daylight saving included.
        _offsetUs = static_cast<std::int64_t>(tm.tm_gmtoff) * kUsPerSecond;
    }
    _year = tm.tm_year + 1900;
    _month = tm.tm_mon + 1;
    _day = tm.tm_mday;
    _hour = tm.tm_hour;
    _minute = tm.tm_min;
    _second = tm.tm_sec;
    // tm_wday counts Sunday as 0; mapping it to 7 makes Monday 1.
    _weekday = tm.tm_wday == 0 ? 7 : tm.tm_wday;
}

std::string DateTime::toString() const
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d%s", _year, _month, _day, _hour, _minute,
                  _second, _micro, _utc ? "Z" : "");
    return buf;
}

} // namespace velmora
