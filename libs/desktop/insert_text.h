#pragma once
// Text rules of the paste verification: line breaks, invisible characters and the expected growth.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/backend.h"

namespace tavorin::text {

// "\r\n" and then every remaining "\r" become "\n".
std::string normalize_newlines(std::string_view text);

// Removes White_Space characters, U+200B and U+FFFC.
std::string strip_invisible(std::string_view text);

// Whether `text` ends with `suffix` once both are stripped of invisible characters; an empty stripped
// suffix never matches.
[[nodiscard]] bool ends_with_normalized(std::string_view text, std::string_view suffix);

// Length of a text in the unit the platform counts in.
std::int64_t length_in(std::string_view text, desktop::LengthUnit unit);

// Whether a growth of `delta` shows that `text` (normalized) arrived: at least its length without the
// line feeds (a control may store a break as one character or two), and at least 1.
[[nodiscard]] bool length_delta_matches(std::int64_t delta, std::string_view text,
                                        desktop::LengthUnit unit = desktop::LengthUnit::Utf16);

// Whole milliseconds from a to b, negative when b is earlier.
std::int64_t elapsed_ms_signed(desktop::Instant a, desktop::Instant b);

}  // namespace tavorin::text
