// The player screen's track list: its states, the scheduled rows with and without the
// permission, the manual list with its taps and drags, and the mode selector.
#include "player_page_host.h"

#include "app/view/player_page/track_list.h"
#include "common/log_recorder.h"

#include <QCheckBox>
#include <QImage>
#include <QLoggingCategory>
#include <QTest>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

using std::chrono::seconds;
using velmora::detail::TrackListView;
using velmora::detail::TrackTile;

// Helpers shared by the test class and by the local instances the table-driven tests create, so
// each case can get a fresh player page of its own.
struct TrackListCase : PlayerPageFixture {
    // The reference dynamic_cast throws std::bad_cast if the widget named "track_list" is not a
    // TrackListView, so a wrong name fails loudly.
    TrackListView& list() { return dynamic_cast<TrackListView&>(widget("track_list")); }
    TrackTile& row(int index)
    {
        // tileAt gives null for rows that have no tile built, which is the case for rows scrolled
        // out of view (see the long-day test); callers must scroll first, and the throw turns a
        // missing row into a test error instead of a null dereference.
        TrackTile* tile = list().tileAt(index);
        if (!tile)
            throw std::runtime_error("row not in view");
        return *tile;
    }
    // Labels are compared after withoutIsolates, so the expected strings in the tests stay plain
    // text.
    QString rowText(int index, const char* part) { return withoutIsolates(findByName<QLabel>(row(index), part)->text()); }
    // The box's name carries the row index and it is searched only inside that row's tile; the
    // result is null when the row has no such box.
    QCheckBox* check(int index) { return findByName<QCheckBox>(row(index), QStringLiteral("track_check_%1").arg(index)); }
    // Reads the list's row model, not its tiles, so rows out of view are included too.
    std::vector<std::string> rowIds()
    {
        std::vector<std::string> ids;
        for (const auto& r : list().rows())
            ids.push_back(r.item.id());
        return ids;
    }
    // The view model's manual order, so drag tests can check that the model and the rows agree.
    std::vector<std::string> manualIds()
    {
        std::vector<std::string> ids;
        for (const auto& item : music().manualTracks())
            ids.push_back(item.id());
        return ids;
    }
    // Which of the list area's states is shown.
    std::string shownState()
    {
        // The first visible name in this order wins; "(none)" keeps a failure message readable
        // when nothing is shown.
        for (const char* name : {"list_loading", "list_error", "list_empty", "track_list"})
            if (visible(name))
                return name;
        return "(none)";
    }
    void tap(int index)
    {
        click(row(index));
        // Lets the updates queued by the tap reach the view before the caller asserts.
        deliver();
    }
    // A plain press on row `from`, moves to `y` in the list's viewport, a release there.
    void drag(int from, int toY)
    {
        TrackTile& tile = row(from);
        QWidget* viewport = list().viewport();
        // Positions are the pointer's on the screen: the row moves with it meanwhile.
        const QPoint start = tile.mapToGlobal(QPoint(tile.width() / 2, tile.height() / 2));
        const QPoint target = viewport->mapToGlobal(QPoint(tile.width() / 2, toY));
        QTest::mousePress(&tile, Qt::LeftButton, Qt::NoModifier, tile.mapFromGlobal(start));
        // Four moves in equal quarters: with start y 100 and target y 300 on screen, the pointer
        // passes 150, 200, 250 and ends at 300 for the release.
        for (int step = 1; step <= 4; ++step)
            QTest::mouseMove(&tile, tile.mapFromGlobal(start + (target - start) * step / 4));
        QTest::mouseRelease(&tile, Qt::LeftButton, Qt::NoModifier, tile.mapFromGlobal(target));
        deliver();
    }
    // The viewport y of the middle of row `index` (the dragged row, held at its middle,
    // then covers that row's place).
    static int middleOf(int index) { return TrackListView::kPadding + index * TrackListView::kPitch + 30; }
};

// Joins the gtest base with the fixture so TEST_F bodies call the helpers directly.
class TrackListTest : public ::testing::Test, public TrackListCase {};

TEST_F(TrackListTest, ShowsLoadingErrorEmptyOrRows)
{
    // A case with no `arrange` sends no update at all; `text` is checked only for the error and
    // empty states.
    struct Case {
        const char* name;
        std::function<void(TrackListCase&)> arrange;
        std::string state;
        QString text;
    };
    const std::vector<Case> cases = {
        {"before the first update", {}, "list_loading", {}},
        {"loading again over the rows of before",
         [](TrackListCase& t) {
             // A day is shown first; the delayed server time then keeps the new watch pending, so
             // loading must replace the rows of before rather than sit beside them.
             t.sendDay();
             t.source.serverTimeDelay = seconds(5);
             startTask(t.music().watch(testBranch()));
             t.deliver();
         },
         "list_loading", {}},
        {"a refusal", [](TrackListCase& t) { t.send(PlaybackStateUpdate::noPlanAssigned()); }, "list_error",
         QString::fromStdString(*PlaybackStateUpdate::noPlanAssigned().message())},
        {"a failure with a text",
         [](TrackListCase& t) {
             // The text of an AudioSourceException is shown as it stands.
             t.source.failPlaybackWatches(std::make_exception_ptr(AudioSourceException("Firebase hatası.")));
             t.deliver();
         },
         "list_error", QStringLiteral("Firebase hatası.")},
        {"a failure without one",
         [](TrackListCase& t) {
             // Any other exception falls back to MusicVm::kLoadFailedText.
             t.source.failPlaybackWatches(std::make_exception_ptr(std::runtime_error("socket")));
             t.deliver();
         },
         "list_error", QString::fromUtf8(MusicVm::kLoadFailedText.data())},
        {"segments without tracks",
         [](TrackListCase& t) { t.sendDay({segmentFrom(9, 0, 60, {}), segmentFrom(12, 0, 60, {})}); }, "list_empty",
         QStringLiteral("Bugün için planlanmış parça yok.")},
        {"no segments", [](TrackListCase& t) { t.sendDay({}); }, "list_empty",
         QStringLiteral("Bugün için planlanmış parça yok.")},
        {"a day", [](TrackListCase& t) { t.sendDay(); }, "track_list", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case, so no earlier case's day or failure leaks into the next.
        TrackListCase t;
        t.open();
        if (c.arrange)
            c.arrange(t);
        EXPECT_EQ(t.shownState(), c.state);
        if (c.state == "list_error") {
            EXPECT_EQ(t.text("list_error_text"), c.text);
        } else if (c.state == "list_empty") {
            EXPECT_EQ(t.text("list_empty_text"), c.text);
        } else if (c.state == "list_loading") {
            EXPECT_TRUE(t.visible("list_progress"));
        }
        t.source.serverTimeDelay = Duration::zero();
    }
}

TEST_F(TrackListTest, ScheduledRowsShowEveryTrackOfTheDay)
{
    // Going by the expected ids below, testDay yields s1, s2, a1, s3, s4, s5, a2; the segment at
    // 20:00 adds three more.
    std::vector<PlaylistSegment> day = testDay();
    // The same item twice, and lengths that need normalising.
    day.push_back(segmentFrom(20, 0, 60,
                              {songItem("s1", "Sabah Esintisi", "3:05"), songItem("s6", "Boş Uzunluk", ""),
                               songItem("s7", "Okunmaz", "x:y:z:w")}));
    open();
    sendDay(day);
    // Scheduled mode keeps duplicates: s1 stands both first and eighth.
    EXPECT_EQ(rowIds(), (std::vector<std::string>{"s1", "s2", "a1", "s3", "s4", "s5", "a2", "s1", "s6", "s7"}));
    EXPECT_EQ(rowText(0, "track_title"), QStringLiteral("Sabah Esintisi"));
    EXPECT_EQ(rowText(0, "track_subtitle"), QStringLiteral("Şarkı · 3:05"));
    EXPECT_EQ(rowText(2, "track_subtitle"), QStringLiteral("Anons · 0:30"));
    // 185 seconds is 3 minutes 5 seconds, so a length given in seconds is shown as 3:05.
    EXPECT_EQ(rowText(4, "track_subtitle"), QStringLiteral("Şarkı · 3:05")); // "185"
    EXPECT_EQ(findByName(row(0), "track_icon")->property("iconName").toString(), QStringLiteral("music_note"));
    EXPECT_EQ(findByName(row(2), "track_icon")->property("iconName").toString(), QStringLiteral("campaign"));
    EXPECT_EQ(row(3).property("itemId").toString(), QStringLiteral("s3"));
    // Rows 8 and 9 have no tile until they are scrolled into view.
    list().scrollToRow(9);
    settle();
    // An empty length and the unreadable "x:y:z:w" both come out as 0:00.
    EXPECT_EQ(rowText(8, "track_subtitle"), QStringLiteral("Şarkı · 0:00"));
    EXPECT_EQ(rowText(9, "track_subtitle"), QStringLiteral("Şarkı · 0:00"));
    // Manual mode lists each id once.
    press("mode_manual");
    // The second s1 is dropped and the other ids keep the order of their first appearance.
    EXPECT_EQ(rowIds(), (std::vector<std::string>{"s1", "s2", "a1", "s3", "s4", "s5", "a2", "s6", "s7"}));
}

TEST_F(TrackListTest, WithThePermissionRowsAndBoxesSwitchTracks)
{
    open();
    sendDay();
    // sendDay with no second argument grants the permission, which the next test takes away by
    // passing false.
    for (int index = 0; index < 3; ++index) {
        ASSERT_TRUE(check(index));
        EXPECT_TRUE(check(index)->isVisible());
        EXPECT_TRUE(check(index)->isChecked());
        EXPECT_FALSE(row(index).isDimmed());
        EXPECT_TRUE(row(index).isEnabled());
    }
    const PlaylistMediaItem s1 = testDay()[0].tracks()[0];
    // A tap on the row toggles the track just as the box does, and the row stays undimmed: dimming
    // means no permission, not switched off.
    tap(0);
    EXPECT_FALSE(music().isActive(s1));
    EXPECT_FALSE(check(0)->isChecked());
    EXPECT_FALSE(row(0).isDimmed()); // switched off, at full opacity
    tap(0);
    EXPECT_TRUE(music().isActive(s1));
    // The box is clicked directly too, with deliver after each click so the view model's change
    // reaches the box before it is read.
    click(*check(0));
    deliver();
    EXPECT_FALSE(music().isActive(s1));
    EXPECT_FALSE(check(0)->isChecked());
    click(*check(0));
    deliver();
    EXPECT_TRUE(music().isActive(s1));
    EXPECT_TRUE(check(0)->isChecked());
}

TEST_F(TrackListTest, WithoutThePermissionRowsAreDimmedAndTakeNoInput)
{
    open();
    sendDay();
    tap(1); // switched off while it was allowed: stays off
    // The same day again, now without the permission.
    sendDay(testDay(), false);
    const PlaylistMediaItem s2 = testDay()[0].tracks()[1];
    ASSERT_FALSE(music().isActive(s2));
    for (int index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        EXPECT_TRUE(row(index).isDimmed());
        EXPECT_FALSE(row(index).isEnabled());
        // Besides being disabled, the rows let mouse events pass through them.
        EXPECT_TRUE(row(index).testAttribute(Qt::WA_TransparentForMouseEvents));
        EXPECT_FALSE(check(index)->isVisible());
    }
    // Raw clicks on the first two rows must change nothing: s1 stays on and s2 stays off.
    QTest::mouseClick(&row(0), Qt::LeftButton);
    QTest::mouseClick(&row(1), Qt::LeftButton);
    deliver();
    EXPECT_TRUE(music().isActive(testDay()[0].tracks()[0]));
    EXPECT_FALSE(music().isActive(s2));
}

TEST_F(TrackListTest, ManualListPlaysPausesAndHighlightsTheRowPlaying)
{
    open();
    sendDay();
    // In manual mode a switched-off track is still listed, with no box and no dimming.
    tap(1); // switched off: still in the manual list
    press("mode_manual");
    EXPECT_EQ(rowIds(), (std::vector<std::string>{"s1", "s2", "a1", "s3", "s4", "s5", "a2"}));
    EXPECT_FALSE(check(0)->isVisible());
    EXPECT_FALSE(row(1).isDimmed());
    EXPECT_FALSE(findByName(row(0), "track_playing_icon")->isVisible());

    // The first tap on a row plays it from its remote URL, a second pauses, a third resumes, and a
    // tap on another row plays that one instead.
    tap(1);
    ASSERT_TRUE(playerVm().manualNowPlaying());
    EXPECT_EQ(playerVm().manualNowPlaying()->id(), "s2");
    EXPECT_TRUE(playerVm().manualPlaying());
    EXPECT_EQ(player->callTexts().back(), "play remote https://media.test/song/s2");
    EXPECT_TRUE(row(1).row().isPlaying);
    EXPECT_TRUE(findByName(row(1), "track_playing_icon")->isVisible());
    EXPECT_EQ(findByName(row(1), "track_icon")->property("iconName").toString(), QStringLiteral("equalizer"));
    EXPECT_FALSE(row(0).row().isPlaying);
    // The whole row playing stands out from the one beside it, not only its bar.
    const QPoint inside(row(1).width() / 2, 4);
    const QColor playing = row(1).grab().toImage().pixelColor(inside);
    const QColor plain = row(0).grab().toImage().pixelColor(inside);
    EXPECT_GE(std::abs(playing.red() - plain.red()) + std::abs(playing.green() - plain.green())
                  + std::abs(playing.blue() - plain.blue()),
              40)
        << playing.name().toStdString() << " beside " << plain.name().toStdString();

    tap(1);
    EXPECT_FALSE(playerVm().manualPlaying());
    EXPECT_EQ(player->callTexts().back(), "pause");
    tap(1);
    EXPECT_TRUE(playerVm().manualPlaying());
    EXPECT_EQ(player->callTexts().back(), "resume");
    tap(3);
    EXPECT_EQ(playerVm().manualNowPlaying()->id(), "s3");
    EXPECT_EQ(player->callTexts().back(), "play remote https://media.test/song/s3");
    EXPECT_TRUE(row(3).row().isPlaying);
    EXPECT_FALSE(row(1).row().isPlaying);
}

// Going by the cases, a drop lands on a row's place when the dragged middle ends up within 25
// pixels above that row's middle, but not at 35 pixels; a drop past the end goes last, and one
// close to its own place leaves the order as it was.
TEST_F(TrackListTest, DraggingAManualRowReportsItsOldAndNewPlace)
{
    struct Case {
        const char* name;
        int from;
        int toY;
        std::vector<std::string> order;
    };
    const std::vector<Case> cases = {
        {"down onto the fourth place", 0, middleOf(3), {"s2", "a1", "s3", "s1", "s4", "s5", "a2"}},
        {"down, most of the way to the fourth place", 0, middleOf(3) - 25, {"s2", "a1", "s3", "s1", "s4", "s5", "a2"}},
        {"down, less than half the way", 0, middleOf(3) - 35, {"s2", "a1", "s1", "s3", "s4", "s5", "a2"}},
        {"up to the top", 4, middleOf(0), {"s4", "s1", "s2", "a1", "s3", "s5", "a2"}},
        {"past the end", 1, middleOf(6) + 200, {"s1", "a1", "s3", "s4", "s5", "a2", "s2"}},
        {"onto itself", 2, middleOf(2) + 20, {"s1", "s2", "a1", "s3", "s4", "s5", "a2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackListCase t;
        t.open(1280, 900);
        t.sendDay();
        t.press("mode_manual");
        t.drag(c.from, c.toY);
        // The drag must be over once the mouse is released.
        EXPECT_FALSE(t.list().isDragging());
        EXPECT_EQ(t.manualIds(), c.order);
        EXPECT_EQ(t.rowIds(), c.order);
        // A drag is no tap.
        EXPECT_FALSE(t.playerVm().manualNowPlaying().has_value());
    }
}

TEST_F(TrackListTest, ModeSelectorShowsAndSetsTheMode)
{
    open();
    sendDay();
    auto& scheduled = widget<QAbstractButton>("mode_scheduled");
    auto& manual = widget<QAbstractButton>("mode_manual");
    EXPECT_EQ(scheduled.text(), QStringLiteral("Planlı Yayın"));
    EXPECT_EQ(manual.text(), QStringLiteral("Manuel Çalma"));
    EXPECT_TRUE(scheduled.isChecked());
    EXPECT_FALSE(manual.isChecked());
    // The option already chosen changes nothing.
    runTask(playerVm().start(testBranch(), music().activeSegments(), "plan-1"));
    deliver();
    press("mode_scheduled");
    EXPECT_TRUE(scheduled.isChecked());
    EXPECT_TRUE(playerVm().isRunning());

    // Switching to manual stops the scheduled player.
    press("mode_manual");
    EXPECT_EQ(playerVm().mode(), PlayerMode::manual);
    EXPECT_FALSE(playerVm().isRunning());
    EXPECT_TRUE(manual.isChecked());
    EXPECT_FALSE(scheduled.isChecked());
    // Pressing the chosen option again leaves it checked; the buttons never uncheck themselves.
    press("mode_manual");
    EXPECT_TRUE(manual.isChecked());
    press("mode_scheduled");
    EXPECT_EQ(playerVm().mode(), PlayerMode::scheduled);
    EXPECT_TRUE(scheduled.isChecked());
}

// The list's first paint with rows on screen is one debug line of velmora.app (start-up
// is timed by it): not while it loads, is empty or is hidden, and once only.
TEST_F(TrackListTest, ItsFirstPaintWithRowsOnScreenIsOneDebugLine)
{
    // Turns on debug output only for this test; the destructor clears the rules again so later
    // tests see the default filtering.
    struct DebugOn {
        DebugOn() { QLoggingCategory::setFilterRules(QStringLiteral("velmora.app.debug=true")); }
        ~DebugOn() { QLoggingCategory::setFilterRules(QString()); }
    } debugOn;
    // `log.lines()` returns every line written so far, so each step expects the lines written up
    // to and including it.
    const LogRecorder log("velmora.app");
    struct Step {
        const char* name;
        std::function<void(TrackListCase&)> act;
        std::vector<std::string> lines; // all written so far
    };
    // Seven rows, the count of testDay's tracks.
    const std::string firstPaint = "track list: first paint with 7 rows (scheduled)";
    const std::vector<Step> steps = {
        {"loading", [](TrackListCase& t) { t.open(); }, {}},
        {"an empty day", [](TrackListCase& t) { t.sendDay({}); }, {}},
        {"a day in a hidden window",
         [](TrackListCase& t) {
             // grab paints the hidden window offscreen, which must not count as a paint on screen.
             t.window().hide();
             t.sendDay();
             t.window().grab();
         },
         {}},
        {"shown", [](TrackListCase& t) { showAt(t.window(), 1280, 720); }, {firstPaint}},
        {"painted again",
         [](TrackListCase& t) {
             // Repainting and scrolling must add no second line.
             t.list().viewport()->repaint();
             t.list().scrollToRow(6);
             settle();
         },
         {firstPaint}},
        {"a new day", [](TrackListCase& t) { t.sendDay({segmentFrom(9, 0, 60, {songItem("n1", "Yeni")})}); },
         {firstPaint}},
    };
    // A single fixture for all steps, since each step builds on the page the previous one left.
    TrackListCase t;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act(t);
        std::vector<std::string> lines;
        for (const auto& line : log.lines()) {
            // Every recorded line must be at debug level.
            EXPECT_EQ(line.type, QtDebugMsg) << line.text;
            lines.push_back(line.text);
        }
        EXPECT_EQ(lines, step.lines);
    }
}

TEST_F(TrackListTest, ALongDayBuildsOnlyTheRowsInView)
{
    std::vector<PlaylistMediaItem> tracks;
    // 500 distinct tracks, all in one 720-minute segment.
    for (int i = 0; i < 500; ++i)
        tracks.push_back(songItem("t" + std::to_string(i), "Parça " + std::to_string(i)));
    open();
    sendDay({segmentFrom(8, 0, 720, tracks)});
    // The model holds all 500 rows while the viewport's direct children, the built tiles, stay
    // fewer than 20.
    EXPECT_EQ(list().rows().size(), 500u);
    const auto tiles = list().viewport()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    EXPECT_LT(tiles.size(), 20);
    list().scrollToRow(400);
    settle();
    // After scrolling, row 400 has a tile and the tile count is still under 20, so built tiles do
    // not pile up as the list scrolls.
    ASSERT_NE(list().tileAt(400), nullptr);
    EXPECT_EQ(rowText(400, "track_title"), QStringLiteral("Parça 400"));
    EXPECT_LT(list().viewport()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 20);
}

} // namespace
} // namespace velmora::testing
