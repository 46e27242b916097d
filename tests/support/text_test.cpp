/*
 * Checks two text helpers against tables of inputs. trim must strip ASCII blanks and the Unicode
 * space characters marked below from both ends, while keeping inner spaces and non-space letters.
 * parseInteger must read a signed decimal or 0x hexadecimal 64-bit integer, with optional
 * surrounding blanks, and yield nullopt for anything else.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace velmora {
namespace {

TEST(Text, Trim)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {"\t a b \n", "a b"},
        {"\xC2\xA0x\xC2\xA0", "x"},               // no-break space
        {"\xE2\x80\x83y\xE3\x80\x80", "y"},        // em space, ideographic space
        {"\xEF\xBB\xBFz", "z"},                    // byte-order mark
        {"\xC3\xA7", "\xC3\xA7"},                  // ç is no space
    };
    // Each input is printed in quotes so that a failing case shows any leading or trailing blanks
    // it holds.
    for (const auto& c : cases)
        EXPECT_EQ(text::trim(c.in), c.out) << '"' << c.in << '"';
}

TEST(Text, ParseInteger)
{
    struct Case {
        std::string in;
        std::optional<std::int64_t> out;
    };
    // The bounds sit exactly at the int64 limits. One past them in either direction must give
    // nullopt rather than wrap, and so must 0x8000000000000000, which is 2^63 written in hex.
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {" 7 ", 7},
        {"+1", 1},
        {"-30", -30},
        {"01", 1},
        {"0x10", 16},
        {"0XfF", 255},
        {"-0x10", -16},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"0x8000000000000000", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"0x", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"abc", std::nullopt},
        {"1 2", std::nullopt},
        {"--1", std::nullopt},
        {"0x1g", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::parseInteger(c.in), c.out) << '"' << c.in << '"';
}

} // namespace
} // namespace velmora
