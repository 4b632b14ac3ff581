#pragma once
// The structured values the extension answers with. Readers are strict: a member of the wrong JSON
// type, a missing required member or an array of the wrong length refuses the whole record.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/service/bridge_results.h"

namespace tavorin::bridge {

struct ExamFile {
    std::string mime_type;
    std::optional<std::string> filename;
    std::string base64;
    bool operator==(const ExamFile&) const = default;
};

struct ExamContext {
    std::string exam_key;
    std::string exam;
    std::optional<std::string> modality;
    std::optional<std::string> patient;
    std::optional<std::string> dossier;
    std::optional<ExamFile> indication;
    std::optional<std::string> indication_error;
    bool operator==(const ExamContext&) const = default;
};

struct WebField {
    std::string id;
    std::string key;
    std::string label;
    std::string section;
    std::string kind;
    bool disabled = false;
    bool read_only = false;
    std::string placeholder;
    std::optional<std::string> value;
    bool operator==(const WebField&) const = default;
};

struct MenuResult {
    bool ok = false;
    std::string title;
    std::optional<std::string> error;
    std::vector<std::string> missing;
    bool operator==(const MenuResult&) const = default;
};

struct BlockResult {
    bool ok = false;
    bool added = false;
    std::optional<std::string> error;
    bool operator==(const BlockResult&) const = default;
};

struct FillResult {
    std::string id;
    bool ok = false;
    bool verified = false;
    std::int64_t length_delta = 0;
    std::optional<std::string> error;
    std::optional<double> screen_x;
    std::optional<double> screen_y;
    bool operator==(const FillResult&) const = default;
};

// One record from a JSON object or array; the error is a message naming what failed.
// Defined for the seven records above.
template <typename Record>
[[nodiscard]] std::expected<Record, std::string> read_record(const json::Json& value);

// Every element of an array as a record; the first that fails refuses the list.
template <typename Record>
[[nodiscard]] std::expected<std::vector<Record>, std::string> read_records(const json::Json& value);

}  // namespace tavorin::bridge
