#include "app/dictation/flow.h"

#include <mutex>
#include <thread>

#include "app/agent/agent.h"
#include "app/exam/exam.h"
#include "app/ledger/ledger.h"
#include "app/owner/gate.h"
#include "app/record/dictation_record.h"
#include "app/widget/widget.h"
#include "core/base/ids.h"

namespace tavorin {

InlineStatus InlineStatus::recording(std::chrono::steady_clock::time_point since) {
    return InlineStatus{Phase::Recording, since, std::nullopt};
}
InlineStatus InlineStatus::transcribing() {
    return InlineStatus{Phase::Transcribing, {}, std::nullopt};
}
InlineStatus InlineStatus::failed(std::string message) {
    return InlineStatus{Phase::Failed, {}, std::move(message)};
}

}  // namespace tavorin

namespace tavorin::flow {
namespace {

struct Wiring {
    std::mutex mutex;
    Consultations consultations = Consultations::real();
    recorder::Options capture;
};

Wiring& wiring() {
    // Never destroyed: tasks still running while the process exits keep reading it.
    static Wiring& instance = *new Wiring;
    return instance;
}

}  // namespace

Consultations Consultations::real() {
    Consultations c;
    c.current_id = [](const shell::AppHandle& app) { return consultation::current_id(app); };
    c.current_context = [](const shell::AppHandle& app) { return consultation::current_context(app); };
    c.context_of = [](const shell::AppHandle& app, const std::string& id) {
        return consultation::context_of(app, id);
    };
    c.start = [](const shell::AppHandle& app, const std::string& title) {
        return consultation::start(app, title);
    };
    c.ensure_exam_consultation = [](const shell::AppHandle& app) { exam::ensure_consultation(app); };
    c.leave_another_exam = [](const shell::AppHandle& app) { exam::leave_another_exam(app); };
    c.add_audio = [](const shell::AppHandle& app, const std::string& id, const api::AudioTake& take,
                     const std::string& transcript) { consultation::add_audio(app, id, take, transcript); };
    c.report_written = [](const shell::AppHandle& app, const std::string& id) {
        consultation::report_written(app, id);
    };
    c.has_content = [](const shell::AppHandle& app, const std::string& id) {
        return consultation::has_content(app, id);
    };
    c.commit_note_edit = [](const shell::AppHandle& app) { consultation::commit_note_edit(app); };
    c.add_card = [](const shell::AppHandle& app, const std::string& kind, const std::string& title,
                    const std::string& text, bool loading, bool closable) {
        return consultation::add_card(app, kind, title, text, loading, closable);
    };
    c.dismiss_card = [](const shell::AppHandle& app, const std::string& id) {
        consultation::dismiss_card(app, id);
    };
    c.show_result_card = [](const shell::AppHandle& app, const std::string& kind, const std::string& title,
                            const std::string& message) {
        consultation::show_result_card(app, kind, title, message);
    };
    c.notify = [](const shell::AppHandle& app, const std::string& message) {
        consultation::notify(app, message);
    };
    c.is_radiology_account = [](const shell::AppHandle& app) { return exam::is_radiology_account(app); };
    c.exam_template = [](const shell::AppHandle& app) { return exam::template_for_current(app); };
    return c;
}

Consultations consultations() {
    std::lock_guard lock(wiring().mutex);
    return wiring().consultations;
}

void set_consultations(Consultations ports) {
    // The gate compares owners with the same open consultation the flow reads.
    gate::set_consultation_reader(ports.current_id);
    std::lock_guard lock(wiring().mutex);
    wiring().consultations = std::move(ports);
}

recorder::Options capture() {
    std::lock_guard lock(wiring().mutex);
    return wiring().capture;
}

void set_capture(recorder::Options options) {
    std::lock_guard lock(wiring().mutex);
    wiring().capture = std::move(options);
}

AgentPhase phase(const shell::AppHandle& app) {
    return app.state<Agent>().phase.get();
}

Mode current_mode(const shell::AppHandle& app) {
    return app.state<Agent>().mode.get();
}

std::optional<InlineStatus> inline_status(const shell::AppHandle& app) {
    return app.state<Agent>().inline_status.get();
}

std::string mode_text(const Mode& mode) {
    return mode.id();
}

bool signed_in() {
    return api::ApiClient::if_configured(config::load_sealed()).has_value();
}

std::optional<api::ApiClient> service_client(const config::AgentConfig& settings) {
    return api::ApiClient::if_configured(settings, timing.get().api);
}

KeptRecording unsent_recording(std::string wav, std::uint64_t record_ms, Mode mode, WorkOwner owner,
                               const std::shared_ptr<record::DictationRecord>& record) {
    std::string report_id = owner.consultation.value_or(new_id());
    KeptRecording kept{.wav = std::move(wav),
                       .report_id = std::move(report_id),
                       .take = api::AudioTake::create(record_ms),
                       .storage_path = std::nullopt,
                       .record_ms = record_ms,
                       .mode = std::move(mode),
                       .owner = std::move(owner)};
    if (record && record->stopped(kept)) {
        kept.ledger = record->hold();
    }
    return kept;
}

std::string failed_again(std::uint32_t failed, std::string_view reason) {
    return failed < 2 ? std::string(reason) : fmt::format("{}e échec de suite, {}", failed, reason);
}

void keep_for_retry(const shell::AppHandle& app, KeptRecording kept, InsertionOutcome outcome,
                    std::string_view message, bool background) {
    record_outcome(app, outcome, InsertJob{.mode = mode_text(kept.mode), .record_ms = kept.record_ms});
    HeldFailure failure{.message = std::string(message), .kept = std::move(kept)};
    if (background) {
        (void)hold_failure(app, std::move(failure));  // shown now or when free
    } else {
        (void)show_kept(app, failure, kShowAtOnce);  // at once: always shown
    }
}

namespace {

enum class Over { Anything, Free, FreeOfFailures };

bool show_kept_over(const shell::AppHandle& app, const HeldFailure& failure, Over over) {
    Agent& agent = app.state<Agent>();
    {
        // Everything the card keeps is stored in the same hold of the phase lock that shows it, so no
        // phase change can fall between the card and what it offers to insert or retry.
        auto current = agent.phase.lock();
        if (over != Over::Anything && (!current->is_free() || agent.retry.lock()->has_value())) {
            return false;
        }
        if (over == Over::FreeOfFailures && current->kind == AgentPhase::Kind::Failed) {
            return false;
        }
        *current = AgentPhase::failed(failure.message, failure.pending_text);
        agent.edited_text.set(std::nullopt);
        agent.revision.fetch_add(1);
        agent.pending_payload.set(failure.payload);
        agent.card_report_id.set(failure.report_id);
        agent.retry.set(failure.kept);
        agent.card_owner.set(failure.pending_text ? failure.owner : std::nullopt);
        // A card of a note alone (work that may be done already) holds its item too, until dismissed.
        agent.card_text_ledger.set(failure.pending_text || !failure.kept ? failure.text_ledger : nullptr);
    }
    // An exam's waiter paused behind the work that kept this card looks again now.
    app.state<ExamEvents>().wake();
    popmenu::close(app);
    widget::refresh(app);
    return true;
}

}  // namespace

bool show_kept(const shell::AppHandle& app, const HeldFailure& failure, bool only_when_free) {
    const Over over = only_when_free ? Over::Free : Over::Anything;
    if ((failure.kept && !failure.kept->ledger) || (failure.pending_text && !failure.text_ledger)) {
        // On disk before it is offered: the card is a promise that it is kept.
        HeldFailure durable = failure;
        ledger::keep(durable);
        return show_kept_over(app, durable, over);
    }
    return show_kept_over(app, failure, over);
}

namespace {

// Shows the held failures one by one, each once the widget is free and shows no failure card: one on
// screen (a microphone that failed over a kept card, say) stays until it is dismissed or replaced.
void watch_held(shell::AppHandle app) {
    Agent& agent = app.state<Agent>();
    while (true) {
        std::this_thread::sleep_for(timing.get().held_poll);
        // Shown and taken off the queue in one hold of the queue's lock, as hold_failure does: a failure
        // is always on the card or in the queue, for the count the end of the session waits for and
        // for the order of the next ones.
        auto held = agent.held_failures.lock();
        if (held->waiting.empty()) {
            held->watching = false;
            return;
        }
        if (show_kept_over(app, held->waiting.front(), Over::FreeOfFailures)) {
            held->waiting.pop_front();
        }
    }
}

void enqueue(const shell::AppHandle& app, HeldFailure failure, bool first) {
    ledger::keep(failure);
    bool start_watch = false;
    {
        auto held = app.state<Agent>().held_failures.lock();
        if (first) {
            held->waiting.push_front(std::move(failure));
        } else {
            held->waiting.push_back(std::move(failure));
        }
        start_watch = !std::exchange(held->watching, true);
    }
    if (start_watch) {
        // Runs on by itself: the end drains it, a refused thread is logged.
        (void)tasks::spawn([app] { watch_held(app); });
    }
}

}  // namespace

bool hold_failure(const shell::AppHandle& app, HeldFailure failure) {
    ledger::keep(failure);
    // Older failures go first: a new one shows at once only when none waits.
    if (app.state<Agent>().held_failures.lock()->waiting.empty() && show_kept(app, failure, kWhenFree)) {
        return true;
    }
    enqueue(app, std::move(failure), false);
    return false;
}

void hold_for_later(const shell::AppHandle& app, HeldFailure failure) {
    enqueue(app, std::move(failure), true);
}

std::optional<HeldFailure> shown_kept_recording(const shell::AppHandle& app) {
    Agent& agent = app.state<Agent>();
    std::optional<KeptRecording> kept = agent.retry.get();
    if (!kept) {
        return std::nullopt;
    }
    AgentPhase shown = agent.phase.get();
    return HeldFailure{.message = shown.kind == AgentPhase::Kind::Failed ? shown.text : std::string(),
                       .report_id = agent.card_report_id.get(),
                       .kept = std::move(kept)};
}

namespace {

// The card on screen with what it keeps, read in one hold of the phase lock.
std::optional<HeldFailure> card_of(const shell::AppHandle& app) {
    Agent& agent = app.state<Agent>();
    auto shown = agent.phase.lock();
    std::optional<KeptRecording> kept = agent.retry.get();
    if (!shown->shows_pending_text() && !kept) {
        return std::nullopt;
    }
    HeldFailure held{.message = shown->kind == AgentPhase::Kind::Failed ? shown->text : std::string(),
                     .report_id = agent.card_report_id.get(),
                     .kept = std::move(kept)};
    if (shown->shows_pending_text()) {
        std::optional<std::string> edited = agent.edited_text.get();
        held.pending_text = edited ? edited : shown->pending_text;
        held.payload = agent.pending_payload.get();
        if (held.payload && held.payload->text != *held.pending_text) {
            held.payload.reset();  // edited: the plain text is what is kept
        }
        held.owner = agent.card_owner.get();
        // The item on disk holds the text as it was kept; an edited one is written anew when held.
        if (!edited || edited == shown->pending_text) {
            held.text_ledger = agent.card_text_ledger.get();
        }
    }
    return held;
}

}  // namespace

std::optional<HeldFailure> shown_card(const shell::AppHandle& app) {
    return card_of(app);
}

std::optional<HeldFailure> shown_text_of_another(const shell::AppHandle& app) {
    std::optional<WorkOwner> owner = app.state<Agent>().card_owner.get();
    if (!owner || gate::moved(app, *owner) == Moved::Nothing) {
        return std::nullopt;
    }
    std::optional<HeldFailure> card = card_of(app);
    if (!card || !card->pending_text) {
        return std::nullopt;
    }
    return card;
}

std::optional<HeldFailure> shown_text_maybe_done(const shell::AppHandle& app) {
    LedgerHold item = app.state<Agent>().card_text_ledger.get();
    if (!item || !item->maybe_done()) {
        return std::nullopt;
    }
    std::optional<HeldFailure> card = card_of(app);
    if (!card || !card->pending_text) {
        return std::nullopt;
    }
    return card;
}

bool may_insert_in(const AgentPhase& phase) {
    return phase.is_free() && phase.kind != AgentPhase::Kind::SigningIn;
}

bool claim_for_insertion(const shell::AppHandle& app, const AgentPhase& next) {
    // A few tries: the phase may move between the read and the compare-and-set (a notice going away).
    for (int attempt = 0; attempt < 3; ++attempt) {
        AgentPhase current = phase(app);
        if (!may_insert_in(current)) {
            return false;
        }
        std::optional<HeldFailure> displaced = shown_kept_recording(app);
        if (widget::set_phase_if(app, current, next)) {
            if (displaced) {
                hold_for_later(app, std::move(*displaced));
            }
            return true;
        }
    }
    return false;
}

report::GenerationJob generation_job(bool exists, std::vector<api::Note> notes, ReportSource source) {
    const Timing t = timing.get();
    report::GenerationJob job;
    job.notes = std::move(notes);
    job.process_timeout = t.process_timeout;
    job.poll_interval = t.poll_interval;
    job.time_limit = t.generation_limit;
    job.report_exists = exists;
    job.normal_exam = source == ReportSource::NormalExam;
    return job;
}

ReportFont report_style(const shell::AppHandle& app) {
    return app.state<Agent>().templates.lock()->font;
}

std::string report_language(const shell::AppHandle& app) {
    return app.state<Agent>().templates.lock()->language.value_or("fr");
}

}  // namespace tavorin::flow
