/*
 * Checks the regular expression wrapper: Unicode classes, line anchors, replacement syntax and
 * repair of broken UTF-8. When the engine fails, replacing returns the input unchanged and
 * searching finds nothing; only try_replace_all lets a caller tell failure from a text without
 * matches.
 */
#include "core/report/regex.h"

#include <gtest/gtest.h>

#include <string>

using tavorin::regex::Pattern;

TEST(Regex, UnicodeClassesAndEndOfText) {
    static const Pattern space{R"(^\s+$)"};
    EXPECT_TRUE(space.matches("\u00A0\u3000 \t"));
    static const Pattern dollar{R"(^a$)"};
    EXPECT_FALSE(dollar.matches("a\n"));  // "$" is the very end, not before a final LF
    static const Pattern multiline{R"((?m)^a$)"};
    EXPECT_FALSE(multiline.matches("b\na\r\nc"));  // a CR is no line break
    EXPECT_TRUE(multiline.matches("b\na\nc"));
    static const Pattern letters{R"((?<![\p{L}\p{N}])_(\w+)_)"};
    // The first underscore follows the letter "é", so the lookbehind rejects it; the one after the
    // space is accepted and "_y_" becomes "y".
    EXPECT_EQ(letters.replace_all("é_x_ _y_", "$1"), "é_x_ y");
}

TEST(Regex, ReplacementGroups) {
    static const Pattern item{R"((?m)^(\s*)[*+-]\s+)"};
    EXPECT_EQ(item.replace_all("* a\n  + b", "${1}- "), "- a\n  - b");
    static const Pattern optional_group{R"(%(bg-)?(red)%)"};
    // Group 1 took no part in the match, so it is replaced by nothing and does not cause a
    // failure.
    EXPECT_EQ(optional_group.replace_all("%red%x", "[$1]"), "[]x");
    static const Pattern grow{R"(a)"};
    // Each "a" grows to 18 characters, so the result is 18 times as long as the input.
    EXPECT_EQ(grow.replace_all(std::string(100, 'a'), "<strong>a</strong>").size(), 1800u);
}

TEST(Regex, EngineFailureLeavesTheTextUnchanged) {
    // Catastrophic backtracking reaches the match limit instead of running for ever.
    static const Pattern nested{R"((a+)+$)"};
    // The final "b" keeps "$" from matching, which makes the engine try the many ways of splitting
    // 40 letters between the two repeats.
    std::string text = std::string(40, 'a') + "b";
    EXPECT_EQ(nested.try_replace_all(text, "x"), std::nullopt);
    EXPECT_EQ(nested.replace_all(text, "x"), text);
    EXPECT_FALSE(nested.find(text).has_value());

    static const Pattern any{R"(.)"};
    std::string invalid = "a\xFF";
    // The dot would match "a", but a subject that is not valid UTF-8 is refused as a whole.
    EXPECT_EQ(any.replace_all(invalid, "x"), invalid);
}

TEST(Regex, ReplacementSyntaxAndEmptyMatches) {
    // In "abca" this matches "ab" and then "a", with group 2 unset the second time. "$$" stands
    // for one dollar sign, an unknown group gives nothing, and an unclosed brace or a lone dollar
    // is kept literally.
    static const Pattern pair{R"((a)(b)?)"};
    struct Case {
        std::string_view replacement, expected;
    } cases[] = {
        {"<$1>", "<a>c<a>"}, {"${1}${2}", "abca"}, {"$$1", "$1c$1"},
        {"$9", "c"},         {"${1", "${1c${1"},   {"$", "$c$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replacement);
        EXPECT_EQ(pair.replace_all("abca", c.replacement), c.expected);
    }
    static const Pattern empty{R"(x*)"};
    // Empty matches count before "a", before "é" and at the end, besides the "x" itself. After an
    // empty match the search must advance by a whole character, or "é" would be cut in two.
    EXPECT_EQ(empty.replace_all("aéx", "-"), "-a-é--");
}

// Each byte of a broken sequence gets its own U+FFFD, so the two bytes of a cut "€" give two of
// them. A U+FFFD already in the text is valid and kept.
TEST(Regex, ValidUtf8ReplacesOnlyBrokenSequences) {
    struct Case {
        std::string_view name, input, expected;
    } cases[] = {
        {"valid kept", "é€😀\uFFFD", "é€😀\uFFFD"},
        {"stray continuation",
         "a\x80"
         "b",
         "a\uFFFD"
         "b"},
        {"cut sequence", "\xE2\x82", "\uFFFD\uFFFD"},
        {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"overlong", "\xC0\xAF", "\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tavorin::regex::valid_utf8(c.input), c.expected);
    }
}
