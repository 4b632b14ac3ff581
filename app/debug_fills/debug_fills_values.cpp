// The invented values of the debug fills: one consultation of a 40-year-old smoker with chest pain.
#include <algorithm>
#include <array>
#include <span>

#include "app/debug_fills/debug_fills.h"
#include "web-bridge/operations.h"

namespace tavorin::debug_fills {
namespace {

using bridge::FillMode;
using bridge::WebField;

// The label must be written in lower case: fill_value lowers the field's label but compares the
// row's as it stands.
struct Row {
    std::string_view label;
    std::string_view value;
};

// By the start of the lower-cased label, first row wins.
constexpr std::array<Row, 15> kPageValues = {{
    {"motif de consultation", "Douleur thoracique gauche depuis ce matin, à l'effort."},
    {"anamnèse",
     "Patient de 40 ans, fumeur actif (20 UPA). Douleur rétrosternale oppressive apparue vers 7 h en montant "
     "les escaliers, irradiant au bras gauche, 15 minutes, cédant au repos. Pas de dyspnée, pas de syncope. "
     "Pas d'antécédent cardiaque connu."},
    {"status",
     "Bon état général. TA 142/88 mmHg, FC 84/min, SpO2 97 % à l'air ambiant, T° 36,8 °C. Cœur : B1 B2 "
     "réguliers, pas de souffle. Poumons : murmure vésiculaire symétrique, pas de bruit surajouté. Mollets "
     "souples."},
    {"examens complémentaires",
     "ECG : rythme sinusal à 82/min, pas de sus-décalage ST, pas de trouble de la repolarisation. Troponine "
     "hs H0 : 6 ng/l."},
    {"problèmes", "Douleur thoracique d'allure angineuse chez un fumeur actif."},
    {"traitements", "Aspirine 250 mg IV aux urgences. Pas de traitement habituel."},
    {"attitude",
     "Surveillance scopée, troponine à H1. Si négative : épreuve d'effort en ambulatoire dans la "
     "semaine."},
    {"remarques", "Patient informé et d'accord avec la prise en charge. Arrêt du tabac conseillé."},
    {"autre", "Personne de contact : son épouse."},
    {"conclusions",
     "Douleur thoracique, syndrome coronarien aigu non retenu à ce stade. Suivi cardiologique à "
     "organiser."},
    {"adressé par", "Dr Jonas Lindqvist, médecin traitant."},
    {"adressé à", "Consultation de cardiologie."},
    {"signes cliniques", "Patient anxieux, légèrement pâle, pas de sueurs."},
    {"perturbés", "Contracture paravertébrale droite."},
    {"laboratoire", "Troponine hs H0 et H1, formule sanguine, CRP, créatinine, électrolytes."},
}};
// Given to free-text page fields whose label matches no row, so that they too are filled.
constexpr std::string_view kNoFinding = "Sans particularité.";
// Chosen by the placeholder's date pattern before any label is looked at, so a date field does not
// receive prose.
constexpr std::string_view kDateTime = "27.10.2026 08:30";

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The trailing kind may be left out of a row; it is then empty and the row applies to fields of
// any kind.
struct DialogRow {
    std::string_view label;
    bool exact = false;  // equal, else "starts with"
    FillMode mode = FillMode::Replace;
    std::string_view value;
    std::string_view kind;  // only fields of this kind, when set
};

// The first row that fits both label and kind wins. A row whose label fits but whose kind does not
// is passed over and the search goes on. No match means that the field is left as it is.
std::optional<DialogValue> dialog_row(std::span<const DialogRow> rows, const WebField& field) {
    std::string label = bridge::lower_case(field.label);
    for (const DialogRow& row : rows) {
        bool matches = row.exact ? label == row.label : label.starts_with(row.label);
        if (matches && (row.kind.empty() || field.kind == row.kind)) {
            return DialogValue{row.mode, std::string(row.value)};
        }
    }
    return std::nullopt;
}

// The blood pressure of the page's status text, 142/88, is split over two fields: the labelled one
// takes 142 and the one labelled just "/" takes 88. Short labels are matched whole, so "poids"
// does not also catch a longer label that begins with it.
constexpr std::array<DialogRow, 8> kVitals = {{
    {"/", true, FillMode::Replace, "88"},
    {"poids", true, FillMode::Replace, "80"},
    {"taille", true, FillMode::Replace, "180"},
    {"pression artérielle", false, FillMode::Replace, "142"},
    {"pouls", false, FillMode::Replace, "84"},
    {"saturation", false, FillMode::Replace, "97"},
    {"température", false, FillMode::Replace, "36.8"},
    {"fréquence respiratoire", false, FillMode::Replace, "16"},
}};

// Search rows hold the beginning of a term, such as "amoxi", and Choose rows the wording of an
// option. The first-appearance row is limited to inputs, so another kind of field with the same
// label gets no text.
constexpr std::array<DialogRow, 6> kAllergy = {{
    {"médicament", false, FillMode::Search, "amoxi"},
    {"sévérité", false, FillMode::Choose, "Moyenne"},
    {"réaction", false, FillMode::Search, "urti"},
    {"véracité", false, FillMode::Choose, "Anamnestique"},
    {"1ère apparition", false, FillMode::Replace, "03.2019", "input"},
    {"note", false, FillMode::Replace,
     "Urticaire généralisée 48 h après le début d'amoxicilline pour une angine en mars 2019. Résolution sous "
     "antihistaminique, pas d'atteinte respiratoire. Pas de réexposition depuis."},
}};

// The single choices are matched whole: "cigarettes" must not tick a longer label that starts the
// same way. The rows starting with "consommation" are told apart by their second word, so their
// order does not matter; a new shorter prefix would have to come after them.
constexpr std::array<DialogRow, 13> kLifestyle = {{
    {"omnivore", true, FillMode::Choose, "true"},
    {"cigarettes", true, FillMode::Choose, "true"},
    {"fumeur actif", true, FillMode::Choose, "true"},
    {"hebdomadaire", true, FillMode::Choose, "true"},
    {"activité modérée", true, FillMode::Choose, "true"},
    {"activité irrégulière", true, FillMode::Choose, "true"},
    {"consommation actuelle d'alcool", false, FillMode::Choose, "true"},
    {"dépendance", false, FillMode::Choose, "Forte"},
    {"consommation totale", false, FillMode::Replace, "20"},
    {"consommation régulière", false, FillMode::Replace, "18"},
    {"consommation quotidienne", false, FillMode::Replace, "20"},
    {"dernière tentative", false, FillMode::Replace, "06.2024"},
    {"nombre de verres", false, FillMode::Replace, "2"},
}};

// The three comment fields share one label, so these texts are chosen by position in comment_value
// and cannot be rows of the table.
constexpr std::string_view kSmokingComment =
    "Deux tentatives de sevrage (2021, 2024) avec rechute. Motivé à réessayer avec des substituts "
    "nicotiniques.";
constexpr std::string_view kAlcoholComment =
    "Vin le week-end, environ 2 verres par occasion. Pas d'alcoolisation aiguë.";
constexpr std::string_view kDietComment =
    "Repas souvent pris à l'extérieur en semaine, peu de fruits et légumes.";

// Also true for the last field, where nothing follows. The index must be inside the list, as the
// start of the range is computed from it; lifestyle_value checks that before comment_value gets
// here.
bool only_buttons_follow(const std::vector<WebField>& fields, std::size_t index) {
    return std::all_of(fields.begin() + static_cast<std::ptrdiff_t>(index) + 1, fields.end(),
                       [](const WebField& field) { return field.kind == "buttons"; });
}

// A comment field belongs to the group whose "no" choice follows it; the last one is the diet's.
std::optional<DialogValue> comment_value(const std::vector<WebField>& fields, std::size_t index) {
    // Empty when there is no next field or when the next one has no label; both count as the end
    // of the list below.
    std::string next = index + 1 < fields.size() ? bridge::lower_case(fields[index + 1].label) : "";
    if (next.starts_with("ne fume pas")) {
        return DialogValue{FillMode::Replace, std::string(kSmokingComment)};
    }
    if (next.starts_with("ne boit pas")) {
        return DialogValue{FillMode::Replace, std::string(kAlcoholComment)};
    }
    // Tested after the two groups, so a "no" choice right behind the comment decides first. For
    // example, a comment followed by two fields of kind "buttons" gets the diet text, while one
    // followed by some other labelled input gets none.
    if (next.empty() || only_buttons_follow(fields, index)) {
        return DialogValue{FillMode::Replace, std::string(kDietComment)};
    }
    return std::nullopt;
}

}  // namespace

// Turns one page field into a value, or none when it must be left alone. The filters come first,
// then the mode from classify_field, then the text for that mode; fill_test sends the result
// through to_fill.
std::optional<FillChoice> fill_value(const WebField& field) {
    std::string label = bridge::lower_case(field.label);
    std::string placeholder = bridge::lower_case(field.placeholder);
    // Fields that cannot be written are passed over, as are labels with "patient" anywhere in
    // them. The stem "recherch" covers both "recherche" and "rechercher", but rules out inputs
    // only.
    if (field.disabled || field.read_only || contains(label, "patient") ||
        (field.kind == "input" && contains(placeholder, "recherch"))) {
        return std::nullopt;
    }
    std::optional<FillMode> mode = bridge::classify_field(field.kind, field.label);
    if (!mode) {
        return std::nullopt;
    }
    // Keeps a copy of the whole field: fill_test needs its id to match the results, and its kind,
    // label and section afterwards.
    FillChoice choice{field, *mode, {}};
    switch (*mode) {
        case FillMode::Choose:
            choice.text = "true";
            break;
        // No text is set for this mode, so the entry goes out with an empty one.
        case FillMode::First:
            break;
        case FillMode::Search:
            choice.text = "mar";
            break;
        // Free text. The date pattern is tried first, then the table by the start of the label:
        // "Status clinique" is lowered and takes the "status" row, and a label without a row takes
        // kNoFinding.
        default: {
            if (contains(placeholder, "jj.mm")) {
                choice.text = kDateTime;
                break;
            }
            auto row = std::find_if(kPageValues.begin(), kPageValues.end(),
                                    [&](const Row& r) { return label.starts_with(r.label); });
            choice.text = row != kPageValues.end() ? row->value : kNoFinding;
            break;
        }
    }
    return choice;
}

// Keeps the page's order and drops the fields without a value. An empty result makes fill_test
// look again after the longer pause.
std::vector<FillChoice> test_fill_values(const std::vector<WebField>& fields) {
    std::vector<FillChoice> choices;
    for (const WebField& field : fields) {
        if (auto choice = fill_value(field)) {
            choices.push_back(std::move(*choice));
        }
    }
    return choices;
}

// Only inputs are considered, so a list or button that shares a label such as "Pouls" is not given
// a number. An index past the end gives none instead of reading outside the list.
std::optional<DialogValue> vitals_value(const std::vector<WebField>& fields, std::size_t index) {
    if (index >= fields.size() || fields[index].kind != "input") {
        return std::nullopt;
    }
    return dialog_row(kVitals, fields[index]);
}

std::optional<DialogValue> allergy_value(const std::vector<WebField>& fields, std::size_t index) {
    if (index >= fields.size()) {
        return std::nullopt;
    }
    // No test of the kind here, unlike the vitals: this dialog mixes searches, choices and text,
    // and the table limits the kind where it matters.
    return dialog_row(kAllergy, fields[index]);
}

std::optional<DialogValue> lifestyle_value(const std::vector<WebField>& fields, std::size_t index) {
    if (index >= fields.size()) {
        return std::nullopt;
    }
    // The table comes first; none of its rows starts with "commentaire", so a comment field always
    // reaches the test below.
    if (auto value = dialog_row(kLifestyle, fields[index])) {
        return value;
    }
    // The table's last row: "commentaire", whose value depends on the field after it.
    if (bridge::lower_case(fields[index].label) == "commentaire") {
        return comment_value(fields, index);
    }
    return std::nullopt;
}

}  // namespace tavorin::debug_fills
