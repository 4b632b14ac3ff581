/*
 * Pins the exact JSON text of the agent's panel payloads: key names, key order, and how absent,
 * empty and extreme values are written. The record tests go through text_of, which chains to_json
 * and payload_text, while the PayloadText tests hand JSON values straight to payload_text to check
 * number and string formatting alone. Expectations compare the whole text, so a renamed, reordered
 * or dropped key fails even if the JSON still parses to equal data. The tests share no state and
 * can run in any order.
 */
#include "app/agent/payloads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tavorin;

namespace {

// Works for whatever to_json accepts, including the std::optional<InlinePayload> used below, so a
// new record needs no helper of its own.
template <typename T>
std::string text_of(const T& record) {
    return payload_text(to_json(record));
}

TEST(Payloads, MenuEntriesWriteAllSixKeys) {
    // A separator has no id or sub, yet both keys are written as null instead of being left out,
    // so its key set matches that of a real item.
    EXPECT_EQ(text_of(MenuEntry{"separator", std::nullopt, "", std::nullopt, false, true}),
              R"({"kind":"separator","id":null,"label":"","sub":null,"checked":false,"enabled":true})");
    EXPECT_EQ(text_of(PopMenu{"Modèle de rapport",
                              {{"item", "mode:t1", "Lettre", "Mise en forme : IRM", true, false}}}),
              R"({"title":"Modèle de rapport","entries":[{"kind":"item","id":"mode:t1","label":"Lettre",)"
              R"("sub":"Mise en forme : IRM","checked":true,"enabled":false}]})");
    // An empty list is written as [], not null.
    EXPECT_EQ(text_of(PopMenu{}), R"({"title":"","entries":[]})");
}

TEST(Payloads, PageAudioPanel) {
    // The first duration is 2^64 - 1, the largest unsigned 64-bit value: a signed conversion would
    // print -1, and a pass through double would lose the last digits. The second audio has no
    // duration and must give null, not 0.
    PageAudioView view{
        "found",
        std::nullopt,
        {{"rep-1",
          std::nullopt,
          "2026-03-10T07:12:00Z",
          {{"a-1", "2026-03-10T07:12:00Z", 18446744073709551615u, "https://storage.test/a-1.wav"},
           {"a-2", "2026-03-10T07:14:00Z", std::nullopt, "https://storage.test/a-2.wav"}}}}};
    EXPECT_EQ(
        text_of(view),
        R"({"state":"found","message":null,"reports":[{"reportId":"rep-1","title":null,)"
        R"("createdAt":"2026-03-10T07:12:00Z","audios":[{"audioId":"a-1","createdAt":"2026-03-10T07:12:00Z",)"
        R"("durationMs":18446744073709551615,"url":"https://storage.test/a-1.wav"},{"audioId":"a-2",)"
        R"("createdAt":"2026-03-10T07:14:00Z","durationMs":null,"url":"https://storage.test/a-2.wav"}]}]})");
    EXPECT_EQ(text_of(PageAudioView{"message", "Aucun audio", {}}),
              R"({"state":"message","message":"Aucun audio","reports":[]})");
}

TEST(Payloads, ConsultationPanelWithCardsAndNotes) {
    PendingCard without_action{"c-1", "report", "Rapport",    "Rédaction…",
                               true,  true,     std::nullopt, "2026-03-10T07:55:00Z"};
    PendingCard with_action{"c-2",
                            "patient",
                            "Examen",
                            "Normal ?",
                            false,
                            false,
                            CardAction{"Écrire", "write_normal_exam"},
                            "2026-03-10T08:00:00Z"};
    EXPECT_EQ(text_of(without_action),
              R"({"id":"c-1","kind":"report","title":"Rapport","text":"Rédaction…","loading":true,)"
              R"("closable":true,"action":null,"createdAt":"2026-03-10T07:55:00Z"})");
    EXPECT_EQ(
        text_of(with_action),
        R"({"id":"c-2","kind":"patient","title":"Examen","text":"Normal ?","loading":false,"closable":false,)"
        R"("action":{"label":"Écrire","command":"write_normal_exam"},"createdAt":"2026-03-10T08:00:00Z"})");

    NoteView unnamed{"n-1", "note", "Allergie", std::nullopt, std::nullopt, "2026-03-10T07:30:00Z"};
    // The empty text must come out as "", distinct from the null that an absent name or status
    // gives in the note above.
    NoteView named{"n-2", "image", "", "Photo", "processed", "2026-03-10T07:45:00Z"};
    EXPECT_EQ(
        text_of(unnamed),
        R"({"id":"n-1","kind":"note","text":"Allergie","name":null,"status":null,"createdAt":"2026-03-10T07:30:00Z"})");
    EXPECT_EQ(
        text_of(named),
        R"({"id":"n-2","kind":"image","text":"","name":"Photo","status":"processed","createdAt":"2026-03-10T07:45:00Z"})");

    EXPECT_EQ(text_of(ConsultationView{}),
              R"({"label":"","unsaved":false,"written":false,"notes":[],"editing":null,"expanded":false,)"
              R"("pendingAudios":0,"pending":[]})");
    ConsultationView full{"#3 DUPONT", true, true, {unnamed}, "n-1", true, 2, {without_action}};
    // The nested note and card texts were compared with literals above, so reusing text_of here
    // checks the outer keys and that a record is written the same inside a list as alone. Those
    // literal checks must stay for this one to mean anything.
    EXPECT_EQ(text_of(full), R"({"label":"#3 DUPONT","unsaved":true,"written":true,"notes":[)" +
                                 text_of(unnamed) +
                                 R"(],"editing":"n-1","expanded":true,"pendingAudios":2,"pending":[)" +
                                 text_of(without_action) + "]}");
}

TEST(Payloads, ReportsPanel) {
    // 4294967295 is 2^32 - 1, which a signed 32-bit conversion would turn into -1.
    HistoryView view{{{"r-1", "#1 MÜLLER", "2026-03-11T07:30:00.000Z", "pending", true, "genou"}},
                     4294967295u};
    EXPECT_EQ(text_of(view),
              R"({"items":[{"id":"r-1","name":"#1 MÜLLER","createdAt":"2026-03-11T07:30:00.000Z",)"
              R"("status":"pending","current":true,"search":"genou"}],"retentionHours":4294967295})");
    EXPECT_EQ(text_of(HistoryView{}), R"({"items":[],"retentionHours":0})");
}

TEST(Payloads, SetupChecksWriteTheirStateWords) {
    struct Case {
        CheckState state;
        std::string_view word;
    };
    for (const Case& c : {Case{CheckState::Done, "ok"}, Case{CheckState::Todo, "todo"},
                          Case{CheckState::Optional, "optional"}}) {
        SCOPED_TRACE(c.word);
        // The first raw literal ends with the opening quote of the state value and the last one
        // begins with its closing quote, so the bare word goes between them. The word is converted
        // to std::string because a string literal and a string_view cannot be joined with +.
        EXPECT_EQ(text_of(SetupCheck{"autostart", "Démarrage", c.state, "Au démarrage", std::nullopt}),
                  R"({"id":"autostart","title":"Démarrage","state":")" + std::string(c.word) +
                      R"(","detail":"Au démarrage","action":null})");
    }
    EXPECT_EQ(text_of(SetupCheck{"account", "Compte", CheckState::Todo, "", "Se connecter"}),
              R"({"id":"account","title":"Compte","state":"todo","detail":"","action":"Se connecter"})");
}

TEST(Payloads, InlineStatusIsNullWhenCleared) {
    // A cleared status is a bare null, not an object whose fields are null.
    EXPECT_EQ(text_of(std::optional<InlinePayload>{}), "null");
    EXPECT_EQ(text_of(std::optional<InlinePayload>{{"recording", 12, std::nullopt}}),
              R"({"phase":"recording","seconds":12,"message":null})");
    EXPECT_EQ(text_of(std::optional<InlinePayload>{{"failed", 0, "Micro introuvable"}}),
              R"({"phase":"failed","seconds":0,"message":"Micro introuvable"})");
}

TEST(PayloadText, NumbersAreShortestRoundTripWithAFractionOnWholeValues) {
    struct Case {
        std::string_view name;
        double value;
        std::string_view text;
    };
    // Doubles take the fewest digits that read back as the same value: 313.4 stays short, while
    // 0.1 + 0.2 needs 17 digits to differ from 0.3. Whole values gain ".0", but the exponent form
    // 1e+21 does not. Infinities and NaN have no JSON number form and become null.
    const Case cases[] = {
        {"whole", 300, "300.0"},
        {"zero", 0, "0.0"},
        {"negative zero", -0.0, "-0.0"},
        {"negative whole", -12, "-12.0"},
        {"one decimal", 313.4, "313.4"},
        {"sum that is not 0.3", 0.1 + 0.2, "0.30000000000000004"},
        {"two thirds", 2.0 / 3, "0.6666666666666666"},
        {"smallest subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
        {"large", 1e21, "1e+21"},
        {"infinite", std::numeric_limits<double>::infinity(), "null"},
        {"negative infinite", -std::numeric_limits<double>::infinity(), "null"},
        {"not a number", std::nan(""), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(payload_text(json::OrderedJson(c.value)), c.text);
    }
    // Integers stay integers, the largest unsigned one included.
    EXPECT_EQ(payload_text(json::OrderedJson(std::uint64_t{18446744073709551615u})), "18446744073709551615");
    // The stored number type decides the format: this signed integer prints without a fraction,
    // whereas the double -12 above prints as -12.0.
    EXPECT_EQ(payload_text(json::OrderedJson(std::int64_t{-3})), "-3");
}

TEST(PayloadText, TextsAreEscapedAndBrokenUtf8IsReplaced) {
    json::OrderedJson value;
    value["a\"b"] = "line\nnext\ttab \\ \x01 <b>&</b> é";
    // The byte 0xFF can never occur in valid UTF-8. It is replaced by U+FFFD, the bytes EF BF BD
    // in the expected text, and its neighbours x and y survive, so one bad byte does not cost the
    // whole payload.
    value["bad"] = std::string(
        "x\xff"
        "y");
    value["list"] = json::OrderedJson::array({1, true, nullptr, 2.5});
    EXPECT_EQ(payload_text(value),
              "{\"a\\\"b\":\"line\\nnext\\ttab \\\\ \\u0001 <b>&</b> é\",\"bad\":\"x\xEF\xBF\xBDy\","
              "\"list\":[1,true,null,2.5]}");
}

}  // namespace
