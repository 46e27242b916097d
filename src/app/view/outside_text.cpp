/*
 * Prepares texts from outside the program for display: labels that never read markup, titles
 * bounded in length and kept on one line, and texts wrapped in bidirectional isolates.
 * boundedTitle and oneLineTitle work as a pair. The first reads from UTF-8 only until it has
 * counted more than kMaxTitleCharacters UTF-16 characters. The second cuts to the limit and
 * reports the extra characters as a cut.
 */
#include "app/view/outside_text.h"

#include <QLabel>

#include <algorithm>

namespace velmora {
namespace {

constexpr char16_t kFirstStrongIsolate = 0x2068;
constexpr char16_t kPopDirectionalIsolate = 0x2069;

bool opensIsolate(char16_t c)
{
    return c == 0x2066 || c == 0x2067 || c == kFirstStrongIsolate; // LRI, RLI, FSI
}

} // namespace

QLabel* plainLabel(QWidget* parent, const QString& text)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    if (!text.isEmpty())
        label->setText(text);
    return label;
}

QString boundedTitle(std::string_view utf8)
{
    // Code points below U+10000 are one character, those above two.
    qsizetype characters = 0;
    std::size_t end = 0;
    // The loop stops as soon as the count passes kMaxTitleCharacters, so a longer input gives 301
    // or 302 characters. For example, 300 ASCII bytes followed by an emoji gives 302.
    while (end < utf8.size() && characters <= kMaxTitleCharacters) {
        const auto lead = static_cast<unsigned char>(utf8[end]);
        // Lead bytes from 0xF0 up begin four-byte sequences, which become surrogate pairs in
        // UTF-16.
        characters += lead >= 0xF0 ? 2 : 1;
        ++end;
        // Continuation bytes (10xxxxxx) belong to the code point just counted, so `end` stops only
        // at another lead byte or at the end.
        while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80)
            ++end;
    }
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(end));
}

QString oneLineTitle(const QString& title, bool* cut)
{
    qsizetype length = std::min(title.size(), kMaxTitleCharacters);
    // When the 300th character is the first half of a pair, only 299 are kept, so a pair is never
    // split.
    if (length < title.size() && length > 0 && title.at(length - 1).isHighSurrogate())
        --length;
    if (cut)
        *cut = length < title.size();
    QString line = title.left(length);
    for (QChar& c : line) {
        const QChar::Category category = c.category();
        // Tabs, CR, LF and other controls, as well as U+2028 and U+2029, become spaces, and the
        // length stays the same.
        if (category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            c = QLatin1Char(' ');
    }
    return line;
}

QString isolated(const QString& text)
{
    QString result;
    result.reserve(text.size() + 2);
    result += QChar(kFirstStrongIsolate);
    // The number of isolates opened inside the text and not yet closed.
    int open = 0;
    for (const QChar c : text) {
        if (opensIsolate(c.unicode())) {
            ++open;
        } else if (c.unicode() == kPopDirectionalIsolate) {
            if (open == 0)
                continue; // it would close the isolate around the whole text
            --open;
        }
        result += c;
    }
    // Inner isolates still open are closed first, so the final mark closes the outer first-strong
    // isolate. For example, "a", RLI, "b" becomes FSI, a, RLI, b, PDI, PDI.
    for (; open > 0; --open)
        result += QChar(kPopDirectionalIsolate);
    result += QChar(kPopDirectionalIsolate);
    return result;
}

} // namespace velmora
