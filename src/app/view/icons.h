#pragma once

// Icons from the Material Icons font, looked up by name.

#include <QChar>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

#include <string_view>

class QLabel;
class QWidget;

namespace velmora {

// Registers the icon font with the application (once); true when it is available.
bool ensureIconFont();
// The icon font at `pixelSize` logical pixels.
QFont iconFont(int pixelSize);
// The glyph of the icon `name` (as the font's codepoint list names it). Throws
// std::invalid_argument for a name this application does not use.
QString iconGlyph(std::string_view name);
// The icon drawn in `color`, `pixelSize` logical pixels square.
QIcon iconImage(std::string_view name, const QColor& color, int pixelSize);
// The same, drawn in `disabledColor` while its button is disabled, so that it greys with
// the button's text.
QIcon iconImage(std::string_view name, const QColor& color, const QColor& disabledColor, int pixelSize);
// A label showing the icon.
QLabel* makeIconLabel(std::string_view name, const QColor& color, int pixelSize, QWidget* parent);

} // namespace velmora
