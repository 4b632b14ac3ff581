#pragma once
// The service's report text dialect rendered to HTML whose formatting lives in tags and inline styles
// only, so that rich-text editors keep it: block level (lines, alignment markers, rules, pipe tables),
// line level (headings, quotes, list items, colours, emphasis) and the report font.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace tavorin {

// The report font chosen in the service's settings.
struct ReportFont {
    std::optional<std::string> family;
    std::optional<double> size;  // points

    // From the settings object of the user settings: a non-empty "fontFamily" text and a positive
    // "fontSize" number; anything else leaves the member absent.
    static ReportFont from_settings(const json::Json& settings);

    bool operator==(const ReportFont&) const = default;
};

}  // namespace tavorin

namespace tavorin::report_html {

enum class Alignment { Center, Right, Justify };
enum class Colour { Blue, Yellow, Red, White };

using Row = std::vector<std::string>;
using Table = std::vector<Row>;

struct MarkedLine {
    std::optional<Alignment> alignment;  // none for the left marker
    std::string_view rest;
};

// "&", then "<", then ">" replaced; quotes stay.
std::string escape(std::string_view text);

// --- line level

// The alignment marker at the start of a line ("::center Titre"); none when the line has none.
[[nodiscard]] std::optional<MarkedLine> split_alignment(std::string_view line);
// One line's content: heading, quote prefix, list marker, then escaped and formatted text.
std::string render_line_body(std::string_view line);
// A one-line take: any alignment marker dropped, `i` tags instead of `em` when asked.
std::string render_line(std::string_view line, bool i_tags);
// Every `em` element becomes `i`; bold-italic-underlined text gets `i` outermost.
std::string to_i_tags(std::string_view html);

// --- block level

// Joins a table row continued over several lines into one line, the pieces separated by "<br>".
std::string join_table_rows(std::string_view text);
[[nodiscard]] bool is_separator_cell(std::string_view cell);
[[nodiscard]] bool is_separator_row(std::string_view line);
Table table_rows(std::span<const std::string_view> rows);
// One zero-margin paragraph; an empty line holds a no-break space.
std::string paragraph(std::string_view html, std::optional<Alignment> alignment);

// Lines grouped into `div` elements separated by "<br>" (rich-text targets).
std::string render_blocks(std::string_view text);
// One paragraph per line, never justified (browser targets, live takes).
std::string render_paragraphs(std::string_view text);

// --- font and editor fragments

[[nodiscard]] std::optional<std::string> font_css(const ReportFont& font);
std::string font_span(const ReportFont& font, std::string_view html);
std::string font_div(const ReportFont& font, std::string_view html);
// Text without markup: escaped lines joined with "<br>" in one `div`.
std::string plain_text_html(std::string_view text);
std::string plain_text_paragraphs(std::string_view text);
// Paragraph HTML made to merge at a web editor's caret: neutral spans, the last paragraph unwrapped.
std::string reset_inherited_style(std::string_view html);

}  // namespace tavorin::report_html
