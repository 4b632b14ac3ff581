#pragma once
// What the exam module's files share and no other module needs.
#include <cstdint>
#include <optional>

#include "core/service/api.h"
#include "shell/app.h"

namespace tavorin::exam {

// The client of the settings as they are now, with the module's timing; none when signed out.
[[nodiscard]] std::optional<api::ApiClient> service_client();
// Whether no exam change came after the one of this generation. Any thread.
[[nodiscard]] bool is_current(const shell::AppHandle& app, std::uint64_t generation);

}  // namespace tavorin::exam
