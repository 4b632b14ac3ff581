/*
 * Turns single JSON values into C++ values for the record reader, which calls these functions
 * through its field tables. A reader tests the JSON type before it calls get, so no conversion
 * happens behind its back, and an empty Error means success. On refusal the out argument keeps
 * what it held, and the message is put together from found and the expected type.
 */
#include "core/base/schema.h"

#include <fmt/format.h>

#include <cstdint>

namespace tavorin::schema {

using json::Json;

// The default branch covers the library's remaining kinds, binary and discarded.
std::string found(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.dump());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::string:
            return fmt::format("string {}", json::compact(value));
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// For the number 5 where a string is wanted: "invalid type: integer `5`, expected a string".
std::string type_error(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found(value), expected);
}

Error text(const Json& value, std::string& out) {
    if (!value.is_string()) {
        return type_error(value, "a string");
    }
    out = value.get<std::string>();
    return std::nullopt;
}

Error optional_text(const Json& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (!value.is_string()) {
        return type_error(value, "a string");
    }
    out = value.get<std::string>();
    return std::nullopt;
}

// Strict: 0, 1 and "true" are refused.
Error boolean(const Json& value, bool& out) {
    if (!value.is_boolean()) {
        return type_error(value, "a boolean");
    }
    out = value.get<bool>();
    return std::nullopt;
}

// The unsigned test comes first because is_number_integer is also true for unsigned values.
// Without it 9223372036854775808, one above INT64_MAX, would wrap to a negative number instead of
// being refused.
Error signed_integer(const Json& value, std::int64_t& out) {
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return fmt::format("invalid value: {}, expected i64", found(value));
        }
        out = static_cast<std::int64_t>(value.get<std::uint64_t>());
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
        return std::nullopt;
    }
    return type_error(value, "i64");
}

Error optional_unsigned(const Json& value, std::optional<std::uint64_t>& out) {
    if (value.is_null()) {
        out.reset();
        return std::nullopt;
    }
    // The parser keeps a number with a fraction or an exponent as a float, 1500.0 and 1.5e3 alike.
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return std::nullopt;
    }
    // Reached only by numbers stored as signed: -1 is refused as a bad value, not a bad type, and
    // the cast below sees no negative number.
    if (value.is_number_integer()) {
        if (value.get<std::int64_t>() < 0) {
            return fmt::format("invalid value: {}, expected u64", found(value));
        }
        out = static_cast<std::uint64_t>(value.get<std::int64_t>());
        return std::nullopt;
    }
    return type_error(value, "u64");
}

Error optional_float(const Json& value, std::optional<double>& out) {
    if (value.is_null()) {
        out.reset();
        return std::nullopt;
    }
    // Integers pass too, so 3 is stored as 3.0; beyond 2^53 the conversion may round.
    if (!value.is_number()) {
        return type_error(value, "f64");
    }
    out = value.get<double>();
    return std::nullopt;
}

Error texts(const Json& value, std::vector<std::string>& out) {
    if (!value.is_array()) {
        return type_error(value, "a sequence");
    }
    // Filled apart from out, so a refused element leaves the caller's list whole. An empty array
    // gives an empty list.
    std::vector<std::string> list;
    for (const Json& element : value) {
        if (auto error = text(element, list.emplace_back())) {
            return error;
        }
    }
    out = std::move(list);
    return std::nullopt;
}

}  // namespace tavorin::schema
