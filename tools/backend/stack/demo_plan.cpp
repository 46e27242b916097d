/*
 * Rewrites one day's list in a plan document so that a chosen segment begins at the current
 * minute. moveSegmentToNow asks the parsed Plan which list applies today, reads that list's
 * entries as millisecond ranges from midnight, and picks a target. It places the target at the
 * current minute and trims or drops the segments it overlaps. It then writes the list back into a
 * copy of the plan, sorted by start. scheduleClock and clockText supply the schedule's clock and
 * the HH:MM text used in messages.
 */
#include "demo_plan.h"

#include "app/model/plan_model.h"
#include "stack_error.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace velmora::stack {
namespace {

constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;
constexpr std::int64_t kMinuteMs = 60LL * 1000;

struct Segment {
    Json entry;
    std::int64_t start = 0; // milliseconds from midnight
    std::int64_t end = 0;
};

std::string playlistOf(const Json& entry)
{
    return entry.contains("playlist") && entry["playlist"].is_object()
               ? entry["playlist"].value("playlistId", std::string())
               : std::string();
}

} // namespace

DateTime scheduleClock(const DateTime& instant)
{
    // Adds three hours to the UTC instant and relabels the shifted wall-clock fields as local
    // time, whatever this machine's zone is; for example, 21:30 UTC becomes 00:30 of the next day.
    const DateTime shifted = instant.toUtc() + seconds(3 * 3600);
    return DateTime::local(shifted.year(), shifted.month(), shifted.day(), shifted.hour(), shifted.minute(),
                           shifted.second(), shifted.microsecondOfSecond());
}

std::string clockText(Duration sinceMidnight)
{
    // Seconds are truncated: 9 h 5 min 59 s gives 545 minutes, written "09:05".
    const std::int64_t minutes = wholeMilliseconds(sinceMidnight) / kMinuteMs;
    char text[16];
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(minutes / 60),
                  static_cast<long long>(minutes % 60));
    return text;
}

MovedSegment moveSegmentToNow(const Json& planData, const DateTime& nowAnywhere, const std::string& playlistId)
{
    const DateTime now = nowAnywhere.toLocal();
    const Plan plan = Plan::fromJson(planData);
    MovedSegment moved;
    moved.plan = plan.toJson();
    // The list the day rule picks today, in the written form (weekday keys in decimal).
    Json* list = nullptr;
    // The rules are tried in this order: a specific-date list wins over a weekday list, which wins
    // over the every-day list.
    if (plan.playlistsForType(PlanType::specificDate, now)) {
        moved.listKey = "specificDatePlaylists";
        list = &moved.plan["specificDatePlaylists"];
    } else if (plan.playlistsForType(PlanType::weekDays, now)) {
        const std::string weekday = std::to_string(now.weekday());
        moved.listKey = "weekDaysPlaylists/" + weekday;
        list = &moved.plan["weekDaysPlaylists"][weekday];
    } else if (plan.playlistsForType(PlanType::allDays, now)) {
        moved.listKey = "allDaysPlaylists";
        list = &moved.plan["allDaysPlaylists"];
    } else {
        throw StackError("the demo plan has no list for today");
    }

    std::vector<Segment> segments;
    for (const Json& entry : *list) {
        const std::int64_t start = entry["startTimeMs"].get<std::int64_t>();
        segments.push_back({entry, start, start + entry["durationMs"].get<std::int64_t>()});
    }
    // A stable sort keeps the written order of segments that share a start time.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const Segment& a, const Segment& b) { return a.start < b.start; });

    // t is the time of day rounded down to the whole minute; for example, 14:07:42 becomes
    // 14:07:00, which is 50,820,000 ms.
    const std::int64_t t = wholeMilliseconds(now - now.startOfDay()) / kMinuteMs * kMinuteMs;
    std::optional<std::size_t> due;
    // due is the first segment, by start, whose range contains t.
    for (std::size_t i = 0; i < segments.size() && !due; ++i)
        if (segments[i].start <= t && t < segments[i].end)
            due = i;

    std::size_t target = 0;
    if (!playlistId.empty()) {
        const auto found = std::find_if(segments.begin(), segments.end(),
                                        [&](const Segment& s) { return playlistOf(s.entry) == playlistId; });
        if (found == segments.end())
            throw StackError("today's list of the demo plan (" + moved.listKey + ") has no segment of playlist " +
                             playlistId);
        target = static_cast<std::size_t>(found - segments.begin());
    } else if (due) {
        // Without a playlist, the segment after the one due now is chosen, wrapping to the first
        // after the last. With three segments and the third due, the first is chosen; with one
        // segment, it is chosen again.
        target = (*due + 1) % segments.size();
    } else {
        // Between segments, the next one to start is chosen, or the first of the day when none
        // starts later.
        const auto next = std::find_if(segments.begin(), segments.end(), [&](const Segment& s) { return s.start > t; });
        target = next == segments.end() ? 0 : static_cast<std::size_t>(next - segments.begin());
    }

    // A later segment keeps its end; an earlier one (or the one due now) keeps its length.
    // Either way the one due now is covered to its end.
    const Segment chosen = segments[target];
    // For example, with t at 14:07, a chosen 16:00–17:00 segment keeps its 17:00 end. A chosen
    // 08:00–09:00 segment runs one hour, to 15:07, and a due segment ending at 15:30 then
    // stretches it to 15:30.
    std::int64_t end = chosen.start > t ? chosen.end : t + (chosen.end - chosen.start);
    if (due)
        end = std::max(end, segments[*due].end);
    // Capped at midnight; an end not after t leaves no time at all to place the segment.
    end = std::min(end, kDayMs);
    if (end <= t)
        throw StackError("the day is over: nothing can start at " + clockText(milliseconds(t)));

    std::vector<Segment> result;
    // Every other segment lying wholly outside [t, end) is kept whole. One that began before t is
    // cut to end at t, even if it ran past end. One that runs past end starts at end instead, and
    // one lying wholly inside is dropped.
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i == target)
            continue;
        Segment s = segments[i];
        if (s.end <= t || s.start >= end) {
            result.push_back(s);
        } else if (s.start < t) {
            s.end = t;
            result.push_back(s);
        } else if (s.end > end) {
            s.start = end;
            result.push_back(s);
        }
    }
    // The target was skipped above and is added back at [t, end).
    Segment placed = chosen;
    placed.start = t;
    placed.end = end;
    result.push_back(placed);
    std::stable_sort(result.begin(), result.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });

    Json written = Json::array();
    // Start and duration are written back from the ranges, so every entry kept, cut or moved is
    // consistent with its new place.
    for (Segment& s : result) {
        s.entry["startTimeMs"] = s.start;
        s.entry["durationMs"] = s.end - s.start;
        written.push_back(s.entry);
    }
    *list = written;
    moved.playlistId = playlistOf(chosen.entry);
    moved.playlistName = chosen.entry["playlist"].value("playlistName", std::string());
    moved.start = milliseconds(t);
    moved.end = milliseconds(end);
    return moved;
}

} // namespace velmora::stack
