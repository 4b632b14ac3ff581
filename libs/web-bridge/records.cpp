#include "web-bridge/records.h"

#include <fmt/format.h>

#include <span>
#include <string_view>

namespace tavorin::bridge {
namespace {

using json::Json;
using Error = std::optional<std::string>;

// What was found, in the words the messages use.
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

Error boolean(const Json& value, bool& out) {
    if (!value.is_boolean()) {
        return type_error(value, "a boolean");
    }
    out = value.get<bool>();
    return std::nullopt;
}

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

Error optional_float(const Json& value, std::optional<double>& out) {
    if (value.is_null()) {
        out.reset();
        return std::nullopt;
    }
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
    std::vector<std::string> list;
    for (const Json& element : value) {
        if (auto error = text(element, list.emplace_back())) {
            return error;
        }
    }
    out = std::move(list);
    return std::nullopt;
}

template <typename Record>
struct Member {
    std::string_view key;
    bool required;
    Error (*read)(const Json&, Record&);
};

template <typename Record>
struct Schema;

template <typename Record>
std::expected<Record, std::string> read_with_schema(const Json& value) {
    using S = Schema<Record>;
    std::span<const Member<Record>> members(S::members);
    Record record{};
    if (value.is_array()) {
        std::size_t required = 0;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].required) {
                required = i + 1;
            }
        }
        if (value.size() > members.size()) {
            return std::unexpected(
                fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        }
        if (value.size() < required) {
            return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                               value.size(), S::name, members.size()));
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto error = members[i].read(value[i], record)) {
                return std::unexpected(std::move(*error));
            }
        }
        return record;
    }
    if (!value.is_object()) {
        return std::unexpected(type_error(value, fmt::format("struct {}", S::name)));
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
        if (members[i].required && !seen[i]) {
            return std::unexpected(fmt::format("missing field `{}`", members[i].key));
        }
    }
    return record;
}

template <>
struct Schema<ExamFile> {
    static constexpr std::string_view name = "ExamFile";
    static constexpr Member<ExamFile> members[] = {
        {"mimeType", true, [](const Json& v, ExamFile& r) { return text(v, r.mime_type); }},
        {"filename", false, [](const Json& v, ExamFile& r) { return optional_text(v, r.filename); }},
        {"base64", true, [](const Json& v, ExamFile& r) { return text(v, r.base64); }},
    };
};

Error optional_exam_file(const Json& value, std::optional<ExamFile>& out) {
    if (value.is_null()) {
        out.reset();
        return std::nullopt;
    }
    auto file = read_with_schema<ExamFile>(value);
    if (!file) {
        return std::move(file.error());
    }
    out = std::move(*file);
    return std::nullopt;
}

template <>
struct Schema<ExamContext> {
    static constexpr std::string_view name = "ExamContext";
    static constexpr Member<ExamContext> members[] = {
        {"examKey", true, [](const Json& v, ExamContext& r) { return text(v, r.exam_key); }},
        {"exam", true, [](const Json& v, ExamContext& r) { return text(v, r.exam); }},
        {"modality", false, [](const Json& v, ExamContext& r) { return optional_text(v, r.modality); }},
        {"patient", false, [](const Json& v, ExamContext& r) { return optional_text(v, r.patient); }},
        {"dossier", false, [](const Json& v, ExamContext& r) { return optional_text(v, r.dossier); }},
        {"indication", false,
         [](const Json& v, ExamContext& r) { return optional_exam_file(v, r.indication); }},
        {"indicationError", false,
         [](const Json& v, ExamContext& r) { return optional_text(v, r.indication_error); }},
    };
};

template <>
struct Schema<BrowserCaret> {
    static constexpr std::string_view name = "BrowserCaret";
    static constexpr Member<BrowserCaret> members[] = {
        {"before", true, [](const Json& v, BrowserCaret& r) { return text(v, r.before); }},
        {"selected", false, [](const Json& v, BrowserCaret& r) { return text(v, r.selected); }},
        {"after", false, [](const Json& v, BrowserCaret& r) { return text(v, r.after); }},
    };
};

template <>
struct Schema<WebField> {
    static constexpr std::string_view name = "WebField";
    static constexpr Member<WebField> members[] = {
        {"id", true, [](const Json& v, WebField& r) { return text(v, r.id); }},
        {"key", false, [](const Json& v, WebField& r) { return text(v, r.key); }},
        {"label", false, [](const Json& v, WebField& r) { return text(v, r.label); }},
        {"section", false, [](const Json& v, WebField& r) { return text(v, r.section); }},
        {"kind", false, [](const Json& v, WebField& r) { return text(v, r.kind); }},
        {"disabled", false, [](const Json& v, WebField& r) { return boolean(v, r.disabled); }},
        {"readOnly", false, [](const Json& v, WebField& r) { return boolean(v, r.read_only); }},
        {"placeholder", false, [](const Json& v, WebField& r) { return text(v, r.placeholder); }},
        {"value", false, [](const Json& v, WebField& r) { return optional_text(v, r.value); }},
    };
};

template <>
struct Schema<MenuResult> {
    static constexpr std::string_view name = "MenuResult";
    static constexpr Member<MenuResult> members[] = {
        {"ok", true, [](const Json& v, MenuResult& r) { return boolean(v, r.ok); }},
        {"title", false, [](const Json& v, MenuResult& r) { return text(v, r.title); }},
        {"error", false, [](const Json& v, MenuResult& r) { return optional_text(v, r.error); }},
        {"missing", false, [](const Json& v, MenuResult& r) { return texts(v, r.missing); }},
    };
};

template <>
struct Schema<BlockResult> {
    static constexpr std::string_view name = "BlockResult";
    static constexpr Member<BlockResult> members[] = {
        {"ok", true, [](const Json& v, BlockResult& r) { return boolean(v, r.ok); }},
        {"added", false, [](const Json& v, BlockResult& r) { return boolean(v, r.added); }},
        {"error", false, [](const Json& v, BlockResult& r) { return optional_text(v, r.error); }},
    };
};

template <>
struct Schema<FillResult> {
    static constexpr std::string_view name = "FillResult";
    static constexpr Member<FillResult> members[] = {
        {"id", true, [](const Json& v, FillResult& r) { return text(v, r.id); }},
        {"ok", true, [](const Json& v, FillResult& r) { return boolean(v, r.ok); }},
        {"verified", false, [](const Json& v, FillResult& r) { return boolean(v, r.verified); }},
        {"lengthDelta", false,
         [](const Json& v, FillResult& r) { return signed_integer(v, r.length_delta); }},
        {"error", false, [](const Json& v, FillResult& r) { return optional_text(v, r.error); }},
        {"screenX", false, [](const Json& v, FillResult& r) { return optional_float(v, r.screen_x); }},
        {"screenY", false, [](const Json& v, FillResult& r) { return optional_float(v, r.screen_y); }},
    };
};

}  // namespace

template <typename Record>
std::expected<Record, std::string> read_record(const json::Json& value) {
    return read_with_schema<Record>(value);
}

template <typename Record>
std::expected<std::vector<Record>, std::string> read_records(const json::Json& value) {
    if (!value.is_array()) {
        return std::unexpected(type_error(value, "a sequence"));
    }
    std::vector<Record> records;
    records.reserve(value.size());
    for (const Json& element : value) {
        auto record = read_with_schema<Record>(element);
        if (!record) {
            return std::unexpected(std::move(record.error()));
        }
        records.push_back(std::move(*record));
    }
    return records;
}

#define TAVORIN_RECORD(Type)                                                        \
    template std::expected<Type, std::string> read_record<Type>(const json::Json&); \
    template std::expected<std::vector<Type>, std::string> read_records<Type>(const json::Json&);
TAVORIN_RECORD(ExamFile)
TAVORIN_RECORD(ExamContext)
TAVORIN_RECORD(BrowserCaret)
TAVORIN_RECORD(WebField)
TAVORIN_RECORD(MenuResult)
TAVORIN_RECORD(BlockResult)
TAVORIN_RECORD(FillResult)
#undef TAVORIN_RECORD

}  // namespace tavorin::bridge
