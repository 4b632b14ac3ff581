#pragma once
// Results and arguments of the operations the agent asks of the browser extension, and the pure
// helpers that read their replies.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/report/axenita.h"
#include "core/service/bridge_results.h"
#include "web-bridge/records.h"

namespace tavorin::bridge {

struct PageText {
    enum class Kind { Text, Empty, NotInFront, OldExtension, Failed };
    Kind kind = Kind::Empty;
    std::string text;  // Text: the trimmed page text; Failed: the message
    bool operator==(const PageText&) const = default;
    // The log's form: "Empty", "NotInFront", "OldExtension", or Text("...") and Failed("...") with the
    // text quoted and escaped.
    std::string fmt() const;
};

enum class FieldScope { Page, Dialog };
std::string_view scope_name(FieldScope scope);

enum class FillMode { Insert, Replace, Append, Choose, First, Search };
std::string_view fill_mode_name(FillMode mode);

struct FieldFill {
    std::string id;
    std::string text;
    FillMode mode = FillMode::Replace;
    json::Json to_json() const;
};

struct SectionWrite {
    std::string title;
    std::optional<std::string> error;
    bool added = false;
    bool verified = false;
    bool operator==(const SectionWrite&) const = default;
};

// The fill mode for a field of that kind and label; none for fields the debug fill must not touch.
[[nodiscard]] std::optional<FillMode> classify_field(std::string_view kind, std::string_view label);

// White space collapsed to single spaces, trimmed, full Unicode lower case; accents stay.
std::string normalize_label(std::string_view text);

// Full Unicode lower-casing.
std::string lower_case(std::string_view text);

namespace server {
// The "fields" member as WebFields: absent gives an empty list, anything but an array is Protocol.
[[nodiscard]] std::expected<std::vector<WebField>, BridgeError> fields_from_reply(const json::Json& reply);
}  // namespace server

// An insertTake reply: "result" with "ok" true is Inserted, else its "reason" ("unknown" when it has
// none) fails the take; "moved" is Moved when the caller sent the caret it expected.
TakeInsert take_from_reply(const json::Json& reply, bool moved_counts);

// The "result" member as a record; a missing one reads as {"ok": false, "error": "no-result"}.
[[nodiscard]] std::expected<MenuResult, BridgeError> menu_result_from_reply(const json::Json& reply);
[[nodiscard]] std::expected<BlockResult, BridgeError> block_result_from_reply(const json::Json& reply);

}  // namespace tavorin::bridge
