// The broadcast watch's own work on a big day, over the in-memory document database and
// fakes of the other clients: the time from a playlist edit to the day's next update for
// days of 20,000 and 80,000 distinct songs, for three edits: a title changed (the day names
// the same songs), a song swapped for another, and a song inserted near the playlist's
// start (taken out again by every other edit). The last two change the day's ids: the
// catalogue queries of the chunks they touch are asked again. The event loop does nothing
// else meanwhile, so this is the stall a big day's edit causes. Goals: for each edit the
// larger day at most 4.5 times the smaller (the chain linear in the day's size), and at
// 80,000 songs a swap and an insertion each at most 10 times a title edit.
#include "app/services/firebase_audio_source.h"
#include "common/fakes/fake_backend_clients.h"
#include "common/fakes/fake_document_database.h"
#include "common/schedule_documents.h"
#include "support/clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace velmora;
using namespace velmora::testing;

constexpr int kSongsPerPlaylist = 500;

const Venue kVenue("B-1", "u1", "b1", "", "", "", true);
const DateTime kDay = DateTime::local(2026, 3, 11);

// The catalogued song that swapping edits put in place of a playlist's second song.
const char* const kSpareSong = "song-spare";

enum class Edit { title, swap, insert };

// A playlist's entries after `edit` edits: the first title names the edit; with `spare`,
// the spare song takes the second song's place (swap) or stands before it (insert).
std::vector<Json> entriesOf(int playlist, int edit, Edit kind = Edit::title, bool spare = false)
{
    std::vector<Json> entries;
    entries.reserve(kSongsPerPlaylist + 1);
    for (int k = 0; k < kSongsPerPlaylist; ++k) {
        if (k == 1 && spare)
            entries.push_back(item(kSpareSong, "3:00"));
        if (k == 1 && spare && kind == Edit::swap)
            continue;
        Json entry = item("song-" + std::to_string(playlist * kSongsPerPlaylist + k), "3:00");
        if (k == 0)
            entry["item"]["title"] = "Düzenleme " + std::to_string(edit);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// A branch whose day is `songs` distinct songs in playlists of 500, every song in the
// catalogue, and one listener on its broadcast.
struct BigDay {
    std::shared_ptr<FakeDocumentDatabase> firestore = std::make_shared<FakeDocumentDatabase>();
    std::shared_ptr<FakeFunctionsClient> functions = std::make_shared<FakeFunctionsClient>();
    std::shared_ptr<FakeAuthClient> auth = std::make_shared<FakeAuthClient>();
    std::shared_ptr<FakeRealtimeDatabase> database = std::make_shared<FakeRealtimeDatabase>();
    std::shared_ptr<FakeNtpClient> ntp = std::make_shared<FakeNtpClient>();
    FakeClock clock;
    FirebaseAudioSource gateway{firestore, functions, auth, database, ntp, clock};
    int updates = 0;
    std::size_t lastTracks = 0;
    Subscription subscription;
    int edits = 0;
    bool failed = false;

    explicit BigDay(int songs)
    {
        auth->user = AuthUser{"u1", true};
        const int playlists = songs / kSongsPerPlaylist;
        std::vector<Json> day;
        for (int p = 0; p < playlists; ++p) {
            day.push_back(scheduled("pl" + std::to_string(p), p * 5, 5));
            firestore->set("users/u1/playlists/pl" + std::to_string(p),
                           {{"id", "pl" + std::to_string(p)}, {"name", "Liste"}, {"entries", entriesOf(p, 0)}});
        }
        for (int s = 0; s < songs; ++s)
            firestore->set("songs/song-" + std::to_string(s), {{"duration", 180 + s % 60}});
        firestore->set(std::string("songs/") + kSpareSong, {{"duration", 200}});
        firestore->set("users/u1/plans/p1", {{"id", "p1"}, {"name", "Plan"}, {"allDaysPlaylists", day}});
        firestore->set("users/u1/branches/b1", {{"id", "b1"}, {"planId", "p1"}});
        subscription = gateway.watchPlaybackState(kVenue, kDay).listen(
            [this](PlaybackStateUpdate update) {
                ++updates;
                lastTracks = 0;
                for (const auto& segment : update.segments())
                    lastTracks += segment.tracks().size();
            },
            [this](std::exception_ptr) { failed = true; });
        waitForUpdate(0);
        if (lastTracks != std::size_t(songs))
            throw std::runtime_error("bench_broadcast_watch: the day is not whole");
    }
    ~BigDay() { subscription.cancel(); }

    void waitForUpdate(int before)
    {
        QElapsedTimer waited;
        waited.start();
        while (updates == before) {
            if (failed)
                throw std::runtime_error("bench_broadcast_watch: the watch failed");
            if (waited.elapsed() > 600'000)
                throw std::runtime_error("bench_broadcast_watch: no update");
            QCoreApplication::processEvents();
            FakeClock::deliverPostedEvents();
        }
    }

    // Edits the first playlist and waits for the update it causes; the milliseconds. A swap
    // or an insertion puts the spare song in on every other edit and takes it out again on
    // the next.
    double editToUpdate(Edit kind)
    {
        const int before = updates;
        ++edits;
        Json playlist = {{"id", "pl0"},
                         {"name", "Liste"},
                         {"entries", entriesOf(0, edits, kind, kind != Edit::title && edits % 2 == 1)}};
        QElapsedTimer timer;
        timer.start();
        firestore->set("users/u1/playlists/pl0", std::move(playlist));
        waitForUpdate(before);
        return static_cast<double>(timer.nsecsElapsed()) / 1e6;
    }
};

// The mean milliseconds of each edit and day size.
std::map<std::pair<Edit, std::int64_t>, double> meanMs;

void playlistEditToUpdate(benchmark::State& state, Edit kind)
{
    BigDay day(static_cast<int>(state.range(0)));
    double total = 0;
    for (auto _ : state) {
        const double ms = day.editToUpdate(kind);
        total += ms;
        state.SetIterationTime(ms / 1000);
    }
    meanMs[{kind, state.range(0)}] = total / static_cast<double>(state.iterations());
    state.counters["tracks"] = static_cast<double>(day.lastTracks);
}

void BM_PlaylistEditToUpdate(benchmark::State& state)
{
    playlistEditToUpdate(state, Edit::title);
}
BENCHMARK(BM_PlaylistEditToUpdate)
    ->Arg(20'000)
    ->Arg(80'000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_PlaylistSongSwapToUpdate(benchmark::State& state)
{
    playlistEditToUpdate(state, Edit::swap);
}
BENCHMARK(BM_PlaylistSongSwapToUpdate)
    ->Arg(20'000)
    ->Arg(80'000)
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

void BM_PlaylistSongInsertToUpdate(benchmark::State& state)
{
    playlistEditToUpdate(state, Edit::insert);
}
BENCHMARK(BM_PlaylistSongInsertToUpdate)
    ->Arg(20'000)
    ->Arg(80'000)
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const std::pair<Edit, const char*> edits[] = {
        {Edit::title, "a title"}, {Edit::swap, "a song swapped"}, {Edit::insert, "a song inserted"}};
    const auto title = meanMs.find({Edit::title, 80'000});
    for (const auto& [kind, name] : edits) {
        const auto small = meanMs.find({kind, 20'000});
        const auto large = meanMs.find({kind, 80'000});
        if (small == meanMs.end() || large == meanMs.end())
            continue;
        std::printf("playlist edit (%s) to update: 20,000 songs %.2f ms, 80,000 songs %.2f ms, ratio %.2f "
                    "(goal <= 4.5)",
                    name, small->second, large->second, large->second / small->second);
        if (kind != Edit::title && title != meanMs.end())
            std::printf(", at 80,000 songs %.1f x the title edit (goal <= 10)", large->second / title->second);
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
