/*
 * Pins down how the JSON readers and the writer behave at the edges of valid input. The strict
 * readers hand back a value or an error with kind, line and column, while parse_or_null answers
 * the broken inputs tried here with a null value. nested() builds the arrays that probe both the
 * depth a caller passes and max_nesting, the ceiling above it.
 */
#include "core/base/json.h"

#include <gtest/gtest.h>

using namespace tavorin::json;
using Kind = ParseError::Kind;

namespace {
// depth counts bracket pairs: nested(2) is "[[]]", an empty array at level 2.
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
            // The streamed part runs only when the check fails, so error() is not asked of a
            // result that holds a value.
            EXPECT_TRUE(result.has_value()) << result.error().description();
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, *c.error) << result.error().description();
        EXPECT_EQ(result.error().line, c.line);
        EXPECT_EQ(result.error().column, c.column);
    }
}

TEST(StrictJson, OneBomSkippedWhenAsked) {
    auto result = parse_strict("\xEF\xBB\xBF{\"a\":true}", {.bom = Bom::Skip});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)["a"], true);
    // After the one mark the rest must be a value; the parser would skip a second mark of its own.
    auto twice = parse_strict("\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":true}", {.bom = Bom::Skip});
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().kind, Kind::ByteOrderMark);
    // The skipped mark counts as one column, not as three bytes.
    EXPECT_EQ(twice.error().column, 2u);
}

TEST(StrictJson, DescriptionHasNoExcerpt) {
    auto result = parse_strict(R"({"apiToken":"secret-token" oops})");
    ASSERT_FALSE(result.has_value());
    // Column 28 is the first letter of oops. Comparing the whole text shows that no part of the
    // input, such as the token, travels with the error.
    EXPECT_EQ(result.error().description(), "syntax error at line 1 column 28");
}

TEST(JsonWriting, CompactSortsKeysAtEveryLevel) {
    Json body = {{"reportId", "r"}, {"attachments", {{{"type", "note"}, {"id", "1"}}}}};
    EXPECT_EQ(compact(body), R"({"attachments":[{"id":"1","type":"note"}],"reportId":"r"})");
    OrderedJson listed;
    listed["b"] = 1;
    listed["a"] = 2;
    EXPECT_EQ(compact(listed), R"({"b":1,"a":2})");
    EXPECT_EQ(compact(Json("bad \xFF byte")), "\"bad \xEF\xBF\xBD byte\"");
}

TEST(JsonReading, ParseOrNull) {
    EXPECT_TRUE(parse_or_null("").is_null());
    EXPECT_TRUE(parse_or_null("<html>").is_null());
    EXPECT_TRUE(parse_or_null("{} x").is_null());
    EXPECT_EQ(parse_or_null(R"({"a":1})")["a"], 1);
    // Unlike in parse_strict, a repeated key is accepted and its last value wins.
    EXPECT_EQ(parse_or_null(R"({"a":1,"a":2})")["a"], 2);
    EXPECT_EQ(parse_or_null("\xEF\xBB\xBF[1]"), Json::array({1}));
}

// 100,000 levels in 200 KB, far under any frame or reply limit: copying or writing such a value
// recursed once per level and overflowed the stack.
TEST(JsonReading, NoReaderTakesNestingBeyondTheLimit) {
    std::string reply = R"({"id":"1","result":)" + nested(100000) + "}";
    EXPECT_TRUE(parse_or_null(reply).is_null());
    // A max_depth above max_nesting does not lift that ceiling.
    auto plain = parse_strict(reply, {.max_depth = 1000000});
    auto ordered = parse_strict_ordered(reply, {.max_depth = 1000000});
    ASSERT_FALSE(plain.has_value());
    ASSERT_FALSE(ordered.has_value());
    for (const ParseError& error : {plain.error(), ordered.error()}) {
        EXPECT_EQ(error.kind, Kind::TooDeep);
        // The prefix is 19 characters long and its object is level 1, so the bracket at column 19
        // + n opens level n + 1.
        EXPECT_EQ(error.column, 19u + max_nesting);  // the bracket that opens level 513
    }

    EXPECT_TRUE(parse_or_null(nested(max_nesting + 1)).is_null());
    Json deepest = parse_or_null(nested(max_nesting));
    Json copy = deepest;
    EXPECT_EQ(compact(copy), nested(max_nesting));
    EXPECT_TRUE(parse_strict(nested(max_nesting), {.max_depth = max_nesting}).has_value());
}
