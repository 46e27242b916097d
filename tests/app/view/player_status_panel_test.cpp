// The player screen's status panel: the scheduled status, progress and buttons, and the
// manual transport with its seek slider.
#include "player_page_host.h"

#include "app/view/player_page/status_panel.h"

#include <QApplication>
#include <QKeyEvent>
#include <QProgressBar>
#include <QSlider>
#include <QTest>
#include <QWheelEvent>

#include <string>
#include <vector>

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Adds status panel helpers on top of the host fixture.
struct StatusCase : PlayerPageFixture {
    // The icon shown is read from each widget's "iconName" property.
    QString icon(const char* name) { return widget(name).property("iconName").toString(); }
    bool enabled(const char* name) { return widget(name).isEnabled(); }
    QSlider& slider() { return widget<QSlider>("manual_slider"); }
    // Keeps only the fake player's calls whose text starts with "seek "; rfind at 0 is a prefix
    // test.
    std::vector<std::string> seeks()
    {
        std::vector<std::string> found;
        for (const auto& call : player->callTexts())
            if (call.rfind("seek ", 0) == 0)
                found.push_back(call);
        return found;
    }
    // Manual mode with the day's list, the item at `index` playing.
    void playManual(int index)
    {
        // Enters manual mode through its button, then starts the item at `index` of the manual
        // list directly on PlayerVm.
        press("mode_manual");
        runTask(playerVm().playManualAt(testBranch(), music().manualTracks(), index));
        deliver();
    }
    // The slider's x for `value` (the handle is 16 wide).
    int sliderX(int value)
    {
        QSlider& s = slider();
        // The handle's centre moves from 8 to width minus 8. Example: width 216, maximum 180000
        // and value 60000 give 8 + 0.333 × 200 = 8 + 66 = 74.
        return 8 + static_cast<int>(static_cast<double>(value) / s.maximum() * (s.width() - 16));
    }
};

// Joins gtest's Test with the case so TEST_F bodies reach its helpers directly.
class StatusPanelTest : public ::testing::Test, public StatusCase {};

TEST_F(StatusPanelTest, StoppedRunningAndStoppedAgain)
{
    open();
    sendDay();
    // Before any start, the panel shows the stopped icon and text, with no progress and no error.
    EXPECT_EQ(icon("status_icon"), QStringLiteral("pause_circle_outline"));
    EXPECT_EQ(text("status_text"), QStringLiteral("Şu an çalmıyor"));
    EXPECT_FALSE(visible("scheduled_progress"));
    EXPECT_FALSE(visible("player_error_text"));
    EXPECT_EQ(widget<QAbstractButton>("start_button").text(), QStringLiteral("Başlat"));
    EXPECT_EQ(widget<QAbstractButton>("stop_button").text(), QStringLiteral("Durdur"));
    EXPECT_TRUE(enabled("start_button"));
    // Stop is disabled while nothing runs.
    EXPECT_FALSE(enabled("stop_button"));

    // "Başlat" hands over the branch, the tracks switched on at the press and the plan.
    music().toggle(testDay()[1].tracks()[0]);
    deliver();
    press("start_button");
    ASSERT_TRUE(playerVm().isRunning());
    ASSERT_TRUE(playerVm().venue());
    EXPECT_EQ(playerVm().venue()->branchId(), "branch-1");
    EXPECT_EQ(playerVm().planId(), "plan-1");
    // Both segments are handed over; the afternoon keeps three of its four tracks.
    ASSERT_EQ(playerVm().segments().size(), 2u);
    EXPECT_EQ(playerVm().segments()[1].tracks().size(), 3u);
    // 12:00:00 plays the afternoon's first switched-on track, s4 ("185" long).
    EXPECT_EQ(icon("status_icon"), QStringLiteral("equalizer"));
    EXPECT_EQ(text("status_text"), QStringLiteral("Çalıyor: Şehir Işıkları"));
    EXPECT_TRUE(visible("scheduled_progress"));
    EXPECT_FALSE(enabled("start_button"));
    EXPECT_TRUE(enabled("stop_button"));

    // 90 s of a reported 3:00 is half the bar, and the full bar is 1000, so the value is 500.
    player->emitPosition(seconds(90));
    deliver();
    EXPECT_EQ(widget<QProgressBar>("progress_bar").value(), 500);
    EXPECT_EQ(text("progress_position"), QStringLiteral("1:30"));
    EXPECT_EQ(text("progress_length"), QStringLiteral("3:00"));
    // Beyond the length: the bar is full, the position shown as it is.
    player->emitPosition(seconds(190));
    deliver();
    EXPECT_EQ(widget<QProgressBar>("progress_bar").value(), 1000);
    EXPECT_EQ(text("progress_position"), QStringLiteral("3:10"));

    // Stop brings back the same state as before the start.
    press("stop_button");
    EXPECT_FALSE(playerVm().isRunning());
    EXPECT_EQ(icon("status_icon"), QStringLiteral("pause_circle_outline"));
    EXPECT_EQ(text("status_text"), QStringLiteral("Şu an çalmıyor"));
    EXPECT_FALSE(visible("scheduled_progress"));
    EXPECT_TRUE(enabled("start_button"));
    EXPECT_FALSE(enabled("stop_button"));
}

// Records the widgets that paint while it lives.
class PaintRecorder final : public QObject {
public:
    // Filters every event in the application, so paints of any widget are seen.
    PaintRecorder() { QCoreApplication::instance()->installEventFilter(this); }
    ~PaintRecorder() override { QCoreApplication::instance()->removeEventFilter(this); }
    // One entry per paint event, so a widget can appear more than once.
    std::vector<QWidget*> painted;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            if (auto* widget = qobject_cast<QWidget*>(watched))
                painted.push_back(widget);
        // Returns false so every event still reaches its widget.
        return false;
    }
};

TEST_F(StatusPanelTest, APositionReportRepaintsOnlyTheProgressBlock)
{
    open();
    sendDay();
    press("start_button");
    // A first report settles the progress block before the recording starts.
    player->emitPosition(seconds(10));
    deliver();
    // Flushes pending update requests now, so earlier repaints are not recorded.
    QCoreApplication::sendPostedEvents(root.get(), QEvent::UpdateRequest);
    QWidget& block = widget("scheduled_progress");
    // Recording begins only after that flush.
    PaintRecorder recorder;
    player->emitPosition(seconds(11));
    // Delivers the report, then flushes update requests so the repaint happens before the checks.
    FakeClock::deliverPostedEvents();
    QCoreApplication::sendPostedEvents(root.get(), QEvent::UpdateRequest);
    ASSERT_EQ(text("progress_position"), QStringLiteral("0:11"));
    ASSERT_FALSE(recorder.painted.empty());
    for (QWidget* painted : recorder.painted) {
        // The block's own widgets, and the background behind them.
        EXPECT_TRUE(painted == &block || block.isAncestorOf(painted) || painted->isAncestorOf(&block))
            << painted->objectName().toStdString() << " " << painted->metaObject()->className();
    }
}

TEST_F(StatusPanelTest, ProgressIsZeroUntilALengthIsReported)
{
    open();
    sendDay();
    // The fake reports no length for what it plays.
    player->defaultLength = Duration::zero();
    press("start_button");
    ASSERT_TRUE(playerVm().currentItem());
    EXPECT_EQ(playerVm().duration(), Duration::zero());
    player->emitPosition(seconds(4));
    deliver();
    // With no length the bar stays at zero, while the position still shows 0:04 and the length
    // 0:00.
    EXPECT_EQ(widget<QProgressBar>("progress_bar").value(), 0);
    EXPECT_EQ(text("progress_position"), QStringLiteral("0:04"));
    EXPECT_EQ(text("progress_length"), QStringLiteral("0:00"));
}

TEST_F(StatusPanelTest, SilentBetweenSegments)
{
    // 19:00 is after both segments: the afternoon starts at 12:00 and lasts 360 minutes, so it
    // ends at 18:00.
    clock.setNow(DateTime::local(2026, 1, 5, 19, 0, 0));
    open();
    sendDay();
    press("start_button");
    ASSERT_TRUE(playerVm().isSilent());
    // Running but silent: the running icon with the not-playing text, and start disabled.
    EXPECT_EQ(icon("status_icon"), QStringLiteral("equalizer"));
    EXPECT_EQ(text("status_text"), QStringLiteral("Şu an çalmıyor"));
    EXPECT_FALSE(visible("scheduled_progress"));
    EXPECT_FALSE(enabled("start_button"));
    EXPECT_TRUE(enabled("stop_button"));
}

TEST_F(StatusPanelTest, BusyWhileStarting)
{
    open();
    sendDay();
    // Each stream address takes two seconds, so the start stays busy.
    source.streamUrlDelay = seconds(2);
    press("start_button");
    ASSERT_TRUE(playerVm().isBusy());
    EXPECT_TRUE(visible("start_progress"));
    EXPECT_FALSE(enabled("start_button"));
    EXPECT_FALSE(enabled("stop_button"));
    resize(999);
    QWidget& spinner = widget("start_progress");
    // The spinner sits inside the start button and wholly in its left half.
    EXPECT_TRUE(widget("start_button").rect().contains(spinner.geometry()));
    EXPECT_LT(spinner.geometry().right(), widget("start_button").width() / 2);
    grabPng(window(), QStringLiteral("player_starting_999x720"));
    // After the two seconds the start finishes and the stop is enabled.
    advance(seconds(2));
    EXPECT_FALSE(playerVm().isBusy());
    EXPECT_FALSE(visible("start_progress"));
    EXPECT_TRUE(enabled("stop_button"));
}

// The servers hang while a track plays: at its end the next address waits for its
// time-out. The ended track is not named as playing meanwhile, and the stop stays at hand.
TEST_F(StatusPanelTest, TheNextStartWaitingNamesNothingAsPlaying)
{
    open();
    sendDay();
    // At noon the first item started is s3.
    press("start_button");
    ASSERT_EQ(text("status_text"), QStringLiteral("Çalıyor: Öğle Molası"));
    // 219 s is near the end of s3.
    player->emitPosition(seconds(219));
    deliver();
    // s4's address fails after a 60-second wait.
    source.failUrl("s4", "Oynatma linki alınamadı.", seconds(60));

    // s3 ends, so the next start waits on s4's address.
    player->complete();
    deliver();
    EXPECT_EQ(icon("status_icon"), QStringLiteral("equalizer"));
    EXPECT_EQ(text("status_text"), QStringLiteral("Başlatılıyor…"));
    EXPECT_FALSE(visible("scheduled_progress"));
    EXPECT_FALSE(visible("player_error_text"));
    // This start was not asked for by the user, so no spinner is shown.
    EXPECT_FALSE(visible("start_progress")) << "no start the user waits for";
    EXPECT_FALSE(enabled("start_button"));
    EXPECT_TRUE(enabled("stop_button"));
    grabPng(window(), QStringLiteral("player_next_track_starting_1280x720"));

    // Halfway through the wait the panel still shows the starting text.
    advance(seconds(30));
    EXPECT_EQ(text("status_text"), QStringLiteral("Başlatılıyor…"));
    // At 60 seconds the failure arrives: not-playing text with the address error shown, and stop
    // still enabled.
    advance(seconds(30));
    EXPECT_EQ(text("status_text"), QStringLiteral("Şu an çalmıyor"));
    EXPECT_FALSE(visible("scheduled_progress"));
    ASSERT_TRUE(visible("player_error_text"));
    EXPECT_EQ(text("player_error_text"), QStringLiteral("Oynatma linki alınamadı."));
    EXPECT_TRUE(enabled("stop_button"));
    grabPng(window(), QStringLiteral("player_next_track_failed_1280x720"));
}

TEST_F(StatusPanelTest, StartWithNothingSwitchedOnShowsPlaybacksErrorWhichStaysAfterStop)
{
    open();
    sendDay();
    // Switches off every track of the day.
    for (const auto& segment : testDay())
        for (const auto& track : segment.tracks())
            music().toggle(track);
    deliver();
    // Start stays enabled even with nothing switched on.
    EXPECT_TRUE(enabled("start_button"));
    // The press reaches PlayerVm, which reports that there are no tracks.
    press("start_button");
    EXPECT_TRUE(visible("player_error_text"));
    EXPECT_EQ(text("player_error_text").toStdString(), PlayerVm::kNoTracksText);
    EXPECT_TRUE(enabled("start_button"));
    // The error stays after a stop.
    runTask(playerVm().stop());
    deliver();
    EXPECT_TRUE(visible("player_error_text"));
}

TEST_F(StatusPanelTest, StartIsEnabledWhileTheDayLoadsAndDisabledByItsError)
{
    open();
    // The day has not arrived yet, and start is enabled.
    ASSERT_TRUE(music().isLoading());
    EXPECT_TRUE(enabled("start_button"));
    press("start_button");
    EXPECT_EQ(text("player_error_text").toStdString(), PlayerVm::kNoTracksText);

    // A day with no plan disables both buttons.
    send(PlaybackStateUpdate::noPlanAssigned());
    EXPECT_FALSE(enabled("start_button"));
    EXPECT_FALSE(enabled("stop_button"));
    // The list shows that error; the panel does not repeat it.
    EXPECT_NE(text("player_error_text"), text("list_error_text"));
}

TEST_F(StatusPanelTest, ManualModeJustEntered)
{
    open();
    sendDay();
    press("mode_manual");
    EXPECT_TRUE(visible("manual_controls"));
    EXPECT_FALSE(visible("start_button"));
    // With nothing chosen, the slider sits at 0 with a maximum of 1 and every transport control is
    // disabled.
    EXPECT_EQ(text("manual_title"), QStringLiteral("Listeden bir parça seçin"));
    EXPECT_EQ(icon("manual_icon"), QStringLiteral("music_note"));
    EXPECT_EQ(slider().value(), 0);
    EXPECT_EQ(slider().maximum(), 1);
    for (const char* control : {"manual_slider", "manual_previous", "manual_play_pause", "manual_next"})
        EXPECT_FALSE(enabled(control)) << control;
    EXPECT_EQ(text("manual_position"), QStringLiteral("0:00"));
    EXPECT_EQ(text("manual_length"), QStringLiteral("0:00"));
    EXPECT_EQ(widget("manual_previous").toolTip(), QStringLiteral("Önceki"));
    EXPECT_EQ(widget("manual_next").toolTip(), QStringLiteral("Sonraki"));
    EXPECT_EQ(widget("manual_play_pause").toolTip(), QStringLiteral("Çal"));
}

TEST_F(StatusPanelTest, ManualTransport)
{
    open();
    sendDay();
    // Item 0 of the manual list is s1.
    playManual(0);
    EXPECT_EQ(text("manual_title"), QStringLiteral("Sabah Esintisi"));
    EXPECT_EQ(icon("manual_icon"), QStringLiteral("equalizer"));
    EXPECT_EQ(widget("manual_play_pause").toolTip(), QStringLiteral("Duraklat"));
    EXPECT_EQ(icon("manual_play_pause"), QStringLiteral("pause"));
    for (const char* control : {"manual_slider", "manual_previous", "manual_play_pause", "manual_next"})
        EXPECT_TRUE(enabled(control)) << control;
    // The slider counts milliseconds: 3:00 gives 180000.
    EXPECT_EQ(slider().maximum(), 180000);
    EXPECT_EQ(text("manual_length"), QStringLiteral("3:00"));

    // On the first item "Önceki" is there but changes nothing.
    press("manual_previous");
    EXPECT_EQ(playerVm().manualNowPlaying()->id(), "s1");
    // Pause flips the tooltip and the icon; a second press plays again.
    press("manual_play_pause");
    EXPECT_FALSE(playerVm().manualPlaying());
    EXPECT_EQ(widget("manual_play_pause").toolTip(), QStringLiteral("Çal"));
    EXPECT_EQ(icon("manual_play_pause"), QStringLiteral("play_arrow"));
    EXPECT_EQ(icon("manual_icon"), QStringLiteral("music_note"));
    press("manual_play_pause");
    EXPECT_TRUE(playerVm().manualPlaying());
    // Next moves to s2, and previous moves back to s1.
    press("manual_next");
    EXPECT_EQ(playerVm().manualNowPlaying()->id(), "s2");
    press("manual_previous");
    EXPECT_EQ(playerVm().manualNowPlaying()->id(), "s1");

    // Beyond the reported length the slider stands at its end.
    player->emitPosition(seconds(200));
    deliver();
    EXPECT_EQ(slider().value(), slider().maximum());
    EXPECT_EQ(text("manual_position"), QStringLiteral("3:00"));
}

TEST_F(StatusPanelTest, ManualListEnded)
{
    open();
    sendDay();
    // Index 6 is a2, the last of the seven items.
    playManual(6); // the last item
    ASSERT_EQ(playerVm().manualNowPlaying()->id(), "a2");
    // When the last item completes, playback stops and a2 stays chosen.
    player->complete();
    deliver();
    EXPECT_FALSE(playerVm().manualPlaying());
    // The last item stays chosen, ready to play again; "Sonraki" has nowhere to go.
    EXPECT_EQ(text("manual_title"), QStringLiteral("Kapanış Anonsu"));
    EXPECT_EQ(icon("manual_icon"), QStringLiteral("music_note"));
    EXPECT_EQ(widget("manual_play_pause").toolTip(), QStringLiteral("Çal"));
    // Next stays enabled, but pressing it keeps a2 and does not play.
    EXPECT_TRUE(enabled("manual_next"));
    press("manual_next");
    EXPECT_EQ(playerVm().manualNowPlaying()->id(), "a2");
    EXPECT_FALSE(playerVm().manualPlaying());
}

TEST_F(StatusPanelTest, SliderSeeksOnReleaseOfTheHandleOrOfTheKey)
{
    open();
    sendDay();
    playManual(0);
    // Clears earlier calls so only this test's seeks are counted.
    player->clearCalls();
    QSlider& s = slider();
    const int y = s.height() / 2;
    // A press on the groove jumps there; the player is not asked yet.
    QTest::mousePress(&s, Qt::LeftButton, Qt::NoModifier, QPoint(sliderX(60000), y));
    deliver();
    EXPECT_NEAR(s.value(), 60000, 1000);
    EXPECT_EQ(text("manual_position"), QStringLiteral("1:00"));
    EXPECT_TRUE(seeks().empty());
    // The drag follows the pointer, not the player's reports.
    QTest::mouseMove(&s, QPoint(sliderX(90000), y));
    // A report from the player during the drag must not move the handle.
    player->emitPosition(seconds(5));
    deliver();
    EXPECT_NEAR(s.value(), 90000, 1000);
    // Only the first three characters are compared, leaving the last digit of the seconds free.
    EXPECT_EQ(text("manual_position").left(3), QStringLiteral("1:3"));
    EXPECT_TRUE(seeks().empty());
    QTest::mouseRelease(&s, Qt::LeftButton, Qt::NoModifier, QPoint(sliderX(90000), y));
    deliver();
    ASSERT_EQ(seeks().size(), 1u);
    // The single seek, sent on release, carries the slider's position in milliseconds.
    EXPECT_EQ(seeks()[0], "seek " + std::to_string(s.sliderPosition()) + "ms");
    // Skips the five characters of "seek " to read the number.
    const int released = std::stoi(seeks()[0].substr(5));
    EXPECT_NEAR(released, 90000, 1000);

    // An arrow key moves the handle like a drag, held down it keeps stepping, and its
    // release seeks once.
    player->emitPosition(seconds(30));
    deliver();
    ASSERT_EQ(s.value(), 30000);
    s.setFocus();
    // One arrow press steps 5000 ms: 30000 becomes 35000.
    QTest::keyPress(&s, Qt::Key_Right);
    deliver();
    EXPECT_EQ(s.value(), 35000);
    EXPECT_EQ(text("manual_position"), QStringLiteral("0:35"));
    // An auto-repeat release and press pair, as a held key produces, steps once more to 40000
    // without seeking.
    QKeyEvent repeatedRelease(QEvent::KeyRelease, Qt::Key_Right, Qt::NoModifier, QString(), true);
    QApplication::sendEvent(&s, &repeatedRelease);
    QKeyEvent repeatedPress(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier, QString(), true);
    QApplication::sendEvent(&s, &repeatedPress);
    player->emitPosition(seconds(31));
    deliver();
    EXPECT_EQ(s.value(), 40000) << "the player's reports do not move a stepped handle";
    EXPECT_EQ(seeks().size(), 1u);
    // The real key release sends the one seek, to 40000.
    QTest::keyRelease(&s, Qt::Key_Right);
    deliver();
    ASSERT_EQ(seeks().size(), 2u);
    EXPECT_EQ(seeks()[1], "seek 40000ms");
}

TEST_F(StatusPanelTest, TheWheelPassesOverTheSlider)
{
    open();
    sendDay();
    playManual(0);
    player->emitPosition(seconds(30));
    deliver();
    player->clearCalls();
    QSlider& s = slider();
    const QPointF centre(s.width() / 2.0, s.height() / 2.0);
    for (const int notch : {120, -120}) {
        // One wheel notch up and one down, each sent to the slider's centre.
        QWheelEvent wheel(centre, s.mapToGlobal(centre), QPoint(), QPoint(0, notch), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(&s, &wheel);
        // The slider must not accept the wheel, so it can go on to the widgets around it.
        EXPECT_FALSE(wheel.isAccepted());
    }
    deliver();
    EXPECT_EQ(s.value(), 30000);
    EXPECT_TRUE(seeks().empty());
}

TEST_F(StatusPanelTest, AChangeOfLayoutLosesTheDrag)
{
    open();
    sendDay();
    playManual(0);
    player->clearCalls();
    QSlider& s = slider();
    // The press begins a drag at 60000.
    QTest::mousePress(&s, Qt::LeftButton, Qt::NoModifier, QPoint(sliderX(60000), s.height() / 2));
    deliver();
    // The change of layout drops the drag, so the slider is no longer down.
    resize(999);
    EXPECT_FALSE(page->isTwoColumn());
    EXPECT_FALSE(s.isSliderDown());
    // The release that follows sends no seek, and the handle shows the player's position, 0,
    // again.
    QTest::mouseRelease(&s, Qt::LeftButton, Qt::NoModifier, QPoint(sliderX(60000), s.height() / 2));
    deliver();
    EXPECT_TRUE(seeks().empty());
    EXPECT_EQ(s.value(), 0); // the player's position again
}

} // namespace
} // namespace velmora::testing
