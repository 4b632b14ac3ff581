/*
 * Turns report text with light markup into HTML that carries its styles inline. render_blocks and
 * render_paragraphs both run on render_lines, which cuts the text into lines, drops rule lines and
 * passes tables and other lines in order to a callback that keeps the running alignment. A line
 * goes through split_alignment and render_line_body, which escapes it before render_inline adds
 * tags for colour and emphasis; table cells take the same inline path. Escaping has to come first,
 * or the added tags would be escaped too. The font and plain-text functions wrap or build HTML
 * without reading the markup.
 */
#include "core/report_html.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "core/regex.h"
#include "core/text.h"

namespace tavorin {

// Each setting is checked by itself: one that is missing, of the wrong type, empty or not above
// zero leaves its field at the ReportFont default and does not affect the other.
ReportFont ReportFont::from_settings(const json::Json& settings) {
    ReportFont font;
    if (const auto* family = json::member(settings, "fontFamily"); family && family->is_string()) {
        if (auto value = family->get<std::string>(); !value.empty()) {
            font.family = std::move(value);
        }
    }
    if (const auto* size = json::member(settings, "fontSize"); size && size->is_number()) {
        if (double value = size->get<double>(); value > 0) {
            font.size = value;
        }
    }
    return font;
}

}  // namespace tavorin

namespace tavorin::report_html {
namespace {

using regex::Pattern;

// Apart from align_marker, which allows for leading white space itself, the line patterns expect
// text that is already trimmed at the front. They are anchored, so they describe a whole line or
// its start, while br_tag, color_marker and the inline rules are searched for anywhere.
struct Patterns {
    Pattern align_marker{R"(^\s*::(left|center|right|justify)\b[ \t]?)"};
    Pattern separator_cell{R"(^:?-+:?$)"};
    Pattern br_tag{R"((?i)<br\s*/?>)"};
    Pattern heading_line{R"(^#{1,6}\s+(.*)$)"};
    Pattern quote_prefix{R"(^>\s?)"};
    Pattern bullet_item{R"(^([-*+])\s+(.*)$)"};
    // White space after the mark is required, so "3.5 mg" stays plain text while "3. rest" and "3)
    // rest" are items.
    Pattern numbered_item{R"(^([0-9]+[.)])\s+(.*)$)"};
    // Group 1 tells a background from a text colour. The name must stand directly between two
    // percent signs, so "50% red" is left alone.
    Pattern color_marker{R"(%(bg-)?(blue|yellow|red|white)%)"};
    // The order matters: longer marks come before the shorter ones they contain. If the single
    // star ran before the double one, "**a**" would become "*<em>a</em>*". The image rule likewise
    // precedes the link rule, which would leave the "!" of "![a](b)" behind. The third string is a
    // piece of text that any match of that rule must contain, so keep it in step with the pattern.
    regex::Rewrite inline_rules[13] = {
        {Pattern{R"(\+\+\*\*\*([^*]+)\*\*\*\+\+)"}, "<strong><em><u>$1</u></em></strong>", "++"},
        {Pattern{R"(\*\*\*\+\+([^+]+)\+\+\*\*\*)"}, "<strong><em><u>$1</u></em></strong>", "++"},
        {Pattern{R"(\*\*\+\+([^+]+)\+\+\*\*)"}, "<strong><u>$1</u></strong>", "++"},
        {Pattern{R"(\+\+\*\*([^*]+)\*\*\+\+)"}, "<strong><u>$1</u></strong>", "++"},
        {Pattern{R"(\*\+\+([^+]+)\+\+\*)"}, "<em><u>$1</u></em>", "++"},
        {Pattern{R"(\+\+\*([^*]+)\*\+\+)"}, "<em><u>$1</u></em>", "++"},
        {Pattern{R"(\+\+([^+]+)\+\+)"}, "<u>$1</u>", "++"},
        {Pattern{R"(\*\*([^*]+)\*\*)"}, "<strong>$1</strong>", "**"},
        {Pattern{R"(__([^_]+)__)"}, "<strong>$1</strong>", "__"},
        {Pattern{R"(\*([^*]+)\*)"}, "<em>$1</em>", "*"},
        {Pattern{R"(`([^`]+)`)"}, "<code>$1</code>", "`"},
        {Pattern{R"(!\[([^\]]*)\]\([^)]*\))"}, "$1", "!["},
        {Pattern{R"(\[([^\]]+)\]\([^)]*\))"}, "$1", "]("},
    };
    // The lazy group stops at the first closing run, so two emphasised pieces in one string are
    // not taken as a single match. [\s\S] lets a match cross a line end.
    Pattern strong_em_u{R"(<strong><em><u>([\s\S]*?)</u></em></strong>)"};
    Pattern em_u{R"(<em><u>([\s\S]*?)</u></em>)"};
};

// A local static is built once, on first use, even when several threads arrive together; after
// that it is only read.
const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

constexpr std::string_view kResetSpan =
    R"(<span style="font-weight:normal;font-style:normal;text-decoration:none">)";

// An alignment without a case gives an empty view, which would leave text-align without a value.
// split_alignment avoids this by storing left as no alignment at all.
std::string_view keyword(Alignment alignment) {
    switch (alignment) {
        case Alignment::Center:
            return "center";
        case Alignment::Right:
            return "right";
        case Alignment::Justify:
            return "justify";
    }
    return {};
}

struct Shade {
    std::string_view text, background;
};

// Red, yellow and blue have a strong tone for letters and a pale one for the fill behind them;
// white is the same in both.
Shade shade(Colour colour) {
    switch (colour) {
        case Colour::Red:
            return {"#dc2626", "#fecaca"};
        case Colour::Yellow:
            return {"#ca8a04", "#fef08a"};
        case Colour::Blue:
            return {"#2563eb", "#bfdbfe"};
        case Colour::White:
            return {"#ffffff", "#ffffff"};
    }
    return {};
}

// White is the fallback for any other name, so a colour added to color_marker must be added here
// as well or it will show as white.
Colour colour_named(std::string_view name) {
    if (name == "red") {
        return Colour::Red;
    }
    if (name == "yellow") {
        return Colour::Yellow;
    }
    if (name == "blue") {
        return Colour::Blue;
    }
    return Colour::White;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            out.append(separator);
        }
        out.append(pieces[i]);
    }
    return out;
}

// Lines cut at LF after CR LF became LF; a trailing LF gives a last empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The results are views into text, which must outlive them. "a\nb\n" gives "a", "b" and "",
    // and empty text gives one empty line, so the list is never empty.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t lf; (lf = text.find('\n', start)) != std::string_view::npos; start = lf + 1) {
        lines.push_back(text.substr(start, lf - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

bool is_blank(std::string_view line) {
    return text::trim(line).empty();
}

bool starts_with_pipe(std::string_view line) {
    return text::trim(line).starts_with('|');
}

// Three or more of one of "-", "*", "_" with only white space around them.
bool is_rule_line(std::string_view line) {
    std::string_view body = text::trim(line);
    // The size test comes first, so body[0] is read only when it exists. "- - -" is not a rule
    // line, because its inner spaces differ from the first character.
    if (body.size() < 3 || (body[0] != '-' && body[0] != '*' && body[0] != '_')) {
        return false;
    }
    return std::all_of(body.begin(), body.end(), [&](char c) { return c == body[0]; });
}

// The cells of a row: one pipe removed at each end, split at the others, each cell trimmed.
std::vector<std::string> cells_of(std::string_view line) {
    std::string_view body = text::trim(line);
    // The outer pipes go before the split, since they would otherwise count as separators: "| a |
    // b |" becomes " a | b " and then "a" and "b".
    if (body.starts_with('|')) {
        body.remove_prefix(1);
    }
    if (!body.empty() && body.ends_with('|')) {
        body.remove_suffix(1);
    }
    return text::split_trimmed(body, '|');
}

std::vector<std::string_view> non_blank_lines(std::span<const std::string_view> lines) {
    std::vector<std::string_view> kept;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(kept),
                 [](std::string_view line) { return !is_blank(line); });
    return kept;
}

// Where a table starting at line i ends (exclusive), or none when no table starts there.
std::optional<std::size_t> table_end(const std::vector<std::string_view>& lines, std::size_t i) {
    // The bound is tested before lines[i + 1] is read, so a pipe line at the very end of the text
    // is no table.
    if (!starts_with_pipe(lines[i]) || i + 1 >= lines.size() || !is_separator_row(lines[i + 1])) {
        return std::nullopt;
    }
    // Counting from i rather than from the first data row also checks the separator line. If that
    // line lacks a leading pipe, the range holds only the header, and parse_table then turns it
    // down.
    std::size_t end = i;
    while (end < lines.size() && !is_blank(lines[end]) && starts_with_pipe(lines[end])) {
        ++end;
    }
    return end;
}

// join_table_rows returns early when the text has no pipe and would leave CR LF in place, so the
// line ends are unified here first. A CR without an LF stays.
std::string normalized(std::string_view text) {
    if (text.find('\r') == std::string_view::npos) {
        return join_table_rows(text);
    }
    return join_table_rows(text::replace_all(text, "\r\n", "\n"));
}

// css is written as it is between double quotes, so a caller must not pass a raw double quote in
// it; font_css uses &quot; for that reason.
void append_styled_open(std::string& out, std::string_view tag, std::string_view css) {
    out.append("<").append(tag).append(" style=\"").append(css).append("\">");
}

// The shared line loop. handle_line gets the output, then either the finished HTML of a table with
// an empty line, or no table and the raw line. It is called in text order, so it can keep state
// such as the current alignment, but it is not told when the text ends.
template <typename Handle>
std::string render_lines(std::string_view text, Handle&& handle_line) {
    if (text.empty()) {
        return {};
    }
    std::string joined = normalized(regex::valid_utf8(text));
    regex::ValidatedScope validated;
    // These views point into joined, which therefore has to stay alive and unchanged for the whole
    // loop.
    auto lines = split_lines(joined);
    std::string out;
    // Tags and inline styles make the HTML several times the text; one allocation up front spares the
    // copies of a growing buffer.
    out.reserve(joined.size() * 4 + lines.size() * 64);
    for (std::size_t i = 0; i < lines.size();) {
        // A rule line gives no output and no callback, so a group or alignment kept by the
        // callback runs on across it.
        if (is_rule_line(lines[i])) {
            ++i;
            continue;
        }
        if (auto end = table_end(lines, i)) {
            std::span<const std::string_view> candidate(lines.data() + i, *end - i);
            // When the range is refused, only the current line is handed on as text; the lines
            // after it are looked at afresh.
            if (auto table = parse_table(candidate)) {
                handle_line(out, std::optional<std::string>(table_html(*table)), std::string_view{});
                i = *end;
                continue;
            }
        }
        handle_line(out, std::optional<std::string>{}, lines[i]);
        ++i;
    }
    return out;
}

std::string table_element(const std::string& rows) {
    return R"(<table style="border-collapse:collapse;margin:8px 0">)" + rows + "</table>";
}

}  // namespace

std::string escape(std::string_view text) {
    return text::escape_html(text);
}

// "::center Hello" gives Center and the rest "Hello", with one blank after the word removed.
// "::centered" gives none, because the word must end there. The rest is a view into line.
std::optional<MarkedLine> split_alignment(std::string_view line) {
    // Every marker holds "::"; most lines have none and skip the search.
    if (line.find("::") == std::string_view::npos) {
        return std::nullopt;
    }
    auto match = patterns().align_marker.find(line);
    if (!match) {
        return std::nullopt;
    }
    std::string_view word = match->group(1);
    // "::left" keeps the empty alignment set here, yet a MarkedLine is still returned. That is how
    // callers tell an explicit return to the left from a line without a marker.
    MarkedLine marked{std::nullopt, line.substr(match->end())};
    if (word == "center") {
        marked.alignment = Alignment::Center;
    } else if (word == "right") {
        marked.alignment = Alignment::Right;
    } else if (word == "justify") {
        marked.alignment = Alignment::Justify;
    }
    return marked;
}

// Tries a heading first and returns it in bold. Otherwise it strips one quote sign and then looks
// for a list mark, so "> - a" ends as "- a". List marks are kept as text, and leading white space
// is lost. The patterns have to see the raw line, because escaping would turn the ">" of a quote
// into an entity.
std::string render_line_body(std::string_view line) {
    const Patterns& p = patterns();
    std::string_view t = text::trim_start(line);
    // The line patterns are anchored: their first character decides whether they can match.
    auto first_is = [](std::string_view s, std::string_view set) {
        return !s.empty() && set.find(s.front()) != std::string_view::npos;
    };
    if (auto heading = first_is(t, "#") ? p.heading_line.find(t) : std::nullopt) {
        return "<strong>" + render_inline(escape(heading->group(1))) + "</strong>";
    }
    std::string_view s = t;
    if (auto quote = first_is(t, ">") ? p.quote_prefix.find(t) : std::nullopt) {
        s = t.substr(quote->end());
    }
    std::string prefix;
    std::string_view body = s;
    // The mark is kept apart from the body so that render_inline never sees it: in "* a *b" the
    // leading star would pair with the second one and put " a " in italics.
    if (auto item = first_is(s, "-*+") ? p.bullet_item.find(s) : std::nullopt) {
        prefix = std::string(item->group(1)) + " ";
        body = item->group(2);
    } else if (auto numbered = first_is(s, "0123456789") ? p.numbered_item.find(s) : std::nullopt) {
        prefix = std::string(numbered->group(1)) + " ";
        body = numbered->group(2);
    }
    return escape(prefix) + render_inline(escape(body));
}

// Renders one line outside any block, so an alignment marker is removed but has no effect on the
// result. line is a view into valid, which must live until the HTML is built.
std::string render_line(std::string_view raw, bool i_tags) {
    std::string valid = regex::valid_utf8(raw);
    regex::ValidatedScope validated;
    std::string_view line = valid;
    if (auto marked = split_alignment(line)) {
        line = marked->rest;
    }
    std::string html = render_line_body(line);
    return i_tags ? to_i_tags(html) : html;
}

// Expects text that is already escaped. The text is cut at the colour markers and each piece is
// formatted alone, so emphasis cannot span a marker: the stars in "**a%red%b**" stay as they are.
// Colours last until changed or switched off, at most to the end of this string.
std::string render_inline(std::string_view escaped) {
    std::string out;
    out.reserve(escaped.size() + 16);
    std::optional<Colour> text_colour;
    std::optional<Colour> background;
    std::size_t pos = 0;
    // Markers hold "%": a segment without one skips the search.
    while (escaped.find('%', pos) != std::string_view::npos) {
        auto marker = patterns().color_marker.find(escaped, pos);
        if (!marker) {
            break;
        }
        styled_segment(out, escaped.substr(pos, marker->start() - pos), text_colour, background);
        Colour colour = colour_named(marker->group(2));
        std::optional<Colour>& slot = marker->has(1) ? background : text_colour;
        // Repeating a colour switches it off, while another colour replaces it. In
        // "%blue%x%blue%y" x is blue and y has no colour; in "%blue%x%red%y" y is red. Text and
        // background have separate slots, so each is switched alone.
        slot = slot == colour ? std::nullopt : std::optional<Colour>(colour);
        pos = marker->end();
    }
    styled_segment(out, escaped.substr(pos), text_colour, background);
    return out;
}

// An empty piece writes nothing, so two markers in a row leave no empty span. The rules run on a
// copy of the piece before the span is put around it, so they never touch the style text.
void styled_segment(std::string& out, std::string_view segment, std::optional<Colour> text_colour,
                    std::optional<Colour> background) {
    if (segment.empty()) {
        return;
    }
    std::string formatted(segment);
    regex::apply_all(patterns().inline_rules, formatted);
    std::string css;
    if (background) {
        css.append("background-color:").append(shade(*background).background);
    }
    if (text_colour) {
        css.append(css.empty() ? "" : ";").append("color:").append(shade(*text_colour).text);
    }
    if (css.empty()) {
        out.append(formatted);
        return;
    }
    append_styled_open(out, "span", css);
    out.append(formatted).append("</span>");
}

// Rewrites <em> as <i>, and moves the italic tag outside the bold one where bold, italic and
// underline are combined. That pattern has to run before the plain replacements, as it would find
// no <em> after them.
std::string to_i_tags(std::string_view html) {
    if (html.find("<em>") == std::string_view::npos && html.find("</em>") == std::string_view::npos) {
        return std::string(html);
    }
    const Patterns& p = patterns();
    std::string out = p.strong_em_u.replace_all(html, "<i><strong><u>$1</u></strong></i>");
    out = p.em_u.replace_all(out, "<i><u>$1</u></i>");
    out = text::replace_all(out, "<em>", "<i>");
    return text::replace_all(out, "</em>", "</i>");
}

// Puts a table row that is spread over several lines back on one line, so that the table code can
// work line by line. "| a | b" followed by "c |" becomes "| a | b<br>c |"; render_cell later reads
// that <br> as a line break.
std::string join_table_rows(std::string_view text) {
    if (text.find('|') == std::string_view::npos) {
        return std::string(text);
    }
    std::string unified = text::replace_all(text, "\r\n", "\n");
    auto lines = split_lines(unified);
    std::string out;
    out.reserve(unified.size());
    auto closes_row = [](std::string_view line) {
        std::string_view end = text::trim_end(line);
        return !end.empty() && end.ends_with('|');
    };
    for (std::size_t i = 0; i < lines.size();) {
        if (i > 0) {
            out.push_back('\n');
        }
        std::string_view trimmed = text::trim(lines[i]);
        std::optional<std::size_t> close;
        // Only a line that opens with a pipe and does not end with one starts a search. If no
        // later line ends with a pipe, close stays empty and the line is copied unchanged.
        if (!trimmed.empty() && trimmed.starts_with('|') && !trimmed.ends_with('|') && i + 1 < lines.size()) {
            for (std::size_t j = i + 1; j < lines.size() && !close; ++j) {
                if (closes_row(lines[j])) {
                    close = j;
                }
            }
        }
        if (!close) {
            out.append(lines[i]);
            ++i;
            continue;
        }
        bool first = true;
        for (std::size_t k = i; k <= *close; ++k) {
            // Pieces are trimmed and blank lines inside the row are dropped, so they add no extra
            // <br>.
            std::string_view piece = text::trim(lines[k]);
            if (piece.empty()) {
                continue;
            }
            out.append(first ? "" : "<br>").append(piece);
            first = false;
        }
        i = *close + 1;
    }
    return out;
}

bool is_separator_cell(std::string_view cell) {
    return patterns().separator_cell.matches(cell);
}

// Every cell must be dashes with an optional colon at either end, as in "|---|:-:|". The search
// for a dash is a cheap way out for ordinary rows.
bool is_separator_row(std::string_view line) {
    if (line.find('-') == std::string_view::npos) {
        return false;
    }
    auto cells = cells_of(line);
    return std::all_of(cells.begin(), cells.end(),
                       [](const std::string& cell) { return is_separator_cell(cell); });
}

// Blank lines are dropped before the first two lines are judged as header and separator. The
// separator itself is left out of the result: "| a |", "|---|", "| 1 |" gives the rows "a" and
// "1". A header with no data rows is still a table.
std::optional<Table> parse_table(std::span<const std::string_view> lines) {
    auto kept = non_blank_lines(lines);
    if (kept.size() < 2 || !starts_with_pipe(kept[0]) || !is_separator_row(kept[1])) {
        return std::nullopt;
    }
    std::vector<std::string_view> rows{kept[0]};
    rows.insert(rows.end(), kept.begin() + 2, kept.end());
    return table_rows(rows);
}

// Rows keep the number of cells they were written with; short rows are not padded to the width of
// the header.
Table table_rows(std::span<const std::string_view> rows) {
    Table table;
    table.reserve(rows.size());
    for (std::string_view row : rows) {
        table.push_back(cells_of(row));
    }
    return table;
}

// The header has no special place in Table, so it is rendered with the same td cells as the other
// rows.
std::string table_html(const Table& table) {
    std::string rows;
    for (const Row& row : table) {
        rows.append("<tr>").append(row_html(row)).append("</tr>");
    }
    return table_element(rows);
}

std::string row_html(const Row& row) {
    std::string out;
    for (const std::string& cell : row) {
        out.append(R"(<td style="padding:2px 10px 2px 0;vertical-align:top">)")
            .append(render_cell(cell))
            .append("</td>");
    }
    return out;
}

// Splits at <br> tags before escaping, because escaping would turn them into visible text. "<BR
// />" counts too and is written back as "<br>". Each piece is rendered alone, so a colour or
// emphasis does not carry over a break.
std::string render_cell(std::string_view cell) {
    std::string out;
    std::size_t pos = 0;
    while (cell.find('<', pos) != std::string_view::npos) {
        auto br = patterns().br_tag.find(cell, pos);
        if (!br) {
            break;
        }
        out.append(render_inline(escape(cell.substr(pos, br->start() - pos)))).append("<br>");
        pos = br->end();
    }
    out.append(render_inline(escape(cell.substr(pos))));
    return out;
}

// Writes the collected lines as one div and empties the group, so a second call adds nothing. The
// alignment is passed by value: the caller has to reset or change its own.
void flush_group(std::string& out, std::vector<std::string>& group, std::optional<Alignment> alignment) {
    if (group.empty()) {
        return;
    }
    if (alignment) {
        out.append(R"(<div style="text-align:)").append(keyword(*alignment)).append("\">");
    } else {
        out.append("<div>");
    }
    // Only a group of one empty line joins to nothing; it still needs a break to take up a line.
    if (group.size() == 1 && group[0].empty()) {
        out.append("<br/>");
    } else {
        for (std::size_t i = 0; i < group.size(); ++i) {
            out.append(i > 0 ? "<br>" : "").append(group[i]);
        }
    }
    out.append("</div>");
    group.clear();
}

// html must already be escaped. An empty paragraph gets a no-break space, since it would otherwise
// have no height and the blank line would vanish. The margins are zero so that paragraphs follow
// each other like lines.
std::string paragraph(std::string_view html, std::optional<Alignment> alignment) {
    std::string css = "margin-top:0;margin-bottom:0";
    if (alignment) {
        css.append(";text-align:").append(keyword(*alignment));
    }
    std::string out;
    append_styled_open(out, "p", css);
    out.append(html.empty() ? "\u00A0" : to_i_tags(html)).append("</p>");
    return out;
}

// Gathers neighbouring lines of the same alignment into one div. "::center A", "B", "", "C" gives
// a centred div with A<br>B and then a plain div with C: B inherits the alignment, and the blank
// line ends it.
std::string render_blocks(std::string_view text) {
    std::vector<std::string> group;
    std::optional<Alignment> current;
    std::string out =
        render_lines(text, [&](std::string& html, std::optional<std::string> table, std::string_view line) {
            if (table) {
                // The lines gathered so far are written before the table, to keep the order of the
                // text. A table also ends the running alignment.
                flush_group(html, group, current);
                html.append(*table);
                current.reset();
                return;
            }
            if (auto marked = split_alignment(line)) {
                // The flush has to happen while current still holds the old alignment, since the
                // gathered lines belong to it. A marker with the same alignment simply goes on
                // with the group.
                if (marked->alignment != current) {
                    flush_group(html, group, current);
                }
                // A marker alone on its line adds no empty line; it only sets the alignment for
                // the lines below.
                if (!is_blank(marked->rest)) {
                    group.push_back(render_line_body(marked->rest));
                }
                current = marked->alignment;
                return;
            }
            // Within an aligned run a blank line only closes the run and leaves no trace. Without
            // an alignment it falls through and is added to the group as an empty line.
            if (current && is_blank(line)) {
                flush_group(html, group, current);
                current.reset();
                return;
            }
            group.push_back(render_line_body(line));
        });
    // render_lines does not report the end of the text, so the last group is written here.
    if (!text.empty()) {
        flush_group(out, group, current);
    }
    return out;
}

// Gives one p element per line instead of grouped divs. An alignment marker holds for the
// following lines until another marker, a table or a blank line; unlike in render_blocks, that
// blank line is itself written, as an empty paragraph.
std::string render_paragraphs(std::string_view text) {
    std::optional<Alignment> current;
    return render_lines(text, [&](std::string& out, std::optional<std::string> table, std::string_view line) {
        if (table) {
            out.append(*table);
            current.reset();
            return;
        }
        if (auto marked = split_alignment(line)) {
            // Justify is treated as no alignment here, whereas render_blocks writes it out.
            current = marked->alignment == Alignment::Justify ? std::nullopt : marked->alignment;
            if (!is_blank(marked->rest)) {
                out.append(paragraph(render_line_body(marked->rest), current));
            }
            return;
        }
        if (is_blank(line)) {
            out.append(paragraph("", std::nullopt));
            current.reset();
            return;
        }
        out.append(paragraph(render_line_body(line), current));
    });
}

// Builds the declarations for a style attribute, or none when neither value can be used. Calibri
// at 10.5 gives "font-family: Calibri, &quot;Segoe UI&quot;, sans-serif; font-size: 10.5pt". The
// stack lookup is exact, including case; other names are used alone. For these, quotes are
// replaced after escaping, because escaping afterwards would damage the "&" of the entity.
std::optional<std::string> font_css(const ReportFont& font) {
    // Families with a fuller CSS stack; the quotes are entities because the CSS sits in an attribute.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kStacks{{
        {"Arial", "Arial, Helvetica, sans-serif"},
        {"Helvetica", "Helvetica, Arial, sans-serif"},
        {"Verdana", "Verdana, Geneva, sans-serif"},
        {"Georgia", "Georgia, &quot;Times New Roman&quot;, serif"},
        {"Times New Roman", "&quot;Times New Roman&quot;, Times, serif"},
        {"Microsoft Sans Serif", "&quot;Microsoft Sans Serif&quot;, Tahoma, Arial, sans-serif"},
        {"Calibri", "Calibri, &quot;Segoe UI&quot;, sans-serif"},
    }};
    std::vector<std::string> declarations;
    if (font.family) {
        auto stack = std::find_if(kStacks.begin(), kStacks.end(),
                                  [&](const auto& entry) { return entry.first == *font.family; });
        // The family comes from the service and lands inside style="...": escaped, a quote or ">" in it
        // cannot close the attribute or open a tag.
        std::string family = stack != kStacks.end() ? std::string(stack->second)
                                                    : text::replace_all(escape(*font.family), "\"", "&quot;");
        declarations.push_back("font-family: " + family);
    }
    // Infinity and NaN would be printed as words, which are no CSS size.
    if (font.size && std::isfinite(*font.size)) {
        // Fixed notation writes out every zero, so a very large or very small double takes more
        // than 300 characters; 400 is enough for all of them. to_chars ignores the locale, so the
        // decimal sign stays a point.
        char buffer[400];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, *font.size, std::chars_format::fixed);
        declarations.push_back("font-size: " + std::string(buffer, result.ptr) + "pt");
    }
    if (declarations.empty()) {
        return std::nullopt;
    }
    return join(declarations, "; ");
}

namespace {

// Without any usable font value the HTML comes back unwrapped rather than in an empty element.
std::string wrapped_in_font(std::string_view tag, const ReportFont& font, std::string_view html) {
    auto css = font_css(font);
    if (!css) {
        return std::string(html);
    }
    std::string out;
    append_styled_open(out, tag, *css);
    return out.append(html).append("</").append(tag).append(">");
}

}  // namespace

std::string font_span(const ReportFont& font, std::string_view html) {
    return wrapped_in_font("span", font, html);
}

std::string font_div(const ReportFont& font, std::string_view html) {
    return wrapped_in_font("div", font, html);
}

// The lines arrive already escaped and skip render_inline, so stars, pipes and colour markers show
// as typed.
std::string plain_text_html(std::string_view text) {
    return "<div>" + join(text::split_escaped_lines(text), "<br>") + "</div>";
}

// An empty line becomes a paragraph with a no-break space, so blank lines keep their height.
std::string plain_text_paragraphs(std::string_view text) {
    std::string out;
    for (const std::string& line : text::split_escaped_lines(text)) {
        out.append(paragraph(line, std::nullopt));
    }
    return out;
}

// Puts a span that resets weight, style and decoration inside each paragraph, then removes the p
// tags of the last one if the result ends with it. "<p>a</p><p>b</p>" becomes a p around the span
// with a, followed by the bare span with b.
std::string reset_inherited_style(std::string_view html) {
    std::string out;
    out.reserve(html.size() + 64);
    std::size_t pos = 0;
    while (true) {
        std::size_t open = html.find("<p", pos);
        // A failed search is passed down the chain as npos, so the single test of close below
        // covers a missing opening tag, an unfinished tag and a missing end tag. The remaining
        // text is then copied as it is.
        std::size_t tag_end = open == std::string_view::npos ? open : html.find('>', open);
        std::size_t close = tag_end == std::string_view::npos ? tag_end : html.find("</p>", tag_end + 1);
        if (close == std::string_view::npos) {
            out.append(html.substr(pos));
            break;
        }
        out.append(html.substr(pos, tag_end + 1 - pos))
            .append(kResetSpan)
            .append(html.substr(tag_end + 1, close - tag_end - 1))
            .append("</span></p>");
        pos = close + 4;
    }
    // Text or another element after the last paragraph means that every p tag stays.
    if (!out.ends_with("</p>")) {
        return out;
    }
    std::string_view body = std::string_view(out).substr(0, out.size() - 4);
    std::size_t last = body.rfind("<p");
    std::size_t last_end = last == std::string_view::npos ? last : body.find('>', last);
    if (last_end == std::string_view::npos) {
        return out;
    }
    // body already lacks the final "</p>", so leaving out the opening tag removes the pair and
    // keeps what is between.
    return std::string(body.substr(0, last)) + std::string(body.substr(last_end + 1));
}

}  // namespace tavorin::report_html
