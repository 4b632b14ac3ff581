/*
 * Parses JSON in a single pass that builds and checks the value together, and offers writers and
 * lookups that tolerate bad data. The strict and the lenient entry points both end in read_value,
 * which drives nlohmann's SAX parser: CountingIterator feeds it and publishes the read position,
 * while Reader forwards the events to the library's DOM builder and refuses excess depth or
 * repeated keys. Failures travel up as a kind with a byte offset; parse_checked turns that into
 * line and column, parse_or_null discards it.
 */
#include "core/base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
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
    // Shared by all copies: the parser takes iterators by value, so the position has to live
    // outside them, in read_value's local variable.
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

// Builds the value in the same pass that checks it: the nesting depth always, duplicate keys for the
// strict reader. A refused value stops the parse where it is found.
template <typename J>
class Reader {
  public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    // The root and the position pointer are borrowed and must outlive the reader, as must the
    // text.
    Reader(J& root, std::size_t max_depth, bool unique_keys, std::string_view text,
           const char* const* read_up_to)
        : dom_(root, false),
          max_depth_(max_depth),
          unique_keys_(unique_keys),
          text_(text),
          read_up_to_(read_up_to) {}

    bool null() { return value(dom_.null()); }
    bool boolean(bool v) { return value(dom_.boolean(v)); }
    bool number_integer(number_integer_t v) { return value(dom_.number_integer(v)); }
    bool number_unsigned(number_unsigned_t v) { return value(dom_.number_unsigned(v)); }
    bool number_float(number_float_t v, const string_t& s) { return value(dom_.number_float(v, s)); }
    bool string(string_t& v) { return value(dom_.string(v)); }
    bool binary(binary_t& v) { return value(dom_.binary(v)); }
    bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
    bool key(string_t& name) {
        if (unique_keys_ && !keys_.back().insert(name).second) {
            return fail(ParseError::Kind::DuplicateKey);
        }
        return dom_.key(name);
    }
    bool end_object() { return close() && dom_.end_object(); }
    bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
    bool end_array() { return close() && dom_.end_array(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
        auto read = static_cast<std::size_t>(*read_up_to_ - text_.data());
        // Checked first: once the outermost value has ended, whatever stops the parser is surplus,
        // like the second 1 in "1 1". Id 101 is the library's syntax error; the number 1e999 also
        // uses up the text but arrives as 406, out of range, and is filed under Syntax.
        if (complete_) {
            failure_ = ParseError::Kind::TrailingData;
        } else if (error.id == 101 && read >= text_.size()) {
            failure_ = ParseError::Kind::EndOfInput;
        } else {
            failure_ = ParseError::Kind::Syntax;
        }
        // The library counts characters read, so its position is one past the offending byte; the
        // guard keeps zero from wrapping round.
        failure_at_ = position == 0 ? 0 : position - 1;
        return false;
    }

    std::optional<ParseError::Kind> failure() const { return failure_; }
    std::size_t failure_at() const { return failure_at_; }

  private:
    bool fail(ParseError::Kind kind) {
        failure_ = kind;
        // Point at the last character read: the key's closing quote, the opening bracket.
        auto read = static_cast<std::size_t>(*read_up_to_ - text_.data());
        // In {"a":1,"a":2} ten bytes have been read when the second key is refused, which gives
        // offset 9.
        failure_at_ = read == 0 ? 0 : read - 1;
        return false;
    }
    bool value(bool kept) {
        // A value that ends at depth 0 is the whole document. Scalars come here directly,
        // containers through close, which lowers the depth first.
        if (depth_ == 0) {
            complete_ = true;
        }
        return kept;
    }
    bool open() {
        // With a limit of 2, the third bracket of [[[ is refused before dom_ sees it, so the level
        // is not built.
        if (depth_ + 1 > max_depth_) {
            return fail(ParseError::Kind::TooDeep);
        }
        ++depth_;
        // Arrays get a set too, though it stays empty, so that close can pop without knowing what
        // it closes and the back belongs to the innermost container.
        if (unique_keys_) {
            keys_.emplace_back();
        }
        return true;
    }
    bool close() {
        --depth_;
        if (unique_keys_) {
            keys_.pop_back();
        }
        return value(true);
    }

    nlohmann::detail::json_sax_dom_parser<J> dom_;
    std::size_t max_depth_;
    bool unique_keys_;
    std::string_view text_;
    const char* const* read_up_to_;
    std::size_t depth_ = 0;
    std::vector<std::set<std::string>> keys_;  // one set per open object or array
    bool complete_ = false;
    std::optional<ParseError::Kind> failure_;
    std::size_t failure_at_ = 0;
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
        // UTF-8 continuation bytes (10xxxxxx) are not counted: in ["é",x] the x is at byte offset
        // 6 with five characters before it, hence column 6.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    error.column = kind == ParseError::Kind::EndOfInput ? column : column + 1;
    return error;
}

struct Failure {
    ParseError::Kind kind;
    std::size_t at;  // byte offset in the text
};

// One value from the whole text; the nesting never deeper than max_nesting, whatever is asked.
template <typename J>
std::expected<J, Failure> read_value(std::string_view text, std::size_t max_depth, bool unique_keys) {
    const char* read_up_to = text.data();
    J root;
    Reader<J> reader(root, std::min(max_depth, max_nesting), unique_keys, text, &read_up_to);
    CountingIterator first{text.data(), &read_up_to};
    CountingIterator last{text.data() + text.size(), &read_up_to};
    bool ok = false;
    // Syntax errors arrive through the reader; this catches what the library throws while
    // building. With no failure recorded, the result falls back to Syntax at offset 0.
    try {
        ok = J::sax_parse(first, last, &reader, J::input_format_t::json, true, false);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    if (!ok || reader.failure()) {
        return std::unexpected(
            Failure{reader.failure().value_or(ParseError::Kind::Syntax), reader.failure_at()});
    }
    return root;
}

template <typename J>
std::expected<J, ParseError> parse_checked(std::string_view text, StrictOptions options) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    std::string_view rest = text;
    if (rest.starts_with(bom)) {
        if (options.bom == Bom::Refuse) {
            return std::unexpected(ParseError{ParseError::Kind::ByteOrderMark, 1, 1});
        }
        // Later offsets refer to rest, so the skipped mark takes up no column.
        rest.remove_prefix(bom.size());
        // The parser itself would skip a mark at its start: a second one would pass unseen.
        if (rest.starts_with(bom)) {
            return std::unexpected(at_offset(ParseError::Kind::ByteOrderMark, text, bom.size()));
        }
    }
    auto value = read_value<J>(rest, options.max_depth, true);
    if (!value) {
        return std::unexpected(at_offset(value.error().kind, rest, value.error().at));
    }
    return std::move(*value);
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

// The text null gives the same result as a failed parse, so a caller cannot tell the two apart.
Json parse_or_null(std::string_view text) {
    auto value = read_value<Json>(text, max_nesting, false);
    return value ? std::move(*value) : Json();
}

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

// The pointer leads into object, so it must not be used after that is destroyed or the member
// removed. A member whose value is null is found and gives a non-null pointer.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The fallback covers a missing member, a wrong type and a non-object alike; an empty string that
// is present is returned as it is.
std::string string_or(const Json& object, std::string_view key, std::string_view fallback) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

// ["a",1,"b"] gives two strings, so positions need not match the array's; anything but an array
// gives an empty list.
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
