#include "app/view/player_page/player_page.h"

#include "app/view/theme.h"

#include <QLabel>
#include <QVBoxLayout>

namespace velmora {

PlayerPage::PlayerPage(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("player_page"));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Dunaro Client"), this);
    title->setFont(titleFont());
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
}

} // namespace velmora
