#pragma once

// The application's one theme: a light Material-3-like scheme generated from the brand
// colour, applied to the root widget with a palette and a style sheet.

#include <QColor>
#include <QFont>

class QWidget;

namespace velmora {

struct ColorScheme {
    QColor primary;
    QColor onPrimary;
    QColor primaryContainer;
    QColor onPrimaryContainer;
    QColor background;
    QColor surface;
    QColor surfaceContainerLow; // rows and fields that sit on a card
    QColor surfaceVariant;
    QColor onSurface;
    QColor onSurfaceVariant;
    QColor outline;
    QColor outlineVariant; // dividers
    QColor error;
};

// The brand colour every other colour is generated from.
QColor brandColor();
ColorScheme schemeFromSeed(const QColor& seed);
// The scheme of brandColor().
const ColorScheme& appColors();

// Text styles, in logical pixels.
QFont bodyFont();
QFont titleFont();    // headings of cards
QFont headlineFont(); // the larger heading of a notice
QFont smallFont();

// Values of the "role" property the style sheet draws.
inline constexpr const char* kRoleProperty = "role";
inline constexpr const char* kCardRole = "card";            // flat, rounded, no outer margin
inline constexpr const char* kTintedRole = "tinted";        // an area tinted with the brand
inline constexpr const char* kFilledButtonRole = "filled";  // the main action of a screen
inline constexpr const char* kOutlinedButtonRole = "outlined"; // a second action beside the main one
inline constexpr const char* kTextButtonRole = "text";       // a quiet action (a dialog's "cancel")
inline constexpr const char* kIconButtonRole = "icon";       // a round button showing only an icon
inline constexpr const char* kFilledIconButtonRole = "filledIcon"; // the same, filled with the brand
inline constexpr const char* kSegmentRole = "segment";       // one option of a joined selector
inline constexpr const char* kMutedTextRole = "muted";      // grey secondary text
inline constexpr const char* kErrorTextRole = "error";      // text in the error colour

// Palette, fonts (the icon font registered) and style sheet on `root` and below.
void applyTheme(QWidget& root);

} // namespace velmora
