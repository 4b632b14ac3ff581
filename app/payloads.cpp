/*
 * Turns a pop-up menu into JSON, the menu's overload calling the entry's for each entry; keys come
 * out in the order they are assigned.
 */
#include "app/payloads.h"

namespace tavorin {
namespace {

json::OrderedJson or_null(const std::optional<std::string>& value) {
    return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}

}  // namespace

json::OrderedJson to_json(const MenuEntry& entry) {
    json::OrderedJson out;
    out["kind"] = entry.kind;
    out["id"] = or_null(entry.id);
    out["label"] = entry.label;
    out["sub"] = or_null(entry.sub);
    out["checked"] = entry.checked;
    out["enabled"] = entry.enabled;
    return out;
}

json::OrderedJson to_json(const PopMenu& menu) {
    // Made an array from the start, so a menu without entries gives [] and not null.
    json::OrderedJson entries = json::OrderedJson::array();
    for (const auto& entry : menu.entries) {
        entries.push_back(to_json(entry));
    }
    json::OrderedJson out;
    out["title"] = menu.title;
    out["entries"] = std::move(entries);
    return out;
}

}  // namespace tavorin
