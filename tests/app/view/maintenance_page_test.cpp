/*
 * Shows the maintenance page alone in a themed host and checks its notice texts and its icon. It
 * also checks that nothing in the page takes tab focus, that its card stays within its maximum
 * width and is centred, and that no text is clipped at widths down to 420.
 */
#include "app/view/maintenance_page/maintenance_page.h"

#include "app/view/icons.h"
#include "page_host.h"

#include <QLabel>

namespace velmora::testing {
namespace {

// Back requests are the router's: RouterTest.BackRequestsDoNothing.
TEST(MaintenancePageTest, ShowsTheNotice)
{
    // No VenueVm is offered, so the page must render without one.
    PageHost<MaintenancePage> host(nullptr);
    host.showAt(1280, 720);

    EXPECT_EQ(findByName<QLabel>(*host, "maintenance_heading")->text(), QStringLiteral("Bakım Çalışması"));
    EXPECT_TRUE(findByName<QLabel>(*host, "maintenance_heading")->font().bold());
    EXPECT_EQ(findByName<QLabel>(*host, "maintenance_notice")->text(),
              QStringLiteral("Dunaro şu anda planlı bir bakım çalışması nedeniyle yeni şube kaydı kabul edemiyor. "
                             "Kısa süre içinde tekrar deneyin."));
    EXPECT_EQ(findByName<QLabel>(*host, "maintenance_symbol")->text(), iconGlyph("build"));
    // Nothing to operate.
    for (QWidget* child : host.page->findChildren<QWidget*>())
        EXPECT_FALSE(child->focusPolicy() & Qt::TabFocus) << child->objectName().toStdString();
    QWidget& card = shown(*host, "maintenance_card");
    EXPECT_LE(card.width(), MaintenancePage::kCardMaxWidth);
    // Centred to within one pixel, to allow for integer halving.
    EXPECT_NEAR(card.geometry().center().x(), host.page->width() / 2, 1);

    grabPng(*host, QStringLiteral("maintenance_1280x720"));
    for (int width : {1280, 999, 899, 420}) {
        host.showAt(width, 720);
        EXPECT_EQ(clippedTexts(*host), std::vector<std::string>{}) << width;
    }
    host.showAt(420, 720);
    grabPng(*host, QStringLiteral("maintenance_420x720"));
}

} // namespace
} // namespace velmora::testing
