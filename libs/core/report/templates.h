#pragma once
// The user's report templates: the records built from the service's entries, the enabled-id filter,
// the cache file that keeps the last list between runs, and the dictation modes derived from a list.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/json.h"
#include "core/report/report_html.h"

namespace tavorin {

struct ReportTemplate {
    std::string id;  // compared byte for byte, never trimmed
    std::string name;
    std::string prompt;
    std::optional<bool> is_default;
    std::optional<std::string> example;
    std::optional<std::string> report_type_key;

    // One entry of the service's reportPrompts; none when its "id" is not a text.
    [[nodiscard]] static std::optional<ReportTemplate> from_api(const json::Json& entry,
                                                                std::optional<std::string_view> language);
    [[nodiscard]] bool is_radiology() const;

    bool operator==(const ReportTemplate&) const = default;
};

// The dictation mode: cursor dictation, a report template, or radiology live dictation.
struct Mode {
    enum class Kind { Dictation, Template, RadiologyLive };
    Kind kind = Kind::Dictation;
    std::optional<ReportTemplate> report_template;  // only for Template

    static Mode dictation() { return {}; }
    static Mode radiology_live() { return {Kind::RadiologyLive, std::nullopt}; }
    static Mode from_template(ReportTemplate t) { return {Kind::Template, std::move(t)}; }

    // "dictation", "radiology_live" or the template's id.
    std::string id() const;
    bool operator==(const Mode&) const = default;
};

struct MenuEntries {
    std::span<const ReportTemplate> templates;
    bool radiology = false;
};

struct TemplateList {
    std::vector<ReportTemplate> templates;  // menu order
    std::optional<std::string> default_id;
    std::optional<std::string> language;
    ReportFont font;
    std::optional<std::string> specialty;
    // A radiologist of the radiology practice: the exam features are on. Stored as "zrfRadiology".
    bool exam_features = false;

    // A radiologist's list: the specialty begins with the bytes "radiology".
    [[nodiscard]] bool is_radiology() const;
    Mode default_mode() const;
    // Never fails: an id that names no selectable template gives the default mode.
    Mode resolve_mode(std::optional<std::string_view> id) const;
    MenuEntries menu_entries() const;
    const ReportTemplate* dictation_template() const;
    const ReportTemplate* radiology_template() const;

    bool operator==(const TemplateList&) const = default;
};

}  // namespace tavorin

namespace tavorin::templates {

inline constexpr std::string_view kDictationTemplateId = "orvel_5_6_26_dictation";

// Every entry that gives a template, in order; a value that is no array gives none. The language for
// the names is the settings' "appLanguage".
std::vector<ReportTemplate> from_report_prompts(const json::Json& entries, const json::Json& settings);
// With enabled ids: only those templates, in the order of the ids; without: all of them. The two
// built-in prescription templates are dropped in both cases.
std::vector<ReportTemplate> apply_enabled_ids(std::vector<ReportTemplate> list,
                                              const std::optional<std::vector<std::string>>& enabled_ids);

// templates-cache.json in the agent's settings folder; none when that folder is unknown.
[[nodiscard]] std::optional<std::filesystem::path> cache_path();
// The cached list; none when the file is missing, unreadable or breaks the format in any way.
[[nodiscard]] std::optional<TemplateList> load_cache(const std::filesystem::path& path);
[[nodiscard]] std::expected<void, std::error_code> save_cache(const std::filesystem::path& path,
                                                              const TemplateList& list);

// The file's bytes for a list, and the strict reading of such bytes.
std::string cache_json(const TemplateList& list);
[[nodiscard]] std::optional<TemplateList> parse_cache(std::string_view bytes);

}  // namespace tavorin::templates
