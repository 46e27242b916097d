#pragma once

#include <string>
#include <vector>

namespace velmora {

// The process's command-line arguments after the program path, in order, as UTF-8. An
// argument that is not valid UTF-16 becomes an empty text; no argument is interpreted.
std::vector<std::string> launchArguments();

// UTF-8 of a zero-terminated wide text; an absent text, an empty one and one that is not
// valid UTF-16 (an unpaired surrogate) give an empty text.
std::string narrowToUtf8(const wchar_t* text);

} // namespace velmora
