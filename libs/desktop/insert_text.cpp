/*
 * Decides what separators an inserted text needs beside the caret, and offers the comparisons that
 * tell whether a paste arrived. Joining looks only at the characters that touch the insertion
 * point and at whether the text has a line feed, so line breaks should be normalized first. The
 * suffix check compares content without white space, while the length check compares growth in the
 * platform's unit.
 */
#include "desktop/insert_text.h"

#include <algorithm>

#include "core/base/text.h"

namespace tavorin::text {
namespace {

// Zero stands for "no character" and belongs to no set.
bool is_one_of(char32_t c, std::u32string_view set) {
    return c != 0 && set.find(c) != std::u32string_view::npos;
}

// Marks that stick to the word before them.
constexpr std::u32string_view kClosing = U"!),.:;?]}";
// Marks that stick to the word after them.
constexpr std::u32string_view kOpening = U"([{";

}  // namespace

char32_t first_code_point(std::string_view text) {
    std::size_t pos = 0;
    return text.empty() ? 0 : next_code_point(text, pos);
}

char32_t last_code_point(std::string_view text) {
    std::size_t start = text.size();
    while (start > 0) {
        --start;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so the walk goes back to its lead
        // byte: in "aé" (61 C3 A9) it stops at C3.
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
            break;
        }
    }
    std::size_t pos = start;
    return text.empty() ? 0 : next_code_point(text, pos);
}

Joining joining(std::string_view before, std::string_view after, std::string_view text) {
    Joining out;
    char32_t first = first_code_point(text);
    char32_t last = last_code_point(text);
    if (first == 0) {
        return out;
    }
    bool lines = text.find('\n') != std::string_view::npos;
    char32_t prior = last_code_point(before);
    // Inserting "world" between "Hello" and "." gives a lead of one space and no trail, since "."
    // is a closing mark. A text with a line feed gets "\n" even when a space or bracket precedes
    // it.
    if (prior != 0 && prior != '\n' && !is_white_space(first)) {
        if (lines) {
            out.lead = "\n";
        } else if (!is_white_space(prior) && !is_one_of(prior, kOpening) && !is_one_of(first, kClosing)) {
            out.lead = " ";
        }
    }
    char32_t next = first_code_point(after);
    if (next != 0 && !is_white_space(next) && !is_white_space(last)) {
        if (lines) {
            out.trail = "\n";
        } else if (!is_one_of(next, kClosing) && !is_one_of(last, kOpening)) {
            out.trail = " ";
        }
    }
    return out;
}

std::string normalize_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            // A pair counts as one break, so "a\r\n\rb" becomes "a\n\nb".
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string strip_invisible(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        char32_t c = next_code_point(text, pos);
        if (c == 0x200B || c == 0xFFFC || is_white_space(c)) {
            continue;
        }
        out.append(text.substr(start, pos - start));
    }
    return out;
}

bool ends_with_normalized(std::string_view text, std::string_view suffix) {
    std::string stripped_suffix = strip_invisible(suffix);
    // Every string ends with the empty one, so a suffix of only white space would otherwise match
    // anything.
    if (stripped_suffix.empty()) {
        return false;
    }
    return strip_invisible(text).ends_with(stripped_suffix);
}

std::int64_t length_in(std::string_view text, desktop::LengthUnit unit) {
    // A character above U+FFFF counts as 2 in UTF-16 units and as 1 in the code point count below.
    if (unit == desktop::LengthUnit::Utf16) {
        return static_cast<std::int64_t>(utf16_length(text));
    }
    std::int64_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        next_code_point(text, pos);
    }
    return count;
}

bool length_delta_matches(std::int64_t delta, std::string_view text, desktop::LengthUnit unit) {
    std::int64_t units = length_in(text, unit);
    std::int64_t feeds = std::count(text.begin(), text.end(), '\n');
    // "a\nb" has 3 units and 1 feed, so a growth of 2 is enough; "\n" alone would need 0, which is
    // raised to 1 so that an unchanged field never matches.
    return delta >= std::max<std::int64_t>(units - feeds, 1);
}

std::int64_t elapsed_ms_signed(desktop::Instant a, desktop::Instant b) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // Fractions are dropped toward zero both ways: instants 1.9 ms apart give 1 or -1.
    if (b >= a) {
        return duration_cast<milliseconds>(b - a).count();
    }
    return -duration_cast<milliseconds>(a - b).count();
}

}  // namespace tavorin::text
