/*
 * Turns requested screen points into clicks and passes links on to be opened, both through the
 * desktop::Backend the caller supplies. Coordinates are rounded, saturated and clamped before the
 * backend sees them, and a link reaches it only after its scheme and characters have been checked.
 * Nothing here keeps state between calls.
 */
#include "desktop/input.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/base/log.h"
#include "core/base/text.h"

namespace tavorin::input {
namespace {

std::int32_t saturate(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    double rounded = std::round(value);
    // The limits are tested before the cast, because converting a double outside the int32 range
    // is undefined behaviour.
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(rounded);
}

void clamp_axis(double value, int size, int& pixel, std::int32_t& absolute) {
    std::int64_t extent = std::max(size, 1);
    if (size < 2) {
        extent = 1;
    }
    std::int64_t v = saturate(value);
    v = std::clamp<std::int64_t>(v, 0, extent - 1);
    pixel = static_cast<int>(v);
    // The product needs 64 bits, as 65535 times a large coordinate overflows int32. With size
    // 1920, a value of 1919.6 rounds to 1920, is clamped to 1919 and scales to 65500, so the last
    // pixel stays below 65535.
    absolute = static_cast<std::int32_t>(v * 65535 / extent);
}

}  // namespace

ClickPoint click_point(double x, double y, desktop::ScreenSize screen) {
    ClickPoint point;
    clamp_axis(x, screen.width, point.x, point.absolute_x);
    clamp_axis(y, screen.height, point.y, point.absolute_y);
    return point;
}

void click_at(desktop::Backend& backend, double x, double y, desktop::Duration hold) {
    ClickPoint point = click_point(x, y, backend.screen_size());
    backend.click(point.x, point.y, hold);
}

}  // namespace tavorin::input

namespace tavorin::desktop {

std::optional<std::string> url_scheme(std::string_view url) {
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = url[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!alpha && (i == 0 || !other)) {
            return std::nullopt;
        }
        scheme.push_back(text::ascii_lower(c));
    }
    return scheme;
}

bool open_url(Backend& backend, std::string_view url, std::span<const std::string_view> extra_schemes) {
    auto scheme = url_scheme(url);
    // The cast keeps UTF-8 bytes of 0x80 and above from comparing as negative, which would count
    // them as control characters where char is signed.
    bool control = std::any_of(url.begin(), url.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    // The scheme is already lower-cased and compared exactly, so callers must pass extra_schemes
    // in lower case.
    bool allowed =
        scheme && (*scheme == "http" || *scheme == "https" ||
                   std::find(extra_schemes.begin(), extra_schemes.end(), *scheme) != extra_schemes.end());
    if (!allowed || control) {
        log::warn("tavorin_agent_windows", "open_url: refused a link with scheme {}",
                  scheme.value_or("(none)"));
        return false;
    }
    return backend.launch_uri(url);
}

}  // namespace tavorin::desktop
