// The day view-model's list work on large days: reconciling the selection and the manual
// order with a new list, and the two lists the screens read on every rebuild. Each should
// grow linearly with the day's tracks.
#include "app/services/audio_source.h"
#include "app/vm/music_vm.h"
#include "support/clock.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace velmora;

constexpr int kTracksPerSegment = 40;

// `tracks` tracks in segments of 40 back to back from 06:00; ids from `firstId` on.
std::vector<PlaylistSegment> dayOf(int tracks, int firstId = 0)
{
    std::vector<PlaylistSegment> segments;
    const Duration slot = std::chrono::minutes(20);
    std::vector<PlaylistMediaItem> current;
    for (int i = 0; i < tracks; ++i) {
        current.emplace_back("song-" + std::to_string(firstId + i), "Şarkı " + std::to_string(i), "3:00");
        if (current.size() == kTracksPerSegment || i + 1 == tracks) {
            const auto index = static_cast<int>(segments.size());
            segments.emplace_back(std::chrono::hours(6) + slot * index, slot, std::move(current));
            current.clear();
        }
    }
    return segments;
}

// Hands the view-model one ok update of a given day.
class DaySource final : public AudioSource {
public:
    std::vector<PlaylistSegment> day;

    QCoro::Task<std::optional<Venue>> validateVenueCode(std::string) override { co_return std::nullopt; }
    QCoro::Task<ClaimResult> claimBranch(std::string, std::string) override { co_return ClaimResult::claimed(); }
    QCoro::Task<void> releaseBranch(std::string, std::string) override { co_return; }
    Stream<ConnectionStatus> watchConnection(std::string, std::string) override { return {}; }
    Stream<PlaybackStateUpdate> watchPlaybackState(Venue, DateTime) override
    {
        return Stream<PlaybackStateUpdate>::value(PlaybackStateUpdate::success(day, "plan-1", true));
    }
    QCoro::Task<std::string> getStreamUrl(Venue, PlaylistMediaItem) override { co_return std::string(); }
    QCoro::Task<DateTime> getServerTime() override { co_return DateTime::local(2026, 3, 11, 12); }
};

// A view-model showing a day of `tracks` tracks, with a tenth of them switched off and the
// manual order shuffled by a hundred moves.
struct LoadedDay {
    FakeClock clock;
    DaySource source;
    MusicVm vm{source, clock};

    explicit LoadedDay(int tracks)
    {
        source.day = dayOf(tracks);
        auto watching = vm.watch(Venue("C", "u", "b", "", "p", "", true));
        while (vm.segments().empty())
            QCoreApplication::processEvents();
        const auto all = vm.dayTracks();
        for (std::size_t i = 0; i < all.size(); i += 10)
            vm.toggle(all[i]);
        std::mt19937 random(7);
        std::uniform_int_distribution<int> position(0, tracks - 1);
        for (int i = 0; i < 100; ++i)
            vm.reorderManual(position(random), position(random));
    }
};

void BM_ReconcileManualState(benchmark::State& state)
{
    const int tracks = static_cast<int>(state.range(0));
    LoadedDay loaded(tracks);
    // The next list: the day with its first twentieth gone and as many new tracks at the end.
    auto next = dayOf(tracks - tracks / 20, tracks / 20);
    const auto added = dayOf(tracks / 20, tracks);
    next.insert(next.end(), added.begin(), added.end());
    for (auto _ : state) {
        loaded.vm._reconcileManualState(next);
        benchmark::ClobberMemory();
    }
    state.SetComplexityN(tracks);
}
BENCHMARK(BM_ReconcileManualState)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);

void BM_ManualTracks(benchmark::State& state)
{
    const int tracks = static_cast<int>(state.range(0));
    LoadedDay loaded(tracks);
    for (auto _ : state) {
        auto list = loaded.vm.manualTracks();
        benchmark::DoNotOptimize(list);
    }
    state.SetComplexityN(tracks);
}
BENCHMARK(BM_ManualTracks)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);

void BM_ActiveSegments(benchmark::State& state)
{
    const int tracks = static_cast<int>(state.range(0));
    LoadedDay loaded(tracks);
    for (auto _ : state) {
        auto segments = loaded.vm.activeSegments();
        benchmark::DoNotOptimize(segments);
    }
    state.SetComplexityN(tracks);
}
BENCHMARK(BM_ActiveSegments)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("goal: each under 2 ms at 2,000 tracks, growing linearly (the fitted O(N) line above)\n");
    return 0;
}
