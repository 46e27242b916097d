// The text of a failed load, from libmpv's warnings, without libmpv.

#include "plugins/audio_player/load_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using velmora::audio::LoadErrors;

namespace {

TEST(LoadErrors, TheNewestWarningsJoinTheTextWithoutTheSource)
{
    // An address with a query; every time it appears in a warning it must come out as <source>.
    const std::string signedAddress = "http://127.0.0.1:9000/media/a.ogg?sig=0123456789abcdef&exp=1";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string expected;
    };
    const Case cases[] = {
        {"no warnings", {}, "the source could not be loaded: loading failed"},
        {"trailing blanks and line ends dropped, blank lines skipped",
         {"HTTP error 403 Forbidden \n", "\n", "  \n"},
         "the source could not be loaded: loading failed; HTTP error 403 Forbidden"},
        {"the source named, even twice",
         {"Failed to open " + signedAddress + ".", signedAddress + " " + signedAddress},
         "the source could not be loaded: loading failed; Failed to open <source>.; <source> <source>"},
        {"only the newest three", {"one", "two", "three", "four"},
         "the source could not be loaded: loading failed; two; three; four"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadErrors errors;
        // A load begun earlier, with a warning of its own; no expected text contains that warning,
        // so begin() for a new source drops what came before.
        errors.begin("/earlier.ogg");
        errors.add("from an earlier load");
        errors.begin(signedAddress);
        for (const auto& line : c.lines)
            errors.add(line);
        // failureText() puts its argument after the fixed prefix and then joins the kept warnings
        // with "; ".
        EXPECT_EQ(errors.failureText("loading failed"), c.expected);
    }
}

} // namespace
