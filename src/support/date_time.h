#pragma once

#include "support/duration.h"

#include <compare>
#include <cstdint>
#include <string>

namespace velmora {

// An instant with microsecond precision, seen either in the machine's local time zone
// (which follows TZ) or in UTC. Calendar fields are those of that view; two values are
// ordered by their instants alone.
class DateTime {
public:
    // Instants are limited to 8,640,000,000,000,000 ms on either side of the epoch.
    static constexpr std::int64_t kMaxMillisecondsSinceEpoch = 8'640'000'000'000'000;

    // The epoch, in UTC.
    DateTime();

    // Throw RangeError outside the supported range.
    static DateTime fromMicrosecondsSinceEpoch(std::int64_t us, bool isUtc = false);
    static DateTime fromMillisecondsSinceEpoch(std::int64_t ms, bool isUtc = false);

    // From calendar fields of the local zone or of UTC. Fields out of their usual range
    // carry over (month 13 is January of the next year, minute -1 the last minute of the
    // hour before). A local time that a daylight-saving change skips or repeats resolves
    // as mktime does.
    static DateTime local(int year, int month = 1, int day = 1, int hour = 0, int minute = 0,
                          int second = 0, int microsecond = 0);
    static DateTime utc(int year, int month = 1, int day = 1, int hour = 0, int minute = 0,
                        int second = 0, int microsecond = 0);

    std::int64_t microsecondsSinceEpoch() const { return _us; }
    // Floor of the instant in milliseconds.
    std::int64_t millisecondsSinceEpoch() const;
    bool isUtc() const { return _utc; }

    DateTime toLocal() const;
    DateTime toUtc() const;

    int year() const { return _year; }
    int month() const { return _month; }          // 1 to 12
    int day() const { return _day; }              // 1 to 31
    int hour() const { return _hour; }
    int minute() const { return _minute; }
    int second() const { return _second; }
    int millisecond() const { return _micro / 1000; }
    int microsecond() const { return _micro % 1000; }
    int microsecondOfSecond() const { return _micro; }
    int weekday() const { return _weekday; }      // 1 = Monday … 7 = Sunday
    // Offset of this view from UTC (zero for UTC).
    Duration timeZoneOffset() const { return Duration(_offsetUs); }

    // Midnight (00:00:00.000000) of this value's calendar day, in the same view.
    DateTime startOfDay() const;

    DateTime operator+(Duration d) const;
    DateTime operator-(Duration d) const;
    Duration operator-(const DateTime& other) const { return Duration(_us - other._us); }

    bool operator==(const DateTime& other) const { return _us == other._us; }
    std::strong_ordering operator<=>(const DateTime& other) const { return _us <=> other._us; }

    // "2026-03-10 21:30:00.000000", with a trailing "Z" in UTC.
    std::string toString() const;

private:
    DateTime(std::int64_t us, bool isUtc);
    void computeFields();

    std::int64_t _us = 0;
    bool _utc = true;
    int _year = 1970;
    int _month = 1;
    int _day = 1;
    int _hour = 0;
    int _minute = 0;
    int _second = 0;
    int _micro = 0;
    int _weekday = 4;
    std::int64_t _offsetUs = 0;
};

} // namespace velmora
