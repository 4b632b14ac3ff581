#pragma once
// Mouse clicks at a screen point, opening links with the default handler, and the microphone consent.
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "desktop/backend.h"

namespace tavorin::input {

// A point clamped to the primary screen, in pixels and in the 0..65535 absolute scale.
struct ClickPoint {
    int x = 0;
    int y = 0;
    std::int32_t absolute_x = 0;
    std::int32_t absolute_y = 0;
};

// Rounds halves away from zero, saturates (NaN gives 0), clamps into [0, size - 1]; a size below 2
// counts as 1.
ClickPoint click_point(double x, double y, desktop::ScreenSize screen);

using namespace std::chrono_literals;
void click_at(desktop::Backend& backend, double x, double y, desktop::Duration hold = 20ms);

}  // namespace tavorin::input

namespace tavorin::desktop {

// Opens an http(s) URL, or one of the schemes the caller names, with the default handler; anything
// else is refused (and logged). True when the handler was started.
[[nodiscard]] bool open_url(Backend& backend, std::string_view url,
                            std::span<const std::string_view> extra_schemes = {});

// The URL's scheme, lower-cased, when it has a well-formed one.
[[nodiscard]] std::optional<std::string> url_scheme(std::string_view url);

}  // namespace tavorin::desktop

namespace tavorin::registry {

// Whether the system lets desktop programs use the microphone.
[[nodiscard]] bool microphone_allowed();

}  // namespace tavorin::registry
