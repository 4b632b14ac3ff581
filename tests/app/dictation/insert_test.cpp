// What an insertion's report gives: the outcome, the log's fields, and what the widget then shows.
#include <gtest/gtest.h>

#include "app/dictation/flow_insert.h"

using namespace tavorin;
using paste::InsertKind;
using paste::LengthCheck;

namespace {

// Builds a report from the three values that the outcome depends on in these tests. The failure
// rows pass only a kind, so they carry Measured and unverified, and the kind alone has to settle
// their outcome.
paste::InsertReport report(InsertKind kind, LengthCheck check = LengthCheck::Measured,
                           bool verified = false) {
    paste::InsertReport r;
    r.kind = kind;
    r.length_check = check;
    r.verified = verified;
    return r;
}

}  // namespace

// Each row goes through flow::outcome_of, which folds the kind, the length check and the verified
// flag into the one value that is logged. The flag matters only for an Inserted report whose
// length could be checked.
TEST(InsertOutcome, ReportKindsAndChecksGiveTheLoggedOutcome) {
    struct Case {
        std::string_view name;
        paste::InsertReport report;
        InsertionOutcome outcome;
    };
    // Two kinds share an outcome: an unavailable clipboard is logged as FailedNotPasted, just like
    // a paste that did not happen. The "not verifiable" row sets verified to true and still
    // expects InsertedUnverified, so NotVerifiable outranks the flag. An Inserted report with
    // NotMeasured and no verification becomes PastedUnconfirmed, neither a success nor a failure.
    const std::vector<Case> cases = {
        {"no accessibility", report(InsertKind::NoAccessibility), InsertionOutcome::FailedNoAccessibility},
        {"modifiers held", report(InsertKind::ModifiersHeld), InsertionOutcome::FailedModifiersHeld},
        {"not pasted", report(InsertKind::NotPasted), InsertionOutcome::FailedNotPasted},
        {"clipboard unavailable", report(InsertKind::ClipboardUnavailable),
         InsertionOutcome::FailedNotPasted},
        {"not verifiable", report(InsertKind::Inserted, LengthCheck::NotVerifiable, true),
         InsertionOutcome::InsertedUnverified},
        {"verified", report(InsertKind::Inserted, LengthCheck::Measured, true),
         InsertionOutcome::InsertedVerified},
        {"not found after the paste", report(InsertKind::Inserted, LengthCheck::NotMeasured, false),
         InsertionOutcome::PastedUnconfirmed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(flow::outcome_of(c.report), c.outcome);
    }
}

// The record gets its outcome and the "pid_only" level from make, then fill_record adds what the
// paste engine measured. The names differ in one place: target_exe ends up in
// destination_bundle_id.
TEST(InsertOutcome, ReportFillsTheEngineFieldsOfTheRecord) {
    auto measured = report(InsertKind::Inserted, LengthCheck::Measured, true);
    measured.length_delta = 0;
    measured.verify_method = "caret_text";
    measured.clipboard_restored = true;
    measured.clipboard_read_ms = 12;
    measured.paste_key = "ctrl";
    measured.target_exe = "gedit";
    auto record = InsertionRecord::make(InsertionOutcome::InsertedVerified, "pid_only");
    measured.fill_record(record);
    EXPECT_EQ(record.length_delta, 0) << "a measured delta of 0 is written, not null";
    EXPECT_EQ(record.verify_method, "caret_text");
    EXPECT_EQ(record.clipboard_restored, true);
    EXPECT_EQ(record.clipboard_read_ms, 12);
    EXPECT_EQ(record.paste_key, "ctrl");
    EXPECT_EQ(record.destination_bundle_id, "gedit");

    // A report whose optional fields were never set has to leave them empty in the record, so that
    // a missing measurement stays distinct from a measured 0 or false. The verify method is the
    // exception, as it reads "none".
    auto record2 = InsertionRecord::make(InsertionOutcome::InsertedUnverified, "pid_only");
    report(InsertKind::Inserted, LengthCheck::NotVerifiable).fill_record(record2);
    EXPECT_EQ(record2.verify_method, "none");
    EXPECT_EQ(record2.length_delta, std::nullopt);
    EXPECT_EQ(record2.clipboard_restored, std::nullopt);
    EXPECT_EQ(record2.destination_bundle_id, std::nullopt);
}

// In each expected result, true stands for a done card and false for a card that keeps the text
// for another try. The mode changes the answer for PastedUnconfirmed: a live radiology take is
// done, while a report or a manual insertion is kept.
TEST(InsertOutcome, WidgetShowsADoneCardOrKeepsTheText) {
    struct Case {
        std::string_view name;
        InsertionOutcome outcome;
        std::string mode;
        // Without a name, a done card drops that part of its text, and the unconfirmed card says
        // "l'application" instead.
        std::optional<std::string> app;
        flow::InsertResult result;
    };
    const std::string unconfirmed =
        "Collage non confirmé dans Gedit. Texte absent : cliquez dans le champ, puis « Insérer ». Déjà collé "
        ": "
        "« Fermer ».";
    // Expected for FailedNotPasted and for RefusedTargetChanged alike. The first of those rows is
    // a live take with an application name, so neither the mode nor the name alters this text.
    const std::string no_field = "Aucun champ texte actif. Cliquez dans le bon champ, puis « Insérer ».";
    const std::vector<Case> cases = {
        {"verified", InsertionOutcome::InsertedVerified, "dictation", "Gedit", {true, "Inséré · Gedit"}},
        {"unverified, no name",
         InsertionOutcome::InsertedUnverified,
         "manual",
         std::nullopt,
         {true, "Inséré"}},
        // A live take that went in without being read back is not kept: the next press would paste it
        // again. The card says it was not verified.
        {"live take unconfirmed",
         InsertionOutcome::PastedUnconfirmed,
         "radiology_live",
         "Gedit",
         {true, "Collé · Gedit · non vérifié"}},
        {"live take unconfirmed, no name",
         InsertionOutcome::PastedUnconfirmed,
         "radiology_live",
         std::nullopt,
         {true, "Collé · non vérifié"}},
        {"report unconfirmed", InsertionOutcome::PastedUnconfirmed, "report", "Gedit", {false, unconfirmed}},
        {"unconfirmed, no name",
         InsertionOutcome::PastedUnconfirmed,
         "manual",
         std::nullopt,
         {false,
          "Collage non confirmé dans l'application. Texte absent : cliquez dans le champ, puis « Insérer ». "
          "Déjà "
          "collé : « Fermer »."}},
        {"no accessibility",
         InsertionOutcome::FailedNoAccessibility,
         "radiology_live",
         std::nullopt,
         {false, "Accessibilité non autorisée — Réglages Système › Confidentialité › Accessibilité"}},
        {"modifiers",
         InsertionOutcome::FailedModifiersHeld,
         "dictation",
         std::nullopt,
         {false, "Touches modificatrices encore enfoncées"}},
        {"not pasted", InsertionOutcome::FailedNotPasted, "radiology_live", "Gedit", {false, no_field}},
        {"reserved code",
         InsertionOutcome::RefusedTargetChanged,
         "dictation",
         std::nullopt,
         {false, no_field}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(flow::insertion_result(c.outcome, c.mode, c.app), c.result);
    }
}
