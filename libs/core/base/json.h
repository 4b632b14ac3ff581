#pragma once
// JSON conventions of the agent. Objects of nlohmann::json keep their members in ascending byte order,
// which is what the service bodies and the agent's own files need; ordered_json serves records with a
// listed key order. The strict reader refuses what the lenient parser would let through.
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tavorin::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct ParseError {
    enum class Kind { Syntax, EndOfInput, DuplicateKey, TooDeep, TrailingData, ByteOrderMark };
    Kind kind = Kind::Syntax;
    std::size_t line = 1;    // 1-based
    std::size_t column = 0;  // 1-based; 0 before the first character of a line

    // The kind with line and column, never an excerpt of the input (it may hold a secret).
    std::string description() const;
};

// The deepest nesting any reader takes, strict or lenient. Copying, comparing and writing a value
// recurse once per level: a deeper value from outside would overflow the stack.
inline constexpr std::size_t max_nesting = 512;

enum class Bom { Refuse, Skip };

struct StrictOptions {
    std::size_t max_depth = 128;  // deeper nesting is refused; never more than max_nesting
    Bom bom = Bom::Refuse;        // Skip takes one mark, never a second
};

// One JSON value, nothing after it but JSON white space, no duplicate key at any level.
[[nodiscard]] std::expected<Json, ParseError> parse_strict(std::string_view text, StrictOptions options = {});
[[nodiscard]] std::expected<OrderedJson, ParseError> parse_strict_ordered(std::string_view text,
                                                                          StrictOptions options = {});

// Lenient parse for service replies: null when the text is not one JSON value or nests deeper than
// max_nesting. A later duplicate key wins.
Json parse_or_null(std::string_view text);

// Compact form (no spaces, no line breaks); invalid UTF-8 is replaced, never thrown on.
std::string compact(const Json& value);
std::string compact(const OrderedJson& value);
// Indented form, for the files a person may read: the settings and the browser host manifest.
std::string pretty(const Json& value, int indent = 2);
std::string pretty(const OrderedJson& value, int indent = 2);

// Typed lookups that never throw: the member when it is there with that type.
const Json* member(const Json& object, std::string_view key);
std::string string_or(const Json& object, std::string_view key, std::string_view fallback = {});

// Copies of the elements that are strings, in order; other elements are skipped.
std::vector<std::string> string_list(const Json& array);

}  // namespace tavorin::json
