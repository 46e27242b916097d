/*
 * Table tests for PlaylistTimeUtils: formatLength turns a Duration into h:mm:ss or m:ss text, and
 * parseDuration reads such text back. Both are checked against fixed tables, then against each
 * other on a seeded spread of values, and finally on random texts that must never throw. The
 * tables also pin edge behaviour that callers may rely on: truncation rather than rounding,
 * negatives wrapped within the hour, absent or malformed text reading as zero, and saturation at
 * the ends of the microsecond range.
 */
#include "app/utils/playlist/playlist_time_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

namespace velmora {
namespace {

using std::chrono::microseconds;

// The ends of the 64-bit microsecond count behind Duration, used both as extreme lengths and to
// bound the random seconds.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

struct FormatCase {
    Duration length;
    const char* text;
};

class FormatLength : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatLength, WritesLengthText)
{
    EXPECT_EQ(PlaylistTimeUtils::formatLength(GetParam().length), GetParam().text);
}

// Fractions of a second are dropped, not rounded: 59,999,999 µs gives 0:59 and 61.5 s gives 1:01.
// For kMax the whole seconds are 9,223,372,036,854, which is 2,562,047,788 hours with 54 seconds
// left over.
INSTANTIATE_TEST_SUITE_P(Table, FormatLength,
                         ::testing::Values(FormatCase{Duration::zero(), "0:00"}, FormatCase{seconds(7), "0:07"},
                                           FormatCase{seconds(65), "1:05"}, FormatCase{seconds(599), "9:59"},
                                           FormatCase{seconds(3599), "59:59"}, FormatCase{seconds(3600), "1:00:00"},
                                           FormatCase{seconds(3661), "1:01:01"},
                                           FormatCase{seconds(36'000), "10:00:00"},
                                           FormatCase{seconds(90'061), "25:01:01"},
                                           FormatCase{microseconds(59'999'999), "0:59"},
                                           FormatCase{milliseconds(61'500), "1:01"},
                                           // Negative lengths: the remainder within the hour.
                                           FormatCase{seconds(-30), "59:30"}, FormatCase{microseconds(-1), "0:00"},
                                           FormatCase{seconds(-3700), "58:20"},
                                           // The extremes of the range do not overflow.
                                           FormatCase{Duration(kMax), "2562047788:00:54"},
                                           FormatCase{Duration(kMin), "59:06"}));

struct ParseCase {
    std::optional<std::string> text;
    Duration length;
};

class ParseDuration : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDuration, ReadsLengthText)
{
    EXPECT_EQ(PlaylistTimeUtils::parseDuration(GetParam().text), GetParam().length)
        << "text: " << GetParam().text.value_or("<absent>");
}

// Each colon-separated part carries its own sign, may be decimal or 0x hex, and is not
// range-checked: "-1:30" is -60 + 30 = -30 s and "1:75" is 60 + 75 = 135 s. More than three parts,
// a trailing colon after three parts, decimals, exponents or a sign split from its digits make the
// whole text read as zero. An unreadable part among valid ones, as in "1:x", counts as zero on its
// own.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseDuration,
    ::testing::Values(
        ParseCase{std::nullopt, Duration::zero()}, ParseCase{"", Duration::zero()},
        ParseCase{"  \t ", Duration::zero()}, ParseCase{"90", seconds(90)}, ParseCase{"3:07", seconds(187)},
        ParseCase{"1:02:05", seconds(3725)}, ParseCase{" 2 : 05 ", seconds(125)}, ParseCase{"1:75", seconds(135)},
        ParseCase{"0:90", seconds(90)}, ParseCase{"1:", seconds(60)}, ParseCase{":30", seconds(30)},
        ParseCase{":", Duration::zero()}, ParseCase{"1:x", seconds(60)}, ParseCase{"abc", Duration::zero()},
        ParseCase{"1:2:3:4", Duration::zero()}, ParseCase{"1:2:3:", Duration::zero()},
        ParseCase{"+1:30", seconds(90)}, ParseCase{"-1:30", seconds(-30)}, ParseCase{"1.5", Duration::zero()},
        ParseCase{"0x10", seconds(16)}, ParseCase{"0X1f:00", seconds(31 * 60)}, ParseCase{"-0x10", seconds(-16)},
        ParseCase{"0x", Duration::zero()}, ParseCase{"+-1", Duration::zero()}, ParseCase{"- 1", Duration::zero()},
        ParseCase{"1e3", Duration::zero()},
        // Unicode blanks (no-break space, ideographic space) trim like ASCII ones.
        ParseCase{"\xC2\xA0"
                  "3:07\xE3\x80\x80",
                  seconds(187)},
        // A part beyond the 64-bit range reads as 0; the others still count.
        ParseCase{"1:9223372036854775808", seconds(60)}, ParseCase{"0x8000000000000000", Duration::zero()},
        // Sums beyond the range of microseconds saturate at its ends.
        ParseCase{"9223372036854775807", Duration(kMax)}, ParseCase{"-9223372036854775808:0:0", Duration(kMin)},
        ParseCase{"9223372036854775807:-9223372036854775808:0", Duration(kMax)},
        ParseCase{"2562047788:00:54", seconds(9'223'372'036'854)}));

TEST(PlaylistTimeUtils, FormatThenParseGivesWholeSecondsBack)
{
    // The fixed seed lets a failing value be reproduced. The upper bound keeps seconds(s) within
    // the microsecond range, and the shift by i % 40 spreads the values from huge numbers down to
    // a few digits.
    std::mt19937_64 random(20240501);
    std::uniform_int_distribution<std::int64_t> anySeconds(0, kMax / 1'000'000);
    // Hand-picked values sit at the boundaries where the text gains a minute or an hour field.
    std::vector<std::int64_t> values{0, 1, 59, 60, 3599, 3600, 86'399, 86'400, 359'999, 360'000};
    for (int i = 0; i < 2000; ++i)
        values.push_back(anySeconds(random) >> (i % 40));
    for (const std::int64_t s : values) {
        const std::string text = PlaylistTimeUtils::formatLength(seconds(s));
        EXPECT_EQ(PlaylistTimeUtils::parseDuration(text), seconds(s)) << text;
    }
}

TEST(PlaylistTimeUtils, OverloadsAgree)
{
    const std::string text = "1:02:05";
    EXPECT_EQ(PlaylistTimeUtils::parseDuration(text), seconds(3725));
    EXPECT_EQ(PlaylistTimeUtils::parseDuration(std::string_view(text)), seconds(3725));
    EXPECT_EQ(PlaylistTimeUtils::parseDuration("1:02:05"), seconds(3725));
    // A null C string reads as zero, the same as absent text.
    EXPECT_EQ(PlaylistTimeUtils::parseDuration(static_cast<const char*>(nullptr)), Duration::zero());
    EXPECT_EQ(PlaylistTimeUtils::parseDuration(std::nullopt), Duration::zero());
}

// Random texts built from the characters that matter to the reader never break it, and
// whatever a text reads as formats without failing.
TEST(PlaylistTimeUtils, RandomTextsNeverFail)
{
    // The colons are repeated so that separators come up often; the letters and x let hex prefixes
    // and hex digits form.
    static constexpr std::string_view kAlphabet = "0123456789:::+-xX aAfF.\t";
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::size_t> length(0, 48);
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::uniform_int_distribution<int> anyByte(0, 255);
    for (int i = 0; i < 20'000; ++i) {
        std::string text;
        const std::size_t n = length(random);
        for (std::size_t k = 0; k < n; ++k)
            text.push_back(i % 4 == 0 ? static_cast<char>(anyByte(random)) : kAlphabet[pick(random)]);
        Duration d{};
        ASSERT_NO_THROW(d = PlaylistTimeUtils::parseDuration(text)) << text;
        ASSERT_NO_THROW(PlaylistTimeUtils::formatLength(d)) << text;
    }
}

} // namespace
} // namespace velmora
