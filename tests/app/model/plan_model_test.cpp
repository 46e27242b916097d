/*
 * Tests the plan model: reading and writing its JSON form, and choosing the playlists for a given
 * day. A plan holds an all-days list, lists keyed by weekday number (1 for Monday up to 7) and an
 * optional special date with its own list. optionForDate tries the special date first, then that
 * day's weekday list, then the all-days list, and an empty or missing list falls through to the
 * next. The special date is turned into a local calendar day when the JSON is parsed, so
 * ScopedTimeZone must be in place before fromJson. Wrong JSON types throw TypeError, and dates out
 * of range throw RangeError.
 */
#include "app/model/plan_model.h"

#include "common/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

using velmora::testing::ScopedTimeZone;

// 4 May 2026 is a Monday.
constexpr int kMonday = 4;

// A one-element plan list naming playlist `id`.
Json listOf(const std::string& id)
{
    // The one entry starts 28,800,000 ms (8 hours) into the day and lasts 3,600,000 ms (one hour);
    // its name is the id plus " adı", which the ownership test reads back.
    return Json::array({Json{{"playlist", {{"playlistId", id}, {"playlistName", id + " adı"}}},
                             {"startTimeMs", 28'800'000},
                             {"durationMs", 3'600'000}}});
}

// The playlist id of the first scheduled playlist chosen on `day`, or "none".
std::string chosen(const Plan& plan, const DateTime& day)
{
    // Only the first playlist of the option is looked at; the check below holds that an option,
    // when one is given, never has an empty list, since empty lists fall through instead.
    const auto option = plan.optionForDate(day);
    if (!option)
        return "none";
    EXPECT_FALSE(option->playlists().empty());
    return option->playlists().front().playlist().playlistId();
}

TEST(PlanType, TextForms)
{
    EXPECT_EQ(toString(PlanType::allDays), "PlanType.allDays");
    EXPECT_EQ(toString(PlanType::weekDays), "PlanType.weekDays");
    EXPECT_EQ(toString(PlanType::specificDate), "PlanType.specificDate");
    // kPlanTypes lists the types in enum order, so its third entry holds the value 2.
    EXPECT_EQ(static_cast<int>(kPlanTypes[2]), 2);
}

TEST(ScheduledPlaylist, DefaultsAndTimes)
{
    // An empty object is accepted, and every field of a scheduled playlist takes its default:
    // empty strings and zero times.
    const auto bare = ScheduledPlaylist::fromJson(Json::object());
    EXPECT_EQ(bare.playlist().playlistId(), "");
    EXPECT_EQ(bare.playlist().playlistName(), "");
    EXPECT_EQ(bare.startTime(), Duration::zero());
    EXPECT_EQ(bare.duration(), Duration::zero());
    // Times are read as milliseconds: 28,800,000 ms is 8 hours, and 90,500 ms stays 90.5 seconds.
    const auto timed = ScheduledPlaylist::fromJson(Json{{"startTimeMs", 28'800'000}, {"durationMs", 90'500}});
    EXPECT_EQ(timed.startTime(), std::chrono::hours(8));
    EXPECT_EQ(timed.duration(), milliseconds(90'500));
}

TEST(Plan, OnlyIdReadsEmptyAndWritesAllKeys)
{
    const Plan plan = Plan::fromJson(Json{{"id", "plan1"}});
    EXPECT_EQ(plan.id(), "plan1");
    EXPECT_EQ(plan.name(), "");
    EXPECT_TRUE(plan.allDaysPlaylists().empty());
    EXPECT_TRUE(plan.weekDaysPlaylists().empty());
    EXPECT_FALSE(plan.specificDate());
    EXPECT_TRUE(plan.specificDatePlaylists().empty());
    // toJson writes every key even when none was read: empty lists as [], the weekday map as an
    // empty object and the absent special date as null.
    EXPECT_EQ(plan.toJson().dump(), R"({"id":"plan1","name":"","allDaysPlaylists":[],"weekDaysPlaylists":{},)"
                                    R"("specificDate":null,"specificDatePlaylists":[]})");
}

TEST(Plan, RoundTripKeepsFieldsAndWeekdayOrder)
{
    // The input gives its keys out of order, names Friday before Monday, spells Monday "01" and
    // gives Sunday ("7") an empty list.
    const Json document = Json::parse(R"({
        "name": "Mağaza planı", "id": "p",
        "weekDaysPlaylists": {
            "5": [{"playlist": {"playlistId": "fri"}, "startTimeMs": 1, "durationMs": 2}],
            "01": [{"playlist": {"playlistId": "mon"}, "startTimeMs": 3, "durationMs": 4}],
            "7": []
        },
        "allDaysPlaylists": [{"playlist": {"playlistId": "all", "playlistName": "Her gün"}, "startTimeMs": 28800000,
                              "durationMs": 7200000}],
        "specificDate": 1777905000000,
        "specificDatePlaylists": [{"playlist": {"playlistId": "special"}}]
    })");
    const Plan plan = Plan::fromJson(document);
    const Json written = plan.toJson();
    // The written form has a fixed key order; weekday keys keep their input order but are written
    // in plain form ("01" becomes "1"), the empty "7" list is dropped, and every playlist is
    // written with all its fields, defaults filled in.
    EXPECT_EQ(written.dump(),
              R"({"id":"p","name":"Mağaza planı",)"
              R"("allDaysPlaylists":[{"playlist":{"playlistId":"all","playlistName":"Her gün"},)"
              R"("startTimeMs":28800000,"durationMs":7200000}],)"
              R"("weekDaysPlaylists":{"5":[{"playlist":{"playlistId":"fri","playlistName":""},)"
              R"("startTimeMs":1,"durationMs":2}],)"
              R"("1":[{"playlist":{"playlistId":"mon","playlistName":""},"startTimeMs":3,"durationMs":4}]},)"
              R"("specificDate":1777905000000,)"
              R"("specificDatePlaylists":[{"playlist":{"playlistId":"special","playlistName":""},)"
              R"("startTimeMs":0,"durationMs":0}]})");
    // Reading the written form and writing it again gives the same JSON, so the written form is
    // stable.
    EXPECT_EQ(Plan::fromJson(written).toJson(), written);
    ASSERT_EQ(plan.weekDaysPlaylists().size(), 2u);
    // Weekday lists keep their input order and are not sorted by day number.
    EXPECT_EQ(plan.weekDaysPlaylists()[0].first, 5);
    EXPECT_EQ(plan.weekDaysPlaylists()[1].first, 1);
}

TEST(Plan, WeekdayKeysReadAsWholeNumbers)
{
    // Each of these spellings, with a leading space, a plus sign, a leading zero, a hex prefix or
    // a trailing tab, picks Monday and is written back as "1".
    for (const char* key : {"1", " 1", "+1", "01", "0x1", "1\t"}) {
        const Plan plan = Plan::fromJson(Json{{"weekDaysPlaylists", {{key, listOf("mon")}}}});
        EXPECT_EQ(chosen(plan, DateTime::local(2026, 5, kMonday)), "mon") << '"' << key << '"';
        EXPECT_EQ(plan.toJson()["weekDaysPlaylists"].begin().key(), "1") << '"' << key << '"';
    }
    // Keys that do not read, or that name no weekday, are never chosen.
    const Plan odd = Plan::fromJson(
        Json{{"weekDaysPlaylists", {{"0", listOf("zero")}, {"8", listOf("eight")}, {"x", listOf("x")}}}});
    // Days 4 to 10 cover one full week, Monday to Sunday.
    for (int day = 4; day <= 10; ++day)
        EXPECT_EQ(chosen(odd, DateTime::local(2026, 5, day)), "none") << day;
    // Keys "0" and "8" are never chosen but are still written back with their lists, while "x",
    // which does not read as a number, is dropped.
    EXPECT_EQ(odd.toJson()["weekDaysPlaylists"].dump(), R"({"0":)" + listOf("zero").dump() + R"(,"8":)" +
                                                            listOf("eight").dump() + "}");
}

TEST(Plan, LaterKeyForSameWeekdayReplacesInPlace)
{
    const Json document = Json::parse(R"({"weekDaysPlaylists": {
        "1": [{"playlist": {"playlistId": "first"}}],
        "2": [{"playlist": {"playlistId": "tue"}}],
        "01": [{"playlist": {"playlistId": "second"}}],
        "+1": [],
        " 1": null
    }})");
    const Plan plan = Plan::fromJson(document);
    // Three keys name Monday but only one Monday slot is kept: "01" replaces the list of "1" in
    // its first position, while the empty "+1" list and the null " 1" are skipped rather than
    // clearing it; Tuesday stays second.
    ASSERT_EQ(plan.weekDaysPlaylists().size(), 2u);
    EXPECT_EQ(plan.weekDaysPlaylists()[0].first, 1);
    EXPECT_EQ(plan.weekDaysPlaylists()[0].second.front().playlist().playlistId(), "second");
    EXPECT_EQ(chosen(plan, DateTime::local(2026, 5, kMonday)), "second");
}

TEST(Plan, DayRuleAcrossTheWeek)
{
    // Wednesday's empty array and Thursday's null both count as no list, so those days fall back
    // to the all-days list, as Tuesday, Saturday and Sunday do.
    const Plan plan = Plan::fromJson(Json{
        {"weekDaysPlaylists", {{"1", listOf("mon")}, {"5", listOf("fri")}, {"3", Json::array()}, {"4", nullptr}}},
        {"allDaysPlaylists", listOf("all")}});
    const char* expected[] = {"mon", "all", "all", "all", "fri", "all", "all"};
    // DateTime::local builds each day in the zone set by ScopedTimeZone, so the same calendar days
    // have the same weekdays in every zone.
    for (const char* tz : {"UTC", "Europe/Istanbul", "America/Los_Angeles"}) {
        ScopedTimeZone zone(tz);
        for (int i = 0; i < 7; ++i) {
            const DateTime day = DateTime::local(2026, 5, kMonday + i);
            ASSERT_EQ(day.weekday(), i + 1);
            EXPECT_EQ(chosen(plan, day), expected[i]) << tz << " weekday " << i + 1;
        }
    }
    // The day's own view counts: a UTC day is taken by its UTC fields.
    EXPECT_EQ(chosen(plan, DateTime::utc(2026, 5, 8, 23, 59)), "fri");
}

TEST(Plan, NoListsGiveNone)
{
    const Plan plan = Plan::fromJson(Json{{"id", "p"}, {"allDaysPlaylists", Json::array()}});
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(chosen(plan, DateTime::local(2026, 5, kMonday + i)), "none");
    // With every list empty, no day of the week gives an option, and playlistsForType returns a
    // null handle for each plan type.
    for (const PlanType type : kPlanTypes)
        EXPECT_EQ(plan.playlistsForType(type, DateTime::local(2026, 5, kMonday)), nullptr);
}

// One row of the special-date table: the zone to run in, the day of the month handed to
// optionForDate, and the playlist expected.
struct SpecialDateCase {
    const char* tz;
    int day;              // of May 2026
    const char* expected; // the chosen playlist
};

// The special date is 23:30 local time on 4 May; the plan also has a Monday list and an
// all-days list.
class SpecialDate : public ::testing::TestWithParam<SpecialDateCase> {};

TEST_P(SpecialDate, LocalCalendarDayDecides)
{
    ScopedTimeZone zone(GetParam().tz);
    // The special date is built and parsed in the same zone, so it falls on day 4 locally in every
    // case even though its instant differs from zone to zone.
    const std::int64_t ms = DateTime::local(2026, 5, 4, 23, 30).millisecondsSinceEpoch();
    const Plan plan = Plan::fromJson(Json{{"specificDate", ms},
                                          {"specificDatePlaylists", listOf("special")},
                                          {"weekDaysPlaylists", {{"1", listOf("mon")}}},
                                          {"allDaysPlaylists", listOf("all")}});
    // Day 4 takes the special list over the Monday list, day 11 is the next Monday and gets "mon",
    // and day 5, like day 3 (a Sunday) in Tokyo, gets the all-days list.
    EXPECT_EQ(chosen(plan, DateTime::local(2026, 5, GetParam().day)), GetParam().expected);
    // Whatever the hour of the day handed in.
    EXPECT_EQ(chosen(plan, DateTime::local(2026, 5, GetParam().day, 23, 59, 59)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Zones, SpecialDate,
                         ::testing::Values(SpecialDateCase{"Europe/Istanbul", 4, "special"},
                                           SpecialDateCase{"Europe/Istanbul", 5, "all"},
                                           SpecialDateCase{"Europe/Istanbul", 11, "mon"},
                                           SpecialDateCase{"America/New_York", 4, "special"},
                                           SpecialDateCase{"America/New_York", 5, "all"},
                                           SpecialDateCase{"Asia/Tokyo", 4, "special"},
                                           SpecialDateCase{"Asia/Tokyo", 3, "all"}));

TEST(Plan, SpecialDateFollowsTheReadingMachinesZone)
{
    // Chosen as 23:30 on 4 May in Istanbul (20:30 UTC).
    const std::int64_t ms = DateTime::utc(2026, 5, 4, 20, 30).millisecondsSinceEpoch();
    const Json document{{"specificDate", ms}, {"specificDatePlaylists", listOf("special")}};
    {
        ScopedTimeZone zone("America/New_York"); // 16:30 on 4 May
        // The same millisecond value is parsed inside each zone, and the plan keeps the calendar
        // day that instant has there, so which local day matches depends on the zone active during
        // fromJson.
        const Plan plan = Plan::fromJson(document);
        EXPECT_EQ(chosen(plan, DateTime::local(2026, 5, 4)), "special");
        EXPECT_EQ(chosen(plan, DateTime::local(2026, 5, 5)), "none");
    }
    {
        ScopedTimeZone zone("Asia/Tokyo"); // 05:30 on 5 May
        const Plan plan = Plan::fromJson(document);
        EXPECT_EQ(chosen(plan, DateTime::local(2026, 5, 4)), "none");
        EXPECT_EQ(chosen(plan, DateTime::local(2026, 5, 5)), "special");
    }
}

TEST(Plan, EmptySpecialListFallsThrough)
{
    // With no specificDatePlaylists key the special list is empty, so on that very day the Monday
    // list is chosen if there is one, and the all-days list otherwise.
    const std::int64_t ms = DateTime::local(2026, 5, kMonday, 12).millisecondsSinceEpoch();
    const Plan withWeekday = Plan::fromJson(
        Json{{"specificDate", ms}, {"weekDaysPlaylists", {{"1", listOf("mon")}}}, {"allDaysPlaylists", listOf("all")}});
    EXPECT_EQ(chosen(withWeekday, DateTime::local(2026, 5, kMonday)), "mon");
    const Plan withoutWeekday = Plan::fromJson(Json{{"specificDate", ms}, {"allDaysPlaylists", listOf("all")}});
    EXPECT_EQ(chosen(withoutWeekday, DateTime::local(2026, 5, kMonday)), "all");
}

TEST(Plan, OptionIsThePlansOwnListAndOutlivesThePlan)
{
    // Declared outside the block so that it can be read after the plan is destroyed.
    std::optional<PlanDayOption> option;
    const ScheduledPlaylist* inPlan = nullptr;
    {
        const Plan plan = Plan::fromJson(Json{{"allDaysPlaylists", listOf("all")}});
        option = plan.optionForDate(DateTime::local(2026, 5, kMonday));
        ASSERT_TRUE(option);
        inPlan = plan.allDaysPlaylists().data();
        // optionForDate hands out the plan's own list, with the same element pointers, and the
        // handle returned by playlistsForType has the plan's all-days list as its get().
        EXPECT_EQ(option->playlists().data(), inPlan);
        EXPECT_EQ(plan.playlistsForType(PlanType::allDays, DateTime::local(2026, 5, kMonday)).get(),
                  &plan.allDaysPlaylists());
    }
    // After the plan is gone the option still points at the same elements and can read them, so
    // the handle shares ownership of the list.
    EXPECT_EQ(option->playlists().data(), inPlan);
    EXPECT_EQ(option->playlists().front().playlist().playlistName(), "all adı");
}

TEST(Plan, WrongTypesFail)
{
    // Each document has one value of the wrong type, including a number with a fraction (1.0,
    // 1.5e12) where an integer is needed; in the "x"/"1" case the unreadable "x" is skipped, but
    // the non-array value under "1" still fails.
    const char* documents[] = {
        R"({"id": 1})",
        R"({"name": []})",
        R"({"weekDaysPlaylists": []})",
        R"({"weekDaysPlaylists": {"1": {}}})",
        R"({"weekDaysPlaylists": {"x": 5, "1": 5}})",
        R"({"allDaysPlaylists": {}})",
        R"({"allDaysPlaylists": [1]})",
        R"({"specificDatePlaylists": [null]})",
        R"({"allDaysPlaylists": [{"playlist": []}]})",
        R"({"allDaysPlaylists": [{"playlist": {"playlistId": 1}}]})",
        R"({"allDaysPlaylists": [{"playlist": {"playlistName": true}}]})",
        R"({"allDaysPlaylists": [{"startTimeMs": 1.0}]})",
        R"({"allDaysPlaylists": [{"durationMs": "60000"}]})",
        R"({"specificDate": 1.5e12})",
        R"({"specificDate": "2026-05-04"})",
    };
    for (const char* text : documents)
        EXPECT_THROW(Plan::fromJson(Json::parse(text)), TypeError) << text;
    // A key that does not read as a number is skipped with its value, whatever that is.
    EXPECT_NO_THROW(Plan::fromJson(Json::parse(R"({"weekDaysPlaylists": {"x": 5}})")));
}

TEST(Plan, SpecialDateRange)
{
    // kMaxMillisecondsSinceEpoch bounds the special date on both sides: one millisecond past
    // either bound throws RangeError rather than TypeError, and the negative bound itself is
    // written back unchanged.
    constexpr std::int64_t kLimit = DateTime::kMaxMillisecondsSinceEpoch;
    EXPECT_NO_THROW(Plan::fromJson(Json{{"specificDate", kLimit}}));
    EXPECT_NO_THROW(Plan::fromJson(Json{{"specificDate", -kLimit}}));
    EXPECT_THROW(Plan::fromJson(Json{{"specificDate", kLimit + 1}}), RangeError);
    EXPECT_THROW(Plan::fromJson(Json{{"specificDate", -kLimit - 1}}), RangeError);
    EXPECT_EQ(Plan::fromJson(Json{{"specificDate", -kLimit}}).toJson()["specificDate"], -kLimit);
}

} // namespace
} // namespace velmora
