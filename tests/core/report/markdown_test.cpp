/*
 * Checks the conversion of report Markdown, with its HTML remnants and own markers, into plain
 * text. The rules work on the same text one after another, so many rows guard the effect of one
 * rule on another or text that merely looks like markup.
 */
#include "core/report/markdown.h"

#include <gtest/gtest.h>

#include <string>

using tavorin::markdown::to_plain_text;

TEST(MarkdownPlainText, Golden) {
    // Cells are joined by tabs and an empty first cell keeps its tab, so the columns still line
    // up, while a row with only empty cells vanishes. A break inside a cell becomes a space, since
    // a new line would split the row. "&amp;" is decoded last: "&amp;quot;" ends as "&quot;" and
    // is not decoded a second time into a quote.
    struct Case {
        std::string_view name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"table to tabs", "| A | B |\n|---|:---:|\n| 1 | 2<br>3 |", "A\tB\n1\t2 3"},
        {"row with an empty first cell", "x\n| | x |\ny", "x\n\tx\ny"},
        {"row of empty cells disappears", "x\n| | |\ny", "x\ny"},
        {"dashes and text stay a row", "| --- | x |", "---\tx"},
        {"continued row", "| a\nb |", "a b"},
        {"emphasis", "**Gras** et *italique* et _souligné_", "Gras et italique et souligné"},
        {"snake case kept", "snake_case_word", "snake_case_word"},
        {"dunder bold", "__init__", "init"},
        {"stars pair as italic", "1 * 2 * 3", "1  2  3"},
        {"list items", "texte\n\n* item\n  + sous", "texte\n\n- item\n  - sous"},
        {"alignment marker", "::center Centré", "Centré"},
        {"colour", "%red%rouge%red%", "rouge"},
        {"underline", "++sous++", "sous"},
        {"image and link", "![img](u) [lien](v)", "img lien"},
        {"tags and breaks", "<p>Hello</p><br/>World", "Hello\nWorld"},
        {"trailing spaces and an empty last cell", "| a | |\nb  \t", "a\nb"},
        {"four blank lines", "a\n\n\n\n\nb", "a\n\nb"},
        {"rule under a blank line", "a\n\n---\n\nb", "a\n\nb"},
        {"heading under a blank line", "text\n\n# Titre", "text\nTitre"},
        {"entities, amp last", "fin &amp;quot; &nbsp;x", "fin &quot;  x"},
        {"apostrophes and quotes", "l&#39;os &apos;a&apos; &quot;b&quot;", "l'os 'a' \"b\""},
        {"empty", "", ""},
        {"white space only", " \n\t\u00A0", ""},
        {"quote", "> cité", "cité"},
        {"code fence lines", "```json\ncode\n```", "code"},
        {"code span", "`x`", "x"},
        {"CR LF", "a\r\nb", "a\nb"},
        // A loose tag pattern would cross the lines and delete "4", "suivi" and "si".
        {"comparisons are no tags", "PSA < 4\nsuivi\nsi > 10 ng", "PSA < 4\nsuivi\nsi > 10 ng"},
        {"a less-than before a number on one line", "si x <5 et y> 3", "si x <5 et y> 3"},
        {"real tags still go", "<strong>a</strong> < b <span style=\"x\">c</span>", "a < b c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_plain_text(c.input), c.expected);
    }
}

// The byte 0xFF can't occur in UTF-8. It comes out as U+FFFD, and the bold markers before it are
// still removed.
TEST(MarkdownPlainText, BrokenUtf8IsRenderedNotDropped) {
    // A broken byte must not make every rule give up on the whole text.
    EXPECT_EQ(to_plain_text("**gras** \xFF fin"), "gras \uFFFD fin");
}
