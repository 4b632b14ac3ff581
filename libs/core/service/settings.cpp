/*
 * Reads two facts out of the service's settings JSON, treating absent or wrongly typed values as
 * not set.
 */
#include "core/service/settings.h"

namespace tavorin::settings {
namespace {

// A prefix test, so "radiology-ct" passes too; case counts, and "Radiology" does not.
bool starts_radiology(const json::Json& settings, std::string_view key) {
    const auto* value = json::member(settings, key);
    return value && value->is_string() && value->get_ref<const std::string&>().starts_with("radiology");
}

}  // namespace

bool is_zrf_radiologist(const json::Json& settings) {
    const auto* dpi = json::member(settings, "dpi");
    bool zrf = dpi && dpi->is_string() && dpi->get_ref<const std::string&>() == "zrf";
    return zrf && (starts_radiology(settings, "specialty") || starts_radiology(settings, "doctorSpecialty"));
}

std::optional<std::vector<std::string>> enabled_report_prompt_ids(const json::Json& reply) {
    // The first holder with an array wins, even an empty one: the result is then an empty list,
    // not nullopt, and "settings" is not consulted.
    for (std::string_view holder : {"dictionaryWords", "settings"}) {
        const auto* object = json::member(reply, holder);
        const auto* ids = object ? json::member(*object, "enabledReportPromptIds") : nullptr;
        if (ids && ids->is_array()) {
            std::vector<std::string> texts;
            for (const auto& id : *ids) {
                if (id.is_string()) {
                    texts.push_back(id.get<std::string>());
                }
            }
            return texts;
        }
    }
    return std::nullopt;
}

}  // namespace tavorin::settings
