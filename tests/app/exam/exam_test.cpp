// The exam module's pure rules: what the log says of a key, the consultation title, the request
// document's name and the body of the template request.
#include "app/exam/exam.h"

#include <gtest/gtest.h>

using namespace tavorin;
using json::Json;

// Only a non-empty string counts as a key. The prefix match is exact, colon included, with no
// trimming or case folding: "exa:" alone gives "numexa", while "exa", "EXA:1" and " exa:1" fall to
// "dossier". The number 4711 gives "aucun examen" although the string "D-99" is a dossier.
TEST(ExamRules, LogWordNamesTheKindOfKeyNeverTheKey) {
    struct Case {
        std::string_view name;
        // Two kinds of absence are kept apart: nullopt becomes a null pointer in the call below,
        // while Json(nullptr) is a real value holding JSON null. Both must give the same word.
        std::optional<Json> key;
        std::string_view word;
    };
    const Case cases[] = {
        {"exam number", Json("exa:4711"), "numexa"},  {"prefix alone", Json("exa:"), "numexa"},
        {"dossier", Json("D-99"), "dossier"},         {"prefix without colon", Json("exa"), "dossier"},
        {"one character", Json("e"), "dossier"},      {"capital prefix", Json("EXA:1"), "dossier"},
        {"leading blank", Json(" exa:1"), "dossier"}, {"empty", Json(""), "aucun examen"},
        {"number", Json(4711), "aucun examen"},       {"null", Json(nullptr), "aucun examen"},
        {"missing", std::nullopt, "aucun examen"},
    };
    for (const Case& c : cases) {
        // The trace names the failing row, and EXPECT rather than ASSERT lets the rows after it
        // run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exam::key_word(c.key ? &*c.key : nullptr), c.word);
    }
}

// The patient decides. Without one the exam's name is the title, even when a dossier is given; the
// dossier is only ever appended to a patient.
TEST(ExamRules, LabelPrefersPatientAndDossier) {
    struct Case {
        std::string_view name;
        std::optional<std::string> patient;
        std::optional<std::string> dossier;
        std::string expected;
    };
    // Presence is what counts, not content: an empty patient still displaces "IRM genou", so ""
    // with "D-42" gives " · D-42" and "" alone gives an empty title.
    const Case cases[] = {
        {"both", "Dupont Marie", "D-42", "Dupont Marie · D-42"},
        {"patient only", "Dupont Marie", std::nullopt, "Dupont Marie"},
        {"dossier only", std::nullopt, "D-42", "IRM genou"},
        {"neither", std::nullopt, std::nullopt, "IRM genou"},
        {"empty patient", "", "D-42", " · D-42"},
        {"empty patient alone", "", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exam::label("IRM genou", c.patient, c.dossier), c.expected);
    }
}

TEST(ExamRules, RequestDocumentKeepsItsNameElseTakesOneFromItsType) {
    struct Case {
        std::string_view name;
        std::string mime;
        std::optional<std::string> filename;
        std::string expected;
    };
    // Any type other than the exact strings for PDF, PNG and WebP ends in .jpg, GIF and Word
    // included. A given filename is kept untouched, even when its extension contradicts the type:
    // "bon.gif" stays so for image/png.
    const Case cases[] = {
        {"pdf", "application/pdf", std::nullopt, "Demande d'examen.pdf"},
        {"png", "image/png", std::nullopt, "Demande d'examen.png"},
        {"webp", "image/webp", std::nullopt, "Demande d'examen.webp"},
        {"jpeg", "image/jpeg", std::nullopt, "Demande d'examen.jpg"},
        {"gif", "image/gif", std::nullopt, "Demande d'examen.jpg"},
        {"word", "application/msword", std::nullopt, "Demande d'examen.jpg"},
        {"type compared exactly", "Application/PDF", std::nullopt, "Demande d'examen.jpg"},
        {"own name", "image/png", "bon.gif", "bon.gif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exam::indication_name({c.mime, c.filename, "AAAA"}), c.expected);
    }
}

TEST(ExamRules, TemplateRequestSendsOnlyImagesAndOnlyKnownKeys) {
    struct Case {
        std::string_view name;
        std::optional<std::string> modality;
        std::optional<bridge::ExamFile> document;
        std::optional<std::string> chosen;
        std::string body;
    };
    // Absent values leave their key out instead of sending null. A PDF drops the whole
    // indicationImage object, and an image's text is passed on without being decoded or checked,
    // hence "not base64!" in the expected body.
    const Case cases[] = {
        {"bare", std::nullopt, std::nullopt, std::nullopt, R"({"exam":"IRM genou"})"},
        {"modality", "MR", std::nullopt, std::nullopt, R"({"exam":"IRM genou","modality":"MR"})"},
        {"pdf is not sent", std::nullopt, bridge::ExamFile{"application/pdf", std::nullopt, "JVBE"},
         std::nullopt, R"({"exam":"IRM genou"})"},
        {"jpeg text as given", std::nullopt, bridge::ExamFile{"image/jpeg", std::nullopt, "not base64!"},
         std::nullopt,
         R"({"exam":"IRM genou","indicationImage":{"base64":"not base64!","mimeType":"image/jpeg"}})"},
        {"the doctor's pick", std::nullopt, std::nullopt, "t-2",
         R"({"chosenTemplateId":"t-2","exam":"IRM genou"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Bodies are compared as compact text, so key order and spacing count too:
        // chosenTemplateId comes before exam, though it is the last argument.
        EXPECT_EQ(json::compact(exam::template_request("IRM genou", c.modality, c.document, c.chosen)),
                  c.body);
    }
}
