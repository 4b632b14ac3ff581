/*
 * Parses JSON strictly and offers tolerant helpers for reading and writing values. A strict parse
 * goes over the text twice: a SAX pass feeds Checker, which finds repeated keys, excess depth and
 * trailing data, and then a second pass builds the value. The iterators of the first pass record
 * how far it has read, so that a failure can be turned into a line and column. The lookup helpers
 * give null, a fallback or a shorter list when a value does not have the expected shape.
 */
#include "core/json.h"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace tavorin::json {
namespace {

// An input iterator that tells the checker how far the parser has read.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at;
    // The position is kept outside the iterator because the parser takes its iterators by value:
    // every copy writes to the one place that Checker reads.
    const char** read_up_to;

    reference operator*() const { return *at; }
    CountingIterator& operator++() {
        ++at;
        *read_up_to = at;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& other) const { return at == other.at; }
    bool operator!=(const CountingIterator& other) const { return at != other.at; }
};

struct Checker : nlohmann::json_sax<Json> {
    std::size_t max_depth;
    const char* const* read_up_to;
    std::vector<std::set<std::string>> keys;  // one set per open object, empty slot for arrays
    // Grows and shrinks together with keys; its size is the number of containers now open.
    std::vector<bool> is_object;
    bool complete = false;
    std::optional<ParseError::Kind> failure;
    std::size_t failure_at = 0;
    std::size_t error_byte = 0;
    const char* begin;

    Checker(std::size_t depth, const char* const* position, const char* start)
        : max_depth(depth), read_up_to(position), begin(start) {}

    bool fail(ParseError::Kind kind) {
        failure = kind;
        // Point at the last character read: the key's closing quote, the opening bracket.
        auto read = static_cast<std::size_t>(*read_up_to - begin);
        // read counts the characters consumed, so the last one is at read - 1: in {"a":1,"a":2}
        // the second key's closing quote is the tenth character and failure_at is 9.
        failure_at = read == 0 ? 0 : read - 1;
        return false;
    }
    // Runs after each scalar and each closed container. With nothing left open, that value is the
    // whole document.
    bool value() {
        if (is_object.empty()) {
            complete = true;
        }
        return true;
    }
    bool open(bool object) {
        // Tested before the push, so a depth of exactly max_depth is accepted: with a limit of 2,
        // [[1]] passes and the third bracket of [[[1]]] fails because 2 + 1 > 2.
        if (is_object.size() + 1 > max_depth) {
            return fail(ParseError::Kind::TooDeep);
        }
        is_object.push_back(object);
        keys.emplace_back();
        return true;
    }
    bool close() {
        // Both stacks are popped before value() looks at them; otherwise closing the outermost
        // container would not mark the document complete.
        is_object.pop_back();
        keys.pop_back();
        return value();
    }

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(Json::number_integer_t) override { return value(); }
    bool number_unsigned(Json::number_unsigned_t) override { return value(); }
    bool number_float(Json::number_float_t, const std::string&) override { return value(); }
    bool string(std::string&) override { return value(); }
    bool binary(Json::binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(true); }
    bool key(std::string& name) override {
        if (!keys.back().insert(name).second) {
            return fail(ParseError::Kind::DuplicateKey);
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& error) override {
        error_byte = position;
        // In "1 2" the 1 has already completed the document when the 2 is met, so the error is
        // about what follows the value.
        if (complete) {
            failure = ParseError::Kind::TrailingData;
        } else if (error.id == 101 && *read_up_to - begin >= 0 &&
                   static_cast<std::size_t>(*read_up_to - begin) >= total) {
            failure = ParseError::Kind::EndOfInput;
        } else {
            failure = ParseError::Kind::Syntax;
        }
        // The library counts positions from 1, failure_at from 0.
        failure_at = position == 0 ? 0 : position - 1;
        return false;
    }
    std::size_t total = 0;
};

// Line and column of the byte at offset (the column counts characters, 1-based).
ParseError at_offset(ParseError::Kind kind, std::string_view text, std::size_t offset) {
    ParseError error{kind};
    offset = std::min(offset, text.size());
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++error.line;
            line_start = i + 1;
        }
    }
    std::size_t column = 0;
    for (std::size_t i = line_start; i < offset; ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: é is the two bytes 0xC3
        // 0xA9 and adds one column.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    // At the end of input the offset is the text's length and the count already names the last
    // character: "[1" gives column 2. Otherwise the offending character follows the counted ones,
    // hence the + 1.
    error.column = kind == ParseError::Kind::EndOfInput ? column : column + 1;
    return error;
}

template <typename J>
std::expected<J, ParseError> parse_checked(std::string_view text, StrictOptions options) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        if (options.bom == Bom::Refuse) {
            return std::unexpected(ParseError{ParseError::Kind::ByteOrderMark, 1, 1});
        }
        // Later offsets are relative to the shortened text, so the character after the mark is
        // column 1.
        text.remove_prefix(3);
    }
    const char* read_up_to = text.data();
    Checker checker(options.max_depth, &read_up_to, text.data());
    checker.total = text.size();
    CountingIterator first{text.data(), &read_up_to};
    CountingIterator last{text.data() + text.size(), &read_up_to};
    bool ok = Json::sax_parse(first, last, &checker, Json::input_format_t::json, true, false);
    if (!ok || checker.failure) {
        return std::unexpected(
            at_offset(checker.failure.value_or(ParseError::Kind::Syntax), text, checker.failure_at));
    }
    try {
        // The library's own parser accepts repeated keys without a word, which is why this pass
        // comes after the checker and does not replace it.
        return J::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(ParseError{ParseError::Kind::Syntax, 1, 1});
    }
}

}  // namespace

std::string ParseError::description() const {
    std::string_view what = "syntax error";
    switch (kind) {
        case Kind::Syntax:
            what = "syntax error";
            break;
        case Kind::EndOfInput:
            what = "unexpected end of input";
            break;
        case Kind::DuplicateKey:
            what = "duplicate key";
            break;
        case Kind::TooDeep:
            what = "nesting too deep";
            break;
        case Kind::TrailingData:
            what = "trailing characters";
            break;
        case Kind::ByteOrderMark:
            what = "byte-order mark";
            break;
    }
    return fmt::format("{} at line {} column {}", what, line, column);
}

std::expected<Json, ParseError> parse_strict(std::string_view text, StrictOptions options) {
    return parse_checked<Json>(text, options);
}

std::expected<OrderedJson, ParseError> parse_strict_ordered(std::string_view text, StrictOptions options) {
    return parse_checked<OrderedJson>(text, options);
}

// With exceptions off, a failure yields a discarded value; it becomes null here, and member()
// finds nothing in it. Repeated keys are not refused on this path.
Json parse_or_null(std::string_view text) {
    Json value = Json::parse(text.begin(), text.end(), nullptr, false, false);
    return value.is_discarded() ? Json() : value;
}

// An indent of -1 puts everything on one line. The replace handler writes U+FFFD for invalid
// UTF-8, where the default handler would throw.
std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string compact(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string pretty(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}
std::string pretty(const OrderedJson& value, int indent) {
    return value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

// The pointer refers into object and is valid only while that element exists. A member whose value
// is JSON null still gives a non-null pointer.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string string_or(const Json& object, std::string_view key, std::string_view fallback) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

// Items of other types are dropped, so positions can shift: ["a",1,"b"] gives "a" and "b".
std::vector<std::string> string_list(const Json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) {
        return out;
    }
    for (const auto& item : array) {
        if (item.is_string()) {
            out.push_back(item.get<std::string>());
        }
    }
    return out;
}

}  // namespace tavorin::json
