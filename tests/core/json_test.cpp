/*
 * Feeds parse_strict well-formed and broken text and checks the kind and position of the error,
 * then the key order that compact writes and the forgiving parse_or_null, which turns unreadable
 * text into null. Strict parsing refuses repeated keys, trailing text, nesting past 128 levels
 * and, unless told to skip it, a byte order mark. The error description gives a position and
 * quotes nothing from the input.
 */
#include "core/json.h"

#include <gtest/gtest.h>

using namespace tavorin::json;
using Kind = ParseError::Kind;

namespace {
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}
}  // namespace

TEST(StrictJson, RefusesWhatTheLenientParserAccepts) {
    struct Case {
        std::string name;
        std::string input;
        std::optional<Kind> error;
        std::size_t line = 0, column = 0;
    } cases[] = {
        {"object", R"({"a":1})", std::nullopt},
        {"trailing white space", "{}\r\n\t ", std::nullopt},
        {"trailing garbage", "{} x", Kind::TrailingData, 1, 4},
        {"second value", "1 2", Kind::TrailingData, 1, 3},
        {"duplicate key", "{\"a\":1,\n \"a\":2}", Kind::DuplicateKey, 2, 4},
        {"duplicate in nested object", R"({"x":{"k":1,"k":1}})", Kind::DuplicateKey, 1, 15},
        {"same key in sibling objects", R"([{"k":1},{"k":2}])", std::nullopt},
        {"empty", "", Kind::EndOfInput, 1, 0},
        {"cut off", "{\"a\":", Kind::EndOfInput, 1, 5},
        {"syntax", "{a}", Kind::Syntax, 1, 2},
        {"depth 128", nested(128), std::nullopt},
        {"depth 129", nested(129), Kind::TooDeep, 1, 129},
        {"bom refused", "\xEF\xBB\xBF{}", Kind::ByteOrderMark, 1, 1},
        {"comment", "{} // x", Kind::TrailingData, 1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parse_strict(c.input);
        if (!c.error) {
            EXPECT_TRUE(result.has_value()) << result.error().description();
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, *c.error) << result.error().description();
        EXPECT_EQ(result.error().line, c.line);
        EXPECT_EQ(result.error().column, c.column);
    }
}

TEST(StrictJson, BomSkippedWhenAsked) {
    auto result = parse_strict("\xEF\xBB\xBF{\"a\":true}", {.bom = Bom::Skip});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)["a"], true);
}

TEST(StrictJson, DescriptionHasNoExcerpt) {
    auto result = parse_strict(R"({"apiToken":"secret-token" oops})");
    ASSERT_FALSE(result.has_value());
    // Column 28 is the first letter of oops; the token that precedes it is not repeated.
    EXPECT_EQ(result.error().description(), "syntax error at line 1 column 28");
}

TEST(JsonWriting, CompactSortsKeysAtEveryLevel) {
    Json body = {{"reportId", "r"}, {"attachments", {{{"type", "note"}, {"id", "1"}}}}};
    EXPECT_EQ(compact(body), R"({"attachments":[{"id":"1","type":"note"}],"reportId":"r"})");
    // OrderedJson keeps the order of insertion, and compact must leave it so.
    OrderedJson listed;
    listed["b"] = 1;
    listed["a"] = 2;
    EXPECT_EQ(compact(listed), R"({"b":1,"a":2})");
    // A byte that is not UTF-8 is written as U+FFFD instead of making the call fail.
    EXPECT_EQ(compact(Json("bad \xFF byte")), "\"bad \xEF\xBF\xBD byte\"");
}

TEST(JsonReading, ParseOrNull) {
    EXPECT_TRUE(parse_or_null("").is_null());
    EXPECT_TRUE(parse_or_null("<html>").is_null());
    EXPECT_EQ(parse_or_null(R"({"a":1})")["a"], 1);
}
