/*
 * Turns icon names into glyphs of the Material Icons font, and into fonts, pixmaps, icons and
 * labels that draw them. ensureIconFont registers the font once per process, and iconFont calls it
 * before each use, so everything that draws reaches the font through iconFont. iconGlyph looks the
 * name up in kCodepoints and throws for any name not listed. The pixmap, icon and label builders
 * all go through iconGlyph, so an unknown name throws from them too.
 */
#include "app/view/icons.h"

#include "app/view/outside_text.h"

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
constexpr std::array<std::pair<std::string_view, char16_t>, 22> kCodepoints{{
    {"build", 0xe869},
    {"calendar_today", 0xe935},
    {"campaign", 0xef49},
    {"drag_indicator", 0xe945},
    {"equalizer", 0xe01d},
    {"error_outline", 0xe001},
    {"graphic_eq", 0xe1b8},
    {"library_music", 0xe030},
    {"link_off", 0xe16f},
    {"music_note", 0xe405},
    {"pause", 0xe034},
    {"pause_circle_outline", 0xe036},
    {"play_arrow", 0xe037},
    {"qr_code", 0xef6b},
    {"queue_music", 0xe03d},
    {"refresh", 0xe5d5},
    {"schedule", 0xe8b5},
    {"skip_next", 0xe044},
    {"skip_previous", 0xe045},
    {"stop", 0xe047},
    {"swap_horiz", 0xe8d4},
    {"tune", 0xe429},
}};

} // namespace

bool ensureIconFont()
{
    // The lambda runs only on the first call, as a function-local static, and later calls return
    // its stored result, so a font that failed to load is not tried again. A family already
    // installed is used as it is; otherwise the file is added, and an id of -1 from
    // addApplicationFont counts as unavailable.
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
    // Without merging, Qt does not borrow a glyph the icon font lacks from another font.
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

QString iconGlyph(std::string_view name)
{
    // A linear scan of the 22 entries, comparing names exactly.
    for (const auto& [known, codepoint] : kCodepoints) {
        if (known == name)
            return QString(QChar(codepoint));
    }
    throw std::invalid_argument("unknown icon: " + std::string(name));
}

namespace {

QPixmap iconPixmap(std::string_view name, const QColor& color, int pixelSize)
{
    // Without a QGuiApplication the ratio is 1. At ratio 2 and size 24 the bitmap is 48×48 device
    // pixels but reports 24×24 logical ones, so it stays sharp on dense screens.
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(pixelSize, pixelSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // Cleared to transparent so that only the glyph shows around its edges.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(iconFont(pixelSize));
    painter.setPen(color);
    painter.drawText(QRect(0, 0, pixelSize, pixelSize), Qt::AlignCenter, iconGlyph(name));
    painter.end();
    return pixmap;
}

} // namespace

QIcon iconImage(std::string_view name, const QColor& color, int pixelSize)
{
    return QIcon(iconPixmap(name, color, pixelSize));
}

QIcon iconImage(std::string_view name, const QColor& color, const QColor& disabledColor, int pixelSize)
{
    QIcon icon(iconPixmap(name, color, pixelSize));
    // The second pixmap serves only the Disabled mode; the other modes take the first.
    icon.addPixmap(iconPixmap(name, disabledColor, pixelSize), QIcon::Disabled);
    return icon;
}

QLabel* makeIconLabel(std::string_view name, const QColor& color, int pixelSize, QWidget* parent)
{
    auto* label = plainLabel(parent, iconGlyph(name));
    label->setFont(iconFont(pixelSize));
    // color.name() gives "#rrggbb", so any alpha in `color` is dropped.
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
    label->setFixedSize(pixelSize, pixelSize);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace velmora
