/*
 * Checks the agent's phases as plain values, with no window or running agent. One table pairs
 * phases with what the page shows, whether the phase counts as free and the name it has in the
 * log; a second pairs phases with whether they compare equal. Each test walks its table under a
 * SCOPED_TRACE of the row's name, so a failure tells which row broke and the remaining rows still
 * run.
 */
#include "app/widget/phase.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tavorin;

namespace {

using namespace std::chrono_literals;

// A fixed instant instead of the current time, so that two phases built from it have exactly the
// same start.
const auto kStart = std::chrono::steady_clock::time_point{} + 1000s;

// One phase with its expected results. The name serves only the failure message; the other members
// are compared with what the phase reports.
struct Case {
    std::string_view name;
    AgentPhase phase;
    PhaseFields fields;
    bool free;
    std::string_view log_name;
};

// The page's word and the freedom are independent: signing in shows as busy yet is free, while
// loading is busy and not free. A failure splits on its second argument: without a text it is free
// and logged as failed, with one, even empty, it is not free and is logged as pending-text. A new
// variant needs its row here, since nothing in the loop notices a missing one.
std::vector<Case> every_variant() {
    return {
        {"idle", AgentPhase::idle(), {"idle", "Prêt", std::nullopt, std::nullopt}, true, "idle"},
        {"recording",
         AgentPhase::recording(kStart),
         {"recording", "Écoute", std::nullopt, std::nullopt},
         false,
         "recording"},
        {"transcribing",
         AgentPhase::transcribing("Tavorin"),
         {"busy", "Transcription · Tavorin", std::nullopt, std::nullopt},
         false,
         "transcribing"},
        {"generating",
         AgentPhase::generating("Consultation"),
         {"busy", "Rédaction · Consultation", std::nullopt, std::nullopt},
         false,
         "generating"},
        {"loading",
         AgentPhase::loading("Mise à jour…"),
         {"busy", "Mise à jour…", std::nullopt, std::nullopt},
         false,
         "loading"},
        {"inserting",
         AgentPhase::inserting(),
         {"busy", "Insertion…", std::nullopt, std::nullopt},
         false,
         "inserting"},
        {"signing in",
         AgentPhase::signing_in(),
         {"busy", "Connexion · navigateur…", std::nullopt, std::nullopt},
         true,
         "signing-in"},
        {"done",
         AgentPhase::done("Texte inséré"),
         {"done", "Texte inséré", std::nullopt, std::nullopt},
         true,
         "done"},
        {"notice",
         AgentPhase::notice("Déconnecté"),
         {"notice", "Déconnecté", std::nullopt, std::nullopt},
         true,
         "notice"},
        {"failed without text",
         AgentPhase::failed("HTTP 503"),
         {"failed", "Échec", "HTTP 503", std::nullopt},
         true,
         "failed"},
        {"failed with text",
         AgentPhase::failed("Champ refusé", "Bonjour"),
         {"failed", "Texte en attente", "Champ refusé", "Bonjour"},
         false,
         "pending-text"},
        // An empty pending text is still a text the user has not dealt with.
        {"failed with an empty text",
         AgentPhase::failed("Champ refusé", ""),
         {"failed", "Texte en attente", "Champ refusé", ""},
         false,
         "pending-text"},
        {"exam",
         AgentPhase::exam("IRM du genou", "Indication : chute"),
         {"exam", "IRM du genou", "Indication : chute", std::nullopt},
         true,
         "exam"},
    };
}

TEST(AgentPhase, EveryVariantGivesItsPageFieldsFreedomAndLogName) {
    for (const Case& c : every_variant()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(page_fields(c.phase), c.fields);
        EXPECT_EQ(c.phase.is_free(), c.free);
        // The expected value is derived from the log name, so the table needs no column for it: it
        // is true for the two failures that carry a text and false for the other rows.
        EXPECT_EQ(c.phase.shows_pending_text(), c.log_name == "pending-text");
        EXPECT_EQ(c.phase.log_name(), c.log_name);
    }
}

TEST(AgentPhase, EqualityIsTheVariantAndItsPayload) {
    struct Pair {
        std::string_view name;
        AgentPhase a, b;
        bool equal;
    };
    // The rows that differ do so in one respect each, such as the variant, a payload or the order
    // of two strings. The recording row moves the start by a single clock tick, so a comparison
    // rounded to seconds would fail it. An absent pending text must also differ from an empty one.
    const Pair pairs[] = {
        {"same recording start", AgentPhase::recording(kStart), AgentPhase::recording(kStart), true},
        {"recording start one tick later", AgentPhase::recording(kStart),
         AgentPhase::recording(kStart + std::chrono::steady_clock::duration(1)), false},
        {"two absent pending texts", AgentPhase::failed("x"), AgentPhase::failed("x"), true},
        {"absent against present pending text", AgentPhase::failed("x"), AgentPhase::failed("x", ""), false},
        {"other pending text", AgentPhase::failed("x", "a"), AgentPhase::failed("x", "b"), false},
        {"same message, other variant", AgentPhase::done("x"), AgentPhase::notice("x"), false},
        {"generating against loading of one text", AgentPhase::generating("x"), AgentPhase::loading("x"),
         false},
        {"exam compares its text", AgentPhase::exam("t", "a"), AgentPhase::exam("t", "b"), false},
        {"exam title against its text", AgentPhase::exam("a", "b"), AgentPhase::exam("b", "a"), false},
        {"payload-free variants", AgentPhase::inserting(), AgentPhase::inserting(), true},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.name);
        // Comparing the result with a bool lets one line cover the equal and the unequal pairs.
        EXPECT_EQ(p.a == p.b, p.equal);
    }
}

}  // namespace
