/*
 * Reduces Markdown mixed with HTML tags and layout marks to plain text. The input is first brought
 * to valid UTF-8 with bare line feeds, then table rows become tab-separated lines, then an ordered
 * list of rewrites strips the markup, and last a few entities are decoded. The rewrites are
 * compiled once and shared by all calls; the table code borrows the first of them.
 */
#include "core/report/markdown.h"

#include <utility>

#include "core/base/text.h"
#include "core/report/regex.h"
#include "core/report/report_html.h"

namespace tavorin::markdown {
namespace {

using regex::Pattern;

struct Steps {
    // The order matters. Breaks go before tags, or "a<br>b" would become "ab"; bullets before
    // single stars, so a bullet is not taken for emphasis; images before links, or "![x](y)" would
    // leave "!x"; trailing blanks before runs of newlines, so lines of blanks collapse too. The
    // break rule must stay first because table_line uses steps[0]. The third text of a row occurs
    // in every match of its pattern, and is empty where no single text does.
    regex::Rewrite steps[19] = {
        {Pattern{R"((?i)<br\s*/?>)"}, "\n", "<"},
        // Only real tags: a "<" or "</" before a letter, ending on the same line. A looser "<[^>]+>"
        // would eat clinical text such as "PSA < 4 ... > 10".
        {Pattern{R"(</?\p{L}[^<>\n]*>)"}, "", "<"},
        {Pattern{R"(%(bg-)?(blue|yellow|red|white)%)"}, "", "%"},
        {Pattern{R"((?m)^[ \t]*```[^\n]*$)"}, "", "```"},
        {Pattern{R"((?m)^\s*([-*_])\1{2,}\s*$)"}, "", ""},
        {Pattern{R"((?m)^\s*::(left|center|right|justify)\b[ \t]?)"}, "", "::"},
        {Pattern{R"((?m)^\s{0,3}#{1,6}\s+)"}, "", "#"},
        {Pattern{R"((?m)^\s{0,3}>\s?)"}, "", ">"},
        {Pattern{R"((?m)^(\s*)[*+-]\s+)"}, "${1}- ", ""},
        {Pattern{R"(\+\+([^+]+)\+\+)"}, "$1", "++"},
        {Pattern{R"(\*\*([^*]+)\*\*)"}, "$1", "**"},
        {Pattern{R"(__([^_]+)__)"}, "$1", "__"},
        {Pattern{R"(\*([^*\n]+)\*)"}, "$1", "*"},
        {Pattern{R"((?<![\p{L}\p{N}])_([^_\n]+)_(?![\p{L}\p{N}]))"}, "$1", "_"},
        {Pattern{R"(`([^`]+)`)"}, "$1", "`"},
        {Pattern{R"(!\[([^\]]*)\]\([^)]*\))"}, "$1", "!["},
        {Pattern{R"(\[([^\]]+)\]\([^)]*\))"}, "$1", "]("},
        {Pattern{R"((?m)[ \t]+$)"}, "", ""},
        {Pattern{R"(\n{3,})"}, "\n\n", "\n\n\n"},
    };
};

const Steps& steps() {
    // Compiled on first use; the language makes this initialization run once even when several
    // threads arrive together.
    static const Steps compiled;
    return compiled;
}

// A table row becomes its cells joined by tabs; separator rows and rows of empty cells disappear.
std::optional<std::string> table_line(std::string_view line) {
    std::string_view body = text::trim(line);
    std::string_view trimmed = body;
    // Strips whole runs of outer bars, so "||a|b||" has the two cells "a" and "b".
    while (!body.empty() && body.front() == '|') {
        body.remove_prefix(1);
    }
    while (!body.empty() && body.back() == '|') {
        body.remove_suffix(1);
    }
    auto cells = text::split_trimmed(body, '|');
    bool separator = trimmed.find('-') != std::string_view::npos &&
                     std::all_of(cells.begin(), cells.end(), [](const std::string& cell) {
                         return report_html::is_separator_cell(cell);
                     });
    if (separator) {
        return std::nullopt;
    }
    const Pattern& br = steps().steps[0].pattern;
    std::string joined;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // Every break tag holds "<"; most cells have none and are taken as they are.
        std::string_view cell = cells[i];
        std::string replaced;
        if (cell.find('<') != std::string_view::npos) {
            // A space rather than the newline that the general rule gives, which would break the
            // row in two.
            replaced = br.replace_all(cell, " ");
            cell = replaced;
        }
        // Empty inner cells keep their column: "|a||b|" gives "a", two tabs and "b".
        joined.append(i > 0 ? "\t" : "").append(text::trim(cell));
    }
    if (text::trim(joined).empty()) {
        return std::nullopt;
    }
    return joined;
}

std::string tables_to_tabs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool first = true;
    std::size_t start = 0;
    while (true) {
        std::size_t lf = text.find('\n', start);
        // Without a further newline the count is npos, and substr takes the rest of the text.
        std::string_view line = text.substr(start, lf == std::string_view::npos ? lf : lf - start);
        std::string_view trimmed = text::trim(line);
        std::optional<std::string> kept = trimmed.empty() || !trimmed.starts_with('|')
                                              ? std::optional<std::string>(line)
                                              : table_line(line);
        // The newline is written before a kept line, so a dropped row leaves no blank line behind.
        // A flag is needed instead of out.empty(), since the first kept line may itself be empty
        // and its newline must survive.
        if (kept) {
            out.append(first ? "" : "\n").append(*kept);
            first = false;
        }
        if (lf == std::string_view::npos) {
            break;
        }
        start = lf + 1;
    }
    return out;
}

}  // namespace

std::string to_plain_text(std::string_view input) {
    std::string text = text::replace_all(regex::valid_utf8(input), "\r\n", "\n");
    regex::ValidatedScope validated;
    text = report_html::join_table_rows(text);
    if (text.find('|') != std::string::npos) {
        // Must run before the rewrites: they turn a break inside a cell into a newline, and the
        // rest of the row would no longer start with a bar.
        text = tables_to_tabs(text);
    }
    regex::apply_all(steps().steps, text);
    // "&amp;" last, so that "&amp;quot;" gives "&quot;". Most texts hold none of them.
    static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
        {"&nbsp;", " "}, {"&#39;", "'"}, {"&apos;", "'"}, {"&quot;", "\""}, {"&amp;", "&"},
    };
    for (auto [entity, character] : kEntities) {
        if (text.find(entity) != std::string::npos) {
            text = text::replace_all(text, entity, character);
        }
    }
    return std::string(text::trim(text));
}

}  // namespace tavorin::markdown
