/*
 * Checks the helpers that trim, split, measure, escape and validate UTF-8 text, with attention to
 * white space beyond ASCII and to bytes that are not valid UTF-8.
 */
#include "core/base/text.h"

#include <gtest/gtest.h>

using namespace tavorin::text;

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        // An invalid byte counts as text: "\xFF " loses its space and keeps the byte.
        std::string_view name, input, expected;
    } cases[] = {
        {"ascii", " \t a b \r\n", "a b"},
        {"no-break and ideographic", "\u00A0\u3000x\u2009", "x"},
        {"zero width space is not white space", "\u200Bx", "\u200Bx"},
        {"only space", " \u00A0 ", ""},
        {"empty", "", ""},
        {"invalid byte kept", "\xFF ", "\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim(c.input), c.expected);
    }
}

TEST(Text, Utf16LengthCountsSurrogatePairs) {
    EXPECT_EQ(utf16_length(""), 0u);
    EXPECT_EQ(utf16_length("abc"), 3u);
    EXPECT_EQ(utf16_length("é"), 1u);
    // U+1F600 lies above U+FFFF and takes two UTF-16 units; the a adds the third.
    EXPECT_EQ(utf16_length("\U0001F600a"), 3u);
}

TEST(Text, SplitWords) {
    // A mixed run of white space separates once, so no empty words appear.
    auto words = split_words("  un\t \u00A0deux\u3000");
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], "un");
    EXPECT_EQ(words[1], "deux");
    EXPECT_TRUE(split_words("").empty());
    EXPECT_TRUE(split_words(" \n ").empty());
}

TEST(Text, SplitTrimmedKeepsEveryPiece) {
    // Three separators make four pieces, and the empty outer ones are kept.
    EXPECT_EQ(split_trimmed("| a | b |", '|'), (std::vector<std::string>{"", "a", "b", ""}));
    EXPECT_EQ(split_trimmed("  x ", '|'), (std::vector<std::string>{"x"}));
    EXPECT_EQ(split_trimmed("||", '|'), (std::vector<std::string>{"", "", ""}));
}

TEST(Text, SplitEscapedLines) {
    EXPECT_EQ(split_escaped_lines("a<b\n"), (std::vector<std::string>{"a&lt;b", ""}));
    EXPECT_EQ(split_escaped_lines("x & y"), (std::vector<std::string>{"x &amp; y"}));
    // Only \n splits, so the \r stays with its line; double quotes are not escaped.
    EXPECT_EQ(split_escaped_lines("a\r\n\"b\">"), (std::vector<std::string>{"a\r", "\"b\"&gt;"}));
}

TEST(Text, ValidUtf8RefusesBrokenSequences) {
    struct Case {
        std::string_view name, input;
        // The last three inputs have the shape of UTF-8 but forbidden values: C0 AF is a two-byte
        // '/', ED A0 80 is U+D800 and F4 90 80 80 is U+110000.
        bool valid;
    } cases[] = {
        {"empty", "", true},
        {"ascii and accents", "dictée", true},
        {"replacement character itself", "\xEF\xBF\xBD", true},
        {"four bytes", "\U0001F600", true},
        {"lone continuation", "a\x80", false},
        {"truncated", "\xC3", false},
        {"overlong slash", "\xC0\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    }
}

TEST(Text, AsciiLowerLeavesEveryOtherByte) {
    // Only A-Z move: the bytes of "É" (C3 89) and "İ" stay as they are, whatever the locale.
    EXPECT_EQ(ascii_lower("HTTPS://Exemple.FR/Été-İ_09"), "https://exemple.fr/Été-İ_09");
    // '@' and '[' are the ASCII neighbours of A and Z, so they catch a range that is off by one.
    EXPECT_EQ(ascii_lower('@'), '@');
    EXPECT_EQ(ascii_lower('['), '[');
    EXPECT_EQ(ascii_lower('Z'), 'z');
}
