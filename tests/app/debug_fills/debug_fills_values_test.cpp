// The debug fills' own rules: which value each field gets, which page they may write into, which aid
// the environment asks for.
#include <gtest/gtest.h>

#include <map>

#include "app/debug_fills/debug_fills.h"

namespace tavorin::debug_fills {
namespace {

using bridge::FillMode;
using bridge::WebField;

// Every field built here has the id "f" and keeps the defaults of its other members, such as
// disabled and read_only. A test with several fields must set ids of its own to tell them apart.
WebField field(std::string kind, std::string label, std::string placeholder = {}) {
    WebField f;
    f.id = "f";
    f.kind = std::move(kind);
    f.label = std::move(label);
    f.placeholder = std::move(placeholder);
    return f;
}

// Each row hands one field to fill_value and compares the mode and text that come back. Rows that
// look alike fix the borders between rules: "Adressé à" and "Adressé par" must give different
// texts, and a label that merely contains a known word gets the general "Sans particularité.".
TEST(DebugFillValues, PageFieldByStateKindLabelAndPlaceholder) {
    struct Case {
        std::string_view name;
        WebField field;
        // nullopt means the field gets no value. That differs from a value with an empty text,
        // which the "action" row expects together with FillMode::First.
        std::optional<DialogValue> expected;
    };
    // Two separate fields with the same kind and label, so that each flag has to hold the value
    // back by itself.
    WebField disabled = field("textarea", "Anamnèse");
    disabled.disabled = true;
    WebField read_only = field("textarea", "Anamnèse");
    read_only.read_only = true;
    // Order between rules shows where a field fits two of them. "Motif de consultation" gives the
    // complaint sentence in a textarea, but with the placeholder "JJ.MM.AAAA hh:mm" the date wins.
    // "Recherche" in the label makes a search for "mar", while "Rechercher…" in the placeholder
    // under the label "Filtre" gives nothing.
    const Case cases[] = {
        {"disabled", disabled, std::nullopt},
        {"read-only", read_only, std::nullopt},
        {"patient in any case", field("textarea", "Nom du PATIENT"), std::nullopt},
        {"search box of the page", field("input", "Filtre", "Rechercher…"), std::nullopt},
        {"leaves the consultation", field("buttons", "Terminer la consultation"), std::nullopt},
        {"unknown kind", field("slider", "Douleur"), std::nullopt},
        {"choice", field("checkbox", "Fumeur"), DialogValue{FillMode::Choose, "true"}},
        {"action", field("select", "Type de consultation"), DialogValue{FillMode::First, ""}},
        {"search by label", field("input", "Recherche diagnostic"), DialogValue{FillMode::Search, "mar"}},
        {"autocomplete", field("autocomplete", "Médecin"), DialogValue{FillMode::Search, "mar"}},
        {"date whatever the label", field("input", "Motif de consultation", "JJ.MM.AAAA hh:mm"),
         DialogValue{FillMode::Replace, "27.10.2026 08:30"}},
        {"label start, lower-cased", field("textarea", "Motif de consultation (bref)"),
         DialogValue{FillMode::Replace, "Douleur thoracique gauche depuis ce matin, à l'effort."}},
        {"adressé à is not adressé par", field("input", "Adressé à"),
         DialogValue{FillMode::Replace, "Consultation de cardiologie."}},
        {"adressé par", field("contenteditable", "Adressé par"),
         DialogValue{FillMode::Replace, "Dr Jonas Lindqvist, médecin traitant."}},
        {"label only contains a row", field("textarea", "Bilan laboratoire"),
         DialogValue{FillMode::Replace, "Sans particularité."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto choice = fill_value(c.field);
        // Presence must agree before c.expected is dereferenced below. A mismatch leaves the whole
        // test, so the rows after it do not run.
        ASSERT_EQ(choice.has_value(), c.expected.has_value());
        if (choice) {
            // The inner parentheses keep the macro from splitting its arguments at the comma
            // inside the braces. Mode and text are compared alone, since the choice also carries
            // its field.
            EXPECT_EQ((DialogValue{choice->mode, choice->text}), *c.expected);
            EXPECT_EQ(choice->to_fill().id, "f");
        }
    }
}

// The patient field in the middle is dropped, so the third field moves up to index 1 without
// changing its order relative to the first.
TEST(DebugFillValues, PageListKeepsOnlyFieldsWithAValueInOrder) {
    std::vector<WebField> fields = {field("textarea", "Remarques"), field("input", "Patient"),
                                    field("checkbox", "Fumeur")};
    // The middle field keeps the id "f": if it were kept by mistake, the id checks would not match
    // either.
    fields[0].id = "a";
    fields[2].id = "c";
    auto choices = test_fill_values(fields);
    // Stops the test before the two elements are indexed.
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(choices[0].field.id, "a");
    EXPECT_EQ(choices[1].field.id, "c");
}

// The three choosers share one signature: the whole list and the index of the field asked about.
// The list is needed because the text for a "Commentaire" field depends on the field that follows
// it.
TEST(DebugFillValues, DialogTables) {
    using Fields = std::vector<WebField>;
    struct Case {
        std::string_view name;
        DialogChooser chooser;
        Fields fields;
        // The position of the field asked about; the others in the list are only its surroundings.
        std::size_t index;
        std::optional<DialogValue> expected;
    };
    // Some labels must be equal and others need only start alike: "Poids de forme" gets nothing,
    // while "Température (°C)" gets 36.8. For "Commentaire" the next field decides: "Ne fume pas"
    // gives the smoking text, "Ne boit pas d'alcool" the alcohol text, and buttons, an empty label
    // or the end of the list the meals text. Before "Sport" it gets nothing.
    const Case cases[] = {
        {"vitals: separator label is equal only",
         vitals_value,
         {field("input", "/")},
         0,
         DialogValue{FillMode::Replace, "88"}},
        {"vitals: poids is equal, not a start",
         vitals_value,
         {field("input", "Poids de forme")},
         0,
         std::nullopt},
        {"vitals: starts with",
         vitals_value,
         {field("input", "Température (°C)")},
         0,
         DialogValue{FillMode::Replace, "36.8"}},
        {"vitals: inputs only", vitals_value, {field("textarea", "Pouls")}, 0, std::nullopt},
        {"allergy: search",
         allergy_value,
         {field("autocomplete", "Médicament")},
         0,
         DialogValue{FillMode::Search, "amoxi"}},
        {"allergy: choice",
         allergy_value,
         {field("radio", "Véracité")},
         0,
         DialogValue{FillMode::Choose, "Anamnestique"}},
        {"allergy: first appearance as input",
         allergy_value,
         {field("input", "1ère apparition")},
         0,
         DialogValue{FillMode::Replace, "03.2019"}},
        {"allergy: first appearance of another kind",
         allergy_value,
         {field("select", "1ère apparition")},
         0,
         std::nullopt},
        {"lifestyle: choice is equal",
         lifestyle_value,
         {field("checkbox", "Cigarettes")},
         0,
         DialogValue{FillMode::Choose, "true"}},
        {"lifestyle: not a start for equal rows",
         lifestyle_value,
         {field("checkbox", "Cigarettes roulées")},
         0,
         std::nullopt},
        {"lifestyle: dependence",
         lifestyle_value,
         {field("buttons", "Dépendance à la nicotine")},
         0,
         DialogValue{FillMode::Choose, "Forte"}},
        {"lifestyle: glasses",
         lifestyle_value,
         {field("input", "Nombre de verres par jour")},
         0,
         DialogValue{FillMode::Replace, "2"}},
        {"comment before ne fume pas",
         lifestyle_value,
         {field("textarea", "Commentaire"), field("checkbox", "Ne fume pas")},
         0,
         DialogValue{FillMode::Replace,
                     "Deux tentatives de sevrage (2021, 2024) avec rechute. Motivé à "
                     "réessayer avec des substituts nicotiniques."}},
        {"comment before ne boit pas",
         lifestyle_value,
         {field("textarea", "Commentaire"), field("checkbox", "Ne boit pas d'alcool")},
         0,
         DialogValue{FillMode::Replace,
                     "Vin le week-end, environ 2 verres par occasion. Pas d'alcoolisation aiguë."}},
        {"comment at the end, buttons after",
         lifestyle_value,
         {field("textarea", "Commentaire"), field("buttons", "Valider"), field("buttons", "Annuler")},
         0,
         DialogValue{FillMode::Replace,
                     "Repas souvent pris à l'extérieur en semaine, peu de fruits et légumes."}},
        {"comment last of the list",
         lifestyle_value,
         {field("checkbox", "Omnivore"), field("textarea", "commentaire")},
         1,
         DialogValue{FillMode::Replace,
                     "Repas souvent pris à l'extérieur en semaine, peu de fruits et légumes."}},
        {"comment before an empty label",
         lifestyle_value,
         {field("textarea", "Commentaire"), field("checkbox", "")},
         0,
         DialogValue{FillMode::Replace,
                     "Repas souvent pris à l'extérieur en semaine, peu de fruits et légumes."}},
        {"comment before another field",
         lifestyle_value,
         {field("textarea", "Commentaire"), field("input", "Sport")},
         0,
         std::nullopt},
        {"index beyond the list", lifestyle_value, {}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are optionals, so two empty ones are equal and an empty one never equals a
        // value. The row with an empty list passes index 0 unchecked, which leaves the bounds
        // check to the chooser.
        EXPECT_EQ(c.chooser(c.fields, c.index), c.expected);
    }
}

// A shared beginning is not enough; the match must end at a border of the address. "/consultation"
// accepts "/consultation/7" and "/consultation?id=7", but "/consultations" goes on with a letter
// and is refused.
TEST(DebugFillPage, OnlyTheNamedAddressOrBelowIt) {
    struct Case {
        std::string_view name;
        std::string_view page;
        // No name and an empty name are separate rows, and neither may match a page.
        std::optional<std::string> named;
        bool expected;
    };
    // With the host alone as the name, what follows it decides: "/x" is below it, whereas
    // ".evil.net", "@evil.net" and ":8443" each lead to another host or port. The last two rows
    // begin with their name and are still refused, for the scheme and for the missing host.
    const Case cases[] = {
        {"the address itself", "https://test.example/consultation", "https://test.example/consultation",
         true},
        {"a path below", "https://test.example/consultation/7", "https://test.example/consultation", true},
        {"a query", "https://test.example/consultation?id=7", "https://test.example/consultation", true},
        {"a fragment", "https://test.example/#/patient/7", "https://test.example/", true},
        {"a host alone", "https://test.example/x", "https://test.example", true},
        {"no name", "https://test.example/", std::nullopt, false},
        {"empty name", "https://test.example/", "", false},
        {"a longer host", "https://test.example.evil.net/", "https://test.example", false},
        {"user information", "https://test.example@evil.net/", "https://test.example", false},
        {"another port", "https://test.example:8443/", "https://test.example", false},
        {"a longer path segment", "https://test.example/consultations", "https://test.example/consultation",
         false},
        {"another page", "https://practice.example/patient/7", "https://test.example/", false},
        {"not http", "file:///tmp/test.html", "file:///tmp/", false},
        {"no host", "https:///x", "https:///", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_test_page(c.page, c.named), c.expected);
    }
}

// FillAll goes before AxenitaWrite, and AxenitaWrite before Allergy. Rows with two variables list
// the weaker one first, so a choice that followed the list's order would fail.
TEST(DebugFillChoice, AtMostOneByPresenceInOrder) {
    struct Case {
        std::string_view name;
        std::vector<std::string_view> present;
        std::optional<DebugFill> expected;
    };
    // TAVORIN_FILL_PAGE chooses no fill by itself. The widgets, demo and all variables lead to the
    // same FillAll.
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"only the test page", {"TAVORIN_FILL_PAGE"}, std::nullopt},
        {"widgets", {"TAVORIN_FILL_WIDGETS"}, DebugFill::FillAll},
        {"demo before allergy", {"TAVORIN_TEST_ALLERGY", "TAVORIN_FILL_DEMO"}, DebugFill::FillAll},
        {"axenita before allergy", {"TAVORIN_TEST_ALLERGY", "TAVORIN_FILL_AXENITA"}, DebugFill::AxenitaWrite},
        {"fill all before axenita", {"TAVORIN_FILL_AXENITA", "TAVORIN_FILL_ALL"}, DebugFill::FillAll},
        {"allergy", {"TAVORIN_TEST_ALLERGY"}, DebugFill::Allergy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the place of the environment lookup, so the result does not depend on the
        // variables set where the test runs. It answers only whether a name is there, never with a
        // value.
        auto present = [&](std::string_view name) {
            return std::find(c.present.begin(), c.present.end(), name) != c.present.end();
        };
        EXPECT_EQ(chosen_debug_fill(present), c.expected);
    }
}

}  // namespace
}  // namespace tavorin::debug_fills
