#pragma once
// Records the agent draws in its pages, written as JSON objects with their keys in the pages' order.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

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

// Every key is written, absent values as null.
json::OrderedJson to_json(const MenuEntry& entry);
json::OrderedJson to_json(const PopMenu& menu);

}  // namespace tavorin
