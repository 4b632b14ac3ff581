/*
 * Runs the paste sequence, the wait for held keys and the check of the focused control against a
 * scripted backend and a fake clock. A script sets when the target reads the clipboard, when its
 * text shows and which process is in front; the code under test then runs on the fake clock, so
 * elapsed times can be compared exactly. The backend and its clock belong together: times such as
 * modifiers_until and down_until count from the clock's start, while the read and the arrival of
 * the text count from the chord. The backend also logs its calls as strings in order, and the
 * tests search that log to prove what ran, how often and what came first.
 */
#include "desktop/paste.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/support/fake_backend.h"
#include "support/write_keys.h"

using namespace tavorin;
using namespace std::chrono_literals;
using paste::InsertKind;
using paste::LengthCheck;
using Kind = desktop::FocusedTarget::Kind;

namespace {

// Matches by prefix because some events carry an argument: "caret" counts "caret 16" as well as
// any other look-back length.
int count(const std::vector<std::string>& events, std::string_view prefix) {
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [&](const std::string& e) { return e.starts_with(prefix); }));
}

// A target that reads at once and shows the text.
void cooperative(test::FakeBackend& backend, std::string_view shown, std::int64_t growth) {
    // Becomes the expected read time of 15 ms in the report, since reads are timed from the chord.
    backend.read_after_chord = 15ms;
    backend.control.shown = std::string(shown);
    backend.control.growth = growth;
    // Counted from the chord, like the read. A paste reads at 15 ms, then pauses 250 ms before the
    // restore, so the control is first checked at about 265 ms, when the text has long been there.
    backend.control.arrives = 40ms;
}

}  // namespace

// One row for each way the sequence can end, all with the same text and the default options. A
// row's script changes only what sets it apart from a backend on which nothing reads the
// clipboard.
TEST(Paste, OutcomesOfTheSequence) {
    struct Case {
        std::string_view name;
        void (*script)(test::FakeBackend&);
        InsertKind kind;
        LengthCheck check;
        // Compared, like verified, only in rows of kind Inserted; the values in the other rows are
        // fillers.
        std::string_view method;
        bool verified;
        // Milliseconds from the chord to the target's read, empty when no read counts. The local
        // wait is 500 ms after the 20 ms of the chord, so it ends at 520 ms and a read at 530 ms
        // comes too late.
        std::optional<std::int64_t> read_ms;
        // Three states: true when the user's clipboard came back, false when another program had
        // changed the clipboard meanwhile, empty when the guard could never be set and there was
        // nothing to restore.
        std::optional<bool> restored;
        bool ctrl_v_sent;
        std::string_view outcome;
    } cases[] = {
        {"verified before the caret", [](test::FakeBackend& b) { cooperative(b, "Bonjour\nmonde", 13); },
         InsertKind::Inserted, LengthCheck::Measured, "caret_text", true, 15, true, true,
         "inserted_verified"},
        {"modifiers held past the wait", [](test::FakeBackend& b) { b.modifiers_until = 1200ms; },
         InsertKind::ModifiersHeld, LengthCheck::NotVerifiable, "", false, std::nullopt, true, false,
         "failed_modifiers_held"},
        {"modifiers released in time",
         [](test::FakeBackend& b) {
             // Within the default wait of 1 s, where the row above holds the modifiers for 1200 ms
             // and fails.
             b.modifiers_until = 600ms;
             cooperative(b, "Bonjour\nmonde", 13);
         },
         InsertKind::Inserted, LengthCheck::Measured, "caret_text", true, 15, true, true,
         "inserted_verified"},
        {"clipboard unavailable", [](test::FakeBackend& b) { b.clipboard_available = false; },
         InsertKind::ClipboardUnavailable, LengthCheck::NotVerifiable, "", false, std::nullopt, std::nullopt,
         false, "failed_not_pasted"},
        {"read after the local wait", [](test::FakeBackend& b) { b.read_after_chord = 530ms; },
         InsertKind::NotPasted, LengthCheck::NotVerifiable, "", false, std::nullopt, true, true,
         "failed_not_pasted"},
        {"never read", [](test::FakeBackend&) {}, InsertKind::NotPasted, LengthCheck::NotVerifiable, "",
         false, std::nullopt, true, true, "failed_not_pasted"},
        {"a clipboard manager's read is not the target's",
         [](test::FakeBackend& b) { b.manager_reads_at_once = true; }, InsertKind::NotPasted,
         LengthCheck::NotVerifiable, "", false, std::nullopt, true, true, "failed_not_pasted"},
        {"target took the clipboard",
         [](test::FakeBackend& b) {
             cooperative(b, "Bonjour\nmonde", 13);
             // A clipboard changed by another only turns the restore result to false; the text is
             // still verified in the control.
             b.changed_by_other = true;
         },
         InsertKind::Inserted, LengthCheck::Measured, "caret_text", true, 15, false, true,
         "inserted_verified"},
        {"not a text field",
         [](test::FakeBackend& b) {
             b.read_after_chord = 5ms;
             // The paste counts as done because the clipboard was read, but with no text to look
             // at the outcome stays unconfirmed. The method then names the reason instead of a
             // check.
             b.control.kind = Kind::NotTextField;
         },
         InsertKind::Inserted, LengthCheck::NotMeasured, "not_text_field", false, 5, true, true,
         "pasted_unconfirmed"},
        {"focus in another process",
         [](test::FakeBackend& b) {
             cooperative(b, "Bonjour\nmonde", 13);
             // The focused control belongs to another process than the one in front. Its text and
             // growth would pass both checks, yet they must not be used as proof, hence
             // NotVerifiable.
             b.control.owner_pid = 4242;
         },
         InsertKind::Inserted, LengthCheck::NotVerifiable, "", false, 15, true, true, "inserted_unverified"},
        {"text never shows",
         [](test::FakeBackend& b) {
             b.read_after_chord = 5ms;
             // A length that can be read but does not grow is still Measured, and the method stays
             // "caret_text" though that check failed. This is what separates unconfirmed from
             // unverified.
             b.control.growth = 0;
         },
         InsertKind::Inserted, LengthCheck::Measured, "caret_text", false, 5, true, true,
         "pasted_unconfirmed"},
        {"no foreground process",
         [](test::FakeBackend& b) {
             // Without a known process in front Ctrl+V still goes out and the read still counts;
             // only the check of the control is left out.
             b.front = std::nullopt;
             b.read_after_chord = 5ms;
         },
         InsertKind::Inserted, LengthCheck::NotVerifiable, "", false, 5, true, true, "inserted_unverified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeClock clock;
        test::FakeBackend backend(clock);
        c.script(backend);
        paste::InsertReport report =
            paste::paste(test::write_key(), backend, clock, "Bonjour\r\nmonde", "<p>Bonjour</p>");
        EXPECT_EQ(report.kind, c.kind);
        EXPECT_EQ(report.length_check, c.check);
        if (c.kind == InsertKind::Inserted) {
            EXPECT_EQ(report.verify_method, c.method);
            EXPECT_EQ(report.verified, c.verified);
        }
        // The time held by modifiers is not part of it: the row that waits 600 ms for their
        // release still reports 15.
        EXPECT_EQ(report.clipboard_read_ms, c.read_ms);
        EXPECT_EQ(report.clipboard_restored, c.restored);
        EXPECT_EQ(count(backend.events, "ctrl+v"), c.ctrl_v_sent ? 1 : 0);
        // The key is reported only if it was really sent, so a failure before the chord leaves it
        // empty.
        EXPECT_EQ(report.paste_key, c.ctrl_v_sent ? std::optional<std::string>("ctrl") : std::nullopt);
        EXPECT_EQ(report.outcome_name(), c.outcome);
        // Tests that the optional has a value, not that it is true. The row where the target took
        // the clipboard holds false and comes in here too: its guard must also be restored once
        // and closed.
        if (c.restored) {
            // The guard is closed after the restore, and the check of the control starts only then.
            auto& e = backend.events;
            auto restore = std::find(e.begin(), e.end(), "restore");
            auto close = std::find(e.begin(), e.end(), "close");
            auto first_caret =
                std::find_if(e.begin(), e.end(), [](auto& x) { return x.starts_with("caret"); });
            EXPECT_LT(restore, close);
            EXPECT_EQ(count(e, "restore"), 1);
            // No caret event at all is fine: several rows end without a check of the control.
            EXPECT_TRUE(first_caret == e.end() || first_caret > close);
        }
    }
}

// The text goes on the clipboard joined to what stands around the caret, read right before Ctrl+V,
// and is verified as joined.
TEST(Paste, TheTextJoinsTheWordsAroundTheCaret) {
    // The context around the caret, the text asked for and what must end up on the clipboard. An
    // empty after stands for a field that gives no context; an empty pasted_html means that the
    // text goes without its HTML.
    struct Case {
        std::string_view name;
        std::string before;
        std::optional<std::string> after;
        std::string_view text, html, pasted;
        std::optional<std::string> pasted_html;
    } cases[] = {
        // An HTML import drops a space at the fragment's start: the text goes alone.
        {"after a word", "Motif de consultation :", "", "Toux", "<b>Toux</b>", " Toux", std::nullopt},
        {"before a word", "", "Tension", "Pouls.", "<b>Pouls.</b>", "Pouls. ", "<b>Pouls.</b> "},
        {"several lines mid-line", "ECG normal.", "", "Motif :\nToux", "<p>Motif :</p><p>Toux</p>",
         "\nMotif :\nToux", "<br><p>Motif :</p><p>Toux</p>"},
        {"at a line start", "ECG normal.\n", "", "Toux", "<b>Toux</b>", "Toux", "<b>Toux</b>"},
        {"a text with its own space in front", "Motif :", "", " Toux", " <b>Toux</b>", " Toux", std::nullopt},
        {"a field that reads no context", "Motif :", std::nullopt, "Toux", "<b>Toux</b>", "Toux",
         "<b>Toux</b>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeClock clock;
        test::FakeBackend backend(clock);
        backend.control.before = c.before;
        backend.control.after = c.after;
        // size() counts bytes, which equals the growth in characters only because the rows are
        // plain ASCII: " Toux" gives 5, "\nMotif :\nToux" gives 13. An accented letter in a new
        // row would need its own count.
        cooperative(backend, c.pasted, static_cast<std::int64_t>(c.pasted.size()));
        paste::InsertReport report = paste::paste(test::write_key(), backend, clock, c.text, c.html);
        // What the guard holds at the end, after any replacement. The cooperative target shows the
        // joined text, so verification passes only if it looks for that one and not for the text
        // as given.
        EXPECT_EQ(backend.guarded_text, c.pasted);
        EXPECT_EQ(backend.guarded_html, c.pasted_html);
        EXPECT_EQ(report.outcome_name(), "inserted_verified");
        EXPECT_EQ(report.verify_method, "caret_text");
        // Read before the keys, never after them.
        auto replaced = std::find(backend.events.begin(), backend.events.end(), "replace");
        auto keys = std::find(backend.events.begin(), backend.events.end(), "ctrl+v");
        // A replacement is made only if something changed, and the HTML counts as well: " Toux"
        // keeps its text but loses its HTML, so it is replaced. At a line start both stay the same
        // and no "replace" is logged.
        EXPECT_EQ(replaced != backend.events.end(), c.pasted != c.text || c.pasted_html != c.html);
        if (replaced != backend.events.end()) {
            EXPECT_LT(replaced, keys);
        }
    }
}

TEST(Paste, ModifiersHeldReportsNothingAboutTheTarget) {
    test::FakeClock clock;
    test::FakeBackend backend(clock);
    backend.modifiers_until = 5s;
    paste::InsertReport report = paste::paste(test::write_key(), backend, clock, "x", std::nullopt);
    EXPECT_EQ(report.kind, InsertKind::ModifiersHeld);
    // The process in front is recorded only once the keys are up, since it may change until then.
    EXPECT_FALSE(report.target_exe);
    // The whole log: the clipboard is taken before the wait, and giving up must still restore and
    // close it. The guard is not armed and no key or read of the control comes in between.
    EXPECT_EQ(backend.events, (std::vector<std::string>{"set_guarded", "restore", "close"}));
    EXPECT_GE(clock.elapsed(), 1s);
    // The modifiers are polled, so the wait may pass its limit of 1 s, but by less than 20 ms.
    EXPECT_LT(clock.elapsed(), 1s + 20ms);
}

// Alt+Tab with Alt still held as the paste starts: once the keys are up another window is in front, and
// it receives nothing; the window meant still in front receives the paste. A program that comes in front
// right as Ctrl+V goes out reads the clipboard itself: the text is out, never taken as unpasted, which a
// second « Insérer » would paste twice.
TEST(Paste, OnlyTheWindowMeantReceivesCtrlV) {
    // The last number tells windows of one process apart: 420 and 421 under process 42 are
    // different destinations, and a move between them stops the paste.
    const desktop::FrontProcess meant{42, "gedit", 420};
    const desktop::FrontProcess other{43, "libreoffice", 430};
    struct Case {
        std::string_view name;
        // Who is in front when the modifiers come up; empty leaves the front as it was.
        std::optional<desktop::FrontProcess> after_release;
        InsertKind kind;
        int chords;
        // Who comes in front as the chord goes out, too late for a check to stop it. The one chord
        // sent is then reported as MaybeElsewhere.
        std::optional<desktop::FrontProcess> at_chord = std::nullopt;
    };
    const Case cases[] = {
        {"still in front", std::nullopt, InsertKind::Inserted, 1},
        {"another program", other, InsertKind::WindowMoved, 0},
        {"another window of it", desktop::FrontProcess{42, "gedit", 421}, InsertKind::WindowMoved, 0},
        // The field's read is slow: the window that comes in front meanwhile gets nothing either.
        {"another program while the field is read", std::nullopt, InsertKind::WindowMoved, 0},
        {"another program reads it at the keys", std::nullopt, InsertKind::MaybeElsewhere, 1, other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeClock clock;
        test::FakeBackend backend(clock);
        backend.front = meant;
        backend.front_once_released = c.after_release;
        backend.front_at_chord = c.at_chord;
        if (c.name == "another program while the field is read") {
            // Changes the front during the read of the field, after the release of the keys. The
            // paste passes this row only if it compares the window again after that read and
            // before the chord.
            backend.on_focus_read = [&] { backend.front = desktop::FrontProcess{43, "libreoffice", 430}; };
        }
        // Holds the modifiers for a moment so that the paste really goes through a release, which
        // is when front_once_released takes effect.
        backend.modifiers_until = 100ms;
        backend.read_after_chord = 10ms;
        backend.control.kind = Kind::NotTextField;
        paste::InsertReport report =
            paste::paste(test::write_key(), backend, clock, "Bonjour", std::nullopt, {}, {}, meant);
        EXPECT_EQ(report.kind, c.kind);
        EXPECT_EQ(count(backend.events, "ctrl+v"), c.chords);
        // With a control that is no text field, even the window meant gives only
        // "pasted_unconfirmed". What matters is that a chord sent is never reported as a failure,
        // because a retry would paste twice.
        EXPECT_EQ(report.outcome_name(), c.chords ? "pasted_unconfirmed" : "failed_not_pasted");
        EXPECT_EQ(report.clipboard_restored, true) << "the user's clipboard comes back either way";
    }
}

TEST(Paste, UnreadClipboardIsRestoredWithoutTheRestoreDelay) {
    test::FakeClock clock;
    test::FakeBackend backend(clock);
    // Past the 520 ms at which the local wait ends, so the read never counts.
    backend.read_after_chord = 600ms;
    paste::InsertReport report = paste::paste(test::write_key(), backend, clock, "Bonjour", std::nullopt);
    EXPECT_EQ(report.kind, InsertKind::NotPasted);
    EXPECT_EQ(report.target_exe, "gedit");
    // 20 ms between the keys, then the 0.5 s wait; no 0.25 s pause before the restore.
    EXPECT_EQ(clock.elapsed(), 20ms + 500ms);
    // Nothing was read, so there is nothing to look for in the control.
    EXPECT_EQ(count(backend.events, "caret"), 0);
}

TEST(Paste, ReadTargetWaitsTheRestoreDelayBeforeRestoring) {
    test::FakeClock clock;
    test::FakeBackend backend(clock);
    backend.read_after_chord = 30ms;
    backend.control.kind = Kind::NotTextField;
    paste::paste(test::write_key(), backend, clock, "Bonjour", std::nullopt);
    // The read at 30 ms is counted from the start of the chord and already includes the 20 ms
    // between the keys. The sum is therefore 280 ms, not 300.
    EXPECT_EQ(clock.elapsed(), 30ms + 250ms);
}

TEST(Paste, RemoteViewerGetsLongWaitsAndNoAccessibility) {
    test::FakeClock clock;
    test::FakeBackend backend(clock);
    // The name of the program selects the remote timing; the other inputs are those of a local
    // paste.
    backend.front = desktop::FrontProcess{77, "xfreerdp"};
    backend.read_after_chord = 3s;  // beyond the local wait, within the remote one
    paste::InsertReport report = paste::paste(test::write_key(), backend, clock, "Bonjour", std::nullopt);
    EXPECT_EQ(report.kind, InsertKind::Inserted);
    EXPECT_EQ(report.length_check, LengthCheck::NotVerifiable);
    EXPECT_EQ(report.outcome_name(), "inserted_unverified");
    EXPECT_EQ(report.clipboard_read_ms, 3000);
    // The control is not even asked for: the log must hold no such call, not just an unused
    // result.
    EXPECT_EQ(count(backend.events, "focused_target"), 0);
    // The pause before the restore is longer too, 1500 ms instead of 250.
    EXPECT_EQ(clock.elapsed(), 3s + 1500ms);
}

TEST(Paste, ClipboardManagerReadBeforeTheKeystrokeDoesNotCount) {
    // The manager reads at once; the target reads 40 ms after Ctrl+V: that read is the one reported.
    test::FakeClock clock;
    test::FakeBackend backend(clock);
    backend.manager_reads_at_once = true;
    // Keeps the manager's read well apart from the chord: it happens while the paste still waits
    // for the modifiers.
    backend.modifiers_until = 100ms;
    backend.read_after_chord = 40ms;
    backend.control.kind = Kind::NotTextField;
    paste::InsertReport report = paste::paste(test::write_key(), backend, clock, "Bonjour", std::nullopt);
    EXPECT_EQ(report.kind, InsertKind::Inserted);
    EXPECT_EQ(report.clipboard_read_ms, 40);
    auto arm = std::find(backend.events.begin(), backend.events.end(), "arm");
    auto keys = std::find(backend.events.begin(), backend.events.end(), "ctrl+v");
    // Arming is what separates reads that count from earlier ones. It has to come before the keys,
    // or a quick target could read before the guard is ready to count it.
    EXPECT_LT(arm, keys);
}

// The record hides what the report cannot vouch for: the method reads "none" when nothing was
// verifiable, and the length change is given only when it was measured, even if the field holds 7.
TEST(Paste, ReportMapsToTheLogRecord) {
    paste::InsertReport report;
    report.kind = InsertKind::Inserted;
    report.length_check = LengthCheck::NotVerifiable;
    report.verify_method = "caret_text";
    report.length_delta = 7;
    EXPECT_EQ(report.record_verify_method(), "none");
    EXPECT_EQ(report.record_length_delta(), std::nullopt);
    report.length_check = LengthCheck::NotMeasured;
    EXPECT_EQ(report.record_verify_method(), "caret_text");
    EXPECT_EQ(report.record_length_delta(), std::nullopt);
    report.length_check = LengthCheck::Measured;
    EXPECT_EQ(report.record_length_delta(), 7);
    report.kind = InsertKind::NoAccessibility;
    EXPECT_EQ(report.outcome_name(), "failed_no_accessibility");
    // Pins the numeric value, so a change to the enum that shifts it fails here.
    EXPECT_EQ(static_cast<int>(InsertKind::Inserted), 255);
}

// Calls the check directly, without a paste around it. Either proof is enough: the text standing
// before the caret, or a length that grew by enough. The method names the proof that succeeded, or
// "caret_text" when the caret could be read and neither did.
TEST(Verify, ChecksOfTheFocusedControl) {
    using test::FakeControl;
    struct Case {
        std::string_view name;
        std::string_view text;
        // Filled by position: the kind, whether the text before the caret can be read, whether the
        // length can, the text before, the text shown and the growth.
        FakeControl control;
        desktop::LengthUnit unit;
        // Tells whether a length could be compared; without one the delta stays 0.
        bool measured;
        std::int64_t delta;
        std::string_view method;
        bool verified;
    };
    // The growth needed depends on the text and the unit. "ab\r\ncd" passes with 4, one less than
    // its 5 characters once the CRLF is a single line feed, and fails with 3. Two emoji pass with
    // 2 code points but not with 2 UTF-16 units, as they take 4. An empty text would match before
    // any caret, so only a growth of at least 1 proves it.
    const Case cases[] = {
        {"length only: two letters, CRLF, two letters grow by 4",
         "ab\r\ncd",
         {Kind::Text, false, true, "", "", 4},
         desktop::LengthUnit::Utf16,
         true,
         4,
         "length",
         true},
        {"length only: a growth of 3 is not enough",
         "ab\r\ncd",
         {Kind::Text, false, true, "", "", 3},
         desktop::LengthUnit::Utf16,
         true,
         3,
         "length",
         false},
        {"caret text with invisible characters, no length",
         "Bonjour\r\nmonde",
         {Kind::Text, true, false, "Avant ", "Bon\u200Bjour\n\uFFFCmonde ", 0},
         desktop::LengthUnit::CodePoint,
         false,
         0,
         "caret_text",
         true},
        {"caret text elsewhere, length proves it",
         "Bonjour",
         {Kind::Text, true, true, "", "autre", 7},
         desktop::LengthUnit::CodePoint,
         true,
         7,
         "length",
         true},
        {"empty text: never by the caret, not without growth",
         "",
         {Kind::Text, true, true, "abc", "", 0},
         desktop::LengthUnit::CodePoint,
         true,
         0,
         "caret_text",
         false},
        {"empty text: a growth of one",
         "",
         {Kind::Text, true, true, "abc", "", 1},
         desktop::LengthUnit::CodePoint,
         true,
         1,
         "length",
         true},
        {"characters, not UTF-16 units",
         "\U0001F600\U0001F600",
         {Kind::Text, false, true, "", "", 2},
         desktop::LengthUnit::CodePoint,
         true,
         2,
         "length",
         true},
        {"the same growth in UTF-16 is too small",
         "\U0001F600\U0001F600",
         {Kind::Text, false, true, "", "", 2},
         desktop::LengthUnit::Utf16,
         true,
         2,
         "length",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeClock clock;
        test::FakeBackend backend(clock);
        backend.control = c.control;
        backend.unit = c.unit;
        // Taken before chord_at is set, so that it holds the length from before the text; the
        // growth is measured against it.
        desktop::FocusedTarget target = backend.focused_target(42);
        backend.read_after_chord = 0ms;  // the text is there from the first pass on
        backend.chord_at = clock.now();
        paste::VerifyOutcome outcome = paste::verify_insertion(target, c.text, 1s, c.unit, clock);
        EXPECT_EQ(outcome.measured, c.measured);
        EXPECT_EQ(outcome.length_delta, c.delta);
        EXPECT_EQ(outcome.method, c.method);
        EXPECT_EQ(outcome.verified, c.verified);
    }
}

TEST(Verify, PollsUntilTheDeadlineAndLooksBackALittleMoreThanTheText) {
    test::FakeClock clock;
    test::FakeBackend backend(clock);
    // Both checks are possible but neither can pass: no text is shown and the length does not
    // grow. The polling therefore runs its full time.
    backend.control = {Kind::Text, true, true, "", "", 0};
    desktop::FocusedTarget target = backend.focused_target(42);
    paste::VerifyOutcome outcome =
        paste::verify_insertion(target, "Bonjour\r\nmonde", 1s, desktop::LengthUnit::CodePoint, clock);
    EXPECT_FALSE(outcome.verified);
    // One pass at once, then one every 50 ms until the deadline: 21 passes.
    EXPECT_EQ(count(backend.events, "caret"), 21);
    // 13 characters once normalized: 13 + 1 + 2.
    EXPECT_EQ(backend.events.back(), "caret 16");
    // 20 pauses of 50 ms: the last pass falls on the deadline itself, with no pause after it.
    EXPECT_EQ(clock.elapsed(), 1s);
}

TEST(Verify, TextThatArrivesLateIsStillSeen) {
    test::FakeClock clock;
    test::FakeBackend backend(clock);
    cooperative(backend, "Bonjour", 7);
    // Replaces the 40 ms set by cooperative, so that the first passes find nothing.
    backend.control.arrives = 300ms;
    desktop::FocusedTarget target = backend.focused_target(42);
    backend.chord_at = clock.now();
    paste::VerifyOutcome outcome =
        paste::verify_insertion(target, "Bonjour", 1s, desktop::LengthUnit::CodePoint, clock);
    EXPECT_TRUE(outcome.verified);
    // The passes at 0 to 250 ms fail and the one at 300 ms succeeds. The check returns at once
    // instead of using up its 1 s.
    EXPECT_EQ(clock.elapsed(), 300ms);
}

TEST(WaitModifiers, ZeroTimeoutNeverLooks) {
    test::FakeClock clock;
    test::FakeBackend backend(clock);
    // False here does not mean that a key is held: none is, as the next call shows with the same
    // backend. With no time to wait the answer is no without a look.
    EXPECT_FALSE(paste::wait_modifiers_released(backend, clock, 0ms));
    EXPECT_TRUE(paste::wait_modifiers_released(backend, clock, 10ms));
    // An absolute time on the fake clock, hence the elapsed time added to the 35 ms.
    backend.modifiers_until = clock.elapsed() + 35ms;
    EXPECT_TRUE(paste::wait_modifiers_released(backend, clock, 100ms));
    // The release must be noticed within a few polls, not at the end of the 100 ms allowed.
    EXPECT_LE(clock.elapsed(), 50ms);
}

// X gives every key to the agent while a key of its shortcut grab is down: the paste waits for them.
TEST(WaitModifiers, ShortcutKeysStillDownAreWaitedFor) {
    struct Case {
        std::string_view name;
        std::vector<desktop::KeyName> down;
        // Counted from the clock's start; 300 ms falls within the default wait of 1 s, 1200 ms
        // does not.
        desktop::Duration down_until;
        InsertKind kind;
        bool ctrl_v_sent;
    } cases[] = {
        {"the letter let go after the modifiers", {'D'}, 300ms, InsertKind::Inserted, true},
        {"Escape let go late", {desktop::kEscapeKey}, 300ms, InsertKind::Inserted, true},
        {"the letter held past the wait", {'R'}, 1200ms, InsertKind::ModifiersHeld, false},
        {"a key of no shortcut", {'X'}, 1200ms, InsertKind::Inserted, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeClock clock;
        test::FakeBackend backend(clock);
        cooperative(backend, "Bonjour", 7);
        backend.down = c.down;
        backend.down_until = c.down_until;
        paste::InsertOptions options;
        // Only the keys listed here are waited for. X is not among them, so it may stay down for
        // 1200 ms without delaying the paste.
        options.shortcut_keys = {desktop::kEscapeKey, 'D', 'R'};
        paste::InsertReport report =
            paste::paste(test::write_key(), backend, clock, "Bonjour", std::nullopt, options);
        EXPECT_EQ(report.kind, c.kind);
        EXPECT_EQ(count(backend.events, "ctrl+v"), c.ctrl_v_sent ? 1 : 0);
        // Holds in the failed row too: the guard was set before the wait and must give the
        // clipboard back.
        EXPECT_EQ(report.clipboard_restored, true);
        if (c.kind == InsertKind::ModifiersHeld) {
            EXPECT_EQ(report.outcome_name(), "failed_modifiers_held");
        } else if (c.down != std::vector<desktop::KeyName>{'X'}) {
            ASSERT_TRUE(backend.chord_at);
            // now() less elapsed() is the clock's start, so the left side is the time from the
            // start to the chord. It must be at least 300 ms: the keys were not sent while the
            // shortcut key was down. The X row is left out above because its chord need not wait.
            EXPECT_GE(*backend.chord_at - (clock.now() - clock.elapsed()), c.down_until);
        }
    }
}
