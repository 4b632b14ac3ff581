/*
 * Pins the HTML that report text turns into by comparing whole output strings byte for byte, so
 * even a changed space or attribute order fails a test. The tests climb from single lines
 * (render_line_body, render_line, split_alignment) through row joining and separator checks to
 * render_blocks, which groups lines in div elements, and render_paragraphs, which gives lines
 * outside tables a p of their own. Further tests cover the font wrappers, plain text, the style
 * reset and broken UTF-8, and the last one sends whole reports through both renderers and
 * markdown::to_plain_text. The style constants at the top are shared and constant, so no test
 * depends on another having run.
 */
#include "core/report/report_html.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/report/markdown.h"

using namespace tavorin;
using namespace tavorin::report_html;

namespace {

// One table row. The name is a view and must point at a literal, while input and expected own
// their text because many rows build it by concatenation or by calling a renderer.
struct Case {
    std::string_view name;
    std::string input;
    std::string expected;
};

// These constants must match the renderer's style strings exactly, down to the missing spaces
// after colons and semicolons. When a style changes on purpose, change it here and also in the
// rows that spell the markup out in full.
const std::string P = R"(<p style="margin-top:0;margin-bottom:0">)";
const std::string PC = R"(<p style="margin-top:0;margin-bottom:0;text-align:center">)";
// A line without text becomes a paragraph holding this no-break space, so the expected value for a
// blank line is p(NBSP) and not an empty p element.
const std::string NBSP = "\u00A0";
const std::string TABLE = R"(<table style="border-collapse:collapse;margin:8px 0">)";
const std::string TD = R"(<td style="padding:2px 10px 2px 0;vertical-align:top">)";
const std::string RESET = R"(<span style="font-weight:normal;font-style:normal;text-decoration:none">)";
const std::string RED = R"(<span style="color:#dc2626">)";
const std::string BG_YELLOW = R"(<span style="background-color:#fef08a">)";

// Wraps content in the unaligned paragraph. It does no escaping, so callers pass finished HTML,
// for example "PSA &lt; 4" and not "PSA < 4". Aligned paragraphs are built from PC or PR by hand.
std::string p(const std::string& content) {
    return P + content + "</p>";
}

}  // namespace

TEST(ReportHtmlLine, BodyRendering) {
    // The rows named "rule" show that nesting in the output is fixed, whatever the order in the
    // source: both "++***t***++" and "***++t++***" give strong, then em, then u. Block markers are
    // looked at once per line, so after a quote marker "# Titre" stays text. A colour marker
    // splits the text into pieces that are formatted separately, which is why the stars in "**a
    // %red%b**" find no partner and stay.
    const Case cases[] = {
        {"heading", "# Titre", "<strong>Titre</strong>"},
        {"heading level six", "###### Six", "<strong>Six</strong>"},
        {"seven hashes are text", "####### Sept", "####### Sept"},
        {"hash without space is text", "#Titre", "#Titre"},
        {"heading text is formatted", "## **Gras**", "<strong><strong>Gras</strong></strong>"},
        {"bullet keeps marker, one space", "-    item", "- item"},
        {"star bullet is no emphasis", "* item *x*", "* item <em>x</em>"},
        {"plus bullet", "+ item", "+ item"},
        {"numbered dot", "1.   un", "1. un"},
        {"numbered paren", "12) douze", "12) douze"},
        {"marker without space pairs as emphasis", "*mot et *autre", "<em>mot et </em>autre"},
        {"quote", "> citation", "citation"},
        {"quote then bullet", "> - item", "- item"},
        {"quote then heading is no heading", "> # Titre", "# Titre"},
        {"leading white space dropped, escaping", "   a < b & c > d \"q\" 'r'",
         "a &lt; b &amp; c &gt; d \"q\" 'r'"},
        {"bold stars", "**gras**", "<strong>gras</strong>"},
        {"bold underscores", "__gras__", "<strong>gras</strong>"},
        {"single underscores stay", "_mot_", "_mot_"},
        {"italic", "*it*", "<em>it</em>"},
        {"underline", "++sous++", "<u>sous</u>"},
        {"rule 1", "++***t***++", "<strong><em><u>t</u></em></strong>"},
        {"rule 2", "***++t++***", "<strong><em><u>t</u></em></strong>"},
        {"rule 3", "**++t++**", "<strong><u>t</u></strong>"},
        {"rule 4", "++**t**++", "<strong><u>t</u></strong>"},
        {"rule 5", "*++t++*", "<em><u>t</u></em>"},
        {"rule 6", "++*t*++", "<em><u>t</u></em>"},
        {"italic runs before code", "`a *b* c`", "<code>a <em>b</em> c</code>"},
        {"code", "`x`", "<code>x</code>"},
        {"image gives alt text", "![radio](u.png)", "radio"},
        {"link gives text", "[lien](https://x)", "lien"},
        {"red", "%red%rouge%red%", R"(<span style="color:#dc2626">rouge</span>)"},
        {"background yellow", "%bg-yellow%fond%bg-yellow%",
         R"(<span style="background-color:#fef08a">fond</span>)"},
        {"switch colour", "%red%a%blue%b",
         R"(<span style="color:#dc2626">a</span><span style="color:#2563eb">b</span>)"},
        {"both colours", "%red%%bg-yellow%x",
         R"(<span style="background-color:#fef08a;color:#dc2626">x</span>)"},
        {"unknown and capitalised names stay", "%green%x%Red%", "%green%x%Red%"},
        {"bold split by a marker is not bold", "**a %red%b**",
         R"(**a <span style="color:#dc2626">b**</span>)"},
        {"white", "%white%w", R"(<span style="color:#ffffff">w</span>)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row,
        // each with the name set by the trace above.
        EXPECT_EQ(render_line_body(c.input), c.expected);
    }
}

// With true as second argument em becomes i, and the order changes too: "++***t***++" gives i,
// strong, u here, whereas render_line_body gives strong, em, u. Replacing the tag name alone would
// not be enough.
TEST(ReportHtmlLine, RenderLineDropsMarkerAndConvertsItalic) {
    // The alignment is lost in this result. A caller that needs it has to get it from
    // split_alignment.
    EXPECT_EQ(render_line("::center *x*", false), "<em>x</em>");
    EXPECT_EQ(render_line("*x*", true), "<i>x</i>");
    EXPECT_EQ(render_line("++***t***++", true), "<i><strong><u>t</u></strong></i>");
    EXPECT_EQ(render_line("*++t++*", true), "<i><u>t</u></i>");
}

TEST(ReportHtmlLine, SplitAlignment) {
    // The fields alignment and rest count only when marked is true; the rows without a marker fill
    // them with placeholders that are not compared.
    struct AlignCase {
        std::string_view name, line;
        bool marked;
        // A left marker is recognised and removed but sets no alignment, so "marked, with nullopt"
        // is a different result from "not marked".
        std::optional<Alignment> alignment;
        std::string_view rest;
    } cases[] = {
        {"center", "::center Titre", true, Alignment::Center, "Titre"},
        {"left is none", "  ::left x", true, std::nullopt, "x"},
        {"one tab only", "::right\t\tx", true, Alignment::Right, "\tx"},
        {"justify", "::justify", true, Alignment::Justify, ""},
        {"capitals are no marker", "::Center x", false, std::nullopt, ""},
        {"needs a word boundary", "::centered x", false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto marked = split_alignment(c.line);
        // This has to be an ASSERT: were the result empty where a marker is expected, or the
        // reverse, comparing the contents would make no sense. It ends the whole test, so rows
        // after the failing one are not run.
        ASSERT_EQ(marked.has_value(), c.marked);
        if (marked) {
            EXPECT_EQ(marked->alignment, c.alignment);
            // Just one white-space character after the keyword is consumed: "::right\t\tx" leaves
            // "\tx". Leading white space before the marker is accepted.
            EXPECT_EQ(marked->rest, c.rest);
        }
    }
}

TEST(ReportHtmlBlocks, Golden) {
    // The header row uses the same td cells as the body, and the alignment colons in the separator
    // row leave no trace in the output.
    const std::string table_2x2 =
        TABLE + "<tr>" + TD + "A</td>" + TD + "B</td></tr><tr>" + TD + "1</td>" + TD + "2</td></tr></table>";
    // Consecutive lines with the same alignment share one div and are joined with br. A marker
    // holds for the lines after it until a blank line, a table or another marker: in "::center
    // Titre\nligne\n\nfin" the first two lines are centred, the blank line is used up as the end
    // of the group, and "fin" starts a plain div. In a plain group the blank line is kept instead,
    // so "a\n\nb" has two br. A rule line such as "---" vanishes without ending the group.
    const Case cases[] = {
        {"empty", "", ""},
        {"single space", " ", "<div><br/></div>"},
        {"single LF", "\n", "<div><br></div>"},
        {"two lines", "a\nb", "<div>a<br>b</div>"},
        {"CR LF", "a\r\nb", "<div>a<br>b</div>"},
        {"lone CR stays", "a\rb", "<div>a\rb</div>"},
        {"blank line inside", "a\n\nb", "<div>a<br><br>b</div>"},
        {"trailing LF", "a\n", "<div>a<br></div>"},
        {"only rules", "---\n  *****  \n___", ""},
        {"spaced dashes are a list item", "- - -", "<div>- - -</div>"},
        {"two dashes are text", "--", "<div>--</div>"},
        {"centred group then plain", "::center Titre\nligne\n\nfin",
         R"(<div style="text-align:center">Titre<br>ligne</div><div>fin</div>)"},
        {"plain then centred", "a\n::center b", R"(<div>a</div><div style="text-align:center">b</div>)"},
        {"centred then right", "::center a\n::right b",
         R"(<div style="text-align:center">a</div><div style="text-align:right">b</div>)"},
        {"two centred", "::center a\n::center b", R"(<div style="text-align:center">a<br>b</div>)"},
        {"justify kept", "::justify a", R"(<div style="text-align:justify">a</div>)"},
        {"left marker", "::left a", "<div>a</div>"},
        {"capital keyword is text", "::Center a", "<div>::Center a</div>"},
        {"empty marker sets alignment", "::right\nx", R"(<div style="text-align:right">x</div>)"},
        {"rule inside a group", "::center a\n---\nb", R"(<div style="text-align:center">a<br>b</div>)"},
        {"table", "| A | B |\n|---|:-:|\n| 1 | 2 |", table_2x2},
        {"table ends group, alignment reset after", "::center x\n| A | B |\n|---|---|\n| 1 | 2 |\ny",
         R"(<div style="text-align:center">x</div>)" + TABLE + "<tr>" + TD + "A</td>" + TD +
             "B</td></tr><tr>" + TD + "1</td>" + TD + "2</td></tr></table><div>y</div>"},
        {"separator with empty cell is no table", "| A | B |\n|---||---|",
         "<div>| A | B |<br>|---||---|</div>"},
        {"separator without leading pipe", "| A | B |\n---|---|", "<div>| A | B |<br>---|---|</div>"},
        {"continued header row", "| A\nB |\n|---|\n| 1 |",
         TABLE + "<tr>" + TD + "A<br>B</td></tr><tr>" + TD + "1</td></tr></table>"},
        {"continued row without close stays", "| a\nb", "<div>| a<br>b</div>"},
        {"break tags in cells", "| a<BR />b |\n|---|", TABLE + "<tr>" + TD + "a<br>b</td></tr></table>"},
        {"em in cells", "| *x* |\n|---|", TABLE + "<tr>" + TD + "<em>x</em></td></tr></table>"},
        {"cells escape each piece", "| a<b | c&<br>**d** |\n|---|---|",
         TABLE + "<tr>" + TD + "a&lt;b</td>" + TD + "c&amp;<br><strong>d</strong></td></tr></table>"},
        {"ragged rows kept", "|a|b|\n|-|-|\n|1|",
         TABLE + "<tr>" + TD + "a</td>" + TD + "b</td></tr><tr>" + TD + "1</td></tr></table>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A table needs the row and then a separator line with a leading pipe and no empty cell;
        // otherwise both lines fall back to ordinary text with their pipes kept. Rows are joined
        // before this is decided, so "| A\nB |" counts as one header row.
        EXPECT_EQ(render_blocks(c.input), c.expected);
    }
}

TEST(ReportHtmlParagraphs, Golden) {
    // Differences from render_blocks: each line gets its own p, a blank line becomes p(NBSP) even
    // where it ends a centred group, justify is dropped, and italic is written as i. Table cells
    // are the exception and keep em. A trailing LF counts as one more blank line, so "a\n" gives
    // two paragraphs.
    const Case cases[] = {
        {"empty", "", ""},
        {"single space", " ", p(NBSP)},
        {"single LF", "\n", p(NBSP) + p(NBSP)},
        {"two lines", "a\nb", p("a") + p("b")},
        {"CR LF", "a\r\nb", p("a") + p("b")},
        {"trailing LF", "a\n", p("a") + p(NBSP)},
        {"centred group", "::center Titre\nligne\n\nfin",
         PC + "Titre</p>" + PC + "ligne</p>" + p(NBSP) + p("fin")},
        {"justify dropped", "::justify a", p("a")},
        {"right", "::right a", R"(<p style="margin-top:0;margin-bottom:0;text-align:right">a</p>)"},
        {"italic becomes i in paragraphs", "*x*", p("<i>x</i>")},
        {"table not wrapped, em kept in cells, alignment reset", "::center x\n| *a* |\n|---|\ny",
         PC + "x</p>" + TABLE + "<tr>" + TD + "<em>a</em></td></tr></table>" + p("y")},
        {"rule skipped, alignment kept", "::center a\n***\nb", PC + "a</p>" + PC + "b</p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_paragraphs(c.input), c.expected);
    }
}

TEST(ReportHtmlBlocks, JoinTableRows) {
    // A row that starts with a pipe but does not end with one takes in the following lines up to
    // the first that ends with a pipe. In "| a\nb |\n| c\nx\nd |\n| e" the first row ends at "b
    // |", the second at "d |", and "| e" finds no end and stays as it is. Joined pieces are
    // trimmed and blank ones dropped, while text without a pipe is returned with its CR LF intact.
    const Case cases[] = {
        {"no pipe keeps CR LF", "a\r\nb", "a\r\nb"},
        {"join with br, blank dropped", "  | a  \n\n  b |  \nc", "| a<br>b |\nc"},
        {"lines between are taken whatever they hold", "| a\n| b\nc |", "| a<br>| b<br>c |"},
        {"no closing line", "| a\nb", "| a\nb"},
        {"last line alone stays", "x\n| a", "x\n| a"},
        {"closed rows untouched", "| a |\n| b |", "| a |\n| b |"},
        {"each open row takes the next closing line", "| a\nb |\n| c\nx\nd |\n| e",
         "| a<br>b |\n| c<br>x<br>d |\n| e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(join_table_rows(c.input), c.expected);
    }
}

// Rows that open and never close: each one searched to the end of the text for its closing line, and
// 128 KB of them took 4 s. The renderers that join rows must stay linear.
TEST(ReportHtmlBlocks, RowsThatNeverCloseTakeLinearTime) {
    std::string text;
    // 65536 rows of 4 bytes make 256 KB. Time that grows with the square of the length would
    // quadruple from 128 KB to 256 KB, so the 4 s mentioned above would become about 16 s, well
    // past the limit below.
    for (int i = 0; i < 65536; ++i) {
        text += "|ab\n";
    }
    // The steady clock does not jump when the system time is adjusted, which could otherwise fail
    // or pass the test by accident.
    auto start = std::chrono::steady_clock::now();
    // No row closes, so joining must hand the text back unchanged. The next two calls matter for
    // the time they take, and their output is only checked for not being empty.
    EXPECT_EQ(join_table_rows(text), text);
    EXPECT_FALSE(render_blocks(text).empty());
    EXPECT_FALSE(markdown::to_plain_text(text).empty());
    // One limit covers all three calls together. It is far above what linear work needs, so that a
    // slow or busy machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ReportHtmlBlocks, SeparatorRows) {
    // Each cell needs at least one dash, with an optional colon on either side, so ":::" and a
    // blank cell are refused. A line without a leading pipe passes here, although render_blocks
    // does not build a table from it; that condition is checked outside is_separator_row.
    struct SepCase {
        std::string_view line;
        bool separator;
    } cases[] = {
        {"|---|:---:|", true}, {"---|---", true},     {"| --- |", true},
        {"|:-|-:|", true},     {"|---||---|", false}, {"| --- | x |", false},
        {"|:::|", false},      {"| |", false},        {"|", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(is_separator_row(c.line), c.separator);
    }
}

TEST(ReportFont, FromSettings) {
    using json::Json;
    // Family and size are judged separately, and {} as expected value means both unset. A size
    // must be a number above zero, so 0, -3.5 and the text "12" are ignored. A family is ignored
    // only when empty: two spaces are kept untrimmed.
    struct FontCase {
        std::string_view name;
        Json settings;
        ReportFont expected;
    } cases[] = {
        {"both", Json{{"fontFamily", "Arial"}, {"fontSize", 12}}, {"Arial", 12.0}},
        {"empty family", Json{{"fontFamily", ""}}, {}},
        {"family of spaces kept", Json{{"fontFamily", "  "}}, {"  ", std::nullopt}},
        {"zero size", Json{{"fontSize", 0}}, {}},
        {"negative size", Json{{"fontSize", -3.5}}, {}},
        {"size as text", Json{{"fontSize", "12"}}, {}},
        {"fraction", Json{{"fontSize", 10.5}}, {std::nullopt, 10.5}},
        {"not an object", Json(nullptr), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReportFont::from_settings(c.settings), c.expected);
    }
}

TEST(ReportFont, CssAndWrappers) {
    // Known families get a list of fallback fonts. The lookup minds case, as "arial" below gets
    // none. Sizes print without a needless fraction, 12.0 as 12pt but 10.5 as 10.5pt.
    EXPECT_EQ(font_css({"Arial", 12.0}), "font-family: Arial, Helvetica, sans-serif; font-size: 12pt");
    // The quotes round a font name are already written as entities because the string goes into a
    // style attribute that is itself in double quotes.
    EXPECT_EQ(font_css({"Georgia", 10.5}),
              "font-family: Georgia, &quot;Times New Roman&quot;, serif; font-size: 10.5pt");
    EXPECT_EQ(font_css({"arial", std::nullopt}), "font-family: arial");
    EXPECT_EQ(font_css({std::nullopt, 11.0}), "font-size: 11pt");
    // With nothing set there is no CSS at all, and both wrappers then return the content untouched
    // instead of adding an empty element.
    EXPECT_EQ(font_css({}), std::nullopt);
    EXPECT_EQ(font_span({}, "<b>x</b>"), "<b>x</b>");
    EXPECT_EQ(font_div({}, "x"), "x");
    EXPECT_EQ(font_span({std::nullopt, 11.0}, "x"), R"(<span style="font-size: 11pt">x</span>)");
    EXPECT_EQ(font_div({"Calibri", std::nullopt}, "x"),
              R"(<div style="font-family: Calibri, &quot;Segoe UI&quot;, sans-serif">x</div>)");
}

TEST(ReportFont, FamilyFromTheServiceCannotAddMarkupOrDeclarations) {
    // Letters (accented ones too), spaces and commas pass unquoted. Other characters put the whole
    // family in quotes, and those with a meaning in CSS or HTML become hex escapes. An escape ends
    // with one space that belongs to it, so "; color" turns into "\3B  color" with two spaces: the
    // first closes the escape and the second is the original.
    struct Case {
        std::string_view name;
        std::string family;
        std::string css;
    } cases[] = {
        {"a plain name as it is", "Segoe UI", "font-family: Segoe UI"},
        {"a list of names as it is", "Inter, sans-serif", "font-family: Inter, sans-serif"},
        {"accented letters as they are", "Garamond Élégant", "font-family: Garamond Élégant"},
        {"a declaration added after a semicolon", "Arial; color: red; background: url(x)",
         R"(font-family: &quot;Arial\3B  color\3A  red\3B  background\3A  url\28 x\29 &quot;)"},
        {"the attribute closed and a tag opened", R"(Evil"><img src=x onerror=alert(1)>)",
         R"(font-family: &quot;Evil\22 \3E \3C img src\3D x onerror\3D alert\28 1\29 \3E &quot;)"},
        {"an ampersand", "A & B", R"(font-family: &quot;A \26  B&quot;)"},
        {"a backslash and a line break", "A\\\nB", R"(font-family: &quot;A\5C \A B&quot;)"},
        {"a dot is quoted, not escaped", "Font 2.0", "font-family: &quot;Font 2.0&quot;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto css = font_css({c.family, std::nullopt});
        // The result is dereferenced next, so an empty one has to stop the test here.
        ASSERT_TRUE(css);
        EXPECT_EQ(*css, c.css);
        // Inside the attribute nothing but the one declaration: past the entities, no quote, bracket,
        // ampersand or semicolon.
        std::string value = css->substr(std::string_view("font-family: ").size());
        for (auto at = value.find("&quot;"); at != std::string::npos; at = value.find("&quot;")) {
            // Six is the length of "&quot;". These entities are expected, and their own ampersand
            // and semicolon would otherwise trip the check below.
            value.erase(at, 6);
        }
        EXPECT_EQ(value.find_first_of("\"<>;&"), std::string::npos) << value;
    }
    // With a size as well, the one plain semicolon in the attribute apart from those ending
    // entities is the separator between the two declarations.
    EXPECT_EQ(font_div({"Arial; color: red", 12.0}, "x"),
              R"(<div style="font-family: &quot;Arial\3B  color\3A  red&quot;; font-size: 12pt">x</div>)");
}

TEST(ReportHtmlFragments, PlainText) {
    // Empty text still gives an empty div here, whereas render_blocks gives an empty string.
    EXPECT_EQ(plain_text_html(""), "<div></div>");
    EXPECT_EQ(plain_text_html("a < b"), "<div>a &lt; b</div>");
    EXPECT_EQ(plain_text_html("a\nb"), "<div>a<br>b</div>");
    EXPECT_EQ(plain_text_html("a\n"), "<div>a<br></div>");
    EXPECT_EQ(plain_text_html("**pas de markdown**"), "<div>**pas de markdown**</div>");
    EXPECT_EQ(plain_text_paragraphs("a\n\n*b*"), p("a") + p(NBSP) + p("*b*"));
}

TEST(ReportHtmlFragments, ResetInheritedStyle) {
    // The last paragraph loses its p element and is left as a bare span, while earlier paragraphs
    // keep theirs and get the span inside. The p goes together with its style, so a centred last
    // paragraph is no longer centred. When a table comes last, the paragraph before it keeps its
    // p, and HTML without paragraphs is returned unchanged.
    const Case cases[] = {
        {"one paragraph", p("a"), RESET + "a</span>"},
        {"two paragraphs", p("a") + p("b"), P + RESET + "a</span></p>" + RESET + "b</span>"},
        {"no paragraph", "<div>x</div>", "<div>x</div>"},
        {"paragraphs then table", p("a") + TABLE + "</table>",
         P + RESET + "a</span></p>" + TABLE + "</table>"},
        {"from the renderer", render_paragraphs("::center a\nb"),
         PC + RESET + "a</span></p>" + RESET + "b</span>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reset_inherited_style(c.input), c.expected);
    }
}

TEST(ReportHtml, EscapeOrder) {
    // The ampersand has to be replaced before the angle brackets. The other way round, "<" would
    // become "&lt;" and then "&amp;lt;". An entity already in the input is treated as plain text
    // and escaped again.
    EXPECT_EQ(escape("&lt; <&>"), "&amp;lt; &lt;&amp;&gt;");
}

TEST(ReportHtml, BrokenUtf8IsRenderedNotDropped) {
    // 0xC3 starts a two-byte character that never comes, and 0x80 below is a continuation byte
    // without a start. Each turns into one U+FFFD while the formatting before it still works.
    EXPECT_EQ(render_blocks("**a** \xC3"), "<div><strong>a</strong> \uFFFD</div>");
    EXPECT_EQ(render_line("*x* \x80", true), "<i>x</i> \uFFFD");
}

TEST(ReportHtml, MixedReports) {
    // Whole texts where the rules, groups, tables and fallbacks meet, as each renderer must give them.
    struct Mixed {
        std::string_view name;
        std::string input, blocks, paragraphs, plain;
    };
    // The centre marker on the second line holds up to "::right", because no blank line comes
    // between and "---" does not end a group. The HTML drops the indent of the sub-bullet and
    // keeps its plus sign, whereas the plain text keeps the indent and writes a dash.
    const std::string report =
        "## Bilan\n::center **Patient** : M. Dupont, né le 12.03.1961\n- HTA, %red%diabète%red% et "
        "%bg-yellow%++allergie++%bg-yellow%\n  + sous-point *important*\n2) TA 145/90 > norme & suivi\n"
        "> voir [lettre](https://x.ch) et `ECG`\n---\n::right *Dr Martin*";
    const std::string PR = R"(<p style="margin-top:0;margin-bottom:0;text-align:right">)";
    // The blocks and paragraphs columns share this string, since tables come out the same from
    // both renderers.
    const std::string lab_table = TABLE + "<tr>" + TD + "Paramètre</td>" + TD + "Valeur</td></tr><tr>" + TD +
                                  "HbA1c</td>" + TD + "<strong>8,1 %</strong></td></tr><tr>" + TD +
                                  "LDL</td>" + TD + "&lt; 2,6<br>selon <em>risque</em></td></tr></table>";
    // The cut-off sequence 0xE2 0x82 gives two replacement characters, one for each byte, not one
    // for the sequence.
    const std::string broken_table = TABLE + "<tr>" + TD + "\uFFFD\uFFFD</td>" + TD + "b</td></tr><tr>" + TD +
                                     "c</td>" + TD + "d\uFFFD</td></tr></table>";
    const std::string continued_table = TABLE + "<tr>" + TD + "a<br>b</td></tr><tr>" + TD +
                                        "<em>x</em></td>" + TD +
                                        "<strong><em><u>u</u></em></strong></td></tr></table>";
    // In the white-space row, no-break and ideographic spaces at the start of a line are dropped
    // like ordinary ones, and a line with nothing else counts as blank, but the em space at the
    // end of the heading stays. The comparison row makes sure that "<" on one line and ">" two
    // lines later are not taken for a tag.
    const Mixed cases[] = {
        {"report", report,
         "<div><strong>Bilan</strong></div>"
         R"(<div style="text-align:center">)"
         "<strong>Patient</strong> : M. Dupont, né le 12.03.1961<br>- HTA, " +
             RED + "diabète</span> et " + BG_YELLOW +
             "<u>allergie</u></span><br>+ sous-point <em>important</em><br>2) TA 145/90 &gt; norme &amp; "
             "suivi<br>voir lettre et <code>ECG</code></div>"
             R"(<div style="text-align:right">)"
             "<em>Dr Martin</em></div>",
         p("<strong>Bilan</strong>") + PC + "<strong>Patient</strong> : M. Dupont, né le 12.03.1961</p>" +
             PC + "- HTA, " + RED + "diabète</span> et " + BG_YELLOW + "<u>allergie</u></span></p>" + PC +
             "+ sous-point <i>important</i></p>" + PC + "2) TA 145/90 &gt; norme &amp; suivi</p>" + PC +
             "voir lettre et <code>ECG</code></p>" + PR + "<i>Dr Martin</i></p>",
         "Bilan\nPatient : M. Dupont, né le 12.03.1961\n- HTA, diabète et allergie\n  - sous-point "
         "important\n"
         "2) TA 145/90 > norme & suivi\nvoir lettre et ECG\nDr Martin"},
        {"table with a break and a less-than",
         "| Paramètre | Valeur |\n|---|:---:|\n| HbA1c | **8,1 %** |\n| LDL | < 2,6<br>selon *risque* |",
         lab_table, lab_table, "Paramètre\tValeur\nHbA1c\t8,1 %\nLDL\t< 2,6 selon risque"},
        {"broken UTF-8 in a group, a colour and cells",
         "::center \xC3 **a** %red%\xFF%red%\n| \xE2\x82 | b |\n|---|---|\n| c | d\xF0 |",
         R"(<div style="text-align:center">)"
         "\uFFFD <strong>a</strong> " +
             RED + "\uFFFD</span></div>" + broken_table,
         PC + "\uFFFD <strong>a</strong> " + RED + "\uFFFD</span></p>" + broken_table,
         "\uFFFD a \uFFFD\n\uFFFD\uFFFD\tb\nc\td\uFFFD"},
        {"comparisons across lines", "PSA < 4\nsuivi\nsi > 10 ng",
         "<div>PSA &lt; 4<br>suivi<br>si &gt; 10 ng</div>", p("PSA &lt; 4") + p("suivi") + p("si &gt; 10 ng"),
         "PSA < 4\nsuivi\nsi > 10 ng"},
        {"Unicode white space at the ends of lines",
         "\u00A0# Titre\u2003\n\u3000- item é\n  ***  \n\u00A0\nfin",
         "<div><strong>Titre\u2003</strong><br>- item é<br><br>fin</div>",
         p("<strong>Titre\u2003</strong>") + p("- item é") + p(NBSP) + p("fin"),
         "Titre\u2003\n\u3000- item é\n\nfin"},
        {"continued row, CR LF and a justified line",
         "| a\r\nb |\r\n|---|---|\r\n| *x* | ++***u***++ |\r\n::justify __fin__",
         continued_table + R"(<div style="text-align:justify"><strong>fin</strong></div>)",
         continued_table + p("<strong>fin</strong>"), "a b\nx\tu\nfin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_blocks(c.input), c.blocks);
        EXPECT_EQ(render_paragraphs(c.input), c.paragraphs);
        // In plain text, cells are separated by tabs and a br inside a cell becomes a space, so
        // each table row stays on one line.
        EXPECT_EQ(markdown::to_plain_text(c.input), c.plain);
    }
}
