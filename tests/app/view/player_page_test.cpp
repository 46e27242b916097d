// The player screen's frame: what it starts, how it keeps PlayerVm in step with MusicVm
// and VenueVm, what it shows for each state of the branch, its layouts and the change of
// branch.
#include "player_page_host.h"

#include "app/router/router.h"
#include "app/vm/maintenance_vm.h"
#include "common/scoped_time_zone.h"

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QTest>
#include <QTextDocument>

#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

using std::chrono::seconds;

// Adds the helpers these tests share on top of the host fixture. It is also built on its own, one
// per loop pass, where a test needs a fresh window and fresh view models for each case.
struct PlayerPageCase : PlayerPageFixture {
    // Starts scheduled playback as "Başlat" does.
    void startScheduled()
    {
        // Takes the segments MusicVm has switched on at this moment and MusicVm's own plan id,
        // then delivers so the page can react to the running PlayerVm before the test looks at it.
        runTask(playerVm().start(testBranch(), music().activeSegments(), music().planId()));
        deliver();
    }
    void block()
    {
        // A takenOver connection report is how these tests put VenueVm into its blocked state;
        // delivering lets the page swap to the blocked view.
        source.emitConnection(ConnectionStatus::takenOver);
        deliver();
    }
    // Looked up by object name under the page, so it is null before the change of branch has been
    // asked for.
    QDialog* dialog() { return page->findChild<QDialog*>(QStringLiteral("change_branch_dialog")); }
};

// Joins gtest's Test with the case so TEST_F bodies reach the fixture's members and helpers
// directly.
class PlayerPageTest : public ::testing::Test, public PlayerPageCase {};

TEST_F(PlayerPageTest, StartsTheClockAndTheDaysWatchAfterItsFirstFrame)
{
    // A fixed zone makes the local date and time built below format the same way on every machine.
    ScopedTimeZone zone("UTC0");
    // Set before open so the very first frame already shows 09:05:07.
    clock.setNow(DateTime::local(2026, 1, 5, 9, 5, 7));
    // Opening the screen looks MusicVm up once, which makes it through the route's lazy factory
    // and counts it.
    open();
    EXPECT_EQ(musicVmsMade, 1);
    EXPECT_EQ(text("player_title"), QStringLiteral("Kadıköy"));
    EXPECT_EQ(text("player_version"), QStringLiteral("v1.2.4"));
    EXPECT_EQ(widget("change_branch_button").toolTip(), QStringLiteral("Şube Değiştir"));
    EXPECT_FALSE(visible("blocked_view"));
    // The watch follows the first normal frame, for the branch that frame showed.
    ASSERT_EQ(source.playbackWatches().size(), 1u);
    // The watch is for the branch that storeBranch stored and loadPersisted read back in the
    // fixture's constructor.
    EXPECT_EQ(source.playbackWatches()[0]->venue.branchId(), "branch-1");
    EXPECT_TRUE(page->watchStarted());

    sendDay();
    EXPECT_EQ(text("day_label"), QStringLiteral("Pazartesi"));
    // The shown format is day.month.year, a bullet, then hours:minutes:seconds.
    EXPECT_EQ(text("date_time_text"), QStringLiteral("05.01.2026 • 09:05:07"));
    advance(seconds(1));
    EXPECT_EQ(text("date_time_text"), QStringLiteral("05.01.2026 • 09:05:08"));
    // Sixty more seconds carry the minute over: 09:05:08 becomes 09:06:08.
    advance(seconds(60));
    EXPECT_EQ(text("date_time_text"), QStringLiteral("05.01.2026 • 09:06:08"));
    // Every digit of the clock has one width, so the ticking time does not shift.
    const QFontMetrics digits(widget("date_time_text").font());
    // Each of the digits 1 to 9 is measured against '0' in the clock label's own font.
    for (QChar digit : QStringLiteral("123456789"))
        EXPECT_EQ(digits.horizontalAdvance(digit), digits.horizontalAdvance(QLatin1Char('0')));
    // Other rebuilds start no second watch.
    EXPECT_EQ(source.playbackWatches().size(), 1u);
}

TEST_F(PlayerPageTest, TitleFallsBackWhenTheBranchHasNoName)
{
    // The same stored venue as usual but with an empty branch name, the slot that the long-name
    // test fills with `name`.
    preferences->values[VenueVm::kPreferenceKey] =
        Venue("ABC123", "user-1", "branch-1", "", "plan-1", "Hafta içi", true).toJson().dump();
    // Reads the stored preference again so VenueVm holds the nameless venue before the screen is
    // made.
    runTask(venueVm->loadPersisted());
    open();
    // With no name to show, the title falls back to a fixed text while the version stays beside
    // it.
    EXPECT_EQ(text("player_title"), QStringLiteral("Çalar"));
    EXPECT_EQ(text("player_version"), QStringLiteral("v1.2.4"));
}

// A long name is cut with an ellipsis: the window keeps its minimum width and the change of
// branch stays in view.
TEST(PlayerPageTitleTest, ALongBranchNameNeverWidensTheWindow)
{
    // The window's minimum width with the branch named `name`; `cut`: the name cannot fit.
    const auto minimumWidth = [](const std::string& name, int width, bool cut) {
        // A fresh case for each measurement, so no width or name carries over from the previous
        // call.
        PlayerPageCase t;
        t.preferences->values[VenueVm::kPreferenceKey] =
            Venue("ABC123", "user-1", "branch-1", name, "plan-1", "Hafta içi", true).toJson().dump();
        runTask(t.venueVm->loadPersisted());
        t.open(width, 720);
        t.sendDay();
        auto& title = t.widget<QLabel>("player_title");
        // The name as read, without the marks that isolate it in its own direction.
        const auto read = [](QString text) {
            text.remove(QChar(0x2068));
            text.remove(QChar(0x2069));
            return text;
        };
        // A name that cannot fit must end in the ellipsis character and still be readable in full
        // from the tooltip.
        if (cut) {
            EXPECT_TRUE(read(title.text()).endsWith(QChar(0x2026))) << title.text().toStdString();
            // The tooltip is rich text; QTextDocument turns it into plain text so it can be
            // compared with the name.
            QTextDocument tip;
            tip.setHtml(title.toolTip());
            EXPECT_EQ(read(tip.toPlainText()).toStdString(), name);
            grabPng(t.window(), QStringLiteral("player_long_branch_name_%1x720").arg(width));
        } else {
            EXPECT_EQ(read(title.text()).toStdString(), name);
        }
        QWidget& change = t.widget("change_branch_button");
        // The change button's rectangle in the window's own coordinates, so it can be checked
        // against the window's rect.
        const QRect inWindow(change.mapTo(&t.window(), QPoint(0, 0)), change.size());
        EXPECT_TRUE(t.window().rect().contains(inWindow)) << name << " at " << width;
        // The title's right edge may reach the button's left edge but never pass it.
        EXPECT_LE(title.mapTo(&t.window(), QPoint(title.width(), 0)).x(), inWindow.left()) << name;
        // The measured value: how wide the window asks to be at least with this name.
        return t.window().minimumSizeHint().width();
    };
    const std::string seventy = "Kadıköy Moda Caddesi Bahariye Çarşısı Girişi Karşısındaki Büyük Mağaza";
    const std::string longer = seventy + " ve Şükrü Saracoğlu Stadyumu Yanındaki İkinci Katlı Dükkân Şubesi";
    for (int width : {1280, 999}) {
        SCOPED_TRACE(width);
        // The short name gives the baseline that both longer names must match.
        const int usual = minimumWidth("Kadıköy", width, false);
        // This name is expected to fit uncut at both widths and still leave the minimum width
        // unchanged.
        EXPECT_EQ(minimumWidth(seventy, width, false), usual);
        // This one is cut with an ellipsis, and the minimum width still does not grow.
        EXPECT_EQ(minimumWidth(longer, width, true), usual);
    }
}

TEST_F(PlayerPageTest, TwoColumnsFrom1000)
{
    // 1000 is the narrowest width that still uses two columns.
    open(1000, 720);
    sendDay();
    EXPECT_TRUE(page->isTwoColumn());
    QWidget& list = widget("track_list_panel");
    QWidget& status = widget("status_panel");
    QWidget& day = widget("day_header_panel");
    // In two columns the status panel has the fixed side width, with exactly kGap between it and
    // the list.
    EXPECT_EQ(status.width(), PlayerPage::kSideColumnWidth);
    EXPECT_EQ(status.x() - (list.x() + list.width()), PlayerPage::kGap);
    EXPECT_EQ(status.y(), day.y());
    // The status panel runs the full height, from the day header's top to the list's bottom.
    EXPECT_EQ(status.y() + status.height(), list.y() + list.height()); // the full height
    EXPECT_TRUE(widget("start_button").y() < widget("stop_button").y()); // one above the other
    EXPECT_EQ(widget("start_button").width(), widget("stop_button").width());

    // One pixel narrower gives one column: the status panel moves under the list, shares its x and
    // width, and keeps kGap above it.
    resize(999);
    EXPECT_FALSE(page->isTwoColumn());
    EXPECT_EQ(status.x(), list.x());
    EXPECT_EQ(status.width(), list.width());
    EXPECT_EQ(status.y() - (list.y() + list.height()), PlayerPage::kGap);
    EXPECT_EQ(widget("start_button").y(), widget("stop_button").y()); // side by side
    EXPECT_LT(widget("start_button").x(), widget("stop_button").x());
    // Within one pixel, since a row split into two buttons can leave one pixel over.
    EXPECT_NEAR(widget("start_button").width(), widget("stop_button").width(), 1);

    // The body is centred and at most 1240 wide.
    resize(1600);
    QWidget& body = widget("player_body");
    EXPECT_EQ(body.width(), PlayerPage::kBodyMaxWidth);
    EXPECT_NEAR(body.geometry().center().x(), page->width() / 2, 1);
}

TEST_F(PlayerPageTest, ModeSelectorOnlyWithThePermissionInBothLayouts)
{
    open();
    // Both layouts are checked in one window by resizing it and sending the day again at each
    // width.
    for (int width : {1280, 999}) {
        SCOPED_TRACE(width);
        resize(width);
        // The third argument of sendDay is the permission to change mode; with it the mode
        // selector shows.
        sendDay(testDay(), true);
        EXPECT_TRUE(visible("mode_toggle_panel"));
        sendDay(testDay(), false);
        EXPECT_FALSE(visible("mode_toggle_panel"));
        // Without the selector, the list moves straight up under the day header with only kGap
        // between them, so no space is left behind.
        EXPECT_EQ(widget("track_list_panel").y(),
                  widget("day_header_panel").y() + widget("day_header_panel").height() + PlayerPage::kGap);
    }
}

TEST_F(PlayerPageTest, BlockedViewWithTheBlockedMessageAndNoTitleBar)
{
    open();
    // Once blocked, the page shows only the blocked view: no title bar and no list.
    block();
    EXPECT_TRUE(visible("blocked_view"));
    EXPECT_FALSE(visible("player_title_bar"));
    EXPECT_FALSE(visible("track_list_panel"));
    // The blocked view first shows VenueVm's text for a lost connection.
    EXPECT_EQ(text("blocked_message").toStdString(), VenueVm::kDisconnectedText);
    // The page reports no running watch while blocked.
    EXPECT_FALSE(page->watchStarted());
    EXPECT_TRUE(widget("blocked_retry_button").isEnabled());
    EXPECT_TRUE(widget("blocked_change_branch_button").isEnabled());

    // A refused retry keeps it, with the refusal's text.
    source.queueClaim(ClaimResult::heldByAnotherDevice());
    press("blocked_retry_button");
    EXPECT_TRUE(visible("blocked_view"));
    // The message switches to the refusal's own text.
    EXPECT_EQ(text("blocked_message").toStdString(), *ClaimResult::heldByAnotherDevice().message());
    // Only the watch from open exists; a refused retry and five more seconds start none.
    EXPECT_EQ(source.playbackWatches().size(), 1u); // no watch while blocked
    advance(seconds(5));
    EXPECT_EQ(source.playbackWatches().size(), 1u);
}

TEST_F(PlayerPageTest, WatchRunsOnceAfterEveryBlockedPeriod)
{
    open();
    ASSERT_EQ(source.playbackWatches().size(), 1u);
    // Counts from 2 because open has already started the first watch; each accepted retry must add
    // exactly one.
    for (int period = 2; period <= 3; ++period) {
        block();
        // With no refusal queued, the retry is expected to succeed, as the assertion right after
        // it checks.
        press("blocked_retry_button");
        ASSERT_FALSE(venueVm->isBlocked());
        EXPECT_TRUE(visible("player_title_bar"));
        EXPECT_EQ(source.playbackWatches().size(), static_cast<std::size_t>(period));
        // Time passing and two changes of layout must not add a watch for the same period.
        advance(seconds(3));
        resize(999);
        resize(1280);
        EXPECT_EQ(source.playbackWatches().size(), static_cast<std::size_t>(period));
    }
}

TEST_F(PlayerPageTest, BlockingStopsPlaybackInEitherModeEachTime)
{
    open();
    sendDay();
    startScheduled();
    ASSERT_TRUE(playerVm().isRunning());
    // A notification while not blocked changes nothing.
    runTask(venueVm->retryClaim());
    deliver();
    EXPECT_TRUE(playerVm().isRunning());

    block();
    EXPECT_FALSE(playerVm().isRunning());
    // Started again behind the blocked view: the next notification stops it again.
    startScheduled();
    ASSERT_TRUE(playerVm().isRunning());
    // The refused retry keeps the device blocked, and the notification it sends stops playback
    // again.
    source.queueClaim(ClaimResult::heldByAnotherDevice());
    press("blocked_retry_button");
    EXPECT_TRUE(venueVm->isBlocked());
    EXPECT_FALSE(playerVm().isRunning());

    // With nothing queued this retry succeeds, so manual playback can be started while not
    // blocked.
    press("blocked_retry_button");
    ASSERT_FALSE(venueVm->isBlocked());
    runTask(playerVm().setMode(PlayerMode::manual));
    runTask(playerVm().playManualAt(testBranch(), music().manualTracks(), 1));
    deliver();
    ASSERT_TRUE(playerVm().manualPlaying());
    // Blocking during manual play stops it and also forgets the item that was playing.
    block();
    EXPECT_FALSE(playerVm().manualPlaying());
    EXPECT_FALSE(playerVm().manualNowPlaying().has_value());
}

TEST_F(PlayerPageTest, HandsTheProgrammeToPlaybackOnlyWhileItRuns)
{
    open();
    sendDay();
    // Flattens the segments into their track ids in order, for compact comparisons.
    const auto ids = [](const std::vector<PlaylistSegment>& segments) {
        std::vector<std::string> result;
        for (const auto& segment : segments)
            for (const auto& track : segment.tracks())
                result.push_back(track.id());
        return result;
    };
    // Stopped: nothing is handed over.
    music().toggle(testDay()[0].tracks()[0]);
    deliver();
    EXPECT_TRUE(playerVm().segments().empty());

    startScheduled();
    // s1 was switched off before the start, so the handed-over programme begins at s2.
    ASSERT_EQ(ids(playerVm().segments()), (std::vector<std::string>{"s2", "a1", "s3", "s4", "s5", "a2"}));
    // The afternoon's third track, s5, is switched off while running and must drop out of
    // PlayerVm's copy.
    music().toggle(testDay()[1].tracks()[2]);
    deliver();
    EXPECT_EQ(ids(playerVm().segments()), (std::vector<std::string>{"s2", "a1", "s3", "s4", "a2"}));
    EXPECT_EQ(playerVm().planId(), "plan-1");
    // A new plan id in a fresh broadcast reaches PlayerVm while it runs.
    source.emitPlayback(PlaybackStateUpdate::success(testDay(), "plan-2", true));
    deliver();
    EXPECT_EQ(playerVm().planId(), "plan-2");
}

TEST_F(PlayerPageTest, ManualModeFollowsTheManualListAndEndsWithThePermission)
{
    open();
    sendDay();
    // Pressing the manual button changes PlayerVm's mode, as the assertion right after it checks.
    press("mode_manual");
    ASSERT_EQ(playerVm().mode(), PlayerMode::manual);
    // Moving index 0 to 3 places s1 just before s3, the item that stood at 3: s1, s2, a1, s3
    // becomes s2, a1, s1, s3.
    music().reorderManual(0, 3);
    deliver();
    std::vector<std::string> queue;
    for (const auto& item : playerVm().manualQueue())
        queue.push_back(item.id());
    EXPECT_EQ(queue, (std::vector<std::string>{"s2", "a1", "s1", "s3", "s4", "s5", "a2"}));

    // The same day without the permission puts the player back in scheduled mode and hides the
    // selector.
    sendDay(testDay(), false);
    EXPECT_EQ(playerVm().mode(), PlayerMode::scheduled);
    EXPECT_FALSE(visible("mode_toggle_panel"));
}

TEST_F(PlayerPageTest, LosingThePermissionStopsTheManualItemPlaying)
{
    open();
    sendDay();
    press("mode_manual");
    // Item 1 of the manual list is s2.
    runTask(playerVm().playManualAt(testBranch(), music().manualTracks(), 1));
    deliver();
    ASSERT_TRUE(playerVm().manualPlaying());
    // Playing holds the wake lock, so its release can be checked below.
    ASSERT_TRUE(wakeLock->isEnabled());

    sendDay(testDay(), false);
    EXPECT_EQ(playerVm().mode(), PlayerMode::scheduled);
    EXPECT_FALSE(playerVm().currentItem());
    EXPECT_FALSE(playerVm().manualPlaying());
    EXPECT_FALSE(playerVm().manualNowPlaying());
    // The last call the fake player received is a stop.
    EXPECT_EQ(player->callTexts().back(), "stop");
    EXPECT_FALSE(wakeLock->isEnabled());
    EXPECT_FALSE(visible("manual_controls"));
    // A late completion of the stopped item starts nothing.
    const auto calls = player->calls.size();
    player->complete();
    deliver();
    EXPECT_EQ(player->calls.size(), calls);
    EXPECT_FALSE(playerVm().isRunning());
}

TEST_F(PlayerPageTest, ChangeOfBranchAsksFirst)
{
    struct Case {
        const char* name;
        std::function<void(QDialog&)> answer;
    };
    // Three ways to dismiss the dialog without confirming, each run on a new case.
    const std::vector<Case> cases = {
        {"Vazgeç", [](QDialog& d) { click(*d.findChild<QWidget*>(QStringLiteral("change_branch_cancel"))); }},
        {"closed by Esc", [](QDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
        {"closed by its window", [](QDialog& d) { d.close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerPageCase t;
        t.open();
        t.sendDay();
        // Playback is running so the test can check that dismissing leaves it running.
        t.startScheduled();
        t.press("change_branch_button");
        QDialog* shown = t.dialog();
        ASSERT_TRUE(shown);
        EXPECT_TRUE(shown->isVisible());
        EXPECT_TRUE(shown->isModal());
        // Inside the window, over a backdrop that covers the screen and takes its input.
        EXPECT_FALSE(shown->isWindow());
        QWidget& backdrop = t.widget("modal_backdrop");
        // The backdrop covers the whole page.
        EXPECT_EQ(backdrop.geometry(), t.page->rect());
        EXPECT_EQ(shown->geometry().center().x(), backdrop.rect().center().x());
        QWidget& change = t.widget("change_branch_button");
        // A point over the change button now hits the backdrop, so the screen below gets no
        // clicks.
        EXPECT_EQ(t.window().childAt(change.mapTo(&t.window(), change.rect().center())), &backdrop);
        // Tab goes round the dialog's own buttons.
        for (int step = 0; step < 3; ++step) {
            // Three Tab presses must keep the focus inside the dialog.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            EXPECT_TRUE(shown->isAncestorOf(QApplication::focusWidget())) << step;
        }
        EXPECT_EQ(shown->windowTitle(), QStringLiteral("Şube Değiştir"));
        EXPECT_EQ(findByName<QLabel>(*shown, "change_branch_text")->text(),
                  QStringLiteral("Bu cihazın şube kaydı silinecek ve yayın durdurulacak. Farklı bir şube koduyla "
                                 "tekrar kayıt olmanız gerekecek. Devam etmek istiyor musunuz?"));
        EXPECT_EQ(findByName<QAbstractButton>(*shown, "change_branch_cancel")->text(), QStringLiteral("Vazgeç"));
        EXPECT_EQ(findByName<QAbstractButton>(*shown, "change_branch_confirm")->text(),
                  QStringLiteral("Evet, Değiştir"));
        c.answer(*shown);
        t.deliver();
        // Afterwards the dialog is gone or hidden, and so is the backdrop.
        EXPECT_FALSE(t.dialog() && t.dialog()->isVisible());
        EXPECT_FALSE(t.visible("modal_backdrop"));
        // Nothing was changed: the venue is kept, playback runs and no branch was released.
        EXPECT_TRUE(t.venueVm->venue().has_value());
        EXPECT_TRUE(t.playerVm().isRunning());
        EXPECT_TRUE(t.source.releases.empty());
    }
}

TEST_F(PlayerPageTest, ConfirmedChangeStopsPlaybackBeforeUnregistering)
{
    open();
    sendDay();
    startScheduled();
    std::vector<std::string> events;
    PlayerVm& player = playerVm();
    // Records "stopped" once each time the player stops running, skipping repeats while it stays
    // stopped.
    auto playing = player.addListener([&] {
        if (!player.isRunning() && (events.empty() || events.back() != "stopped"))
            events.push_back("stopped");
    });
    // Records "unregistered" each time VenueVm notifies with no venue.
    auto registered = venueVm->addListener([&] {
        if (!venueVm->venue())
            events.push_back("unregistered");
    });
    // The blocked view offers it too.
    block();
    startScheduled(); // stopped again at the next notification below
    // Only events caused by the confirmation below are kept.
    events.clear();
    press("blocked_change_branch_button");
    ASSERT_TRUE(dialog());
    // The whole window with the dialog open over the screen, at both layouts.
    for (int width : {1280, 999}) {
        resize(width);
        // No text in the dialog may be clipped at either width.
        EXPECT_EQ(clippedTexts(*dialog()), std::vector<std::string>{}) << width;
        grabPng(window(), QStringLiteral("player_change_branch_dialog_%1x720").arg(width));
    }
    click(*findByName(*dialog(), "change_branch_confirm"));
    deliver();
    // Playback must stop before the venue is cleared.
    EXPECT_EQ(events, (std::vector<std::string>{"stopped", "unregistered"}));
    EXPECT_FALSE(venueVm->venue().has_value());
    // Exactly one release, for the stored branch.
    ASSERT_EQ(source.releases.size(), 1u);
    EXPECT_EQ(source.releases[0].branchId, "branch-1");
    EXPECT_TRUE(visible("player_empty")); // until the router moves on
}

TEST_F(PlayerPageTest, AnAnswerAfterTheScreenWentChangesNothing)
{
    open();
    sendDay();
    press("change_branch_button");
    ASSERT_TRUE(dialog());
    // The route's created objects are disposed while the dialog is still open; the page then
    // reports it is no longer mounted.
    route->disposeCreated(); // the route is left while the dialog is open
    EXPECT_FALSE(page->isMounted());
    // Confirming on an unmounted page must neither clear the venue nor release the branch.
    click(*findByName(*dialog(), "change_branch_confirm"));
    deliver();
    EXPECT_TRUE(venueVm->venue().has_value());
    EXPECT_TRUE(source.releases.empty());
    // Nor does the clock, or a notification.
    const QString shownTime = text("date_time_text");
    advance(seconds(2));
    EXPECT_EQ(text("date_time_text"), shownTime);
    // A blocking report after unmounting does not bring up the blocked view.
    block();
    EXPECT_FALSE(visible("blocked_view"));
}

// Through the router: the register screen follows the confirmed change.
TEST(PlayerPageRouteTest, TheRegisterScreenFollowsTheChangeOfBranch)
{
    AppFixture app;
    auto venueVm = app.makeVenueVm();
    auto maintenanceVm = app.makeMaintenanceVm();
    // A stored branch makes the router start on the player screen.
    app.storeBranch();
    runTask(venueVm->loadPersisted());
    {
        ProviderScope root;
        root.offer<VenueVm>(*venueVm);
        applyTheme(root);
        // The router is built from the same VenueVm, source and maintenance view model.
        auto router = createRouter(*venueVm, app.source, *maintenanceVm);
        auto* layout = new QVBoxLayout(&root);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(&router->navigator());
        router->start();
        showAt(root, 1280, 720);
        AppFixture::deliver();
        // A registered device lands on "/player" first.
        ASSERT_EQ(router->location(), "/player");
        click(shown(root, "change_branch_button"));
        auto* dialog = root.findChild<QDialog*>(QStringLiteral("change_branch_dialog"));
        ASSERT_TRUE(dialog);
        click(*findByName(*dialog, "change_branch_confirm"));
        AppFixture::deliver();
        // The confirmed change moves the router on to the register screen.
        EXPECT_EQ(router->location(), "/register");
        EXPECT_TRUE(shown(root, "register_page").isVisible());
        router.reset();
    }
    // With the widgets gone, calls still pending on the fake source are failed and their posted
    // events delivered, as the fixture's destructor does.
    app.source.failPending();
    FakeClock::deliverPostedEvents();
}

} // namespace
} // namespace velmora::testing
