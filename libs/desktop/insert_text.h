#pragma once
// Text rules of the insertions: how a text joins what stands around the caret, and the paste
// verification's line breaks, invisible characters and expected growth.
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

// What goes before and after an inserted text so that it joins what stands around the caret: one space
// after a word or a sentence's end, none at a line start, after an opening bracket or before a closing
// mark; a space before the next word; a text of several lines on lines of its own when the caret is
// mid-line. A text that brings its own white space at an end gets nothing there.
struct Joining {
    std::string lead;
    std::string trail;
    [[nodiscard]] bool empty() const { return lead.empty() && trail.empty(); }
    bool operator==(const Joining&) const = default;
};
[[nodiscard]] Joining joining(std::string_view before, std::string_view after, std::string_view text);

// The first and last characters of a text, 0 when it is empty.
char32_t first_code_point(std::string_view text);
char32_t last_code_point(std::string_view text);

// Whole milliseconds from a to b, negative when b is earlier.
std::int64_t elapsed_ms_signed(desktop::Instant a, desktop::Instant b);

}  // namespace tavorin::text
