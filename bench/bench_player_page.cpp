// The player screen's cost per notification on a day of 500 tracks, with the view-models
// on fakes and the fake clock under the offscreen platform: the update (the listeners'
// work on the widgets, measured around the notification) and the paint that follows (the
// window's repaint of what the update marked, measured around its update request), beside
// the paint of an empty window of the same size in the same run. Goals: an update of at
// most 2 ms, and a position report's repaint at most 1.5 times the empty window's.
// Also the first list update of a day of 50 tracks whose titles are 300 characters long,
// beside one whose titles are 1 MB long: goal at most 2 times (only a title's first 300
// characters are shaped).
#include "app/view/player_page/player_page.h"
#include "app/view/provider.h"
#include "app/view/theme.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"
#include "common/fakes/fake_audio_source.h"
#include "common/fakes/fake_backend_clients.h"
#include "common/fakes/fake_playback.h"
#include "common/run_task.h"
#include "platform/platform_context.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace velmora;
using namespace velmora::testing;

constexpr int kTracks = 500;

// A top-level window that times its own repaints (the handling of the update request in
// which Qt paints the marked widgets into the window's backing store).
template <typename Base>
class TimedWindow final : public Base {
public:
    using Base::Base;
    double lastPaintMs = -1;

protected:
    bool event(QEvent* e) override
    {
        if (e->type() != QEvent::UpdateRequest)
            return Base::event(e);
        QElapsedTimer timer;
        timer.start();
        const bool handled = Base::event(e);
        lastPaintMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        return handled;
    }
};

// Waits for the window's next repaint and returns how long it took.
template <typename Window>
double awaitPaint(Window& window)
{
    window.lastPaintMs = -1;
    QElapsedTimer waited;
    waited.start();
    while (window.lastPaintMs < 0 && waited.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return window.lastPaintMs;
}

std::vector<PlaylistSegment> longDay()
{
    std::vector<PlaylistSegment> segments;
    std::vector<PlaylistMediaItem> tracks;
    for (int i = 0; i < kTracks; ++i) {
        tracks.emplace_back("song-" + std::to_string(i), "Şarkı " + std::to_string(i), "3:00");
        if (tracks.size() == 50) {
            const auto index = static_cast<int>(segments.size());
            segments.emplace_back(std::chrono::hours(6) + std::chrono::hours(1) * index, std::chrono::hours(1),
                                  std::move(tracks));
            tracks.clear();
        }
    }
    return segments;
}

// The screen at 1280x720 showing a 500-track day whose scheduled playback runs.
struct Screen {
    FakeClock clock{DateTime::local(2026, 1, 5, 12, 0, 0)};
    FakeAudioSource source{clock};
    std::shared_ptr<FakePreferences> preferences = std::make_shared<FakePreferences>();
    std::unique_ptr<VenueVm> venueVm;
    FakeAudioPlayer* player = nullptr;
    std::unique_ptr<TimedWindow<ProviderScope>> window;
    PlayerPage* page = nullptr;
    Venue venue{"ABC123", "user-1", "branch-1", "Kadıköy", "plan-1", "Hafta içi", true};

    // With `longDay` the screen shows the 500-track day and plays it; without, it waits
    // for its first day.
    explicit Screen(bool withLongDay = true)
    {
        auto context = std::make_shared<PlatformContext>();
        context->setClock(std::shared_ptr<Clock>(&clock, [](Clock*) {}));
        PlatformContext::setCurrent(context);
        preferences->values[VenueVm::kPreferenceKey] = venue.toJson().dump();
        venueVm = std::make_unique<VenueVm>(
            source, preferences, []() -> QCoro::Task<std::string> { co_return "device"; }, clock);
        settle(venueVm->loadPersisted());

        window = std::make_unique<TimedWindow<ProviderScope>>();
        window->offer<VenueVm>(*venueVm);
        applyTheme(*window);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* route = new ProviderScope(window.get());
        route->offerLazy<MusicVm>([this] { return std::make_unique<MusicVm>(source, clock); });
        route->offerLazy<PlayerVm>([this] {
            auto fake = std::make_unique<FakeAudioPlayer>(clock);
            player = fake.get();
            return std::make_unique<PlayerVm>(
                source, std::move(fake), nullptr, nullptr, []() -> QCoro::Task<std::string> { co_return "device"; },
                clock);
        });
        layout->addWidget(route);
        auto* routeLayout = new QVBoxLayout(route);
        routeLayout->setContentsMargins(0, 0, 0, 0);
        page = new PlayerPage(route, clock);
        routeLayout->addWidget(page);
        window->resize(1280, 720);
        window->show();
        deliver();
        if (!withLongDay) {
            awaitPaint(*window);
            return;
        }
        source.emitPlayback(PlaybackStateUpdate::success(longDay(), "plan-1", true));
        deliver();
        settle(playerVm().start(venue, music().activeSegments(), music().planId()));
        awaitPaint(*window);
    }
    ~Screen()
    {
        window.reset();
        source.failPending();
        FakeClock::deliverPostedEvents();
        PlatformContext::setCurrent(nullptr);
    }

    MusicVm& music() { return lookup<MusicVm>(page); }
    PlayerVm& playerVm() { return lookup<PlayerVm>(page); }

    static void deliver()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            FakeClock::deliverPostedEvents();
        }
    }
    // Runs `task` until it completes (its waits are on the fake clock, which stands still).
    static void settle(QCoro::Task<void> task)
    {
        auto state = startTask(std::move(task));
        QElapsedTimer waited;
        waited.start();
        while (!state->done && waited.elapsed() < 5000)
            deliver();
    }
};

Screen* screen = nullptr;
Screen& theScreen()
{
    if (!screen)
        screen = new Screen();
    return *screen;
}

double emptyPaintMean = 0;
double positionPaintMean = 0;

void report(benchmark::State& state, double updateMs, double paintMs)
{
    const auto n = static_cast<double>(state.iterations());
    state.counters["update_ms"] = updateMs / n;
    state.counters["paint_ms"] = paintMs / n;
}

// A change of the day's selection: MusicVm notifies, the screen hands the programme to the
// running playback and updates the list and the panel.
void BM_MusicVmNotification(benchmark::State& state)
{
    Screen& s = theScreen();
    const std::vector<PlaylistMediaItem> tracks = s.music().dayTracks();
    double updateMs = 0;
    double paintMs = 0;
    int k = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        s.music().toggle(tracks[static_cast<std::size_t>(k++ % 8)]);
        const double update = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        const double paint = awaitPaint(*s.window);
        Screen::deliver();
        updateMs += update;
        paintMs += paint;
        state.SetIterationTime((update + paint) / 1000);
    }
    report(state, updateMs, paintMs);
}
BENCHMARK(BM_MusicVmNotification)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// The comparison: an empty window of the same size, repainted whole.
TimedWindow<QWidget>& emptyWindow()
{
    static TimedWindow<QWidget>* empty = [] {
        auto* window = new TimedWindow<QWidget>();
        window->resize(1280, 720);
        window->show();
        awaitPaint(*window);
        return window;
    }();
    return *empty;
}

// A position report of the audio player: PlayerVm notifies, only the progress block
// changes. Each iteration also repaints the empty window, so that both paints meet the
// same load of the machine.
void BM_PositionReportBesideEmptyWindow(benchmark::State& state)
{
    Screen& s = theScreen();
    TimedWindow<QWidget>& empty = emptyWindow();
    double updateMs = 0;
    double paintMs = 0;
    double emptyMs = 0;
    int second = 10;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        s.player->emitPosition(std::chrono::seconds(second++ % 170));
        const double update = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        const double paint = awaitPaint(*s.window);
        empty.update();
        emptyMs += awaitPaint(empty);
        updateMs += update;
        paintMs += paint;
        state.SetIterationTime((update + paint) / 1000);
    }
    report(state, updateMs, paintMs);
    const auto n = static_cast<double>(state.iterations());
    state.counters["empty_paint_ms"] = emptyMs / n;
    state.counters["paint_over_empty"] = paintMs / emptyMs;
    positionPaintMean = paintMs / n;
    emptyPaintMean = emptyMs / n;
}
BENCHMARK(BM_PositionReportBesideEmptyWindow)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

// 50 tracks whose titles are `length` characters of Turkish words.
std::vector<PlaylistSegment> dayOfTitles(std::size_t length)
{
    const std::string words = "Öğle Molası Şehir Işıkları Gün Batımı ";
    std::vector<PlaylistMediaItem> tracks;
    for (int i = 0; i < 50; ++i) {
        std::string title = std::to_string(i) + " ";
        while (title.size() < length)
            title += words;
        title.resize(length);
        tracks.emplace_back("song-" + std::to_string(i), std::move(title), "3:00");
    }
    std::vector<PlaylistSegment> segments;
    segments.emplace_back(std::chrono::hours(6), std::chrono::hours(10), std::move(tracks));
    return segments;
}

std::map<std::int64_t, double> firstUpdateMean;

// The first day the screen shows: from the broadcast's update to the end of the repaint
// that shows the list.
void BM_FirstListUpdateByTitleLength(benchmark::State& state)
{
    const std::vector<PlaylistSegment> day = dayOfTitles(static_cast<std::size_t>(state.range(0)));
    double totalMs = 0;
    for (auto _ : state) {
        auto fresh = std::make_unique<Screen>(false);
        fresh->window->lastPaintMs = -1;
        QElapsedTimer timer;
        timer.start();
        fresh->source.emitPlayback(PlaybackStateUpdate::success(day, "plan-1", true));
        while (fresh->window->lastPaintMs < 0 && timer.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            FakeClock::deliverPostedEvents();
        }
        const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        totalMs += ms;
        state.SetIterationTime(ms / 1000);
    }
    firstUpdateMean[state.range(0)] = totalMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FirstListUpdateByTitleLength)
    ->Arg(300)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (emptyPaintMean > 0 && positionPaintMean > 0)
        std::printf("position report repaint %.3f ms, empty window paint %.3f ms, ratio %.2f\n", positionPaintMean,
                    emptyPaintMean, positionPaintMean / emptyPaintMean);
    if (firstUpdateMean.count(300) && firstUpdateMean.count(1 << 20))
        std::printf("first list update of 50 tracks: 300-character titles %.2f ms, 1 MB titles %.2f ms, ratio %.2f "
                    "(goal <= 2)\n",
                    firstUpdateMean[300], firstUpdateMean[1 << 20], firstUpdateMean[1 << 20] / firstUpdateMean[300]);
    delete screen;
    benchmark::Shutdown();
    return 0;
}
