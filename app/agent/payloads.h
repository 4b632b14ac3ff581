#pragma once
// Records the agent draws in its pages, written as JSON objects with their keys in the pages' order.
// Every key is always written; an absent value is written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/service/consultation_records.h"
#include "core/service/page_records.h"

namespace tavorin {

// One entry of a pop-up menu drawn inside the widget.
struct MenuEntry {
    std::string kind;               // "item", "action", "header", "separator"
    std::optional<std::string> id;  // sent back by menu_pick
    std::string label;
    std::optional<std::string> sub;  // a second line
    bool checked = false;
    bool enabled = false;

    bool operator==(const MenuEntry&) const = default;
};

struct PopMenu {
    std::string title;
    std::vector<MenuEntry> entries;

    bool operator==(const PopMenu&) const = default;
};

// The page-audio panel.
struct PageAudioView {
    std::string state;  // "loading", "found", "message", ...
    std::optional<std::string> message;
    std::vector<PageAudioReport> reports;

    bool operator==(const PageAudioView&) const = default;
};

// The consultation panel.
struct ConsultationView {
    std::string label;
    bool unsaved = false;
    bool written = false;
    std::vector<NoteView> notes;
    std::optional<std::string> editing;  // the id of the note being edited
    bool expanded = false;
    std::uint64_t pending_audios = 0;
    std::vector<PendingCard> pending;

    bool operator==(const ConsultationView&) const = default;
};

// The reports panel.
struct HistoryView {
    std::vector<HistoryItem> items;
    std::uint32_t retention_hours = 0;  // how long a listed report stays available

    bool operator==(const HistoryView&) const = default;
};

enum class CheckState { Done, Todo, Optional };

// A row of the set-up checklist.
struct SetupCheck {
    std::string id;  // also sent back by setup_action
    std::string title;
    CheckState state = CheckState::Todo;
    std::string detail;
    std::optional<std::string> action;  // the button label

    bool operator==(const SetupCheck&) const = default;
};

// The inline dictation's status; the event payload is null while it is cleared.
struct InlinePayload {
    std::string phase;  // "recording", "transcribing", "failed"
    std::uint64_t seconds = 0;
    std::optional<std::string> message;

    bool operator==(const InlinePayload&) const = default;
};

json::OrderedJson to_json(const MenuEntry& entry);
json::OrderedJson to_json(const PopMenu& menu);
json::OrderedJson to_json(const PageAudio& audio);
json::OrderedJson to_json(const PageAudioReport& report);
json::OrderedJson to_json(const PageAudioView& view);
json::OrderedJson to_json(const CardAction& action);
json::OrderedJson to_json(const PendingCard& card);
json::OrderedJson to_json(const NoteView& note);
json::OrderedJson to_json(const ConsultationView& view);
json::OrderedJson to_json(const HistoryItem& item);
json::OrderedJson to_json(const HistoryView& view);
json::OrderedJson to_json(CheckState state);
json::OrderedJson to_json(const SetupCheck& check);
json::OrderedJson to_json(const std::optional<InlinePayload>& payload);

// A record's object or null, for optional members.
template <typename T>
json::OrderedJson to_json_or_null(const std::optional<T>& record) {
    return record ? to_json(*record) : json::OrderedJson(nullptr);
}
json::OrderedJson value_or_null(const std::optional<std::string>& value);
json::OrderedJson value_or_null(const std::optional<std::uint64_t>& value);

// The compact text the pages receive: keys in order, no white space, floats in the shortest form
// that reads back to the same double with ".0" after a whole value, a non-finite float as null, and
// invalid UTF-8 replaced.
std::string payload_text(const json::OrderedJson& value);

}  // namespace tavorin
