#pragma once
// The strict reader of small records that arrive as parsed JSON (the extension's answers, the page
// records of the service, a command's arguments): a record is an object or an array of its fields in
// table order; a member of the wrong JSON type, a missing required member or an array of the wrong
// length refuses the whole record, and the first refused element refuses a list. Keys that match no
// field are skipped. The messages name what was found and what was expected.
#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace tavorin::schema {

using Error = std::optional<std::string>;

// What a value is, in the words the messages use: "integer `5`", "string \"x\"", "map", ...
std::string found(const json::Json& value);
std::string type_error(const json::Json& value, std::string_view expected);

// Field readers: each checks the JSON type and stores the value, or names what is wrong.
Error text(const json::Json& value, std::string& out);
Error optional_text(const json::Json& value, std::optional<std::string>& out);  // null: none
Error boolean(const json::Json& value, bool& out);
Error signed_integer(const json::Json& value, std::int64_t& out);
// A number written without fraction or exponent, from 0 to 2^64-1; null: none.
Error optional_unsigned(const json::Json& value, std::optional<std::uint64_t>& out);
Error optional_float(const json::Json& value, std::optional<double>& out);  // null: none
Error texts(const json::Json& value, std::vector<std::string>& out);

// When a field must be there: always, never, or only in the array form (where it may still be null).
enum class Need { Required, Optional, InArray };

template <typename Record>
struct Member {
    std::string_view key;
    Need need;
    Error (*read)(const json::Json&, Record&);
};

// A record's table: specialised, in this namespace, by the source that reads the record, with `name`
// for the messages and `members`, its fields in array order.
template <typename Record>
struct Table;

template <typename Record>
[[nodiscard]] std::expected<Record, std::string> read(const json::Json& value) {
    constexpr std::string_view name = Table<Record>::name;
    const std::span<const Member<Record>> members = Table<Record>::members;
    Record record{};
    if (value.is_array()) {
        std::size_t required = 0;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].need != Need::Optional) {
                required = i + 1;
            }
        }
        if (value.size() > members.size()) {
            return std::unexpected(
                fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        }
        if (value.size() < required) {
            return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                               value.size(), name, members.size()));
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto error = members[i].read(value[i], record)) {
                return std::unexpected(std::move(*error));
            }
        }
        return record;
    }
    if (!value.is_object()) {
        return std::unexpected(type_error(value, fmt::format("struct {}", name)));
    }
    std::vector<bool> seen(members.size(), false);
    for (const auto& [key, member_value] : value.items()) {
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].key == key) {
                if (auto error = members[i].read(member_value, record)) {
                    return std::unexpected(std::move(*error));
                }
                seen[i] = true;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].need == Need::Required && !seen[i]) {
            return std::unexpected(fmt::format("missing field `{}`", members[i].key));
        }
    }
    return record;
}

// A field that is itself a record, or a list of records.
template <typename Record>
Error record_field(const json::Json& value, Record& out);
template <typename Record>
Error list_field(const json::Json& value, std::vector<Record>& out);

// Every element of an array as a record; the first that fails refuses the list.
template <typename Record>
[[nodiscard]] std::expected<std::vector<Record>, std::string> read_list(const json::Json& value) {
    if (!value.is_array()) {
        return std::unexpected(type_error(value, "a sequence"));
    }
    std::vector<Record> records;
    records.reserve(value.size());
    for (const json::Json& element : value) {
        auto record = read<Record>(element);
        if (!record) {
            return std::unexpected(std::move(record.error()));
        }
        records.push_back(std::move(*record));
    }
    return records;
}

template <typename Record>
Error record_field(const json::Json& value, Record& out) {
    auto record = read<Record>(value);
    if (!record) {
        return std::move(record.error());
    }
    out = std::move(*record);
    return std::nullopt;
}

template <typename Record>
Error list_field(const json::Json& value, std::vector<Record>& out) {
    auto list = read_list<Record>(value);
    if (!list) {
        return std::move(list.error());
    }
    out = std::move(*list);
    return std::nullopt;
}

}  // namespace tavorin::schema
