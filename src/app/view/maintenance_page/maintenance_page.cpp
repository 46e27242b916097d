/*
 * Builds a fixed notice screen: a card, centred both ways, holding a wrench symbol, a heading and
 * a muted explanation, with no controls. Everything is made in the constructor and nothing changes
 * afterwards. The two event handlers accept Escape, the Back key and the mouse back button, so
 * none of them reaches a parent that could navigate away. Every other key and button goes on to
 * QWidget as usual.
 */
#include "app/view/maintenance_page/maintenance_page.h"

#include "app/view/icons.h"
#include "app/view/outside_text.h"
#include "app/view/theme.h"

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace velmora {

MaintenancePage::MaintenancePage(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("maintenance_page"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    // The stretches above and below the card keep it vertically centred.
    outer->addStretch(1);

    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("maintenance_card"));
    card->setProperty(kRoleProperty, kCardRole);
    card->setMaximumWidth(kCardMaxWidth);
    // Expanding lets the card grow with the window up to kCardMaxWidth (420) and no further.
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* content = new QVBoxLayout(card);
    content->setContentsMargins(32, 32, 32, 32);
    content->setSpacing(16);

    // The wrench in an outlined circle.
    constexpr int kSymbolSize = 72;
    auto* symbol = plainLabel(card, iconGlyph("build"));
    symbol->setObjectName(QStringLiteral("maintenance_symbol"));
    symbol->setFont(iconFont(36));
    symbol->setFixedSize(kSymbolSize, kSymbolSize);
    symbol->setAlignment(Qt::AlignCenter);
    // A radius of half the 72-pixel size turns the bordered square into a circle; %1 appears
    // twice, so the glyph and its ring share the brand colour.
    symbol->setStyleSheet(QStringLiteral("color: %1; border: 3px solid %1; border-radius: %2px;")
                              .arg(brandColor().name())
                              .arg(kSymbolSize / 2));
    content->addWidget(symbol, 0, Qt::AlignHCenter);

    auto* heading = plainLabel(card, QStringLiteral("Bakım Çalışması"));
    heading->setObjectName(QStringLiteral("maintenance_heading"));
    heading->setFont(headlineFont());
    heading->setAlignment(Qt::AlignCenter);
    heading->setWordWrap(true);
    content->addWidget(heading);

    auto* notice = plainLabel(card, QStringLiteral("Dunaro şu anda planlı bir bakım çalışması nedeniyle yeni şube "
                                                   "kaydı kabul edemiyor. Kısa süre içinde tekrar deneyin."));
    notice->setObjectName(QStringLiteral("maintenance_notice"));
    notice->setProperty(kRoleProperty, kMutedTextRole);
    notice->setAlignment(Qt::AlignCenter);
    notice->setWordWrap(true);
    content->addWidget(notice);

    // The stretch factors 1, 100 and 1 give the card nearly all of the free width until its
    // maximum stops it; after that the equal stretches split what is left, keeping it centred.
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(card, 100);
    row->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);
}

void MaintenancePage::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        // Accepted and not passed to QWidget, which would otherwise leave it to the parent
        // widgets.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MaintenancePage::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::BackButton) {
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

} // namespace velmora
