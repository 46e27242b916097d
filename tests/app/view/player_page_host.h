#pragma once

// The player screen as the router shows it: inside the player route's providers (MusicVm
// and PlayerVm made on their first lookup, here on the fakes) below a root that offers
// VenueVm, all on the fake clock.

#include "app/services/audio_source.h"
#include "app/view/player_page/player_page.h"
#include "app/view/provider.h"
#include "app/view/theme.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_vm.h"
#include "app_fixture.h"
#include "common/run_task.h"
#include "support/unhandled_error.h"

#include <QAbstractButton>
#include <QLabel>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

inline PlaylistMediaItem songItem(const std::string& id, const std::string& title, const std::string& length = "3:00")
{
    return PlaylistMediaItem(id, title, length);
}

inline PlaylistMediaItem announcementItem(const std::string& id, const std::string& title,
                                          const std::string& length = "0:30")
{
    return PlaylistMediaItem(id, title, length, PlaylistItemType::announcement);
}

// A segment from hh:mm lasting `minutes`.
inline PlaylistSegment segmentFrom(int hour, int minute, int minutes, std::vector<PlaylistMediaItem> tracks)
{
    return PlaylistSegment(std::chrono::hours(hour) + std::chrono::minutes(minute), std::chrono::minutes(minutes),
                           std::move(tracks));
}

// A day of two segments around the fake clock's noon: the morning until 12:00 and the
// afternoon from 12:00 (which plays at the start).
inline std::vector<PlaylistSegment> testDay()
{
    return {
        segmentFrom(9, 0, 180,
                    {songItem("s1", "Sabah Esintisi", "3:05"), songItem("s2", "Deniz Kenarı", "4:12"),
                     announcementItem("a1", "Kampanya Duyurusu", "0:30")}),
        segmentFrom(12, 0, 360,
                    {songItem("s3", "Öğle Molası", "3:40"), songItem("s4", "Şehir Işıkları", "185"),
                     songItem("s5", "Gün Batımı", "5:01"), announcementItem("a2", "Kapanış Anonsu", "0:45")}),
    };
}

// What a label shows, without the invisible marks that isolate a title's direction.
inline QString withoutIsolates(QString text)
{
    return text.remove(QChar(0x2068)).remove(QChar(0x2069));
}

struct PlayerPageFixture : AppFixture {
    std::unique_ptr<VenueVm> venueVm = makeVenueVm();
    std::shared_ptr<FakeWakeLock> wakeLock = std::make_shared<FakeWakeLock>(clock);
    FakeAudioPlayer* player = nullptr;
    int musicVmsMade = 0;
    int playerVmsMade = 0;
    std::unique_ptr<ProviderScope> root;
    ProviderScope* route = nullptr;
    PlayerPage* page = nullptr;
    // Failures nobody awaited (the screen's calls are not awaited): none is expected.
    std::vector<std::string> unhandled;
    UnhandledErrorHandler previousHandler = setUnhandledErrorHandler([this](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            unhandled.push_back(e.what());
        } catch (...) {
            unhandled.push_back("(not an exception)");
        }
    });

    // A registered device (the stored branch claimed), as the router shows "/player".
    explicit PlayerPageFixture(bool registered = true)
    {
        if (registered) {
            storeBranch();
            runTask(venueVm->loadPersisted());
        }
    }
    ~PlayerPageFixture()
    {
        EXPECT_EQ(unhandled, std::vector<std::string>{});
        root.reset();
        source.failPending();
        wakeLock->failPending();
        FakeClock::deliverPostedEvents();
        setUnhandledErrorHandler(previousHandler);
    }

    // Makes the screen (which starts the clock and looks MusicVm up) and shows it.
    void open(int width = 1280, int height = 720)
    {
        root = std::make_unique<ProviderScope>();
        root->offer<VenueVm>(*venueVm);
        applyTheme(*root);
        auto* rootLayout = new QVBoxLayout(root.get());
        rootLayout->setContentsMargins(0, 0, 0, 0);
        route = new ProviderScope(root.get());
        route->setObjectName(QStringLiteral("player_route"));
        route->offerLazy<MusicVm>([this] {
            ++musicVmsMade;
            return std::make_unique<MusicVm>(source, clock);
        });
        route->offerLazy<PlayerVm>([this] {
            ++playerVmsMade;
            auto fake = std::make_unique<FakeAudioPlayer>(clock);
            player = fake.get();
            return std::make_unique<PlayerVm>(
                source, std::move(fake), nullptr, wakeLock,
                []() -> QCoro::Task<std::string> { co_return kTestDevice; }, clock);
        });
        rootLayout->addWidget(route);
        auto* routeLayout = new QVBoxLayout(route);
        routeLayout->setContentsMargins(0, 0, 0, 0);
        page = new PlayerPage(route, clock);
        routeLayout->addWidget(page);
        showAt(*root, width, height);
        deliver();
    }
    void resize(int width, int height = 720) { showAt(*root, width, height); }

    MusicVm& music() { return lookup<MusicVm>(page); }
    PlayerVm& playerVm() { return lookup<PlayerVm>(page); }
    QWidget& window() { return *root; }

    // The day's broadcast sends `segments` (and the screen follows).
    void sendDay(std::vector<PlaylistSegment> segments = testDay(), bool canChange = true)
    {
        source.emitPlayback(PlaybackStateUpdate::success(std::move(segments), "plan-1", canChange));
        deliver();
    }
    void send(const PlaybackStateUpdate& update)
    {
        source.emitPlayback(update);
        deliver();
    }
    void advance(Duration by)
    {
        clock.advance(by);
        deliver();
    }

    template <typename T = QWidget>
    T& widget(const char* name)
    {
        T* found = findByName<T>(*root, QString::fromLatin1(name));
        if (!found)
            throw std::runtime_error(std::string("no widget named ") + name);
        return *found;
    }
    QString text(const char* name) { return withoutIsolates(widget<QLabel>(name).text()); }
    bool visible(const char* name)
    {
        QWidget* found = findByName(*root, QString::fromLatin1(name));
        return found && found->isVisible();
    }
    void press(const char* name) { click(widget(name)); deliver(); }
};

} // namespace velmora::testing
