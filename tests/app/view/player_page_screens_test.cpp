// The player screen's pictures for a person to look at, and no text cut short at the
// widths that matter.
#include "player_page_host.h"

#include "app/view/player_page/player_widgets.h"

#include <QLabel>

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

class PlayerPageScreens : public ::testing::Test, public PlayerPageFixture {};

TEST_F(PlayerPageScreens, Scheduled)
{
    open();
    sendDay();
    runTask(playerVm().start(testBranch(), music().activeSegments(), "plan-1"));
    deliver();
    advance(std::chrono::seconds(3));
    player->emitPosition(std::chrono::seconds(83));
    for (int width : {1280, 999, 899}) {
        resize(width);
        expectNothingCut(window(), width);
    }
    resize(1280);
    grabPng(window(), QStringLiteral("player_scheduled_1280x720"));
    resize(999);
    grabPng(window(), QStringLiteral("player_scheduled_999x720"));
}

} // namespace
} // namespace velmora::testing
