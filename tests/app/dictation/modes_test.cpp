/*
 * Checks how the remembered mode id is resolved against an account's template list, and how the
 * same list becomes the mode menu. The mode is kept in a state file under a temporary home, so the
 * tests that resolve it first write an id there, then call mode_to_apply, which may write a
 * corrected id back. The menu tests touch no state: they pass the current mode, the signed-in flag
 * and the exam template's name directly and compare the whole menu.
 */
#include "app/dictation/modes.h"

#include <gtest/gtest.h>

#include "core/storage/files.h"
#include "core/storage/state_file.h"
#include "support/temp_home.h"

using namespace tavorin;

namespace {

ReportTemplate make_template(std::string id, std::string name,
                             std::optional<std::string> type = std::nullopt) {
    ReportTemplate t;
    t.id = std::move(id);
    t.name = std::move(name);
    t.report_type_key = std::move(type);
    return t;
}

// Holds the built-in dictation template next to two ordinary ones, so the tests can see that it is
// neither a selectable mode nor a second "Dictée" entry in the menu.
TemplateList general_list() {
    TemplateList list;
    list.specialty = "cardiology";
    list.default_id = "t2";
    list.templates = {make_template("t1", "Lettre"),
                      make_template(std::string(templates::kDictationTemplateId), "Dictée"),
                      make_template("t2", "Consultation")};
    return list;
}

// Only r1 carries a report type, and it is the one template that the radiology menu leaves out. No
// default id is set.
TemplateList radiology_list() {
    TemplateList list;
    list.specialty = "radiology_mri";
    list.templates = {make_template("r1", "IRM", "radiology_report"), make_template("n1", "Note"),
                      make_template("n2", "Courrier")};
    return list;
}

class Modes : public ::testing::Test {
  protected:
    std::optional<std::string> file() const {
        return files::read(home.path() / ".config/TavorinAgent/state.json");
    }
    test::TempHome home;
};

TEST_F(Modes, RememberedIdResolvesAgainstTheList) {
    struct Case {
        const char* name;
        std::optional<std::string> remembered;
        bool radiology;
        std::string mode_id;
    };
    const Case cases[] = {
        {"nothing remembered uses the default id", std::nullopt, false, "t2"},
        {"a template", "t1", false, "t1"},
        {"radiology_live on a general account", "radiology_live", false, "dictation"},
        {"the built-in dictation template is no mode", std::string(templates::kDictationTemplateId), false,
         "dictation"},
        {"an unknown id", "gone", false, "dictation"},
        {"dictation on a radiology account", "dictation", true, "radiology_live"},
        {"a template on a radiology account", "n1", true, "radiology_live"},
        {"nothing on a radiology account", std::nullopt, true, "radiology_live"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One temporary home serves the whole loop, so the state has to be cleared between cases.
        // Otherwise the last case, which remembers nothing, would find the radiology_live written
        // back by the case before it and prove nothing.
        std::filesystem::remove_all(home.path() / ".config");
        if (c.remembered) {
            state_file::set("mode", *c.remembered);
        }
        auto list = c.radiology ? radiology_list() : general_list();
        // Has to run before the next check, which looks at the persisted mode: on a radiology
        // account this call replaces the stored id first.
        EXPECT_EQ(modes::mode_to_apply(list).id(), c.mode_id);
        EXPECT_EQ(modes::persisted_is_cursor_mode(list),
                  c.mode_id == "dictation" || c.mode_id == "radiology_live");
    }
}

// The autostart key is there to show that writing the mode back keeps the file's other settings.
TEST_F(Modes, ARadiologistIsWrittenBackToLiveRadiologyAndOtherIdsAreLeftAlone) {
    state_file::set("autostart", true);
    state_file::set("mode", "n1");
    modes::mode_to_apply(radiology_list());
    EXPECT_EQ(file(), R"({"autostart":true,"mode":"radiology_live"})");

    // On a general account an unknown id falls back to dictation for use only; the stored value
    // stays "gone".
    state_file::set("mode", "gone");
    modes::mode_to_apply(general_list());
    EXPECT_EQ(modes::persisted_mode(), "gone");

    // A value of the wrong type reads as no remembered mode.
    state_file::set("mode", 12);
    EXPECT_EQ(modes::persisted_mode(), std::nullopt);
}

TEST_F(Modes, MenuOfAGeneralAccount) {
    auto menu = modes::menu(general_list(), {"t1", true, std::nullopt});
    // Entry values are kind, id, label, sub, checked, enabled. The check mark follows the current
    // mode t1, not the list's default t2.
    PopMenu expected{"Modèle de rapport",
                     {{"item", "mode:dictation", "Dictée", std::nullopt, false, true},
                      {"item", "mode:t1", "Lettre", std::nullopt, true, true},
                      {"item", "mode:t2", "Consultation", std::nullopt, false, true},
                      {"action", "refresh", "Actualiser les modèles", std::nullopt, false, true}}};
    EXPECT_EQ(menu, expected);
}

TEST_F(Modes, MenuOfARadiologistWithAnExamTemplate) {
    auto menu = modes::menu(radiology_list(), {"radiology_live", true, "IRM genou"});
    PopMenu expected{"Modèle de rapport",
                     {{"item", "mode:radiology_live", "Dictée", "Mise en forme : IRM genou", true, true},
                      {"item", "mode:n1", "Note", std::nullopt, false, true},
                      {"item", "mode:n2", "Courrier", std::nullopt, false, true},
                      {"action", "refresh", "Actualiser les modèles", std::nullopt, false, true}}};
    EXPECT_EQ(menu, expected);
    // The exam's template shows only under a checked cursor entry.
    EXPECT_EQ(modes::menu(radiology_list(), {"n1", true, "IRM genou"}).entries[0].sub, std::nullopt);
}

// Signed out, the dictation entry stays checked but cannot be chosen, and the hint takes the place
// of the refresh action.
TEST_F(Modes, SignedOutMenuDisablesDictationAndEndsWithTheHint) {
    auto menu = modes::menu(TemplateList{}, {"dictation", false, std::nullopt});
    PopMenu expected{
        "Modèle de rapport",
        {{"item", "mode:dictation", "Dictée", std::nullopt, true, false},
         {"header", std::nullopt, "Modèles : connectez-vous (clic droit)", std::nullopt, false, false}}};
    EXPECT_EQ(menu, expected);
    // Empty optionals are written as null rather than left out, and the exact string also fixes
    // the key order.
    EXPECT_EQ(
        json::compact(to_json(menu)),
        R"j({"title":"Modèle de rapport","entries":[{"kind":"item","id":"mode:dictation","label":"Dictée",)j"
        R"j("sub":null,"checked":true,"enabled":false},{"kind":"header","id":null,)j"
        R"j("label":"Modèles : connectez-vous (clic droit)","sub":null,"checked":false,"enabled":false}]})j");
}

}  // namespace
