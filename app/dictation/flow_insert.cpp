/*
 * Carries a text into the application it is meant for and reports the result as a card and a
 * record in the insertion log. Payload builders prepare the plain, styled and browser forms of a
 * text; spawn_insertion then starts a thread that waits for the process-wide insertion turn, tries
 * the titled Axenita fields, and otherwise makes one paste through the gate. The paste's report
 * becomes an outcome, and the outcome a message. A success ends on a done card that a timer
 * clears, a failure on a card that keeps the text for another try. The turn must be held before
 * the page is fixed and until the writing is over.
 */
#include "app/dictation/flow_insert.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/agent/agent.h"
#include "app/agent/platform.h"
#include "app/consultation/page_audio.h"
#include "app/dictation/flow.h"
#include "app/exam/exam.h"
#include "app/owner/gate.h"
#include "app/record/dictation_record.h"
#include "app/widget/widget.h"
#include "core/base/log.h"
#include "core/base/tasks.h"
#include "core/report/axenita.h"
#include "core/report/markdown.h"
#include "core/report/report_html.h"
#include "core/service/report_lists.h"
#include "core/storage/config.h"
#include "desktop/tables.h"
#include "web-bridge/server.h"

namespace tavorin::flow {
namespace {

constexpr std::string_view kTarget = "tavorin_agent::flow";
constexpr std::string_view kOutcomeLogNotWritten =
    "Journal des insertions non écrit : vos dictées continuent sans lui.";

// The process owns one clipboard: two pastes at once would restore each other's text onto it, and the
// practice system's fields take one writer at a time too.
tasks::FifoLock& insertion_turn() {
    // Built on first use, which C++ makes thread-safe, and shared by the whole process, so
    // concurrent insertions meet on the same lock.
    static tasks::FifoLock lock;
    return lock;
}

// The job's own report id wins over the fetched one. Field filling and page links accept either,
// while keep_failed and the manual save use only the job's own.
std::optional<std::string> job_report(const InsertJob& job) {
    return job.report_id ? job.report_id : job.fetched_report_id;
}

// The failure card with the text, its own forms, its report and its owner, all in the one hold that
// shows it.
void keep_failed(const shell::AppHandle& app, std::string message, const desktop::InsertPayload& payload,
                 const InsertJob& job, const WorkOwner& owner) {
    (void)show_kept(  // at once: always shown
        app,
        HeldFailure{.message = std::move(message),
                    .pending_text = payload.text,
                    .report_id = job.report_id,
                    .payload = payload,
                    .owner = owner},
        kShowAtOnce);
}

// Done with the message, then Idle after the done time unless something else replaced it.
void show_done_here(const shell::AppHandle& app, std::string message) {
    // Blocks the caller for the whole done time, so it fits only a thread with nothing left to do
    // and no insertion turn held. show_done is the variant that returns at once.
    widget::set_phase(app, AgentPhase::done(std::move(message)));
    done_timer_thread(app);
}

std::string inserted_message(const std::optional<std::string>& name) {
    return name ? fmt::format("Inséré · {}", *name) : std::string("Inséré");
}

std::string joined(const std::vector<std::string>& titles) {
    std::string out;
    for (const auto& title : titles) {
        // The separator goes before each title but the first: "A" and "B" give "A, B", one title
        // stands alone, and an empty list gives an empty string.
        if (!out.empty()) {
            out += ", ";
        }
        out += title;
    }
    return out;
}

}  // namespace

desktop::InsertPayload transcript_payload(const shell::AppHandle& app, std::string text) {
    ReportFont font = report_style(app);
    // Both rendered forms are made before the text is moved into the result; moving it first would
    // leave them built from a moved-from string.
    std::string html = report_html::font_div(font, report_html::plain_text_html(text));
    std::string browser = report_html::plain_text_paragraphs(text);
    return {std::move(text), std::move(html), std::move(browser), std::nullopt};
}

desktop::InsertPayload take_payload(const shell::AppHandle& app, std::string_view take, bool lead_space) {
    ReportFont font = report_style(app);
    // The space goes in front of all three forms, so the take is set off from the text before it
    // whichever form is used. In the styled form it stays outside the font span.
    std::string lead = lead_space ? " " : "";
    return {lead + markdown::to_plain_text(take),
            lead + report_html::font_span(font, report_html::render_line(take, false)),
            lead + report_html::render_line(take, true), std::nullopt};
}

desktop::InsertPayload report_payload(const shell::AppHandle& app, std::string_view markdown) {
    ReportFont font = report_style(app);
    // The untouched markdown travels with the payload for radiology accounts only; for others the
    // field stays empty, as it does in the two builders above.
    std::optional<std::string> raw;
    if (exam::is_radiology_account(app)) {
        raw = std::string(markdown);
    }
    return {markdown::to_plain_text(markdown),
            report_html::font_div(font, report_html::render_blocks(markdown)),
            report_html::render_paragraphs(markdown), std::move(raw)};
}

std::optional<desktop::InsertPayload> pending_payload(const shell::AppHandle& app) {
    auto text = widget::pending_text(app);
    if (!text) {
        return std::nullopt;
    }
    // The stored forms count only while their text is exactly the pending one. If the widget holds
    // "abc" and the stored payload was made for "ab", the forms are rebuilt from "abc" as a plain
    // transcript instead of pasting the older text.
    auto kept = app.state<Agent>().pending_payload.get();
    if (kept && kept->text == *text) {
        return kept;
    }
    return transcript_payload(app, std::move(*text));
}

// The flag in the result picks the card: true ends on a done card that clears itself, false makes
// insertion_thread keep the text on a failure card with this message.
InsertResult insertion_result(InsertionOutcome outcome, std::string_view mode,
                              const std::optional<std::string>& app_name) {
    switch (outcome) {
        case InsertionOutcome::InsertedVerified:
        case InsertionOutcome::InsertedUnverified:
            return {true, inserted_message(app_name)};
        case InsertionOutcome::PastedUnconfirmed:
            if (mode == "radiology_live") {
                // The take went in but could not be read back: a done card that says so, not a kept
                // text that the next gesture would paste a second time.
                return {true, app_name ? fmt::format("Collé · {} · non vérifié", *app_name)
                                       : std::string("Collé · non vérifié")};
            }
            // The text may or may not be in the field, so the message covers both cases: pasting
            // again without looking could put it there twice.
            return {false,
                    fmt::format("Collage non confirmé dans {}. Texte absent : cliquez dans le champ, puis "
                                "« Insérer ». Déjà collé : « Fermer ».",
                                app_name.value_or("l'application"))};
        case InsertionOutcome::FailedNoAccessibility:
            return {false,
                    "Accessibilité non autorisée — Réglages Système › Confidentialité › Accessibilité"};
        case InsertionOutcome::FailedModifiersHeld:
            return {false, "Touches modificatrices encore enfoncées"};
        // FailedNotPasted lands here, along with any outcome not named above, so an unlisted one
        // is treated as not inserted and its text is kept.
        default:
            return {false, "Aucun champ texte actif. Cliquez dans le bon champ, puis « Insérer »."};
    }
}

InsertionOutcome outcome_of(const paste::InsertReport& report) {
    switch (report.kind) {
        case paste::InsertKind::NoAccessibility:
            return InsertionOutcome::FailedNoAccessibility;
        case paste::InsertKind::ModifiersHeld:
            return InsertionOutcome::FailedModifiersHeld;
        case paste::InsertKind::NotPasted:
        case paste::InsertKind::ClipboardUnavailable:
        case paste::InsertKind::WindowMoved:
            return InsertionOutcome::FailedNotPasted;
        case paste::InsertKind::MaybeElsewhere:
            // Out, but perhaps in another window or page: its card says so (`Moved`).
            return InsertionOutcome::PastedUnconfirmed;
        // The remaining kinds did go out; the length check and the read-back below decide how sure
        // the insertion is.
        default:
            break;
    }
    // Tested before the verified flag: a field that can't be measured counts as inserted though
    // unverified. In the other order it would become PastedUnconfirmed, and the text would be kept
    // for a second paste.
    if (report.length_check == paste::LengthCheck::NotVerifiable) {
        return InsertionOutcome::InsertedUnverified;
    }
    return report.verified ? InsertionOutcome::InsertedVerified : InsertionOutcome::PastedUnconfirmed;
}

void spawn_insertion(const shell::AppHandle& app, desktop::InsertPayload payload, InsertJob job,
                     WorkOwner owner, std::optional<std::string> drafted,
                     std::shared_ptr<record::DictationRecord> record) {
    // A card's text is that card's item until the outcome: clearing the card lets only its own hold go.
    if (!record && drafted) {
        // Applies only when the caller passed no record but did pass a draft. The adopted record
        // then goes with the insertion thread, apart from the card's own hold.
        if (LedgerHold card_item = app.state<Agent>().card_text_ledger.get()) {
            record = record::DictationRecord::adopt(std::move(card_item));
        }
    }
    // Set before the thread starts; set afterwards, it could overwrite the done or failure card of
    // an insertion that had already ended.
    widget::set_phase(app, AgentPhase::inserting());
    // The thread takes copies, so that a refused thread still has the text to keep.
    bool started = tasks::start_detached(
        [app, payload, job, owner, drafted = std::move(drafted), record]() mutable {
            // Built from the payload, job and owner before the next call moves them away. It lives
            // in this frame, so the pointer handed to insertion_thread stays valid for the whole
            // call.
            InsertionUnderWay under_way(app, payload, job, owner, std::move(record));
            insertion_thread(std::move(app), std::move(payload), std::move(job), std::move(owner),
                             std::move(drafted), &under_way);
        },
        "the insertion");
    if (!started) {
        // The dictation ends here, its text on the card: its one line in the log says so.
        record_outcome(app, InsertionOutcome::FailedNotPasted, job);
        keep_failed(app, "Insertion impossible pour le moment. Cliquez dans le champ, puis « Insérer ».",
                    payload, job, owner);
    }
}

InsertAttempt insert_text(const shell::AppHandle& app, const WorkOwner& owner,
                          const desktop::InsertPayload& payload) {
    // The outcome is derived from the report once that has been moved into the attempt. The
    // application name is looked up only when the report names a target program; without one, the
    // messages use their nameless form.
    InsertAttempt attempt;
    gate::Written written = gate::insert(app, owner, payload);
    attempt.report = std::move(written.report);
    attempt.moved = written.moved;
    attempt.outcome = outcome_of(attempt.report);
    if (attempt.report.target_exe) {
        attempt.app_name = platform::application_name(owner.destination.window, *attempt.report.target_exe);
    }
    return attempt;
}

void insertion_thread(shell::AppHandle app, desktop::InsertPayload payload, InsertJob job, WorkOwner owner,
                      std::optional<std::string> drafted, const InsertionUnderWay* under_way) {
    // The wait is bounded. Past it nothing has been written, so the attempt is logged as not
    // pasted and the text goes to a card.
    auto turn = insertion_turn().lock_for(insert_timing.get().turn_wait);
    if (!turn) {
        log::warn(kTarget, "insertion: another insertion still runs");
        record_outcome(app, InsertionOutcome::FailedNotPasted, job);
        keep_failed(app, "Une autre insertion est en cours. Cliquez dans le champ, puis « Insérer ».",
                    payload, job, owner);
        return;
    }
    gate::fix_page(owner);
    // The practice context is fixed only for modes that may fill titled fields, and before
    // insert_axenita_sections, which gives up when the owner has none.
    if (may_fill_titled_fields(job)) {
        gate::fix_practice_context(owner);
    }
    // The pointer may be null, for a caller that tracks nothing. The notice comes before the first
    // possible write, whether into sections or as one paste.
    if (under_way) {
        under_way->about_to_write();
    }
    // True means the sections path has already logged its outcome and shown its card, so a paste
    // here would write the report a second time.
    if (insert_axenita_sections(app, payload, job, owner)) {
        return;
    }
    // Started after the sections attempt, so the logged duration covers the single paste and not
    // the time spent trying to cut the report.
    auto started = std::chrono::steady_clock::now();
    std::string text = payload.text;

    InsertAttempt attempt = insert_text(app, owner, payload);
    // Released as soon as the paste is over: show_done_here sleeps on this thread for the done
    // time, and the next insertion would otherwise wait through it.
    turn->unlock();

    InsertionRecord record = insertions::job_record(attempt.outcome, job);
    attempt.report.fill_record(record);
    record.insert_ms = whole_ms(std::chrono::steady_clock::now() - started);
    record.count_text(text);
    append_outcome(app, record);

    // Checked before the outcome and stronger than it: once the owner is no longer in front, even
    // a paste reported as inserted gets no page link and no done card. Its record is already in
    // the log.
    if (attempt.moved != Moved::Nothing) {
        log::warn(kTarget, "insertion: its owner is no longer in front, text kept");
        keep_failed(app, kept_message(attempt.moved, owner), payload, job, owner);
        return;
    }
    // PastedUnconfirmed is left out, so an unconfirmed live radiology take ends on a done card yet
    // links no page.
    bool inserted = attempt.outcome == InsertionOutcome::InsertedVerified ||
                    attempt.outcome == InsertionOutcome::InsertedUnverified;
    if (inserted) {
        if (auto report = job_report(job)) {
            gate::link_written_page(app, owner, *report, attempt.report);
        }
        // A kept text inserted by hand is what the report now says, not the draft saved before it.
        if (job.mode == "manual" && job.report_id) {
            after_manual_insert(app, owner, *job.report_id, text, std::move(drafted));
        }
    }

    InsertResult result = insertion_result(attempt.outcome, job.mode, attempt.app_name);
    if (result.done) {
        show_done_here(app, std::move(result.message));
    } else {
        keep_failed(app, std::move(result.message), payload, job, owner);
    }
}

// Live radiology takes and plain dictations are always pasted as one block; other modes, "manual"
// among them, may be cut into titled fields.
bool may_fill_titled_fields(const InsertJob& job) {
    return job.mode != "radiology_live" && job.mode != "dictation";
}

// Returns false only before anything has been written, which leaves the caller free to paste the
// report as one block. Once write_sections has run it must return true, whatever was filled,
// because a block paste would then repeat sections already in the page.
bool insert_axenita_sections(const shell::AppHandle& app, const desktop::InsertPayload& payload,
                             const InsertJob& job, const WorkOwner& owner) {
    if (!may_fill_titled_fields(job) || !owner.practice_context) {
        return false;
    }
    auto report_id = job_report(job);
    if (!report_id) {
        return false;
    }
    auto server = bridge::server::bridge();
    if (!server || !server->is_connected()) {
        return false;
    }
    config::AgentConfig settings = config::load();
    auto client = api::ApiClient::from_config(settings);
    if (!client) {
        return false;
    }
    auto started = std::chrono::steady_clock::now();

    bool manual = job.mode == "manual";
    // For a manual insertion, a save of the same report may still be running. Its task is moved
    // out of the map and its entry erased under the lock, and the lock is released before any
    // waiting, so other users of the map aren't held up.
    std::optional<tasks::Task<void>> earlier;
    if (manual) {
        auto waiters = app.state<Agent>().save_waiters.lock();
        if (auto it = waiters->find(*report_id); it != waiters->end()) {
            earlier = std::move(it->second);
            waiters->erase(it);
        }
    }
    // Handed to the completion call below instead of being run here. It captures the local task by
    // reference, so it must not outlive this function.
    auto wait_earlier = [&] {
        if (earlier) {
            (void)earlier->wait_for(insert_timing.get().save_wait);  // past the wait, the save goes on
        }
    };
    auto to = gate::report_write(owner, *client, *report_id);
    if (!to) {
        log::warn(kTarget, "Axenita : rapport non découpé ({}), collé d'un bloc", to.error().text());
        return false;
    }
    auto reply = api::complete_report_with_sections(*to, payload.text, manual, wait_earlier);
    if (!reply) {
        log::warn(kTarget, "Axenita : rapport non découpé ({}), collé d'un bloc", reply.error().text());
        return false;
    }
    // The reply is cut according to the titles in the settings; no matching section means nothing
    // to write, and the block paste takes over.
    auto sections = axenita::sections(*reply, settings.axenita_titles);
    if (sections.empty()) {
        log::warn(kTarget, "Axenita : aucune section à écrire, rapport collé d'un bloc");
        return false;
    }
    // The gate asks the page again right before each section, the first included: a page that changed
    // while the report was being cut gets nothing.
    gate::SectionsWritten written =
        gate::write_sections(app, owner, *server, sections, *owner.practice_context);
    // Two kinds of gap are kept apart from here on: titles that were tried and found unfilled, and
    // titles not reached because the open record changed.
    std::vector<std::string> missing = consultation::unmarked_pairs(written.results);
    std::size_t verified = 0;
    for (const auto& result : written.results) {
        if (result.verified) {
            ++verified;
            log::info(kTarget, "Axenita : « {} » écrit", result.title);
        } else {
            log::warn(kTarget, "Axenita : « {} » non écrit ({})", result.title,
                      result.error.value_or("non vérifié"));
        }
    }
    if (!written.not_reached.empty()) {
        log::warn(kTarget,
                  "Axenita : patient ou consultation changé pendant l'écriture, {} titre(s) non écrit(s)",
                  written.not_reached.size());
    }

    // A single gap marks the whole insertion as FailedNotPasted in the log: with four titles
    // filled and one not, the record isn't an inserted one, though the card says what did go in.
    bool incomplete = !missing.empty() || !written.not_reached.empty();
    InsertionRecord record = insertions::job_record(
        incomplete ? InsertionOutcome::FailedNotPasted : InsertionOutcome::InsertedVerified, job,
        "axenita_titles");
    record.insert_ms = whole_ms(std::chrono::steady_clock::now() - started);
    record.count_text(payload.text);
    record.verify_method = "axenita";
    append_outcome(app, record);

    // One verified section is enough to link the page, even when others failed, since part of the
    // report is now there. The report made here carries only the page address, as no paste took
    // place.
    if (verified > 0 && owner.destination.page_url) {
        paste::InsertReport on_page;
        on_page.written_page = owner.destination.page_url;
        gate::link_written_page(app, owner, *report_id, on_page);
    }
    // The order matters: no result at all means nothing was written, and the card can say so.
    // After that, unreached titles come before unfilled ones, so when both exist the message names
    // only the unreached.
    if (written.results.empty() && !written.not_reached.empty()) {
        keep_failed(
            app,
            "Axenita : le dossier ouvert a changé pendant la préparation. Rien n'a été écrit : rouvrez "
            "la consultation, puis « Insérer ».",
            payload, job, owner);
    } else if (!written.not_reached.empty()) {
        keep_failed(
            app,
            fmt::format("Axenita : le dossier ouvert a changé pendant l'écriture. {} non écrit. Rapport "
                        "complet ci-dessous (« Copier »).",
                        joined(written.not_reached)),
            payload, job, owner);
    } else if (!missing.empty()) {
        keep_failed(
            app,
            fmt::format("Axenita : {} non rempli. Les autres titres le sont. Rapport complet ci-dessous "
                        "(« Copier »).",
                        joined(missing)),
            payload, job, owner);
    } else {
        // Its own timer: this thread still holds the insertion turn.
        show_done(app, fmt::format("Inséré · Axenita ({} titres)", written.results.size()));
    }
    return true;
}

void show_inserted(const shell::AppHandle& app, std::optional<std::string> app_name) {
    show_done(app, inserted_message(app_name));
}

void show_done(const shell::AppHandle& app, std::string message) {
    // The phase is set before the timer starts, so the card shows even if the thread is refused.
    widget::set_phase(app, AgentPhase::done(std::move(message)));
    if (!tasks::start_detached([app] { done_timer_thread(app); }, "the done card's timer")) {
        // The text is in; the card simply stays until the next gesture.
        log::warn(kTarget, "done card left without its timer");
    }
}

void done_timer_thread(shell::AppHandle app) {
    std::this_thread::sleep_for(insert_timing.get().done_shown);
    // Read after the sleep, so the decision rests on what is shown now: a phase other than Done is
    // left alone.
    AgentPhase now = app.state<Agent>().phase.get();
    if (now.kind == AgentPhase::Kind::Done) {
        // Compare-and-set: a dictation started since the read is never cleared.
        (void)widget::set_phase_if(app, now, AgentPhase::idle());
    }
}

void append_outcome(const shell::AppHandle& app, const InsertionRecord& record) {
    // Without a log path records are dropped silently, with no warning and no card.
    const auto& path = app.state<Agent>().insertion_log_path;
    if (!path) {
        return;
    }
    if (auto appended = insertions::append(*path, record); !appended) {
        log::warn(kTarget, "insertion log: {}", appended.error().message());
        // Said once a session: every later record fails the same way, and dictation goes on.
        static std::atomic<bool> said{false};
        // The exchange returns the earlier value, so when several threads fail at once only one
        // sees false and raises the card. The warning above is still logged for each failure.
        if (!said.exchange(true)) {
            log::warn(kTarget, "insertion log: not written, said on the widget once");
            (void)hold_failure(
                app, HeldFailure{.message = std::string(kOutcomeLogNotWritten)});  // shown now or when free
        }
    }
}

// For attempts that end before any write, such as a refused thread or a turn that never came: the
// record carries the outcome and the job, with no duration or text count added.
void record_outcome(const shell::AppHandle& app, InsertionOutcome outcome, const InsertJob& job) {
    append_outcome(app, insertions::job_record(outcome, job));
}

}  // namespace tavorin::flow
