/*
 * Checks how the sections of a reply become titled sections for Axenita. Each key is looked up
 * among the caller's titles and the built-in ones, its text is trimmed, and sections whose titles
 * agree are merged. Each row also fixes whether a warning is logged, because a section left out
 * for want of a title must be reported while one without text is dropped quietly.
 */
#include "core/report/axenita.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

using namespace tavorin;
using json::Json;

namespace {

// Takes JSON values for both key and text, so rows can also pass wrong types, such as the number 1
// as a key.
Json reply(std::initializer_list<std::pair<Json, Json>> items) {
    Json sections = Json::array();
    for (const auto& [key, text] : items) {
        sections.push_back(Json{{"key", key}, {"text", text}});
    }
    return Json{{"sections", sections}};
}

}  // namespace

TEST(AxenitaSections, TitlesAndMerging) {
    // The title is settled before the text is looked at, so an unknown key warns even if its text
    // is empty. A caller's title replaces the built-in one after trimming, and a blank one removes
    // the section with a warning. In the merging row "PLAN" joins "Plan": the first spelling and
    // position are kept and the texts are separated by a blank line. "Été" and "éTÉ" stay apart
    // because only ASCII letters ignore case.
    struct Case {
        std::string_view name;
        Json reply;
        axenita::Titles titles;
        std::vector<AxenitaSection> expected;
        std::string_view warning;  // empty: no warning
    } cases[] = {
        {"no sections", Json::object(), {}, {}, ""},
        {"sections not an array", Json{{"sections", "x"}}, {}, {}, ""},
        {"built-in titles",
         reply({{"subjective", " s "},
                {"objective", "o"},
                {"assessment", "a"},
                {"plan", "p"},
                {"medicalAssistantNote", "m"},
                {"reportComment", "r"}}),
         {},
         {{"Subjektiv", "s"},
          {"Objektiv", "o"},
          {"Assessment", "a"},
          {"Plan", "p"},
          {"MPA-Eintrag", "m"},
          {"Berichtstext", "r"}},
         ""},
        {"unknown key warns", reply({{"diagnosis", "d"}}), {}, {}, "« diagnosis »"},
        {"unknown key with empty text still warns", reply({{"diagnosis", ""}}), {}, {}, "« diagnosis »"},
        {"override", reply({{"plan", "p"}}), {{"plan", " Procédure "}}, {{"Procédure", "p"}}, ""},
        {"blank override leaves it out", reply({{"plan", "p"}}), {{"plan", "  "}}, {}, "« plan »"},
        {"extra key", reply({{"diagnosis", "d"}}), {{"diagnosis", "Diagnose"}}, {{"Diagnose", "d"}}, ""},
        {"keys match exactly", reply({{"Plan", "p"}}), {}, {}, "« Plan »"},
        {"blank text left out silently", reply({{"plan", " \n "}}), {}, {}, ""},
        {"text not a string", reply({{"plan", 3}, {"objective", nullptr}, {1, "x"}}), {}, {}, ""},
        {"titles merge ignoring ASCII case",
         reply({{"plan", "un"}, {"other", "deux"}, {"objective", "o"}}),
         {{"other", "PLAN"}},
         {{"Plan", "un\n\ndeux"}, {"Objektiv", "o"}},
         ""},
        {"non-ASCII letters compared exactly",
         reply({{"a", "1"}, {"b", "2"}}),
         {{"a", "Été"}, {"b", "éTÉ"}},
         {{"Été", "1"}, {"éTÉ", "2"}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each row, so the check for an empty log sees only the lines of this
        // one.
        tavorin::test::LogCapture log;
        EXPECT_EQ(axenita::sections(c.reply, c.titles), c.expected);
        if (c.warning.empty()) {
            EXPECT_EQ(log.all(), "");
        } else {
            EXPECT_TRUE(log.contains(c.warning)) << log.all();
            EXPECT_TRUE(log.contains("[tavorin_agent_core::axenita][WARN] Axenita : section")) << log.all();
        }
    }
}
