#include "app/view/theme.h"

#include "app/view/icons.h"

#include <QPalette>
#include <QWidget>

namespace velmora {
namespace {

// The seed's hue and saturation at a given lightness (0 to 100), as the tonal palettes of
// Material 3 step through tones.
QColor tone(const QColor& seed, int lightness, double saturationScale = 1.0)
{
    const float hue = seed.hslHueF() < 0 ? 0.0f : seed.hslHueF();
    const float saturation = static_cast<float>(seed.hslSaturationF() * saturationScale);
    return QColor::fromHslF(hue, saturation, static_cast<float>(lightness / 100.0));
}

QString css(const QColor& color)
{
    return color.name(QColor::HexArgb);
}

} // namespace

QColor brandColor()
{
    return QColor(0x3a, 0x4f, 0xd0);
}

ColorScheme schemeFromSeed(const QColor& seed)
{
    ColorScheme scheme;
    scheme.primary = tone(seed, 45);
    scheme.onPrimary = QColor(Qt::white);
    scheme.primaryContainer = tone(seed, 94, 0.9);
    scheme.onPrimaryContainer = tone(seed, 18);
    // Neutral tones: the seed's hue with a trace of its saturation.
    scheme.background = tone(seed, 96, 0.12);
    scheme.surface = QColor(Qt::white);
    scheme.surfaceVariant = tone(seed, 95, 0.18);
    scheme.onSurface = tone(seed, 12, 0.15);
    scheme.onSurfaceVariant = tone(seed, 34, 0.12);
    scheme.outline = tone(seed, 62, 0.1);
    scheme.error = QColor(0xb3, 0x26, 0x1e);
    return scheme;
}

const ColorScheme& appColors()
{
    static const ColorScheme scheme = schemeFromSeed(brandColor());
    return scheme;
}

QFont bodyFont()
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(14);
    return font;
}

QFont titleFont()
{
    QFont font = bodyFont();
    font.setPixelSize(22);
    font.setBold(true);
    return font;
}

QFont headlineFont()
{
    QFont font = bodyFont();
    font.setPixelSize(24);
    font.setBold(true);
    return font;
}

QFont smallFont()
{
    QFont font = bodyFont();
    font.setPixelSize(12);
    return font;
}

void applyTheme(QWidget& root)
{
    ensureIconFont();
    const ColorScheme& c = appColors();

    QPalette palette = root.palette();
    palette.setColor(QPalette::Window, c.background);
    palette.setColor(QPalette::WindowText, c.onSurface);
    palette.setColor(QPalette::Base, c.surfaceVariant);
    palette.setColor(QPalette::Text, c.onSurface);
    palette.setColor(QPalette::PlaceholderText, c.onSurfaceVariant);
    palette.setColor(QPalette::Button, c.primary);
    palette.setColor(QPalette::ButtonText, c.onPrimary);
    palette.setColor(QPalette::Highlight, c.primary);
    palette.setColor(QPalette::HighlightedText, c.onPrimary);
    root.setPalette(palette);
    root.setFont(bodyFont());
    root.setAutoFillBackground(true);

    root.setStyleSheet(QStringLiteral(R"(
QWidget { color: %1; }
QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }
QFrame[role="card"] { background: %2; border: none; border-radius: 18px; }
QFrame[role="tinted"] { background: %3; border: none; border-radius: 14px; }
QLabel { background: transparent; }
QLabel[role="muted"] { color: %4; }
QLabel[role="error"] { color: %5; }
QLineEdit {
  background: %6; color: %1; border: 1px solid %7; border-radius: 8px;
  padding: 10px 12px; selection-background-color: %8; selection-color: %9;
}
QLineEdit:focus { border: 2px solid %8; padding: 9px 11px; }
QLineEdit:disabled { color: %4; border-color: %6; }
QPushButton[role="filled"] {
  background: %8; color: %9; border: none; border-radius: 24px;
  padding: 0 24px; font-weight: bold;
}
QPushButton[role="filled"]:hover { background: %10; }
QPushButton[role="filled"]:disabled { background: %11; color: %4; }
)")
                            .arg(css(c.onSurface), css(c.surface), css(c.primaryContainer), css(c.onSurfaceVariant),
                                 css(c.error), css(c.surfaceVariant), css(c.outline), css(c.primary), css(c.onPrimary))
                            .arg(css(c.primary.darker(112)), css(c.outline.lighter(135))));
}

} // namespace velmora
