/*
 * Renders the service's report text dialect as HTML with inline styles. render_blocks() and
 * render_paragraphs() share render_lines(), which repairs the UTF-8, joins table rows broken over
 * lines, drops rule lines and hands over one table or one line at a time; they differ in how they
 * group lines and carry alignment. A line goes from append_line_body() to append_inline(), which
 * cuts it at colour markers, and on to append_segment(), which applies the emphasis rules. Text is
 * escaped before those rules run, so the tags they write survive. The font functions wrap HTML
 * that is already finished.
 */
#include "core/report/report_html.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "core/base/text.h"
#include "core/report/regex.h"

namespace tavorin {

// A missing member, a wrong type, an empty name or a size of 0 or less leaves the field at its
// ReportFont default.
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

struct Patterns {
    Pattern align_marker{R"(^\s*::(left|center|right|justify)\b[ \t]?)"};
    Pattern separator_cell{R"(^:?-+:?$)"};
    Pattern br_tag{R"((?i)<br\s*/?>)"};
    Pattern heading_line{R"(^#{1,6}\s+(.*)$)"};
    Pattern quote_prefix{R"(^>\s?)"};
    Pattern bullet_item{R"(^([-*+])\s+(.*)$)"};
    Pattern numbered_item{R"(^([0-9]+[.)])\s+(.*)$)"};
    // Lower case only, so "%Red%" stays as text. Group 1 tells a background from a text colour.
    Pattern color_marker{R"(%(bg-)?(blue|yellow|red|white)%)"};
    // The order matters. "**" runs before "*", which would otherwise take the inner stars of
    // "**a**" and leave one on each side. Images run before links, or "![alt](u)" would leave
    // "!alt". "***a***" has no rule of its own: "**" makes the inner part strong and "*" then
    // wraps that in em. The third member must occur in every possible match, since apply_all()
    // skips the rule on text without it.
    regex::Rewrite inline_rules[13] = {
        {Pattern{R"(\+\+\*\*\*([^*]+)\*\*\*\+\+)"}, "<strong><em><u>$1</u></em></strong>", "++***"},
        {Pattern{R"(\*\*\*\+\+([^+]+)\+\+\*\*\*)"}, "<strong><em><u>$1</u></em></strong>", "***++"},
        {Pattern{R"(\*\*\+\+([^+]+)\+\+\*\*)"}, "<strong><u>$1</u></strong>", "**++"},
        {Pattern{R"(\+\+\*\*([^*]+)\*\*\+\+)"}, "<strong><u>$1</u></strong>", "++**"},
        {Pattern{R"(\*\+\+([^+]+)\+\+\*)"}, "<em><u>$1</u></em>", "*++"},
        {Pattern{R"(\+\+\*([^*]+)\*\+\+)"}, "<em><u>$1</u></em>", "++*"},
        {Pattern{R"(\+\+([^+]+)\+\+)"}, "<u>$1</u>", "++"},
        {Pattern{R"(\*\*([^*]+)\*\*)"}, "<strong>$1</strong>", "**"},
        {Pattern{R"(__([^_]+)__)"}, "<strong>$1</strong>", "__"},
        {Pattern{R"(\*([^*]+)\*)"}, "<em>$1</em>", "*"},
        {Pattern{R"(`([^`]+)`)"}, "<code>$1</code>", "`"},
        {Pattern{R"(!\[([^\]]*)\]\([^)]*\))"}, "$1", "!["},
        {Pattern{R"(\[([^\]]+)\]\([^)]*\))"}, "$1", "]("},
    };
    Pattern strong_em_u{R"(<strong><em><u>([\s\S]*?)</u></em></strong>)"};
    Pattern em_u{R"(<em><u>([\s\S]*?)</u></em>)"};
};

const Patterns& patterns() {
    // Built on the first call, by one thread while others wait, and only read afterwards.
    static const Patterns compiled;
    return compiled;
}

constexpr std::string_view kResetSpan =
    R"(<span style="font-weight:normal;font-style:normal;text-decoration:none">)";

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
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t lf; (lf = text.find('\n', start)) != std::string_view::npos; start = lf + 1) {
        lines.push_back(text.substr(start, lf - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

// A byte below 0x80 other than ASCII white space: a whole character that no trimming removes.
bool is_ascii_text(char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != ' ' && (c < '\t' || c > '\r');
}

// Most lines start and end on such a byte; they are taken as they are instead of decoded.
std::string_view trimmed_start(std::string_view line) {
    return !line.empty() && is_ascii_text(line.front()) ? line : text::trim_start(line);
}

std::string_view trimmed(std::string_view line) {
    return !line.empty() && is_ascii_text(line.front()) && is_ascii_text(line.back()) ? line
                                                                                      : text::trim(line);
}

bool is_blank(std::string_view line) {
    return trimmed_start(line).empty();
}

bool starts_with_pipe(std::string_view line) {
    return trimmed_start(line).starts_with('|');
}

// Three or more of one of "-", "*", "_" with only white space around them.
bool is_rule_line(std::string_view line) {
    std::string_view start = trimmed_start(line);
    if (start.empty() || (start[0] != '-' && start[0] != '*' && start[0] != '_')) {
        return false;
    }
    // Only the ends are trimmed: "- - -" has inner spaces and is no rule, "**" is too short,
    // "_____" is one.
    std::string_view body = text::trim_end(start);
    if (body.size() < 3) {
        return false;
    }
    return std::all_of(body.begin(), body.end(), [&](char c) { return c == body[0]; });
}

// The cells of a row: one pipe removed at each end, split at the others, each cell trimmed.
std::vector<std::string> cells_of(std::string_view line) {
    // "| a | b |" gives "a" and "b". One pipe goes at each end, so the second one in "|| a |"
    // still counts as a separator.
    std::string_view body = trimmed(line);
    if (body.starts_with('|')) {
        body.remove_prefix(1);
    }
    if (!body.empty() && body.ends_with('|')) {
        body.remove_suffix(1);
    }
    return text::split_trimmed(body, '|');
}

// Where a table starting at line i ends (exclusive), or none when no table starts there: a pipe row,
// then a separator row that also starts with a pipe, then the pipe rows up to a blank line or text.
std::optional<std::size_t> table_end(const std::vector<std::string_view>& lines, std::size_t i) {
    if (!starts_with_pipe(lines[i]) || i + 1 >= lines.size() || !is_separator_row(lines[i + 1])) {
        return std::nullopt;
    }
    std::size_t end = i;
    while (end < lines.size() && !is_blank(lines[end]) && starts_with_pipe(lines[end])) {
        ++end;
    }
    // is_separator_row() also accepts "---" without a pipe. The loop stops at such a line, which
    // leaves a length of 1 and so no table.
    return end - i >= 2 ? std::optional<std::size_t>(end) : std::nullopt;
}

// The table of non-blank lines whose second one is the separator row, which gives no row.
Table header_and_body(std::span<const std::string_view> kept) {
    // Needs at least two lines, which table_end() guarantees. Of three lines, the first and the
    // third become rows.
    std::vector<std::string_view> rows{kept[0]};
    rows.insert(rows.end(), kept.begin() + 2, kept.end());
    return table_rows(rows);
}

std::string normalized(std::string text) {
    if (text.find('\r') != std::string::npos) {
        text = text::replace_all(text, "\r\n", "\n");
    }
    return text.find('|') == std::string::npos ? text : join_table_rows(text);
}

void append_styled_open(std::string& out, std::string_view tag, std::string_view css) {
    // css goes in as it is, between double quotes, so it must not contain one; font_css() writes
    // its quotes as entities.
    out.append("<").append(tag).append(" style=\"").append(css).append("\">");
}

// Buffers reused by every line of one rendering, so that a line needs no allocation of its own.
struct Scratch {
    std::string formatted;  // a segment going through the inline rules
    std::string rewritten;  // where the rules write their output
    std::string line;       // one line's HTML before it is wrapped
};

// The HTML-escaped text; most text has nothing to escape and is used as it stands.
struct Escaped {
    // view refers either to raw, which must outlive this object, or to the object's own copy.
    // Copying or moving an Escaped could leave view on the old object's text, so it is used in
    // place.
    explicit Escaped(std::string_view raw) : view(raw) {
        // One pass over the bytes; find_first_of would search the set once per byte.
        if (std::any_of(raw.begin(), raw.end(), [](char c) { return c == '&' || c == '<' || c == '>'; })) {
            copy = text::escape_html(raw);
            view = copy;
        }
    }
    std::string copy;
    std::string_view view;
};

// Runs the rules over one stretch with a single colour state. Emphasis therefore cannot cross a
// colour marker: in "**a %red%b**" the stars stay as text. segment must not point into the two
// buffers of scratch that are overwritten here.
void append_segment(std::string& out, std::string_view segment, std::optional<Colour> text_colour,
                    std::optional<Colour> background, Scratch& scratch) {
    if (segment.empty()) {
        return;
    }
    std::string& formatted = scratch.formatted;
    formatted.assign(segment);
    regex::apply_all(patterns().inline_rules, formatted, scratch.rewritten);
    if (!background && !text_colour) {
        out.append(formatted);
        return;
    }
    out.append("<span style=\"");
    if (background) {
        out.append("background-color:").append(shade(*background).background);
    }
    if (text_colour) {
        out.append(background ? ";" : "").append("color:").append(shade(*text_colour).text);
    }
    out.append("\">").append(formatted).append("</span>");
}

// Each marker switches its slot: a new colour replaces the one in force, the same colour again
// turns it off. In "%red%a%blue%b%blue%c" a is red, b is blue and c is plain, not red again. Text
// and background have separate slots, and both start unset in each call, so no colour carries over
// to the next line.
void append_inline(std::string& out, std::string_view escaped, Scratch& scratch) {
    std::optional<Colour> text_colour;
    std::optional<Colour> background;
    std::size_t pos = 0;
    // Markers hold "%": a segment without one skips the search.
    while (escaped.find('%', pos) != std::string_view::npos) {
        auto marker = patterns().color_marker.find(escaped, pos);
        if (!marker) {
            break;
        }
        // find() copied its offsets into the Match, so the searches made in here do not disturb
        // marker.
        append_segment(out, escaped.substr(pos, marker->start() - pos), text_colour, background, scratch);
        Colour colour = colour_named(marker->group(2));
        std::optional<Colour>& slot = marker->has(1) ? background : text_colour;
        slot = slot == colour ? std::nullopt : std::optional<Colour>(colour);
        pos = marker->end();
    }
    append_segment(out, escaped.substr(pos), text_colour, background, scratch);
}

// Looks for heading, quote and list marks in the raw text and escapes what remains, because
// escaping first would turn the ">" of a quote into an entity. Indentation is dropped. A quote can
// hold a list item: "> - a" gives "- a", with the inline rules applied to "a". A heading mark
// behind a quote mark stays as text.
void append_line_body(std::string& out, std::string_view line, Scratch& scratch) {
    const Patterns& p = patterns();
    std::string_view t = trimmed_start(line);
    // The line patterns are anchored: their first character decides whether they can match.
    auto first_is = [](std::string_view s, std::string_view set) {
        return !s.empty() && set.find(s.front()) != std::string_view::npos;
    };
    if (auto heading = first_is(t, "#") ? p.heading_line.find(t) : std::nullopt) {
        out.append("<strong>");
        append_inline(out, Escaped(heading->group(1)).view, scratch);
        out.append("</strong>");
        return;
    }
    std::string_view s = t;
    if (auto quote = first_is(t, ">") ? p.quote_prefix.find(t) : std::nullopt) {
        s = t.substr(quote->end());
    }
    std::string_view body = s;
    // A list marker is made of "-*+", digits, "." and ")": nothing to escape.
    if (auto item = first_is(s, "-*+") ? p.bullet_item.find(s) : std::nullopt) {
        out.append(item->group(1)).append(" ");
        body = item->group(2);
    } else if (auto numbered = first_is(s, "0123456789") ? p.numbered_item.find(s) : std::nullopt) {
        out.append(numbered->group(1)).append(" ");
        body = numbered->group(2);
    }
    append_inline(out, Escaped(body).view, scratch);
}

bool has_em(std::string_view html) {
    return html.find("<em>") != std::string_view::npos || html.find("</em>") != std::string_view::npos;
}

void append_paragraph(std::string& out, std::string_view html, std::optional<Alignment> alignment) {
    out.append(R"(<p style="margin-top:0;margin-bottom:0)");
    if (alignment) {
        out.append(";text-align:").append(keyword(*alignment));
    }
    out.append("\">");
    // A no-break space keeps an empty paragraph one line high; browsers collapse one without
    // content.
    if (html.empty()) {
        out.append("\u00A0");
    } else if (has_em(html)) {
        out.append(to_i_tags(html));
    } else {
        out.append(html);
    }
    out.append("</p>");
}

// Cuts the cell at its br tags before escaping, which would turn them into visible text.
// join_table_rows() puts such tags where a row ran over several lines; ones typed in the text work
// too. Each piece goes through append_inline() on its own, so colour and emphasis end at the
// break.
void append_cell(std::string& out, std::string_view cell, Scratch& scratch) {
    std::size_t pos = 0;
    while (cell.find('<', pos) != std::string_view::npos) {
        auto br = patterns().br_tag.find(cell, pos);
        if (!br) {
            break;
        }
        append_inline(out, Escaped(cell.substr(pos, br->start() - pos)).view, scratch);
        out.append("<br>");
        pos = br->end();
    }
    append_inline(out, Escaped(cell.substr(pos)).view, scratch);
}

void append_row(std::string& out, const Row& row, Scratch& scratch) {
    for (const std::string& cell : row) {
        out.append(R"(<td style="padding:2px 10px 2px 0;vertical-align:top">)");
        append_cell(out, cell, scratch);
        out.append("</td>");
    }
}

void append_table(std::string& out, const Table& table, Scratch& scratch) {
    out.append(R"(<table style="border-collapse:collapse;margin:8px 0">)");
    for (const Row& row : table) {
        out.append("<tr>");
        append_row(out, row, scratch);
        out.append("</tr>");
    }
    out.append("</table>");
}

void append_div(std::string& out, std::string_view joined, bool one_empty_line,
                const std::optional<Alignment>& alignment) {
    if (alignment) {
        out.append(R"(<div style="text-align:)").append(keyword(*alignment)).append("\">");
    } else {
        out.append("<div>");
    }
    // Only a group of one empty line joins to nothing; it still needs a break to take up a line.
    out.append(one_empty_line ? "<br/>" : joined).append("</div>");
}

// The lines of one `div`, rendered and joined as they come.
struct Group {
    std::string html;
    // Tells an empty group, which writes nothing, from one holding a single empty line, which
    // writes a div with a break; html is empty in both.
    std::size_t lines = 0;

    void add(std::string_view line, Scratch& scratch) {
        if (lines++ > 0) {
            html.append("<br>");
        }
        append_line_body(html, line, scratch);
    }
    // The alignment given applies to all lines collected so far, so callers flush before they
    // change theirs.
    void flush(std::string& out, const std::optional<Alignment>& alignment) {
        if (lines == 0) {
            return;
        }
        append_div(out, html, lines == 1 && html.empty(), alignment);
        html.clear();
        lines = 0;
    }
};

template <typename Handle>
std::string render_lines(std::string_view text, Handle&& handle_line) {
    if (text.empty()) {
        return {};
    }
    // Owns the text that lines and the views given to handle_line point into; a handler must not
    // keep them after the return.
    std::string joined = normalized(regex::valid_utf8(text));
    Scratch scratch;
    // Opened only now that the text has been repaired; the lines searched below are cut from it.
    regex::ValidatedScope validated;
    auto lines = split_lines(joined);
    std::string out;
    // Tags and inline styles make the HTML several times the text; one allocation up front spares the
    // copies of a growing buffer.
    out.reserve(joined.size() * 4 + lines.size() * 64);
    for (std::size_t i = 0; i < lines.size();) {
        // A rule is dropped without telling the handler: "a", "---", "b" reach render_blocks() as
        // two neighbouring lines and share one div.
        if (is_rule_line(lines[i])) {
            ++i;
            continue;
        }
        if (auto end = table_end(lines, i)) {
            Table table = header_and_body(std::span<const std::string_view>(lines.data() + i, *end - i));
            handle_line(out, &table, std::string_view{}, scratch);
            i = *end;
            continue;
        }
        handle_line(out, nullptr, lines[i], scratch);
        ++i;
    }
    return out;
}

}  // namespace

std::string escape(std::string_view text) {
    return text::escape_html(text);
}

// An empty result means no marker. A result whose alignment is empty means "::left", which ends an
// earlier alignment. "::center Title" gives Center and "Title". rest points into line.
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

std::string render_line_body(std::string_view line) {
    Scratch scratch;
    std::string out;
    append_line_body(out, line, scratch);
    return out;
}

// Renders a single line without a wrapper. An alignment marker is removed and its value dropped.
// valid must stay alive, as line points into it.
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

std::string to_i_tags(std::string_view html) {
    if (!has_em(html)) {
        return std::string(html);
    }
    const Patterns& p = patterns();
    // The triple nesting goes first, since the next pattern also matches its inner part and would
    // leave strong on the outside instead of i.
    std::string out = p.strong_em_u.replace_all(html, "<i><strong><u>$1</u></strong></i>");
    out = p.em_u.replace_all(out, "<i><u>$1</u></i>");
    out = text::replace_all(out, "<em>", "<i>");
    return text::replace_all(out, "</em>", "</i>");
}

// Puts a table row that was broken over several lines back on one. A row is open when it starts
// with a pipe and does not end with one; it takes in the lines up to the next one that ends with a
// pipe. "| a | b" followed by "more |" becomes one line with a br tag between "b" and "more |".
// With no closing line the row stays as it is.
std::string join_table_rows(std::string_view text) {
    if (text.find('|') == std::string_view::npos) {
        return std::string(text);
    }
    std::string unified;
    if (text.find('\r') != std::string_view::npos) {
        unified = text::replace_all(text, "\r\n", "\n");
        text = unified;
    }
    auto lines = split_lines(text);
    std::string out;
    out.reserve(text.size());
    auto closes_row = [](std::string_view line) {
        std::string_view end = text::trim_end(line);
        return !end.empty() && end.ends_with('|');
    };
    // The next closing line after each line, found once: a search from every open row would take
    // quadratic time over many rows that never close.
    constexpr std::size_t none = std::string_view::npos;
    std::vector<std::size_t> next_close(lines.size(), none);
    // Runs backwards so that each entry can take over its successor's answer. The last line has
    // nothing after it and keeps none.
    for (std::size_t j = lines.size(); j-- > 1;) {
        next_close[j - 1] = closes_row(lines[j]) ? j : next_close[j];
    }
    for (std::size_t i = 0; i < lines.size();) {
        if (i > 0) {
            out.push_back('\n');
        }
        std::string_view line = trimmed_start(lines[i]);
        std::optional<std::size_t> close;
        if (line.starts_with('|') && !text::trim_end(line).ends_with('|') && next_close[i] != none) {
            close = next_close[i];
        }
        if (!close) {
            out.append(lines[i]);
            ++i;
            continue;
        }
        bool first = true;
        for (std::size_t k = i; k <= *close; ++k) {
            std::string_view piece = trimmed(lines[k]);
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

// Accepts lines such as "|---|:-:|"; one cell of another form rejects the line. A leading pipe is
// not required here; table_end() asks for it.
bool is_separator_row(std::string_view line) {
    if (line.find('-') == std::string_view::npos) {
        return false;
    }
    auto cells = cells_of(line);
    return std::all_of(cells.begin(), cells.end(),
                       [](const std::string& cell) { return is_separator_cell(cell); });
}

Table table_rows(std::span<const std::string_view> rows) {
    Table table;
    table.reserve(rows.size());
    for (std::string_view row : rows) {
        table.push_back(cells_of(row));
    }
    return table;
}

// html is written as it comes, apart from em tags turned into i tags, so plain text has to be
// escaped before.
std::string paragraph(std::string_view html, std::optional<Alignment> alignment) {
    std::string out;
    append_paragraph(out, html, alignment);
    return out;
}

// Collects neighbouring lines of one alignment in a div. The lines "::center A", "B", "" and "C"
// give a centred div with A and B and a plain div with C. The blank line ends the alignment and is
// not written; with no alignment in force it would join the group as an empty line.
std::string render_blocks(std::string_view text) {
    Group group;
    std::optional<Alignment> current;
    std::string out = render_lines(
        text, [&](std::string& html, const Table* table, std::string_view line, Scratch& scratch) {
            if (table) {
                group.flush(html, current);
                append_table(html, *table, scratch);
                current.reset();
                return;
            }
            if (auto marked = split_alignment(line)) {
                // Flushed before current changes, so the collected lines keep the alignment they
                // were written under.
                if (marked->alignment != current) {
                    group.flush(html, current);
                }
                if (!is_blank(marked->rest)) {
                    group.add(marked->rest, scratch);
                }
                current = marked->alignment;
                return;
            }
            if (current && is_blank(line)) {
                group.flush(html, current);
                current.reset();
                return;
            }
            group.add(line, scratch);
        });
    if (!text.empty()) {
        group.flush(out, current);
    }
    return out;
}

// Gives each text line a paragraph of its own. An alignment holds for the following lines until a
// blank line, a table or another marker. Unlike in render_blocks(), the blank line that ends it is
// written too, as an empty unaligned paragraph.
std::string render_paragraphs(std::string_view text) {
    std::optional<Alignment> current;
    return render_lines(
        text, [&](std::string& out, const Table* table, std::string_view line, Scratch& scratch) {
            if (table) {
                append_table(out, *table, scratch);
                current.reset();
                return;
            }
            std::string_view body = line;
            if (auto marked = split_alignment(line)) {
                // Justify is treated as no alignment here, so it also ends an earlier one.
                current = marked->alignment == Alignment::Justify ? std::nullopt : marked->alignment;
                if (is_blank(marked->rest)) {
                    return;
                }
                body = marked->rest;
            } else if (is_blank(line)) {
                append_paragraph(out, "", std::nullopt);
                current.reset();
                return;
            }
            // The line is built in scratch.line while the inline rules use the other two buffers,
            // so they do not collide.
            scratch.line.clear();
            append_line_body(scratch.line, body, scratch);
            append_paragraph(out, scratch.line, current);
        });
}

namespace {

// A family name from the service as it lands inside style="...": a plain name is written as it is; one
// with any other character (";", ":", quotes, brackets, "<"...) becomes one CSS string with those
// characters escaped, so it can neither add a declaration nor leave the attribute.
std::string css_family(std::string_view family) {
    // Bytes from 0x80 up count as plain, so a UTF-8 name is not escaped byte by byte. So does a
    // comma, which keeps a list of plain families a list.
    auto plain = [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80 ||
               c == ' ' || c == '-' || c == '_' || c == ',';
    };
    if (std::all_of(family.begin(), family.end(),
                    [&](char c) { return plain(static_cast<unsigned char>(c)); })) {
        return std::string(family);
    }
    std::string out = "&quot;";
    for (char c : family) {
        auto byte = static_cast<unsigned char>(c);
        if (plain(byte) || c == '.') {
            out += c;
        } else {
            // The blank ends the hex escape: "A;B" gives "A\3B B", and without it CSS would read
            // the B as one more hex digit.
            out += fmt::format("\\{:X} ", byte);
        }
    }
    return out + "&quot;";
}

}  // namespace

// Arial at size 11 gives "font-family: Arial, Helvetica, sans-serif; font-size: 11pt". Names are
// matched against the table exactly, including case. There is no value when neither part is
// usable.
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
        std::string family = stack != kStacks.end() ? std::string(stack->second) : css_family(*font.family);
        declarations.push_back("font-family: " + family);
    }
    if (font.size && std::isfinite(*font.size)) {
        // Fixed notation has no exponent and can be long: 309 digits for the largest double, under
        // 350 characters for the smallest ones.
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

std::string wrapped_in_font(std::string_view tag, const ReportFont& font, std::string_view html) {
    auto css = font_css(font);
    // With nothing to declare, the HTML comes back without a wrapper.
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

std::string plain_text_html(std::string_view text) {
    return "<div>" + join(text::split_escaped_lines(text), "<br>") + "</div>";
}

std::string plain_text_paragraphs(std::string_view text) {
    std::string out;
    for (const std::string& line : text::split_escaped_lines(text)) {
        out.append(paragraph(line, std::nullopt));
    }
    return out;
}

// Puts the content of each paragraph in a span with normal weight and style and no decoration,
// then removes the tags of the last paragraph when the HTML ends with it. Two paragraphs "a" and
// "b" give one paragraph around the span of "a", followed by the span of "b" outside a paragraph.
std::string reset_inherited_style(std::string_view html) {
    std::string out;
    out.reserve(html.size() + 64);
    std::size_t pos = 0;
    while (true) {
        std::size_t open = html.find("<p", pos);
        // A failed search is passed down, so the one test on close covers a missing opening tag,
        // an unfinished one and a missing end tag.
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
    if (!out.ends_with("</p>")) {
        return out;
    }
    std::string_view body = std::string_view(out).substr(0, out.size() - 4);
    // The inserted span tags do not begin like a paragraph tag, so the backward search does not
    // stop at them.
    std::size_t last = body.rfind("<p");
    std::size_t last_end = last == std::string_view::npos ? last : body.find('>', last);
    if (last_end == std::string_view::npos) {
        return out;
    }
    return std::string(body.substr(0, last)) + std::string(body.substr(last_end + 1));
}

}  // namespace tavorin::report_html
