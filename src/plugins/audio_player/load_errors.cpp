// The warnings of a failing load: see load_errors.h.

#include "plugins/audio_player/load_errors.h"

#include <utility>

namespace velmora::audio {

namespace {

// Only the newest three lines are kept, e.g. after a fourth warning the first is dropped.
constexpr std::size_t maxLoggedErrors = 3;

} // namespace

void LoadErrors::begin(std::string location)
{
    _lines.clear();
    _location = std::move(location);
}

void LoadErrors::add(std::string_view line)
{
    std::string text(line);
    // Trailing newlines and spaces are stripped, so a line that is only whitespace is skipped.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.empty())
        return;
    // Signed addresses are not repeated in error texts.
    constexpr std::string_view placeholder = "<source>";
    // With an empty location nothing is replaced; the search resumes past each inserted
    // placeholder, so a placeholder is never scanned again.
    for (auto at = _location.empty() ? std::string::npos : text.find(_location); at != std::string::npos;
         at = text.find(_location, at + placeholder.size()))
        text.replace(at, _location.size(), placeholder);
    if (_lines.size() == maxLoggedErrors)
        _lines.erase(_lines.begin());
    _lines.push_back(std::move(text));
}

std::string LoadErrors::failureText(std::string_view reason) const
{
    std::string text = "the source could not be loaded: ";
    text += reason;
    // Lines are appended oldest first, each after "; ".
    for (const auto& line : _lines)
        text += "; " + line;
    return text;
}

} // namespace velmora::audio
