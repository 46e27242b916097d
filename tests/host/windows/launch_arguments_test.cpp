// UTF-16 to UTF-8 of the command-line arguments, in this process.

#include "host/windows/launch_arguments.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

using test::PrintTo;

// One conversion case: `name` becomes the suffix of the generated test name, `wide` is the input
// and may be null, and `utf8` holds the exact bytes expected back.
struct NarrowCase {
    const char* name;
    const wchar_t* wide;
    std::string utf8;
};

class NarrowToUtf8Test : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(NarrowToUtf8Test, Converts)
{
    EXPECT_EQ(narrowToUtf8(GetParam().wide), GetParam().utf8);
}

// Null and empty input both give an empty string. A code point above U+FFFF arrives as a surrogate
// pair and must come out as a single four-byte sequence. A lone surrogate gives an empty string
// rather than partial output, whether it is a high one with text after it or a low one at the end.
INSTANTIATE_TEST_SUITE_P(
    Values, NarrowToUtf8Test,
    ::testing::Values(NarrowCase{"absent", nullptr, ""}, NarrowCase{"empty", L"", ""},
                      NarrowCase{"ascii", L"branch", "branch"},
                      NarrowCase{"turkish", L"\u015Fube \u0130\u011F\u00FC", "\xC5\x9F" "ube \xC4\xB0\xC4\x9F\xC3\xBC"},
                      NarrowCase{"outside_the_basic_plane", L"\U0001F3B5", "\xF0\x9F\x8E\xB5"},
                      NarrowCase{"unpaired_high_surrogate", L"ab\xD800" L"cd", ""},
                      NarrowCase{"unpaired_low_surrogate_at_the_end", L"ab\xDC00", ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace velmora
