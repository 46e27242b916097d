/*
 * Generates every colour from one seed by keeping the seed's hue and stepping through fixed
 * lightness values with its saturation scaled. The brand scheme is built once and then shared, and
 * fonts and style sheets are built from it. applyTheme sets the palette, the body font and a style
 * sheet on the root; its rules match widgets by their "role" property, so a widget picks its look
 * by setting that property. A second sheet with the control rules is appended to the first.
 */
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
    // Qt reports a hue of -1 for colours without one; clamping it to 0 gives fromHslF a valid hue,
    // which has no effect when the saturation is 0.
    const float hue = seed.hslHueF() < 0 ? 0.0f : seed.hslHueF();
    // A scale below 1 mutes the seed for the neutral tones; example: a seed saturation of 0.6 at
    // scale 0.12 gives 0.072.
    const float saturation = static_cast<float>(seed.hslSaturationF() * saturationScale);
    // Lightness 0 to 100 maps to 0 to 1; example: tone 45 gives 0.45.
    return QColor::fromHslF(hue, saturation, static_cast<float>(lightness / 100.0));
}

QString css(const QColor& color)
{
    // HexArgb writes #AARRGGBB, so any alpha reaches the style sheet.
    return color.name(QColor::HexArgb);
}

// Buttons other than the filled one, selectors, progress bars, sliders and check boxes.
QString controlStyleSheet(const ColorScheme& c)
{
    // The second arg call fills %10 and %11, the lowest markers left after the first call fills %1
    // to %9. The last segment drops its left border, so the joined pair shows a single dividing
    // line.
    return QStringLiteral(R"(
QPushButton[role="outlined"] {
  background: transparent; color: %1; border: 1px solid %2; border-radius: 24px;
  padding: 0 24px; font-weight: bold;
}
QPushButton[role="outlined"]:hover { background: %3; }
QPushButton[role="outlined"]:disabled { color: %4; border-color: %5; }
QPushButton[role="text"] {
  background: transparent; color: %1; border: none; border-radius: 20px; padding: 0 16px; font-weight: bold;
}
QPushButton[role="text"]:hover { background: %3; }
QToolButton[role="icon"] { background: transparent; border: none; border-radius: 20px; }
QToolButton[role="icon"]:hover { background: %3; }
QToolButton[role="icon"]:disabled { background: transparent; }
QToolButton[role="filledIcon"] { background: %1; border: none; border-radius: 28px; }
QToolButton[role="filledIcon"]:hover { background: %6; }
QToolButton[role="filledIcon"]:disabled { background: %5; }
QPushButton[role="segment"] {
  background: transparent; color: %7; border: 1px solid %2; padding: 0 16px;
}
QPushButton[role="segment"]:checked { background: %3; color: %8; font-weight: bold; }
QPushButton[role="segment"][position="first"] { border-top-left-radius: 20px; border-bottom-left-radius: 20px; }
QPushButton[role="segment"][position="last"] {
  border-left: none; border-top-right-radius: 20px; border-bottom-right-radius: 20px;
}
QProgressBar { background: %9; border: none; border-radius: 2px; }
QProgressBar::chunk { background: %1; border-radius: 2px; }
QSlider::groove:horizontal { background: %9; height: 4px; border-radius: 2px; }
QSlider::sub-page:horizontal { background: %1; border-radius: 2px; }
QSlider::sub-page:horizontal:disabled { background: %5; }
QSlider::handle:horizontal { background: %1; width: 16px; height: 16px; margin: -6px 0; border-radius: 8px; }
QSlider::handle:horizontal:disabled { background: %5; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 4px 2px 4px 0; }
QScrollBar::handle:vertical { background: %9; border-radius: 4px; min-height: 40px; }
QScrollBar::handle:vertical:hover { background: %2; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }
QToolTip { color: %10; background: %11; border: none; padding: 4px 8px; }
)")
        .arg(css(c.primary), css(c.outline), css(c.primaryContainer), css(c.onSurfaceVariant),
             css(c.outline.lighter(135)), css(c.primary.darker(112)), css(c.onSurface), css(c.onPrimaryContainer),
             css(c.outlineVariant))
        .arg(css(c.surface), css(c.onSurface));
}

} // namespace

QColor brandColor()
{
    return QColor(0x3a, 0x4f, 0xd0);
}

ColorScheme schemeFromSeed(const QColor& seed)
{
    ColorScheme scheme;
    // primary keeps the seed's full saturation, while onPrimary is plain white rather than a tone.
    scheme.primary = tone(seed, 45);
    scheme.onPrimary = QColor(Qt::white);
    // Strong enough that the playing row, which shows it at 55 %, stands out from the rows
    // beside it.
    scheme.primaryContainer = tone(seed, 86);
    scheme.onPrimaryContainer = tone(seed, 18);
    // Neutral tones: the seed's hue with a trace of its saturation.
    scheme.background = tone(seed, 96, 0.12);
    scheme.surface = QColor(Qt::white);
    scheme.surfaceContainerLow = tone(seed, 97, 0.2);
    scheme.surfaceVariant = tone(seed, 95, 0.18);
    scheme.onSurface = tone(seed, 12, 0.15);
    scheme.onSurfaceVariant = tone(seed, 34, 0.12);
    scheme.outline = tone(seed, 62, 0.1);
    scheme.outlineVariant = tone(seed, 90, 0.12);
    // The error colour does not follow the seed, so it stays the same whatever the brand colour
    // is.
    scheme.error = QColor(0xb3, 0x26, 0x1e);
    return scheme;
}

const ColorScheme& appColors()
{
    // Built on the first call; every later call returns the same object.
    static const ColorScheme scheme = schemeFromSeed(brandColor());
    return scheme;
}

QFont bodyFont()
{
    // The other fonts start from this family and change only size and weight; sizes are set in
    // pixels, not points.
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

    // Starting from root's own palette keeps the roles not set here; Button and Highlight take
    // primary, so widgets drawn from the palette rather than the sheet still show the brand.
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
    // Makes root fill itself with the Window colour, the background the transparent scroll areas
    // show through.
    root.setAutoFillBackground(true);

    // The filled button's hover and disabled colours use the same darker(112) and lighter(135) as
    // the control sheet, so buttons from both sheets match. The QScrollArea rule makes the
    // viewport and its content widget transparent.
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
                            .arg(css(c.primary.darker(112)), css(c.outline.lighter(135)))
                        + controlStyleSheet(c));
}

} // namespace velmora
