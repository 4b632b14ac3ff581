/*
 * Turns the sections of a reply into titled texts. Each item's key is mapped to a title, from the
 * settings first and then from a built-in table, and its trimmed text is added to the section with
 * that title or starts a new one. Malformed items and blank texts are passed over silently, while
 * a key without a title is logged.
 */
#include "core/report/axenita.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/base/log.h"
#include "core/base/text.h"

namespace tavorin::axenita {
namespace {

constexpr std::string_view kTarget = "tavorin_agent_core::axenita";

std::optional<std::string> built_in_title(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTitles{{
        {"subjective", "Subjektiv"},
        {"objective", "Objektiv"},
        {"assessment", "Assessment"},
        {"plan", "Plan"},
        {"medicalAssistantNote", "MPA-Eintrag"},
        {"reportComment", "Berichtstext"},
    }};
    auto it =
        std::find_if(kTitles.begin(), kTitles.end(), [&](const auto& entry) { return entry.first == key; });
    return it == kTitles.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// The four-iterator form of std::equal also compares the lengths, so "Plan" does not equal the
// start of "Planung".
bool same_title(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return text::ascii_lower(x) == text::ascii_lower(y); });
}

std::optional<std::string> title_for(std::string_view key, const Titles& titles) {
    // A configured entry wins even when it is blank: mapping "plan" to " " leaves that section out
    // instead of falling back to the built-in title.
    if (auto configured = titles.find(std::string(key)); configured != titles.end()) {
        std::string_view title = text::trim(configured->second);
        return title.empty() ? std::nullopt : std::optional<std::string>(title);
    }
    return built_in_title(key);
}

}  // namespace

std::vector<AxenitaSection> sections(const json::Json& reply, const Titles& titles) {
    std::vector<AxenitaSection> result;
    const auto* items = json::member(reply, "sections");
    if (items == nullptr || !items->is_array()) {
        return result;
    }
    for (const auto& item : *items) {
        const auto* key = json::member(item, "key");
        const auto* body = json::member(item, "text");
        if (key == nullptr || !key->is_string() || body == nullptr || !body->is_string()) {
            continue;
        }
        const auto& key_text = key->get_ref<const std::string&>();
        // Looked up before the text is examined, so an untitled section is logged even if its text
        // is blank.
        auto title = title_for(key_text, titles);
        if (!title) {
            log::warn(kTarget, "Axenita : section « {} » sans titre de consultation, ignorée", key_text);
            continue;
        }
        std::string_view trimmed = text::trim(body->get_ref<const std::string&>());
        if (trimmed.empty()) {
            continue;
        }
        // The first spelling and position stay: "Plan" with "A", then "PLAN" with "B", gives one
        // section "Plan" holding "A", a blank line and "B".
        auto same = std::find_if(result.begin(), result.end(),
                                 [&](const AxenitaSection& s) { return same_title(s.title, *title); });
        if (same != result.end()) {
            same->text.append("\n\n").append(trimmed);
        } else {
            result.push_back({std::move(*title), std::string(trimmed)});
        }
    }
    return result;
}

}  // namespace tavorin::axenita
