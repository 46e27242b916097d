// Due-position lookup over a full day and reading a plan document.
#include "app/model/plan_model.h"
#include "app/model/playlist_model.h"
#include "app/utils/playlist/playlist_time_utils.h"
#include "app/vm/player_vm.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace velmora;

// 50 segments of 28.8 minutes back to back over the day, 40 tracks of 2 to 6 minutes each.
std::vector<PlaylistSegment> dayOfSegments()
{
    // Fixed seeds here and below keep the track lengths and times the same on every run, so
    // results compare across runs.
    std::mt19937 random(1);
    std::uniform_int_distribution<int> length(120, 360);
    std::vector<PlaylistSegment> segments;
    // 24 h / 50 = 28.8 minutes; segment i starts at slot * i, so the 50 segments tile the day
    // without gaps.
    const Duration slot = Duration(std::chrono::hours(24)) / 50;
    for (int i = 0; i < 50; ++i) {
        std::vector<PlaylistMediaItem> tracks;
        for (int k = 0; k < 40; ++k)
            tracks.emplace_back("song-" + std::to_string(i) + "-" + std::to_string(k), "Şarkı",
                                PlaylistTimeUtils::formatLength(seconds(length(random))));
        segments.emplace_back(slot * i, slot, std::move(tracks));
    }
    return segments;
}

void BM_ResolvePlaybackPosition(benchmark::State& state)
{
    const auto segments = dayOfSegments();
    // Times spread over the day, so every segment and track position is met.
    std::vector<DateTime> times;
    std::mt19937_64 random(2);
    // Microseconds in a day are 86,400,000,000, so the upper bound minus one keeps each time
    // inside the same day.
    std::uniform_int_distribution<std::int64_t> dayUs(0, 86'400'000'000LL - 1);
    for (int i = 0; i < 1024; ++i)
        times.push_back(DateTime::utc(2026, 5, 4) + Duration(dayUs(random)));
    std::size_t i = 0;
    for (auto _ : state) {
        // Masking with 1023 cycles through the 1024 prepared times because 1024 is a power of two;
        // the index stays in range as it grows.
        auto position = PlayerVm::resolvePlaybackPosition(times[i++ & 1023], segments);
        benchmark::DoNotOptimize(position);
    }
}
BENCHMARK(BM_ResolvePlaybackPosition);

// One length text read, for scale: the lookup reads up to twice per track of the segment.
void BM_ParseDuration(benchmark::State& state)
{
    // The four texts cover minutes and seconds, hours, surrounding and inner spaces, and a bare
    // number, so the cost is averaged over these forms.
    const std::string texts[] = {"3:07", "1:02:05", " 2 : 05 ", "59"};
    std::size_t i = 0;
    for (auto _ : state) {
        auto length = PlaylistTimeUtils::parseDuration(texts[i++ & 3]);
        benchmark::DoNotOptimize(length);
    }
}
BENCHMARK(BM_ParseDuration);

Json planDocument()
{
    // Each list has 20 entries from 28,800,000 ms (08:00) on, 1,800,000 ms (30 minutes) apart, and
    // each lasts 30 minutes, so entry 19 starts at 17:30.
    auto list = [](int day) {
        Json out = Json::array();
        for (int k = 0; k < 20; ++k)
            out.push_back(Json{{"playlist", {{"playlistId", "pl-" + std::to_string(day) + "-" + std::to_string(k)},
                                             {"playlistName", "Çalma listesi " + std::to_string(k)}}},
                               {"startTimeMs", 28'800'000 + k * 1'800'000},
                               {"durationMs", 1'800'000}});
        return out;
    };
    Json weekDays = Json::object();
    // Keys "1" to "7" each get their own list; day 0's list is used for every day.
    for (int day = 1; day <= 7; ++day)
        weekDays[std::to_string(day)] = list(day);
    return Json{{"id", "plan-1"},
                {"name", "Mağaza planı"},
                {"allDaysPlaylists", list(0)},
                {"weekDaysPlaylists", std::move(weekDays)},
                {"specificDate", 1'777'905'000'000},
                {"specificDatePlaylists", Json::array()}};
}

void BM_PlanFromJson(benchmark::State& state)
{
    // The document is built once outside the loop, so only the reading into a Plan is timed.
    const Json document = planDocument();
    for (auto _ : state) {
        Plan plan = Plan::fromJson(document);
        benchmark::DoNotOptimize(plan);
    }
}
BENCHMARK(BM_PlanFromJson);

} // namespace

BENCHMARK_MAIN();
