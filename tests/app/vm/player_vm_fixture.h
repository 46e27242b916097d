#pragma once

// A PlayerVm on fakes and the fake clock, with its trace lines, notifications and
// unhandled failures recorded.

#include "app/vm/player_vm.h"
#include "common/fakes/fake_audio_source.h"
#include "common/fakes/fake_playback.h"
#include "common/run_task.h"
#include "common/scoped_time_zone.h"
#include "support/debug_print.h"
#include "support/unhandled_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

using Op = FakeAudioPlayer::Op;

inline PlaylistMediaItem song(const std::string& id, const std::string& length = "3:00")
{
    return PlaylistMediaItem(id, "Song " + id, length);
}

inline PlaylistMediaItem announcement(const std::string& id, const std::string& length = "0:30")
{
    return PlaylistMediaItem(id, "Announcement " + id, length, PlaylistItemType::announcement);
}

// A segment from hh:mm lasting `minutes`.
inline PlaylistSegment segmentAt(int hour, int minute, int minutes, std::vector<PlaylistMediaItem> tracks)
{
    return PlaylistSegment(std::chrono::hours(hour) + std::chrono::minutes(minute), std::chrono::minutes(minutes),
                           std::move(tracks));
}

inline Venue branch()
{
    return Venue("DEMO01", "user-1", "branch-1", "Kadıköy Şubesi", "plan-1", "Hafta içi", true);
}

// The address the fake gateway gives for a song.
inline std::string addressOf(const std::string& songId)
{
    return "https://media.test/song/" + songId;
}

// Its members are public so that tables of cases can arrange the fakes.
class PlayerVmTest : public ::testing::Test {
public:
    PlayerVmTest()
    {
        _previousSink = setDebugPrintSink([this](const std::string& line) { lines.push_back(line); });
        _previousHandler = setUnhandledErrorHandler([this](std::exception_ptr e) { unhandled.push_back(e); });
    }

    ~PlayerVmTest() override
    {
        vm.reset();
        // End what the fakes still have under way, and let every coroutine waiting for
        // it finish.
        source.failPending();
        cache->failPending();
        wakeLock->failPending();
        FakeClock::deliverPostedEvents();
        setDebugPrintSink(_previousSink);
        setUnhandledErrorHandler(_previousHandler);
    }

    void SetUp() override { make(); }

    void make()
    {
        auto fake = std::make_unique<FakeAudioPlayer>(clock);
        player = fake.get();
        vm = std::make_unique<PlayerVm>(
            source, std::move(fake), cache, wakeLock, []() -> QCoro::Task<std::string> { co_return "device-1"; },
            clock);
        listening = vm->addListener([this] { ++notifications; });
    }

    // Starts playback of `segments` and lets `forward` of virtual time pass.
    std::shared_ptr<StartedTask<void>> start(std::vector<PlaylistSegment> segments,
                                             Duration forward = Duration::zero())
    {
        auto started = startTask(vm->start(branch(), std::move(segments), "plan-1"));
        clock.advance(forward);
        return started;
    }

    void advance(Duration by) { clock.advance(by); }

    // The lines that start with "[Player] ".
    std::vector<std::string> playerLines() const
    {
        std::vector<std::string> result;
        for (const auto& line : lines)
            if (line.rfind("[Player] ", 0) == 0)
                result.push_back(line);
        return result;
    }

    std::string currentId() const { return vm->currentItem() ? vm->currentItem()->id() : "(none)"; }

    ScopedTimeZone zone{"UTC0"};
    FakeClock clock{DateTime::local(2026, 3, 10, 10, 7, 30)};
    FakeAudioSource source{clock};
    std::shared_ptr<FakeFileCache> cache = std::make_shared<FakeFileCache>(clock);
    std::shared_ptr<FakeWakeLock> wakeLock = std::make_shared<FakeWakeLock>(clock);
    FakeAudioPlayer* player = nullptr;
    std::unique_ptr<PlayerVm> vm;
    ListenerConnection listening;
    int notifications = 0;
    std::vector<std::string> lines;
    std::vector<std::exception_ptr> unhandled;

private:
    DebugPrintSink _previousSink;
    UnhandledErrorHandler _previousHandler;
};

} // namespace velmora::testing
