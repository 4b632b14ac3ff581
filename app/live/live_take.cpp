// The end of a live take: closed on the session, the last final awaited, the recording transcribed when
// the live text is missing or incomplete, the take formatted by the service and written through the
// extension or pasted, and handed to the take saver.
#include <fmt/format.h>

#include <thread>

#include "app/agent/agent.h"
#include "app/agent/platform.h"
#include "app/consultation/consultation.h"
#include "app/consultation/take_store.h"
#include "app/dictation/flow.h"
#include "app/dictation/flow_insert.h"
#include "app/exam/exam.h"
#include "app/live/live.h"
#include "app/owner/gate.h"
#include "app/widget/widget.h"
#include "core/base/log.h"
#include "core/base/tasks.h"
#include "core/base/text.h"
#include "core/report/report_html.h"
#include "core/service/transcriber.h"
#include "core/storage/config.h"

namespace tavorin::live {
namespace {

constexpr std::string_view kTarget = "tavorin_agent::live";
constexpr int kBefore = 2000;
constexpr int kAfter = 600;
constexpr int kAttempts = 2;
constexpr bool kNoLeadSpace = false;  // take_payload: the take stands as it is
constexpr std::string_view kIncompleteNotSent =
    "Prise incomplète : la transcription de l'enregistrement a échoué ({}). Rien n'a été inséré. "
    "L'enregistrement est conservé : « Réessayer ».";
constexpr std::string_view kIncompleteUnrecorded =
    "Prise incomplète : {}. Seul le texte entendu est conservé, ci-dessous : « Insérer ».";

// What the session heard of a take once it is closed.
struct Heard {
    std::optional<std::string> wav;
    std::optional<std::string> lost;          // why the recorder delivered no recording
    std::optional<std::string> stream_error;  // the stream failed: the recording is partial
    std::string text;
    bool incomplete = false;  // some audio never reached the service, or its session ended
    Mode mode;
    WorkOwner owner;
    record::Record record;  // the take's, from its start to its outcome
};

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return count;
}

InsertJob take_job(std::uint64_t record_ms) {
    return InsertJob{.mode = "radiology_live", .record_ms = record_ms};
}

std::optional<api::ApiClient> client_for(const LiveSession& session, const config::AgentConfig& settings) {
    return api::ApiClient::if_configured(settings, session.timing.api);
}

// The recording finished, the take closed on the session, the last final awaited, the take's text.
Heard close_take(const shell::AppHandle& app, LiveSession& session, recorder::RecorderHandle handle) {
    Heard heard;
    bool fed_all = true;
    if (auto finished = recorder::finish_live(std::move(handle))) {
        heard.wav = std::move(finished->wav);
        heard.stream_error = std::move(finished->stream_error);
        fed_all = finished->live_complete;
    } else {
        // Without the recording nothing says the live text has the take's end.
        heard.lost = std::move(finished).error();
        fed_all = false;
    }
    std::size_t mark = 0;
    {
        std::lock_guard lock(session.mutex);
        session.take_open = false;
        if (!fed_all) {
            session.take_incomplete = true;
        }
        std::deque<std::string> queued = std::exchange(session.queue, {});
        if (session.connection) {
            for (const auto& chunk : queued) {
                if (!send_audio(*session.connection, chunk)) {
                    session.take_incomplete = true;
                }
            }
            if (!send_activity_end(*session.connection)) {
                session.take_incomplete = true;
            }
        } else if (!queued.empty()) {
            session.take_incomplete = true;  // never sent to any connection
        }
        mark = session.finals.size();
    }
    // The page of the window the stop left in front, read now: the last words, a transcription and the
    // formatting come after it, and the doctor may be on another tab of that window by then.
    WorkOwner owner;
    {
        std::lock_guard lock(session.mutex);
        owner = session.take_owner;
    }
    gate::fix_page(owner);

    auto deadline = session.now() + session.timing.final_wait;
    bool over = false;
    while (session.now() < deadline) {
        {
            std::lock_guard lock(session.mutex);
            over = (session.finals.size() > mark && session.partial.empty()) || !session.connection;
        }
        if (over) {
            break;
        }
        std::this_thread::sleep_for(session.timing.final_poll);
    }
    bool replace = false;
    {
        std::lock_guard lock(session.mutex);
        if (!over && session.connection) {
            // The final may still come; on this connection it would land in the next take.
            session.connection.reset();
            ++session.generation;
            replace = true;
        }
        session.take_active = false;
        heard.text = display_text(session);
        heard.incomplete = session.take_incomplete;
        heard.mode = session.take_mode;
        heard.owner = std::move(owner);
        heard.record = std::move(session.take_record);
        session.take_incomplete = false;
        session.finals.clear();
        session.partial.clear();
    }
    if (replace) {
        log::info(kTarget, "radiologie en direct : pas de texte final à temps, connexion remplacée");
        connect_in_background(app);
    }
    return heard;
}

KeptRecording kept_take(std::string wav, std::uint64_t record_ms, const Mode& mode, const WorkOwner& owner) {
    return KeptRecording{.wav = std::move(wav),
                         .take = api::AudioTake::create(record_ms),
                         .record_ms = record_ms,
                         .mode = mode,
                         .owner = owner};
}

// The recording kept for « Réessayer »: the take had no usable or no whole text. The card replaces the
// take's own Transcribing phase.
void keep_recording(const shell::AppHandle& app, std::string wav, std::uint64_t record_ms, const Mode& mode,
                    const WorkOwner& owner, const record::Record& record, std::string message,
                    InsertionOutcome outcome = InsertionOutcome::FailedTranscription) {
    clear_live_text(app);
    KeptRecording kept = kept_take(std::move(wav), record_ms, mode, owner);
    // The take's own item keeps it: the one the stop wrote, else written now.
    if (record && (record->step() == RecordStep::Stopped || record->stopped(kept))) {
        kept.ledger = record->hold();
    }
    flow::record_outcome(app, outcome, take_job(record_ms));
    (void)flow::show_kept(app, HeldFailure{.message = std::move(message), .kept = std::move(kept)},
                          flow::kShowAtOnce);  // at once: always shown
}

// The words around the caret of the field in the take's window, read through the accessibility tree
// where the field exposes them; none otherwise. Without them a take would stick to the word before it.
std::optional<desktop::CaretText> accessible_around(desktop::Desktop& desktop, const WorkOwner& owner) {
    if (!owner.destination.window) {
        return std::nullopt;
    }
    desktop::FocusedTarget target = desktop.backend.focused_target(owner.destination.window->pid);
    if (target.kind != desktop::FocusedTarget::Kind::Text || !target.text) {
        return std::nullopt;
    }
    return target.text->around_caret(kBefore, kAfter);
}

std::optional<ReportTemplate> take_template(const shell::AppHandle& app, bool cursor) {
    if (cursor) {
        auto list = app.state<Agent>().templates.lock();
        const ReportTemplate* found = list->dictation_template();
        return found ? std::optional<ReportTemplate>(*found) : std::nullopt;
    }
    if (auto chosen = exam::template_for_current(app)) {
        return chosen;
    }
    auto list = app.state<Agent>().templates.lock();
    const ReportTemplate* found = list->radiology_template();
    return found ? std::optional<ReportTemplate>(*found) : std::nullopt;
}

std::string formatted_take(const LiveSession& session, const FormatRequest& request) {
    auto client = api::ApiClient::from_config(config::load(), session.timing.api);
    if (!client) {
        return request.take;
    }
    auto reply = api::call(*client, "formatRadiologyTake", format_request(request),
                           api::timeouts::format_radiology_take);
    if (!reply) {
        log::warn(kTarget, "radiologie en direct : mise en forme indisponible ({}), texte brut inséré",
                  reply.error().text());
        return request.take;
    }
    const json::Json* text = json::member(*reply, "text");
    if (text == nullptr || !text->is_string() || text->get_ref<const std::string&>().empty()) {
        return request.take;
    }
    return text->get<std::string>();
}

// The payload of a pasted take, joined to what stands before the caret.
desktop::InsertPayload paste_payload(const shell::AppHandle& app, const std::string& formatted,
                                     const std::string& before, const std::string& selected) {
    std::string trimmed(text::trim(formatted));
    if (trimmed.empty()) {
        return flow::take_payload(app, formatted, kNoLeadSpace);
    }
    bool space = join_chunk(before, selected, trimmed) != trimmed;
    std::size_t lead = formatted.find_first_not_of(" \t");
    bool line_break =
        lead != std::string::npos && formatted[lead] == '\n' && !before.empty() && before.back() != '\n';
    auto reset = [](desktop::InsertPayload payload) {
        if (payload.browser_html) {
            payload.browser_html = report_html::reset_inherited_style(*payload.browser_html);
        }
        return payload;
    };
    if (line_break) {
        return reset(flow::report_payload(app, "\n" + trimmed));
    }
    if (trimmed.find('\n') != std::string::npos) {
        return reset(flow::report_payload(app, trimmed));
    }
    return flow::take_payload(app, trimmed, space);
}

// A take that may no longer go where it was dictated: written nowhere, its text and its recording kept
// on the card.
void keep_take(const shell::AppHandle& app, Heard& heard, std::uint64_t record_ms,
               const std::string& formatted, Moved moved) {
    log::warn(kTarget, "radiologie en direct : la page ou l'examen a changé, prise gardée");
    desktop::InsertPayload payload = paste_payload(app, formatted, {}, {});
    clear_live_text(app);
    flow::record_outcome(app, InsertionOutcome::FailedNotPasted, take_job(record_ms));
    std::optional<KeptRecording> kept;
    if (heard.wav) {
        kept = kept_take(std::move(*heard.wav), record_ms, heard.mode, heard.owner);
    }
    std::string text = payload.text;
    HeldFailure card{.message = kept_message(moved, heard.owner),
                     .pending_text = std::move(text),
                     .kept = std::move(kept),
                     .payload = std::move(payload),
                     .owner = heard.owner};
    if (heard.record) {
        (void)heard.record->hold_on(card);
    }
    (void)flow::show_kept(app, card, flow::kShowAtOnce);  // at once: always shown
}

// A take with no recording to fall back on: the card says so, with what the session heard of it.
void recording_lost(const shell::AppHandle& app, const Heard& heard, std::uint64_t record_ms) {
    log::warn(kTarget, "radiologie en direct : enregistrement non remis ({})", *heard.lost);
    clear_live_text(app);
    if (text::trim(heard.text).empty()) {
        flow::microphone_failed(app, fmt::format(flow::kNothingRecorded, *heard.lost), record_ms,
                                "radiology_live", flow::kInFront);
        return;
    }
    flow::record_outcome(app, InsertionOutcome::FailedMicrophone, take_job(record_ms));
    std::string text(text::trim(heard.text));
    HeldFailure card{.message = fmt::format(kIncompleteUnrecorded, *heard.lost),
                     .pending_text = text,
                     .payload = flow::take_payload(app, text, kNoLeadSpace),
                     .owner = heard.owner};
    if (heard.record) {
        (void)heard.record->hold_on(card);
    }
    (void)flow::show_kept(app, card, flow::kShowAtOnce);  // at once: always shown
}

// The take's words: the live text when it is whole, else the recording transcribed. None when the
// recording waits on its card instead.
std::optional<std::string> take_words(const shell::AppHandle& app, const LiveSession& session, Heard& heard,
                                      std::uint64_t record_ms) {
    std::string take = std::move(heard.text);
    bool no_text = text::trim(take).empty();
    if (!no_text && !heard.incomplete) {
        return take;
    }
    auto client = client_for(session, config::load());
    if (!client) {
        keep_recording(app, std::move(*heard.wav), record_ms, heard.mode, heard.owner, heard.record,
                       std::string(flow::kNotSignedIn));
        return std::nullopt;
    }
    if (no_text) {
        log::info(kTarget,
                  "radiologie en direct : pas de texte en direct, transcription de l'enregistrement");
    } else {
        log::info(kTarget, "radiologie en direct : prise incomplète, transcription de l'enregistrement");
    }
    auto transcript = transcriber::transcribe(*client, *heard.wav, {}, session.timing.transcription);
    if (!transcript) {
        // The live text alone is not the take: it would go in with its end missing.
        std::string_view message =
            no_text ? "Transcription échouée : {}. L'enregistrement est conservé : « Réessayer »."
                    : kIncompleteNotSent;
        log::warn(kTarget, "radiologie en direct : transcription de l'enregistrement impossible ({})",
                  transcript.error().text());
        keep_recording(app, std::move(*heard.wav), record_ms, heard.mode, heard.owner, heard.record,
                       fmt::format(fmt::runtime(message), transcript.error().user_text()));
        return std::nullopt;
    }
    return std::move(*transcript);
}

// A take on its way from its words to its window: what the steps of its writing share.
struct Placing {
    const shell::AppHandle& app;
    const LiveSession& session;
    Heard& heard;
    std::uint64_t record_ms = 0;
    std::string take;
    bool cursor = false;  // a dictation at the cursor, not an exam's take
    std::optional<ReportTemplate> chosen;
    std::string formatted;
    std::string before;
    std::string selected;
    Moved refused = Moved::Nothing;  // why the take may not be written where it stands
};

// The take shown while it is written, with the template that formats it.
Placing start_placing(const shell::AppHandle& app, const LiveSession& session, Heard& heard,
                      std::uint64_t record_ms, std::string take) {
    set_live_text(app, take);
    bool cursor = heard.mode.kind == Mode::Kind::Dictation;
    widget::set_phase(app, AgentPhase::generating(cursor ? "Dictée" : "Radiologie"));
    std::optional<ReportTemplate> chosen = take_template(app, cursor);
    if (heard.record) {
        // The words are the dictation from here: a crash offers them instead of the recording.
        (void)heard.record->transcribed(HeldFailure{.pending_text = take,
                                                    .payload = flow::take_payload(app, take, kNoLeadSpace),
                                                    .owner = heard.owner});
    }
    return Placing{.app = app,
                   .session = session,
                   .heard = heard,
                   .record_ms = record_ms,
                   .take = std::move(take),
                   .cursor = cursor,
                   .chosen = std::move(chosen)};
}

// What stands around the caret, read only in the take's own window and page: the one in front may be
// another patient's.
struct Surroundings {
    std::optional<desktop::BrowserCaret> caret;    // the page, read by the extension
    std::optional<desktop::CaretText> accessible;  // else the words around the caret of the field
};

Surroundings read_surroundings(std::optional<desktop::Desktop>& desktop, const WorkOwner& owner,
                               Moved moved) {
    Surroundings around;
    if (desktop && moved == Moved::Nothing && owner.destination.page_url) {
        around.caret = desktop::browser_caret(*desktop, kBefore, kAfter);
    }
    if (!around.caret && desktop && moved == Moved::Nothing) {
        around.accessible = accessible_around(*desktop, owner);
    }
    return around;
}

// The take formatted by the service for what stands around the caret.
void format_take(Placing& run, const Surroundings& around) {
    const std::optional<desktop::BrowserCaret>& caret = around.caret;
    const desktop::CaretText field = around.accessible.value_or(desktop::CaretText{});
    run.before = caret ? caret->before : field.before;
    run.selected = caret ? caret->selected : std::string();
    std::string after = caret ? caret->after : field.after;

    auto format_start = std::chrono::steady_clock::now();
    FormatRequest request{.take = run.take, .before = run.before, .after = after, .cursor = run.cursor};
    if (run.chosen) {
        request.template_prompt = run.chosen->prompt;
        request.template_key = run.chosen->id;
        request.template_example = run.chosen->example;
    }
    run.formatted = formatted_take(run.session, request);
    log::info(kTarget, "radiologie en direct : prise de {} ms, {} caractères, mise en forme en {} ms ({})",
              run.record_ms, code_points(run.formatted),
              flow::whole_ms(std::chrono::steady_clock::now() - format_start),
              caret               ? "page lue par l'extension"
              : around.accessible ? "texte lu par l'accessibilité"
                                  : "aucun texte lu avant le curseur");
}

// The take is written: the live text cleared, the take and its recording handed to the take saver.
void hand_to_saver(Placing& run) {
    clear_live_text(run.app);
    save_take(run.app, std::move(run.heard.wav), run.record_ms, run.formatted, run.heard.owner);
}

// The extension may have written the take before the link failed: recorded as such, never pasted, as a
// paste could put it in twice.
void record_unconfirmed(const Placing& run) {
    InsertionRecord record =
        insertions::job_record(InsertionOutcome::PastedUnconfirmed, take_job(run.record_ms));
    record.verify_method = "web_extension";
    const WorkOwner& owner = run.heard.owner;
    record.destination_bundle_id =
        owner.destination.window ? std::optional<std::string>(owner.destination.window->exe) : std::nullopt;
    record.count_text(run.formatted);
    flow::append_outcome(run.app, record);
}

// The formatted take as its record keeps it until it is written.
HeldFailure formatted_text(const Placing& run) {
    desktop::InsertPayload payload = paste_payload(run.app, run.formatted, run.before, run.selected);
    std::string text = payload.text;
    return HeldFailure{
        .pending_text = std::move(text), .payload = std::move(payload), .owner = run.heard.owner};
}

enum class Attempt { Written, Again, NotWritten };

// The take written by the extension at the caret of its page.
Attempt write_in_page(Placing& run, desktop::Desktop& desktop, const desktop::BrowserCaret& caret,
                      int attempt) {
    if (run.heard.record) {
        (void)run.heard.record->transcribed(formatted_text(run));
        (void)run.heard.record->inserting();
    }
    // The formatting may have taken a minute: the doctor may be on the next exam by now.
    gate::TakeWritten written =
        gate::insert_live_take(run.app, run.heard.owner, run.formatted, caret, kBefore, kAfter);
    if ((run.refused = written.moved) != Moved::Nothing) {
        return Attempt::NotWritten;
    }
    if (written.take && written.take->kind == desktop::TakeInsert::Kind::Inserted) {
        hand_to_saver(run);
        flow::show_inserted(run.app, desktop::front_app(desktop.backend));
        return Attempt::Written;
    }
    if (written.take && written.take->kind == desktop::TakeInsert::Kind::Moved && attempt < kAttempts) {
        log::info(kTarget,
                  "radiologie en direct : le document a changé pendant la mise en forme, nouvelle lecture");
        return Attempt::Again;
    }
    if (!written.take && written.uncertain) {
        record_unconfirmed(run);
        hand_to_saver(run);
        flow::show_done(run.app, "Envoyé à l'extension · non vérifié");
        return Attempt::Written;
    }
    return Attempt::NotWritten;
}

// The take formatted and, where its page is read by the extension, written there; true once written.
// Otherwise `refused` says why it may not go where it stands, or it is to be pasted.
bool format_and_write_in_page(Placing& run) {
    for (int attempt = 1;; ++attempt) {
        // The first formatting goes on without a caret, so that a kept take keeps its formatted text.
        Moved moved = gate::moved_in_front(run.app, run.heard.owner);
        if (moved != Moved::Nothing && attempt > 1) {
            run.refused = moved;
            return false;
        }
        auto desktop = platform::desktop();
        Surroundings around = read_surroundings(desktop, run.heard.owner, moved);
        format_take(run, around);
        if (!around.caret) {
            return false;
        }
        Attempt outcome = write_in_page(run, *desktop, *around.caret, attempt);
        if (outcome != Attempt::Again) {
            return outcome == Attempt::Written;
        }
    }
}

// A take the extension did not write: kept on its card when it may no longer go where it was dictated,
// else pasted only into the window the stop left in front, which the insertion compares right before.
void paste_or_keep(Placing& run) {
    if (run.refused == Moved::Nothing) {
        // The formatting may have taken a minute: the doctor may be elsewhere by now.
        run.refused = gate::moved_in_front(run.app, run.heard.owner);
    }
    if (run.refused != Moved::Nothing) {
        keep_take(run.app, run.heard, run.record_ms, run.formatted, run.refused);
        return;
    }
    desktop::InsertPayload payload = paste_payload(run.app, run.formatted, run.before, run.selected);
    clear_live_text(run.app);
    flow::spawn_insertion(run.app, payload, take_job(run.record_ms), run.heard.owner, std::nullopt,
                          run.heard.record);
    save_take(run.app, std::move(run.heard.wav), run.record_ms, text::trim(run.formatted), run.heard.owner);
}

// From the heard text to the take written through the extension, pasted, or kept on a card.
void complete(const shell::AppHandle& app, Heard heard, std::uint64_t record_ms) {
    auto session = app.state<LiveState>().session;
    if (heard.stream_error && heard.wav) {
        // Cut by the microphone: neither the live text nor the recording is the whole take.
        keep_recording(app, std::move(*heard.wav), record_ms, heard.mode, heard.owner, heard.record,
                       fmt::format(flow::kPartialRecording, *heard.stream_error),
                       InsertionOutcome::FailedMicrophone);
        return;
    }
    if (!heard.wav) {
        recording_lost(app, heard, record_ms);
        return;
    }
    if (heard.record && heard.record->step() == RecordStep::Recording) {
        (void)heard.record->stopped(kept_take(*heard.wav, record_ms, heard.mode, heard.owner));
    }
    std::optional<std::string> take = take_words(app, *session, heard, record_ms);
    if (!take) {
        return;
    }
    if (text::trim(*take).empty()) {
        clear_live_text(app);
        widget::set_phase(app, AgentPhase::idle());
        return;
    }
    Placing run = start_placing(app, *session, heard, record_ms, std::move(*take));
    if (!format_and_write_in_page(run)) {
        paste_or_keep(run);
    }
}

}  // namespace

void finish_take(const shell::AppHandle& app, recorder::RecorderHandle handle, std::uint64_t record_ms) {
    auto session = app.state<LiveState>().session;
    complete(app, close_take(app, *session, std::move(handle)), record_ms);
}

void retry_take(const shell::AppHandle& app, KeptRecording kept) {
    widget::set_phase(app, AgentPhase::transcribing("direct"));
    // The kept recording's item stays until the retry's own outcome.
    auto held =
        std::make_shared<Heard>(Heard{.wav = std::move(kept.wav),
                                      .incomplete = true,
                                      .mode = std::move(kept.mode),
                                      .owner = std::move(kept.owner),
                                      .record = record::DictationRecord::adopt(std::move(kept.ledger))});
    std::uint64_t record_ms = kept.record_ms;
    auto under_way = std::make_shared<flow::TakeUnderWay>(app);
    if (tasks::start_detached(
            [app, held, record_ms, under_way] { complete(app, std::move(*held), record_ms); },
            "a live take's retry")) {
        return;
    }
    keep_recording(app, std::move(*held->wav), record_ms, held->mode, held->owner, held->record,
                   std::string(flow::kTryAgainLater));
}

void save_take(const shell::AppHandle& app, std::optional<std::string> wav, std::uint64_t record_ms,
               std::string_view text, WorkOwner owner) {
    // The saver reads the language from the templates itself.
    page_audio::save_take_later(app, std::move(wav).value_or(std::string()), record_ms,
                                std::string(text::trim(text)), config::load_sealed().keep_audio,
                                std::move(owner));
}

json::Json format_request(const FormatRequest& request) {
    json::Json body = {{"take", request.take}, {"before", request.before}, {"after", request.after}};
    if (request.cursor) {
        body["kind"] = "dictation";
    }
    if (request.template_prompt) {
        body["templatePrompt"] = *request.template_prompt;
    }
    if (request.template_key) {
        body["templateKey"] = *request.template_key;
    }
    if (request.template_example) {
        body["templateExample"] = *request.template_example;
    }
    return body;
}

}  // namespace tavorin::live
