// The exam states, the extension's events and their waiter, and the small steps the other exam
// features and the dictation build on.
#include "app/exam/exam.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/agent/agent.h"
#include "app/agent/locked.h"
#include "app/consultation/consultation.h"
#include "app/consultation/page_audio.h"
#include "app/dictation/modes.h"
#include "app/exam/exam_service.h"
#include "app/owner/gate.h"
#include "app/widget/widget.h"
#include "core/base/log.h"
#include "core/base/tasks.h"
#include "core/service/report_ops.h"
#include "core/storage/config.h"

namespace tavorin {

void ExamEvents::wake() {
    {
        std::lock_guard lock(mutex_);
        ++wakes_;
    }
    woken_.notify_all();
}

std::uint64_t ExamEvents::wakes() const {
    std::lock_guard lock(mutex_);
    return wakes_;
}

void ExamEvents::wait(std::uint64_t seen, std::chrono::milliseconds step) {
    std::unique_lock lock(mutex_);
    woken_.wait_for(lock, step, [&] { return wakes_ != seen; });
}

}  // namespace tavorin

namespace tavorin::exam {
namespace {

std::optional<std::string> string_member(const json::Json& message, std::string_view key) {
    const json::Json* value = json::member(message, key);
    if (value && value->is_string()) {
        return value->get<std::string>();
    }
    return std::nullopt;
}

}  // namespace

std::optional<api::ApiClient> service_client() {
    return api::ApiClient::if_configured(config::load(), timing.get().api);
}

bool is_current(const shell::AppHandle& app, std::uint64_t generation) {
    return app.state<ExamEvents>().generation.load() == generation;
}

std::string_view key_word(const json::Json* key) {
    if (!key || !key->is_string() || key->get_ref<const std::string&>().empty()) {
        return "aucun examen";
    }
    return key->get_ref<const std::string&>().starts_with("exa:") ? "numexa" : "dossier";
}

void on_extension_event(const shell::AppHandle& app, const json::Json& message) {
    const json::Json* event = message.is_object() ? json::member(message, "event") : nullptr;
    if (!event || !event->is_string() || event->get_ref<const std::string&>() != "examChanged") {
        return;
    }
    log::info(kTarget, "examen : changement reçu de l'extension ({})",
              key_word(json::member(message, "examKey")));
    if (!is_radiology_account(app)) {
        log::info(kTarget, "examen : ignoré, compte non radiologue ZRF");
        return;
    }
    ExamChange change;
    change.exam_key = string_member(message, "examKey");
    if (change.exam_key && change.exam_key->empty()) {
        change.exam_key.reset();
    }
    change.exam = string_member(message, "exam").value_or("");
    change.modality = string_member(message, "modality");
    change.page_url = string_member(message, "pageUrl");
    std::optional<AnnouncedExam> announced;
    if (change.exam_key) {
        announced = AnnouncedExam{*change.exam_key,
                                  change.exam,
                                  change.modality,
                                  string_member(message, "patient"),
                                  string_member(message, "dossier"),
                                  change.page_url};
    }
    {
        OpenExam& open = app.state<OpenExam>();
        std::lock_guard lock(open.mutex);
        open.exam = std::move(announced);
    }
    // After the replacement: a waiter still holding the newest value carries what OpenExam holds.
    change.generation = app.state<ExamEvents>().generation.fetch_add(1) + 1;
    // The bridge's reader must not wait for the service: everything else runs on the waiter.
    std::uint64_t generation = change.generation;
    std::optional<std::string> key = change.exam_key;
    if (tasks::spawn([app, change = std::move(change)] { event_waiter_thread(app, change); }).valid()) {
        return;
    }
    // No waiter: the previous exam's consultation must not take the next dictation.
    if (auto current = entry_for_current(app);
        current && current->first != key && is_current(app, generation)) {
        log::warn(kTarget, "examen : changement non suivi, consultation de l'examen précédent quittée");
        consultation::leave(app);
    }
}

void event_waiter_thread(const shell::AppHandle& app, const ExamChange& change) {
    ExamEvents& events = app.state<ExamEvents>();
    bool logged = false;
    while (is_current(app, change.generation)) {
        // Read before the look: a card shown after it ends the pause below at once.
        const std::uint64_t seen = events.wakes();
        AgentPhase phase = app.state<Agent>().phase.get();
        if (phase.is_free()) {
            open_exam_task(app, change);
            return;
        }
        // A text kept for the previous exam waits behind the next one instead of keeping it out: its
        // card is held, with its text and its owner, until the widget is free again.
        if (std::optional<HeldFailure> held = flow::shown_text_of_another(app)) {
            if (widget::set_phase_if(app, phase, AgentPhase::idle())) {
                flow::hold_for_later(app, std::move(*held));
                continue;
            }
        }
        if (!logged) {
            log::info(kTarget, "examen : en attente de la fin de l'étape en cours ({})", phase.log_name());
            logged = true;
        }
        events.wait(seen, timing.get().busy_step);
    }
}

bool is_radiology_account(const shell::AppHandle& app) {
    return app.state<Agent>().templates.lock()->exam_features;
}

std::optional<std::pair<std::string, ExamEntry>> entry_for_current(const shell::AppHandle& app) {
    std::optional<std::string> open = consultation::current_id(app);
    if (!open) {
        return std::nullopt;
    }
    Exams& exams = app.state<Exams>();
    std::lock_guard lock(exams.mutex);
    for (const auto& [key, entry] : exams.entries) {
        if (entry.report_id == *open) {
            return std::pair{key, entry};
        }
    }
    return std::nullopt;
}

std::optional<ReportTemplate> template_for_current(const shell::AppHandle& app) {
    auto current = entry_for_current(app);
    if (!current || !current->second.template_id) {
        return std::nullopt;
    }
    TemplateList list = app.state<Agent>().templates.get();
    auto found = std::ranges::find(list.templates, *current->second.template_id, &ReportTemplate::id);
    if (found == list.templates.end()) {
        return std::nullopt;
    }
    return *found;
}

std::optional<std::string> apply_template(const shell::AppHandle& app, const std::optional<std::string>& id) {
    if (!id) {
        return std::nullopt;
    }
    Agent& agent = app.state<Agent>();
    std::optional<ReportTemplate> chosen;
    {
        auto list = agent.templates.lock();
        auto found = std::ranges::find(list->templates, *id, &ReportTemplate::id);
        if (found == list->templates.end()) {
            return std::nullopt;
        }
        chosen = *found;
    }
    // In the cursor modes the live take reads the exam's template instead of taking it as the mode.
    if (!modes::persisted_is_cursor_mode(app)) {
        agent.mode.set(Mode::from_template(*chosen));
    }
    widget::refresh(app);
    return chosen->name;
}

void remember_template(const shell::AppHandle& app, const ReportTemplate& chosen) {
    auto current = entry_for_current(app);
    if (!current || current->second.template_id == chosen.id) {
        return;
    }
    {
        Exams& exams = app.state<Exams>();
        std::lock_guard lock(exams.mutex);
        auto found = exams.entries.find(current->first);
        if (found == exams.entries.end() || found->second.report_id != current->second.report_id) {
            return;  // the entry changed meanwhile: the pick was for a consultation it no longer names
        }
        found->second.template_id = chosen.id;
    }
    // Loading the settings may wait on the key store: never on the calling thread. Runs on by itself.
    (void)tasks::spawn([entry = current->second, id = chosen.id] {
        if (auto client = service_client()) {
            record_choice(*client, entry, id);
        }
    });
    apply_template(app, chosen.id);
}

void leave_another_exam(const shell::AppHandle& app) {
    if (!is_radiology_account(app)) {
        return;
    }
    const std::uint64_t generation = app.state<ExamEvents>().generation.load();
    std::string shown;
    {
        OpenExam& open = app.state<OpenExam>();
        std::lock_guard lock(open.mutex);
        if (!open.exam) {
            return;
        }
        shown = open.exam->exam_key;
    }
    bool left = consultation::leave_if(app, generation, [&](const std::string& id) {
        Exams& exams = app.state<Exams>();
        std::lock_guard lock(exams.mutex);
        auto of_id =
            std::ranges::find(exams.entries, id, [](const auto& kept) { return kept.second.report_id; });
        return of_id != exams.entries.end() && of_id->first != shown;
    });
    if (left) {
        log::info(kTarget, "examen : consultation d'un autre examen quittée avant la dictée");
    }
}

void ensure_consultation(const shell::AppHandle& app) {
    if (consultation::current_id(app) || !is_radiology_account(app)) {
        return;
    }
    // The generation is read before the exam: an exam announced after it makes the two disagree, and
    // the start below then does not happen.
    WorkOwner owner = gate::owner_now(app);
    std::optional<AnnouncedExam> announced;
    {
        OpenExam& open = app.state<OpenExam>();
        std::lock_guard lock(open.mutex);
        announced = open.exam;
    }
    if (!announced || !announced->page_url) {
        return;
    }
    // The exam the radiology tab showed last is this dictation's only while that tab is in front.
    desktop::PageUrlStatus front = page_audio::page_url_status();
    if (front.kind != desktop::PageUrlStatus::Kind::Url || front.text != *announced->page_url) {
        return;
    }
    // An exam met earlier in this run goes back into its own consultation, never into a second one.
    std::optional<std::string> known;
    {
        Exams& exams = app.state<Exams>();
        std::lock_guard lock(exams.mutex);
        if (auto found = exams.entries.find(announced->exam_key); found != exams.entries.end()) {
            known = found->second.report_id;
        }
    }
    if (known && consultation::open_for(app, owner, *known) == consultation::Entered::Done) {
        log::info(kTarget, "examen : consultation de l'examen reprise à la dictée ({})", announced->exam);
        return;
    }
    // Checked, started and recorded for the exam in one hold: two dictations make one consultation, and
    // an exam shown during the page check above leaves this one's unmade.
    auto opened = consultation::open_or_start(
        app, label(announced->exam, announced->patient, announced->dossier),
        [&](const std::string& made) {
            Exams& exams = app.state<Exams>();
            std::lock_guard lock(exams.mutex);
            exams.entries[announced->exam_key] =
                ExamEntry{made, announced->exam, announced->modality, std::nullopt};
        },
        owner.exam_generation);
    if (!opened) {
        log::info(kTarget, "examen : consultation non créée, un autre examen est affiché ({})",
                  announced->exam);
        return;
    }
    if (!opened->second) {
        return;
    }
    log::info(kTarget, "examen : consultation créée à la dictée ({})", announced->exam);
    gate::link_exam_page_later(app, std::move(owner), opened->first, *announced->page_url);
}

std::optional<std::string> own_consultation(const shell::AppHandle& app, std::uint64_t generation) {
    ensure_consultation(app);
    std::optional<std::string> key;
    {
        OpenExam& open = app.state<OpenExam>();
        std::lock_guard lock(open.mutex);
        if (!is_current(app, generation) || !open.exam) {
            return std::nullopt;
        }
        key = open.exam->exam_key;
    }
    auto current = entry_for_current(app);
    if (!current || current->first != key) {
        return std::nullopt;
    }
    return current->second.report_id;
}

std::string label(const std::string& exam, const std::optional<std::string>& patient,
                  const std::optional<std::string>& dossier) {
    if (!patient) {
        return exam;
    }
    return dossier ? fmt::format("{} · {}", *patient, *dossier) : *patient;
}

void add_exam_card(const shell::AppHandle& app, const std::string& title, const std::string& first,
                   const std::string& second) {
    consultation::add_card(app, "report", title, fmt::format("{} · {}", first, second),
                           !consultation::kLoading, consultation::kClosable,
                           CardAction{"Examen normal", "write_normal_exam"});
}

void forget_all(const shell::AppHandle& app) {
    {
        Exams& exams = app.state<Exams>();
        std::lock_guard lock(exams.mutex);
        exams.entries.clear();
    }
    // A run begun for the account that signed out changes nothing after this.
    app.state<ExamEvents>().generation.fetch_add(1);
}

void prepare(const shell::AppHandle& app) {
    if (!is_radiology_account(app) || !app.state<Agent>().phase.get().is_free()) {
        return;
    }
    // The press fixes what the preparation belongs to: the exam shown and the consultation open now.
    // Runs on by itself.
    (void)tasks::spawn([app, owner = gate::owner_now(app)] { read_exam_page_thread(app, owner); });
}

void record_choice(const api::ApiClient& client, const ExamEntry& entry, const std::string& template_id) {
    json::Json body = template_request(entry.exam, entry.modality, std::nullopt, template_id);
    if (auto sent = api::call(client, "selectTemplateForExam", body, api::timeouts::select_template_for_exam);
        !sent) {
        log::warn(kTarget, "examen : choix du médecin non enregistré : {}", sent.error().text());
    }
}

}  // namespace tavorin::exam
