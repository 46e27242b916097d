// The player screen's pictures for a person to look at, and no text cut short at the
// widths that matter.
#include "player_page_host.h"

#include "app/view/player_page/player_widgets.h"
#include "app/view/player_page/track_list.h"

#include <QLabel>
#include <QTest>

#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

// Texts cut with an ellipsis by the screen itself (the harness sees only what fits).
std::vector<std::string> elidedTexts(QWidget& root)
{
    std::vector<std::string> elided;
    for (QLabel* found : root.findChildren<QLabel*>()) {
        auto* label = dynamic_cast<velmora::detail::ElidedLabel*>(found);
        if (label && label->isVisible() && label->isElided())
            elided.push_back(label->objectName().toStdString() + ": " + label->fullText().toStdString());
    }
    return elided;
}

// A list row that is scrolled partly out of view is not a text cut short.
std::vector<std::string> clippedOutsideLists(QWidget& root)
{
    std::vector<std::string> problems = clippedTexts(root);
    std::erase_if(problems, [](const std::string& problem) {
        return problem.starts_with("track_") && problem.ends_with("runs outside qt_scrollarea_viewport");
    });
    return problems;
}

void expectNothingCut(QWidget& root, int width)
{
    EXPECT_EQ(clippedOutsideLists(root), std::vector<std::string>{}) << width;
    EXPECT_EQ(elidedTexts(root), std::vector<std::string>{}) << width;
}

struct Screen {
    const char* name;
    std::function<void(PlayerPageFixture&)> arrange;
};

void startScheduled(PlayerPageFixture& t)
{
    runTask(t.playerVm().start(testBranch(), t.music().activeSegments(), "plan-1"));
    t.deliver();
}

// Every state a person should see once, each at both layouts, and none of them with a
// text cut short at the widths around the breaks.
TEST(PlayerPageScreens, EveryStateAtEveryWidth)
{
    const std::vector<Screen> screens = {
        {"scheduled",
         [](PlayerPageFixture& t) {
             t.sendDay();
             t.music().toggle(testDay()[0].tracks()[1]);
             startScheduled(t);
             t.advance(std::chrono::seconds(3));
             t.player->emitPosition(std::chrono::seconds(83));
             t.deliver();
         }},
        {"scheduled_without_permission",
         [](PlayerPageFixture& t) {
             t.sendDay(testDay(), false);
             startScheduled(t);
             t.player->emitPosition(std::chrono::seconds(83));
             t.deliver();
         }},
        {"manual_playing",
         [](PlayerPageFixture& t) {
             t.sendDay();
             t.press("mode_manual");
             t.music().reorderManual(4, 0);
             t.deliver();
             runTask(t.playerVm().playManualAt(testBranch(), t.music().manualTracks(), 2));
             t.deliver();
             t.player->emitPosition(std::chrono::seconds(71));
             t.deliver();
         }},
        {"manual_nothing_chosen",
         [](PlayerPageFixture& t) {
             t.sendDay();
             t.press("mode_manual");
         }},
        {"silent",
         [](PlayerPageFixture& t) {
             t.clock.setNow(DateTime::local(2026, 1, 5, 19, 30, 0));
             t.sendDay();
             startScheduled(t);
             t.advance(std::chrono::seconds(1));
         }},
        {"blocked",
         [](PlayerPageFixture& t) {
             t.sendDay();
             t.source.emitConnection(ConnectionStatus::takenOver);
             t.deliver();
         }},
        {"loading", {}},
        {"error",
         [](PlayerPageFixture& t) {
             t.send(PlaybackStateUpdate::noPlanAssigned());
             startScheduled(t);
         }},
        {"empty", [](PlayerPageFixture& t) { t.sendDay({segmentFrom(9, 0, 60, {})}); }},
    };
    for (const Screen& screen : screens) {
        SCOPED_TRACE(screen.name);
        PlayerPageFixture t;
        t.open();
        if (screen.arrange)
            screen.arrange(t);
        for (int width : {1280, 1000, 999, 899}) {
            t.resize(width);
            expectNothingCut(t.window(), width);
        }
        for (int width : {1280, 999}) {
            t.resize(width);
            grabPng(t.window(), QStringLiteral("player_%1_%2x720").arg(QString::fromLatin1(screen.name)).arg(width));
        }
    }
}

// A manual row in the middle of its drag: it follows the pointer, and the others stand
// apart where it would go.
TEST(PlayerPageScreens, ManualRowBeingDragged)
{
    PlayerPageFixture t;
    t.open(999, 720);
    t.sendDay();
    t.press("mode_manual");
    auto& list = dynamic_cast<velmora::detail::TrackListView&>(t.widget("track_list"));
    QWidget& tile = *list.tileAt(1);
    const QPoint start = tile.mapToGlobal(QPoint(200, 30));
    const QPoint target = list.viewport()->mapToGlobal(QPoint(200, velmora::detail::TrackListView::kPadding
                                                                        + 3 * velmora::detail::TrackListView::kPitch
                                                                        + 20));
    QTest::mousePress(&tile, Qt::LeftButton, Qt::NoModifier, tile.mapFromGlobal(start));
    for (int step = 1; step <= 4; ++step)
        QTest::mouseMove(&tile, tile.mapFromGlobal(start + (target - start) * step / 4));
    settle();
    EXPECT_TRUE(list.isDragging());
    EXPECT_EQ(list.dropSlot(), 3);
    grabPng(t.window(), QStringLiteral("player_manual_dragging_999x720"));
    QTest::mouseRelease(&tile, Qt::LeftButton, Qt::NoModifier, tile.mapFromGlobal(target));
    t.deliver();
}

} // namespace
} // namespace velmora::testing
