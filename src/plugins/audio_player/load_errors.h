#pragma once

// LoadErrors: the last few warnings libmpv logs while a source loads, for the text of a
// load that fails. No libmpv types; the player feeds it the text of each warning.
// The source's own location (a signed address, say) is never repeated in the text.

#include <string>
#include <string_view>
#include <vector>

namespace velmora::audio {

class LoadErrors {
public:
    // A new load of `location` begins: what was collected is dropped.
    void begin(std::string location);
    // One warning line of libmpv's; blank ones are skipped, and only the newest few kept.
    void add(std::string_view line);
    // "the source could not be loaded: <reason>", followed by the warnings collected.
    std::string failureText(std::string_view reason) const;

private:
    std::string _location;
    std::vector<std::string> _lines;
};

} // namespace velmora::audio
