#pragma once
// Facts read from the user settings that the service returns (getUserSettings).
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace tavorin::settings {

// A radiologist of the ZRF practice: "specialty" or "doctorSpecialty" begins with "radiology" and "dpi"
// is exactly "zrf".
[[nodiscard]] bool is_zrf_radiologist(const json::Json& settings);

// The enabled template ids of a getUserSettings reply: from "dictionaryWords" when it holds an array
// there, else from "settings"; only the text elements. None when neither holds an array.
[[nodiscard]] std::optional<std::vector<std::string>> enabled_report_prompt_ids(const json::Json& reply);

}  // namespace tavorin::settings
