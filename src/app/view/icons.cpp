#include "app/view/icons.h"

#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora {
namespace {

constexpr const char* kIconFamily = "Material Icons";
constexpr const char* kIconFontFile =
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

// The icons the screens use, with their codepoints in the Material Icons font.
constexpr std::array<std::pair<std::string_view, char16_t>, 3> kCodepoints{{
    {"build", 0xe869},
    {"equalizer", 0xe01d},
    {"qr_code", 0xef6b},
}};

} // namespace

bool ensureIconFont()
{
    static const bool available = [] {
        if (QFontDatabase::families().contains(QString::fromLatin1(kIconFamily)))
            return true;
        return QFile::exists(QString::fromLatin1(kIconFontFile))
               && QFontDatabase::addApplicationFont(QString::fromLatin1(kIconFontFile)) >= 0;
    }();
    return available;
}

QFont iconFont(int pixelSize)
{
    ensureIconFont();
    QFont font(QString::fromLatin1(kIconFamily));
    font.setPixelSize(pixelSize);
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

QString iconGlyph(std::string_view name)
{
    for (const auto& [known, codepoint] : kCodepoints) {
        if (known == name)
            return QString(QChar(codepoint));
    }
    throw std::invalid_argument("unknown icon: " + std::string(name));
}

QIcon iconImage(std::string_view name, const QColor& color, int pixelSize)
{
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(pixelSize, pixelSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(iconFont(pixelSize));
    painter.setPen(color);
    painter.drawText(QRect(0, 0, pixelSize, pixelSize), Qt::AlignCenter, iconGlyph(name));
    painter.end();
    return QIcon(pixmap);
}

QLabel* makeIconLabel(std::string_view name, const QColor& color, int pixelSize, QWidget* parent)
{
    auto* label = new QLabel(iconGlyph(name), parent);
    label->setFont(iconFont(pixelSize));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
    label->setFixedSize(pixelSize, pixelSize);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace velmora
