#pragma once
// Text helpers shared by every module: Unicode white space (the White_Space property), UTF-8 walking,
// UTF-16 lengths and the splitting rules of the report renderer and the live dictation.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavorin::text {

// Characters with the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);

// Decodes the code point at pos and advances pos; an invalid byte gives U+FFFD and advances by one.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or truncated sequences).
bool is_valid_utf8(std::string_view text);

// Removes White_Space characters at both ends (or one end).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Number of UTF-16 code units of a UTF-8 text (what the pages and Windows count).
std::size_t utf16_length(std::string_view text);

// Appends the UTF-8 form of c.
void append_utf8(std::string& out, char32_t c);

// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;"; quotes are left alone.
std::string escape_html(std::string_view text);

// The words of a text, cut at runs of white space; empty pieces dropped.
std::vector<std::string_view> split_words(std::string_view text);

// Every piece between separators (n separators give n + 1 pieces), each trimmed.
std::vector<std::string> split_trimmed(std::string_view text, char separator);

// The first `count` characters (code points, never split), the whole text when it is shorter.
std::string take_chars(std::string_view text, std::size_t count);

// Every line (cut at line feeds, a trailing one gives a last empty piece), each HTML-escaped.
std::vector<std::string> split_escaped_lines(std::string_view text);

}  // namespace tavorin::text

namespace tavorin::text {

// Every occurrence of from (not empty) replaced by to, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// A-Z to a-z and every other byte as it is, whatever the locale: for names, schemes and hosts, never
// for the doctor's text.
[[nodiscard]] constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string ascii_lower(std::string_view text);

}  // namespace tavorin::text
