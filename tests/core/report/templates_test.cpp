/*
 * Checks how report templates are read from service JSON, filtered, offered as modes and kept in a
 * cache file. from_api builds one template and from_report_prompts a list; apply_enabled_ids then
 * orders and filters such a list, using ids that settings::enabled_report_prompt_ids can supply.
 * TemplateList turns a requested id into a Mode, with different rules for radiologists. The cache
 * tests cover the exact bytes written, the strict reader and the trip through a file in a
 * temporary home folder.
 */
#include "core/report/templates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/service/settings.h"
#include "core/storage/files.h"
#include "support/temp_home.h"

using namespace tavorin;
using json::Json;

namespace {

// Sets id, name and prompt and leaves the other fields at their defaults, so a test states just
// the fields it is about. The prompt is the same everywhere, which means templates with equal id
// and name compare equal unless a test changes them.
ReportTemplate make(std::string id, std::string name = "Modèle") {
    ReportTemplate t;
    t.id = std::move(id);
    t.name = std::move(name);
    t.prompt = "p";
    return t;
}

// Reduces a list to its ids in order, so that a failed comparison prints short texts and repeated
// ids stay visible.
std::vector<std::string> ids(const std::vector<ReportTemplate>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) {
        out.push_back(t.id);
    }
    return out;
}

}  // namespace

TEST(ReportTemplateFromApi, Names) {
    // The empty name makes from_api go on to titles. There it takes the wanted language, then
    // English: "de" is absent, so the result is "English". If that is empty or titles is not an
    // object, title follows, and last the fixed text "Untitled template". A name of two spaces is
    // not empty and is used.
    Json titled = {{"id", "t"}, {"name", ""}, {"titles", {{"fr", "Français"}, {"en", "English"}}}};
    struct Case {
        std::string_view name;
        Json entry;
        std::optional<std::string_view> language;
        std::string expected;
    } cases[] = {
        {"language found", titled, "fr", "Français"},
        {"no language", titled, std::nullopt, "English"},
        {"language missing from titles", titled, "de", "English"},
        {"spaces kept", {{"id", "t"}, {"name", "  "}}, std::nullopt, "  "},
        {"title last", {{"id", "t"}, {"titles", {{"en", ""}}}, {"title", "Titre"}}, std::nullopt, "Titre"},
        {"titles not an object", {{"id", "t"}, {"titles", "x"}, {"title", "Titre"}}, "fr", "Titre"},
        {"nothing", {{"id", "t"}}, std::nullopt, "Untitled template"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = ReportTemplate::from_api(c.entry, c.language);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->name, c.expected);
    }
}

TEST(ReportTemplateFromApi, Fields) {
    // The id must be a text, so the number 7 gives no template at all, yet an empty text is
    // accepted below.
    EXPECT_FALSE(ReportTemplate::from_api(Json{{"id", 7}}, std::nullopt));
    EXPECT_FALSE(ReportTemplate::from_api(Json::array(), std::nullopt));
    auto empty_id = ReportTemplate::from_api(Json{{"id", ""}}, std::nullopt);
    ASSERT_TRUE(empty_id);
    EXPECT_EQ(empty_id->id, "");
    EXPECT_EQ(empty_id->prompt, "");

    // An empty prompt gives way to content. The text "true" is not a boolean and leaves is_default
    // unset, and an example of spaces alone counts as none, while the id keeps its spaces and an
    // empty report type key is stored as empty.
    auto t = ReportTemplate::from_api(Json{{"id", " a "},
                                           {"prompt", ""},
                                           {"content", "contenu"},
                                           {"isDefault", "true"},
                                           {"customExampleOutput", "   "},
                                           {"reportTypeKey", ""}},
                                      std::nullopt);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, " a ");
    EXPECT_EQ(t->prompt, "contenu");
    EXPECT_EQ(t->is_default, std::nullopt);
    EXPECT_EQ(t->example, std::nullopt);
    EXPECT_EQ(t->report_type_key, "");

    // A filled prompt wins over content. An example with real text keeps its surrounding spaces,
    // false is stored as a value distinct from unset, and a missing report type key is nullopt
    // where an empty one above was "".
    auto u = ReportTemplate::from_api(Json{{"id", "b"},
                                           {"prompt", "P"},
                                           {"content", "C"},
                                           {"isDefault", false},
                                           {"customExampleOutput", " ex "}},
                                      std::nullopt);
    EXPECT_EQ(u->prompt, "P");
    EXPECT_EQ(u->is_default, false);
    EXPECT_EQ(u->example, " ex ");
    EXPECT_EQ(u->report_type_key, std::nullopt);
}

TEST(Templates, FromReportPromptsUsesAppLanguageAndDropsBadEntries) {
    // The entry with a number as id is skipped without affecting its neighbours, and the order of
    // the rest is kept.
    Json entries = Json::array({Json{{"id", "a"}, {"titles", {{"fr", "A fr"}, {"en", "A en"}}}},
                                Json{{"id", 1}}, Json{{"id", "c"}}});
    EXPECT_EQ(ids(templates::from_report_prompts(entries, Json{{"appLanguage", "fr"}})),
              (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(templates::from_report_prompts(entries, Json{{"appLanguage", "fr"}})[0].name, "A fr");
    // Settings that are not an object hold no language, so the English title is used even though
    // the bare text happens to be "fr".
    EXPECT_EQ(templates::from_report_prompts(entries, Json("fr"))[0].name, "A en");
    EXPECT_TRUE(templates::from_report_prompts(Json{{"id", "a"}}, Json()).empty());
}

TEST(Templates, ApplyEnabledIds) {
    using Ids = std::optional<std::vector<std::string>>;
    // The enabled list sets the order as well as the choice: from a, b, c with c, a, c enabled,
    // the result is c, a, and the second c adds nothing. Duplicates in the template list itself
    // both stay. The two prescription ids are removed in any case, also without an enabled list,
    // but only on an exact match, so the same id in capitals remains.
    struct Case {
        std::string_view name;
        std::vector<std::string> list;
        // nullopt and an empty list are opposites here: the first keeps all templates that are not
        // prescriptions, the second keeps none.
        Ids enabled;
        std::vector<std::string> expected;
    } cases[] = {
        {"order of the enabled ids, repeats ignored", {"a", "b", "c"}, Ids{{"c", "a", "c"}}, {"c", "a"}},
        {"empty enabled list keeps nothing", {"a", "b"}, Ids{std::vector<std::string>{}}, {}},
        {"absent keeps all", {"a", "b", "c"}, std::nullopt, {"a", "b", "c"}},
        {"unknown enabled ids ignored, duplicates stay", {"a", "x", "a"}, Ids{{"zz", "a"}}, {"a", "a"}},
        {"prescriptions dropped even when enabled",
         {"orvel_5_6_26_ordonnance", "b", "orvel_5_6_26_ordonnance_ordoclic"},
         Ids{{"orvel_5_6_26_ordonnance", "orvel_5_6_26_ordonnance_ordoclic", "b"}},
         {"b"}},
        {"only exact ids dropped",
         {"ORVEL_5_6_26_ORDONNANCE", "orvel_5_6_26_dictation", "orvel_5_6_26_ordonnance"},
         std::nullopt,
         {"ORVEL_5_6_26_ORDONNANCE", "orvel_5_6_26_dictation"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ReportTemplate> list;
        for (const auto& id : c.list) {
            list.push_back(make(id));
        }
        EXPECT_EQ(ids(templates::apply_enabled_ids(list, c.enabled)), c.expected);
    }
}

TEST(ReportTemplate, IsRadiology) {
    // One of three signs is enough: the exact type key, or a telling phrase in the id or in the
    // name. The phrases ignore case but the type key does not. The word "radiology" alone as id is
    // too little.
    struct Case {
        std::string_view name;
        std::string id, title;
        std::optional<std::string> type;
        bool expected;
    } cases[] = {
        {"type key", "x", "X", "radiology_report", true},
        {"type key in another case", "x", "X", "Radiology_Report", false},
        {"id in capitals", "ZRF_RADIOLOGY_REPORT_1", "X", std::nullopt, true},
        {"french name in capitals", "x", "Mon RAPPORT DE RADIOLOGIE", std::nullopt, true},
        {"english name", "x", "Radiology Report CT", std::nullopt, true},
        {"accented capitals", "x", "Rapport de radiologie ÉCHO", std::nullopt, true},
        {"nothing", "radiology", "Rapport", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportTemplate t = make(c.id, c.title);
        t.report_type_key = c.type;
        EXPECT_EQ(t.is_radiology(), c.expected);
    }
}

TEST(Settings, IsZrfRadiologist) {
    // Specialty and dpi must both match, in lower case. A doctorSpecialty of "radiology_x" counts
    // even when specialty says "general".
    struct Case {
        std::string_view name;
        Json settings;
        bool expected;
    } cases[] = {
        {"doctor specialty",
         {{"specialty", "general"}, {"doctorSpecialty", "radiology_x"}, {"dpi", "zrf"}},
         true},
        {"specialty", {{"specialty", "radiology"}, {"dpi", "zrf"}}, true},
        {"dpi in capitals", {{"specialty", "radiology"}, {"dpi", "ZRF"}}, false},
        {"capital R", {{"specialty", "Radiology"}, {"dpi", "zrf"}}, false},
        {"no dpi", {{"specialty", "radiology"}}, false},
        {"not an object", Json::array({1}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(settings::is_zrf_radiologist(c.settings), c.expected);
    }
}

TEST(Settings, EnabledReportPromptIds) {
    // When both places hold a list, the one under dictionaryWords is used and the other is not
    // merged in. The number 1 is skipped without rejecting the list.
    Json both = {{"dictionaryWords", {{"enabledReportPromptIds", {"a", 1, "b"}}}},
                 {"settings", {{"enabledReportPromptIds", {"z"}}}}};
    EXPECT_EQ(settings::enabled_report_prompt_ids(both), (std::vector<std::string>{"a", "b"}));
    // A text is not a list, so the search moves on to settings. The empty array found there is a
    // real answer, passed on as an empty list, which apply_enabled_ids takes as "keep nothing".
    // Only when no list exists is the result nullopt, as in the last check.
    Json fallback = {{"dictionaryWords", {{"enabledReportPromptIds", "a"}}},
                     {"settings", {{"enabledReportPromptIds", Json::array()}}}};
    EXPECT_EQ(settings::enabled_report_prompt_ids(fallback), std::vector<std::string>{});
    EXPECT_EQ(settings::enabled_report_prompt_ids(Json{{"settings", Json::object()}}), std::nullopt);
}

TEST(TemplateListModes, ResolveMode) {
    TemplateList general;
    // The second "a" has another name, so a lookup that returned the last match instead of the
    // first would show up in the comparison.
    general.templates = {make("orvel_5_6_26_dictation"), make("a"), make("b"), make("a", "second a")};
    general.default_id = "b";
    // Copied before the radiologist changes, so both lists share the first four templates. The
    // default id "a" set below is valid and would be taken on a general list, which makes it a
    // fair test that a radiologist's list ignores it.
    TemplateList radiologist = general;
    radiologist.specialty = "radiology_ct";
    radiologist.templates.push_back(make("r", "Rapport de radiologie"));
    radiologist.default_id = "a";

    // Finds the first template with this id and applies none of the selection rules, so it gives
    // the expected Mode without relying on resolve_mode, the method under test.
    auto tmpl = [](const TemplateList& list, std::string_view id) {
        for (const auto& t : list.templates) {
            if (t.id == id) {
                return Mode::from_template(t);
            }
        }
        return Mode{};
    };
    struct Case {
        std::string_view name;
        // Points at the lists above rather than copying them, so they must stay alive and
        // unchanged until the loop has run.
        const TemplateList* list;
        std::optional<std::string_view> id;
        Mode expected;
    } cases[] = {
        {"no id takes default id", &general, std::nullopt, tmpl(general, "b")},
        {"radiologist ignores default id", &radiologist, std::nullopt, Mode::radiology_live()},
        {"dictation on radiologist", &radiologist, "dictation", Mode::radiology_live()},
        {"radiology_live on general", &general, "radiology_live", Mode::dictation()},
        {"built-in dictation template not selectable", &general, "orvel_5_6_26_dictation", Mode::dictation()},
        {"radiologist may pick the dictation template", &radiologist, "orvel_5_6_26_dictation",
         tmpl(radiologist, "orvel_5_6_26_dictation")},
        {"radiology template not selectable", &radiologist, "r", Mode::radiology_live()},
        {"first of two same ids", &general, "a", Mode::from_template(general.templates[1])},
        {"case differs", &general, "A", Mode::dictation()},
        {"unknown", &general, "zz", Mode::dictation()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An id that cannot be chosen falls back to the list's own default: dictation on a general
        // list, live radiology on a radiologist's. That covers unknown ids, ids in another case,
        // the built-in dictation template on a general list, the radiology template, and the live
        // mode belonging to the other kind of list.
        EXPECT_EQ(c.list->resolve_mode(c.id), c.expected);
    }

    TemplateList empty;
    EXPECT_EQ(empty.resolve_mode("a"), Mode::dictation());
    // A default id gets no special treatment: naming the built-in dictation template leads to
    // plain dictation, as asking for it directly does. The change comes after the loop because the
    // rows there expect "b".
    general.default_id = "orvel_5_6_26_dictation";
    EXPECT_EQ(general.resolve_mode(std::nullopt), Mode::dictation());
    // The addresses are compared, so the method must return a pointer into the list's own vector
    // and not to a copy. Such a pointer is no longer valid once the vector reallocates.
    EXPECT_EQ(general.dictation_template(), &general.templates[0]);
    EXPECT_EQ(radiologist.radiology_template(), &radiologist.templates.back());
    EXPECT_EQ(general.radiology_template(), nullptr);
    EXPECT_EQ(Mode::from_template(make("x")).id(), "x");
    EXPECT_EQ(Mode::radiology_live().id(), "radiology_live");
}

TEST(TemplateListModes, RadiologistSpecialtyIsAByteComparison) {
    // The specialty has to begin with "radiology" in lower case; what follows is not looked at, so
    // "radiologyst" passes while "radiolog" is one letter short.
    struct Case {
        std::optional<std::string> specialty;
        bool expected;
    } cases[] = {{"radiology", true},
                 {"radiologyst", true},
                 {"RADIOLOGY", false},
                 {"radiolog", false},
                 {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.specialty.value_or("(none)"));
        TemplateList list;
        list.specialty = c.specialty;
        EXPECT_EQ(list.is_radiology(), c.expected);
        // The default mode and the menu entry must agree with is_radiology, or the menu could
        // offer a mode that resolve_mode then refuses.
        EXPECT_EQ(list.default_mode(), c.expected ? Mode::radiology_live() : Mode::dictation());
        EXPECT_EQ(list.menu_entries().radiology, c.expected);
    }
}

TEST(TemplateCache, WritesEveryMemberInOrder) {
    TemplateList list;
    list.templates = {make("a", "Ä \"q\"\n")};
    list.font.size = 12.0;
    // Fixes the exact bytes: the order of the keys, null for unset members instead of leaving them
    // out, and 12.0 with its fraction. The accented letter is written as it is, whereas the quote
    // and the line feed are escaped.
    EXPECT_EQ(templates::cache_json(list),
              R"({"templates":[{"id":"a","name":"Ä \"q\"\n","prompt":"p","isDefault":null,"example":null,)"
              R"("reportTypeKey":null}],"defaultId":null,"language":null,"font":{"family":null,"size":12.0},)"
              R"("specialty":null,"zrfRadiology":false})");
}

TEST(TemplateCache, RoundTrip) {
    TemplateList list;
    list.templates = {make("a"), make("b")};
    // One template gets false and the other stays unset, so the trip must keep false apart from
    // null. The empty language below does the same for an empty text and an unset one.
    list.templates[0].is_default = false;
    list.templates[1].example = " ex ";
    list.templates[1].report_type_key = "radiology_report";
    list.default_id = "b";
    list.language = "";
    list.font = {"Arial", 10.5};
    list.specialty = "radiology";
    list.exam_features = true;
    EXPECT_EQ(templates::parse_cache(templates::cache_json(list)), list);
}

TEST(TemplateCache, StrictReading) {
    // The smallest template the reader accepts; id, name and prompt are required and the rest is
    // optional.
    const std::string t = R"({"id":"a","name":"n","prompt":"p"})";
    // One wrong type or repeated key makes the whole cache unusable rather than dropping a single
    // entry. Unknown keys are ignored, but their values must still be well-formed JSON. White
    // space may follow the object, a second value may not.
    struct Case {
        std::string_view name;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"only templates", R"({"templates":[)" + t + "]}", true},
        {"trailing white space",
         R"({"templates":[]} )"
         "\n\n",
         true},
        {"unknown keys at every level",
         R"({"x":{"y":[1]},"templates":[{"id":"a","name":"n","prompt":"p","z":1}],)"
         R"("font":{"w":null,"size":12}})",
         true},
        {"integer size", R"({"templates":[],"font":{"size":12}})", true},
        {"no templates", R"({"defaultId":"a"})", false},
        {"template without name", R"({"templates":[{"id":"a","prompt":"p"}]})", false},
        {"name is a number", R"({"templates":[{"id":"a","name":1,"prompt":"p"}]})", false},
        {"template not an object", R"({"templates":[1]})", false},
        {"templates an object", R"({"templates":{}})", false},
        {"zrfRadiology null", R"({"templates":[],"zrfRadiology":null})", false},
        {"zrfRadiology a text", R"({"templates":[],"zrfRadiology":"true"})", false},
        {"font null", R"({"templates":[],"font":null})", false},
        {"size a text", R"({"templates":[],"font":{"size":"12"}})", false},
        {"isDefault a text", R"({"templates":[{"id":"a","name":"n","prompt":"p","isDefault":"x"}]})", false},
        {"byte-order mark",
         "\xEF\xBB\xBF"
         R"({"templates":[]})",
         false},
        {"duplicate key", R"({"templates":[],"templates":[]})", false},
        {"duplicate key in a template", R"({"templates":[{"id":"a","id":"b","name":"n","prompt":"p"}]})",
         false},
        {"second value", R"({"templates":[]}{})", false},
        {"malformed unknown value", R"({"templates":[],"x":[1,}})", false},
        {"not an object", "[]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(templates::parse_cache(c.bytes).has_value(), c.valid);
    }
    // The whole number 12 is read as 12.0, and members that are absent get their defaults.
    auto defaults = templates::parse_cache(R"({"templates":[)" + t + R"(],"font":{"size":12}})");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->font.size, 12.0);
    EXPECT_EQ(defaults->font.family, std::nullopt);
    EXPECT_FALSE(defaults->exam_features);
    EXPECT_EQ(defaults->templates[0].is_default, std::nullopt);
}

TEST(TemplateCache, SaveCreatesTheFolderAndLoadReadsItBack) {
    // Must come before cache_path is called, since the path expected below lies inside this
    // temporary home.
    tavorin::test::TempHome home;
    auto path = templates::cache_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, home.path() / ".config" / "TavorinAgent" / "templates-cache.json");
    // A missing file is an ordinary case and gives an empty result.
    EXPECT_FALSE(templates::load_cache(*path));

    TemplateList list;
    list.templates = {make("a")};
    // Nothing here has created the .config folder or the one below it, so this succeeds only if
    // save_cache makes them.
    ASSERT_TRUE(templates::save_cache(*path, list));
    EXPECT_EQ(templates::load_cache(*path), list);
    EXPECT_EQ(files::read(*path), templates::cache_json(list));

    // The stream is a temporary that is destroyed at the end of this statement. That flushes and
    // closes the file, so the next line reads the shortened content and not the old one.
    std::ofstream(*path, std::ios::trunc) << R"({"templates":[{"id":"a")";  // cut short by a crash
    EXPECT_FALSE(templates::load_cache(*path));
}
