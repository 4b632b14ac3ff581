/*
 * Turns the service's JSON template entries into ReportTemplate records, chooses the dictation
 * mode a list permits, and stores the list as a JSON cache. Fresh data goes through
 * from_report_prompts and then apply_enabled_ids, both of which tolerate odd input by skipping or
 * defaulting. Cached data goes through load_cache and parse_cache, which reject the whole file at
 * the first broken rule. cache_json and parse_cache mirror each other, so a member added to one
 * must be added to the other. The specialty decides both the default mode and which templates
 * resolve_mode may select.
 */
#include "core/report/templates.h"

#include <algorithm>
#include <cmath>

#include "core/base/text.h"
#include "core/report/regex.h"
#include "core/storage/files.h"

namespace tavorin {
namespace {

// The pointer refers into the JSON object, so it is good only while that object lives unchanged.
// Null covers both an absent member and one of another type.
const std::string* text_member(const json::Json& object, std::string_view key) {
    const auto* value = json::member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const std::string* non_empty_text(const json::Json& object, std::string_view key) {
    const auto* value = text_member(object, key);
    return value && !value->empty() ? value : nullptr;
}

// The first non-empty text wins: "name", the title in the asked language, the English title, then
// "title". With no "name", language "fr" and titles {"en": "Letter", "fr": "Lettre"} the result is
// "Lettre"; language "de" would give "Letter".
std::string name_of(const json::Json& entry, std::optional<std::string_view> language) {
    if (const auto* name = non_empty_text(entry, "name")) {
        return *name;
    }
    if (const auto* titles = json::member(entry, "titles"); titles && titles->is_object()) {
        if (language) {
            if (const auto* localized = non_empty_text(*titles, *language)) {
                return *localized;
            }
        }
        if (const auto* english = non_empty_text(*titles, "en")) {
            return *english;
        }
    }
    if (const auto* title = non_empty_text(entry, "title")) {
        return *title;
    }
    return "Untitled template";
}

// The prefix test is case-sensitive: "radiology_x" passes, "Radiology" does not, and neither does
// an absent specialty.
bool starts_radiology(const std::optional<std::string>& specialty) {
    return specialty && specialty->starts_with("radiology");
}

}  // namespace

std::optional<ReportTemplate> ReportTemplate::from_api(const json::Json& entry,
                                                       std::optional<std::string_view> language) {
    // An empty id is accepted here; only an absent or non-text one drops the entry.
    const auto* id = text_member(entry, "id");
    if (id == nullptr) {
        return std::nullopt;
    }
    ReportTemplate t;
    t.id = *id;
    t.name = name_of(entry, language);
    // An empty "prompt" counts as absent and lets "content" take over. With neither, the prompt
    // stays empty and the template is still kept.
    if (const auto* prompt = non_empty_text(entry, "prompt")) {
        t.prompt = *prompt;
    } else if (const auto* content = non_empty_text(entry, "content")) {
        t.prompt = *content;
    }
    if (const auto* is_default = json::member(entry, "isDefault"); is_default && is_default->is_boolean()) {
        t.is_default = is_default->get<bool>();
    }
    // Trimming serves only the blank test; the example is stored with its own whitespace.
    if (const auto* example = text_member(entry, "customExampleOutput");
        example && !text::trim(*example).empty()) {
        t.example = *example;
    }
    if (const auto* key = text_member(entry, "reportTypeKey")) {
        t.report_type_key = *key;
    }
    return t;
}

// Any one of three signs is enough: the exact type key, or a marker inside the id or the name. An
// absent key compares unequal to the text, so it needs no test of its own. The patterns are static
// and so built once, at the first call.
bool ReportTemplate::is_radiology() const {
    // Case-insensitive searches stand for "lower-cased, then contains".
    static const regex::Pattern id_marker{"(?i)radiology_report"};
    static const regex::Pattern name_marker{"(?i)radiology report|rapport de radiologie"};
    return report_type_key == "radiology_report" || id_marker.matches(id) || name_marker.matches(name);
}

std::string Mode::id() const {
    switch (kind) {
        case Kind::Dictation:
            return "dictation";
        case Kind::RadiologyLive:
            return "radiology_live";
        case Kind::Template:
            // A Template mode built without its template gives an empty id instead of reading an
            // empty optional.
            return report_template ? report_template->id : std::string();
    }
    return {};
}

bool TemplateList::is_radiology() const {
    return starts_radiology(specialty);
}

Mode TemplateList::default_mode() const {
    return is_radiology() ? Mode::radiology_live() : Mode::dictation();
}

// A radiologist's missing id skips default_id and goes straight to radiology live. For others
// default_id is looked up like a given id, so it too can fall back to the default mode.
Mode TemplateList::resolve_mode(std::optional<std::string_view> id) const {
    bool radiologist = is_radiology();
    if (!id) {
        if (radiologist || !default_id) {
            return default_mode();
        }
        id = *default_id;
    }
    // Both built-in ids lead to the mode that fits the specialty, not to the one named:
    // "dictation" gives a radiologist radiology live, and "radiology_live" gives anyone else
    // dictation.
    if (*id == "dictation" || *id == "radiology_live") {
        return default_mode();
    }
    for (const ReportTemplate& t : templates) {
        // The template that doubles the user's own default mode is not selectable, so its id falls
        // through to that default mode.
        bool selectable = radiologist ? !t.is_radiology() : t.id != templates::kDictationTemplateId;
        if (selectable && t.id == *id) {
            return Mode::from_template(t);
        }
    }
    return default_mode();
}

// The entries are a view of this list's vector: the list must outlive them and its templates must
// not be changed meanwhile.
MenuEntries TemplateList::menu_entries() const {
    return {templates, is_radiology()};
}

// The first match in menu order, or null. The pointer is into the vector and ends with any
// reallocation or removal there.
const ReportTemplate* TemplateList::dictation_template() const {
    auto it = std::find_if(templates.begin(), templates.end(),
                           [](const ReportTemplate& t) { return t.id == templates::kDictationTemplateId; });
    return it == templates.end() ? nullptr : &*it;
}

const ReportTemplate* TemplateList::radiology_template() const {
    auto it = std::find_if(templates.begin(), templates.end(),
                           [](const ReportTemplate& t) { return t.is_radiology(); });
    return it == templates.end() ? nullptr : &*it;
}

}  // namespace tavorin

namespace tavorin::templates {

std::vector<ReportTemplate> from_report_prompts(const json::Json& entries, const json::Json& settings) {
    std::optional<std::string_view> language;
    if (const auto* app_language = json::member(settings, "appLanguage");
        app_language && app_language->is_string()) {
        language = app_language->get_ref<const std::string&>();
    }
    std::vector<ReportTemplate> list;
    if (!entries.is_array()) {
        return list;
    }
    for (const auto& entry : entries) {
        // An entry without a text id is skipped and the rest still load, unlike in parse_cache.
        if (auto t = ReportTemplate::from_api(entry, language)) {
            list.push_back(std::move(*t));
        }
    }
    return list;
}

std::vector<ReportTemplate> apply_enabled_ids(std::vector<ReportTemplate> list,
                                              const std::optional<std::vector<std::string>>& enabled_ids) {
    // An absent list of ids keeps every template at this step, while a present but empty one
    // removes them all, since position 0 then equals size 0.
    if (enabled_ids) {
        // The index of the id's first occurrence, or the size when it is missing. For ids [b, a,
        // x] and templates [a, b, c] the positions are 1, 0 and 3: c is erased, the order becomes
        // b, a, and x has no effect.
        auto position = [&](const ReportTemplate& t) {
            return std::find(enabled_ids->begin(), enabled_ids->end(), t.id) - enabled_ids->begin();
        };
        std::erase_if(list, [&](const ReportTemplate& t) {
            return position(t) == static_cast<std::ptrdiff_t>(enabled_ids->size());
        });
        // Stable, so templates sharing an id keep their incoming order.
        std::stable_sort(list.begin(), list.end(), [&](const ReportTemplate& a, const ReportTemplate& b) {
            return position(a) < position(b);
        });
    }
    // The service's built-in prescription templates are never offered as report modes.
    std::erase_if(list, [](const ReportTemplate& t) {
        return t.id == "orvel_5_6_26_ordonnance" || t.id == "orvel_5_6_26_ordonnance_ordoclic";
    });
    return list;
}

namespace {

json::OrderedJson optional_text(const std::optional<std::string>& value) {
    return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}

// Reading rules shared by the three objects of the file.
struct Reader {
    const json::Json& object;
    // Once false it stays false. Reads go on after a failure and return empty values, so the
    // caller must test this after its last read and before using the result.
    bool valid = true;

    std::string required_text(std::string_view key) {
        const auto* value = json::member(object, key);
        if (value == nullptr || !value->is_string()) {
            valid = false;
            return {};
        }
        return value->get<std::string>();
    }
    // Absent or null: none; another type than wanted makes the file invalid.
    template <typename T>
    std::optional<T> optional(std::string_view key, bool (json::Json::*wanted)() const noexcept) {
        const auto* value = json::member(object, key);
        if (value == nullptr || value->is_null()) {
            return std::nullopt;
        }
        // The type is tested before get, so the conversion runs only on a value of the wanted
        // kind.
        if (!(value->*wanted)()) {
            valid = false;
            return std::nullopt;
        }
        return value->get<T>();
    }
    // Inside Reader this name hides the free optional_text, which does the opposite job of
    // writing.
    std::optional<std::string> optional_text(std::string_view key) {
        return optional<std::string>(key, &json::Json::is_string);
    }
};

std::optional<ReportTemplate> read_template(const json::Json& object) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    Reader r{object};
    ReportTemplate t;
    t.id = r.required_text("id");
    t.name = r.required_text("name");
    t.prompt = r.required_text("prompt");
    t.is_default = r.optional<bool>("isDefault", &json::Json::is_boolean);
    t.example = r.optional_text("example");
    t.report_type_key = r.optional_text("reportTypeKey");
    return r.valid ? std::optional(std::move(t)) : std::nullopt;
}

// The outer optional tells whether the format holds, the inner members whether a value was set. No
// font object is fine and gives an empty font; a value that is not an object is a format error.
std::optional<ReportFont> read_font(const json::Json* object) {
    if (object == nullptr) {
        return ReportFont{};
    }
    if (!object->is_object()) {
        return std::nullopt;
    }
    Reader r{*object};
    ReportFont font{r.optional_text("family"), r.optional<double>("size", &json::Json::is_number)};
    return r.valid ? std::optional(std::move(font)) : std::nullopt;
}

}  // namespace

// Unset values are written as null, not left out, and Reader turns null back into none.
// OrderedJson keeps the members in the order they are assigned here.
std::string cache_json(const TemplateList& list) {
    json::OrderedJson templates = json::OrderedJson::array();
    for (const ReportTemplate& t : list.templates) {
        json::OrderedJson entry;
        entry["id"] = t.id;
        entry["name"] = t.name;
        entry["prompt"] = t.prompt;
        entry["isDefault"] = t.is_default ? json::OrderedJson(*t.is_default) : json::OrderedJson(nullptr);
        entry["example"] = optional_text(t.example);
        entry["reportTypeKey"] = optional_text(t.report_type_key);
        templates.push_back(std::move(entry));
    }
    json::OrderedJson font;
    font["family"] = optional_text(list.font.family);
    // JSON has no form for infinity or NaN, so such a size is stored as null and comes back as
    // none.
    font["size"] = list.font.size && std::isfinite(*list.font.size) ? json::OrderedJson(*list.font.size)
                                                                    : json::OrderedJson(nullptr);
    json::OrderedJson root;
    root["templates"] = std::move(templates);
    root["defaultId"] = optional_text(list.default_id);
    root["language"] = optional_text(list.language);
    root["font"] = std::move(font);
    root["specialty"] = optional_text(list.specialty);
    root["zrfRadiology"] = list.exam_features;
    return json::compact(root);
}

// Only "templates" is required: {"templates":[]} reads as an empty list with no default, an empty
// font and exam_features off.
std::optional<TemplateList> parse_cache(std::string_view bytes) {
    auto parsed = json::parse_strict(bytes);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const json::Json& root = *parsed;
    const auto* templates = json::member(root, "templates");
    if (templates == nullptr || !templates->is_array()) {
        return std::nullopt;
    }
    TemplateList list;
    for (const auto& entry : *templates) {
        auto t = read_template(entry);
        // One bad template rejects the whole cache, so a partly read list is never returned.
        if (!t) {
            return std::nullopt;
        }
        list.templates.push_back(std::move(*t));
    }
    auto font = read_font(json::member(root, "font"));
    if (!font) {
        return std::nullopt;
    }
    list.font = std::move(*font);
    Reader r{root};
    list.default_id = r.optional_text("defaultId");
    list.language = r.optional_text("language");
    list.specialty = r.optional_text("specialty");
    const auto* zrf = json::member(root, "zrfRadiology");
    // Stricter than Reader's optional members: absent means false, but a null here is not a
    // boolean and rejects the file.
    if (zrf != nullptr && !zrf->is_boolean()) {
        return std::nullopt;
    }
    list.exam_features = zrf != nullptr && zrf->get<bool>();
    // The verdict on the three optional texts above falls here, after all of them are read.
    return r.valid ? std::optional(std::move(list)) : std::nullopt;
}

std::optional<std::filesystem::path> cache_path() {
    auto dir = files::config_dir();
    if (!dir) {
        return std::nullopt;
    }
    return *dir / "templates-cache.json";
}

std::optional<TemplateList> load_cache(const std::filesystem::path& path) {
    auto bytes = files::read_private(path);
    return bytes ? parse_cache(*bytes) : std::nullopt;
}

std::expected<void, std::error_code> save_cache(const std::filesystem::path& path, const TemplateList& list) {
    // A bare file name has no parent to create. Otherwise the folder comes first, and if that
    // fails its error is returned and nothing is written.
    if (path.has_parent_path()) {
        if (auto made = files::ensure_private_dir(path.parent_path()); !made) {
            return made;
        }
    }
    return files::write_atomic(path, cache_json(list));
}

}  // namespace tavorin::templates
