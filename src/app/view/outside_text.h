#pragma once

// Texts the program did not write itself (branch names, titles, the backend's and the
// audio player's messages) as the screens show them: never as markup, and a title on one
// line of bounded length that cannot turn the direction of what stands around it.

#include <QString>

#include <string_view>

class QLabel;
class QWidget;

namespace velmora {

// Every label of the screens: plain text, so that "<h2>" or "<img src=…>" shows as it
// is written.
QLabel* plainLabel(QWidget* parent, const QString& text = {});

// How many characters of a title are laid out, measured or put into a tooltip.
inline constexpr qsizetype kMaxTitleCharacters = 300;

// A title's first kMaxTitleCharacters characters, plus one more when there are more (so
// that `oneLineTitle` can tell it was cut), read from UTF-8 without converting the rest.
QString boundedTitle(std::string_view utf8);

// `title` cut to kMaxTitleCharacters (never inside a surrogate pair), with line breaks
// and other control characters as blanks, so it stays on one line. `cut` tells whether
// characters were left off.
QString oneLineTitle(const QString& title, bool* cut = nullptr);

// `text` between a first-strong isolate and its closing mark, with stray closing marks
// inside left out and unclosed isolates closed: its own direction (and any override it
// holds) ends at its end.
QString isolated(const QString& text);

} // namespace velmora
