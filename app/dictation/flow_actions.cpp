// The entry points for reports and for the kept text of a failed insertion: each checks the phase and
// the sign-in, shows what happens, and hands the slow part to a task or to the insertion thread.
#include <fmt/format.h>

#include "app/agent/agent.h"
#include "app/dictation/flow.h"
#include "app/exam/exam.h"
#include "app/ledger/kept_place.h"
#include "app/owner/gate.h"
#include "app/record/dictation_record.h"
#include "app/widget/widget.h"
#include "core/base/ids.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/service/report.h"
#include "core/service/report_ops.h"

namespace tavorin::flow {
namespace {

constexpr std::string_view kTarget = "tavorin_agent::flow";
constexpr std::string_view kSignInFirst = "{} : connectez-vous d'abord (clic droit › Se connecter…)";
constexpr std::string_view kChooseTemplate = "Choisissez d'abord un modèle pour cet examen.";
constexpr std::string_view kClickFirst =
    "Cliquez d'abord dans le champ où insérer le texte, puis « Insérer ».";
constexpr std::string_view kNotNow = "{} impossible pour le moment : réessayez.";
constexpr std::string_view kConfirmWhere =
    "Le texte ira dans « {} » : « Insérer » pour confirmer, sinon cliquez dans le bon champ.";

// The window that the first « Insérer » on a text offered again named, for the click that confirms it:
// that card's alone (its item, its revision).
struct AskedWhere {
    std::weak_ptr<const LedgerEntry> item;
    std::uint64_t revision = 0;
    desktop::FrontProcess window;
};

Locked<std::optional<AskedWhere>>& asked_where() {
    static auto& asked = *new Locked<std::optional<AskedWhere>>;
    return asked;
}

// A text an earlier run kept with no consultation has nothing the gate could compare: it goes only
// where the doctor confirms it, the window in front at one « Insérer » and still in front at the next.
// True when this click may write; else the card says where the text would go.
bool place_confirmed(const shell::AppHandle& app, const WorkOwner& owner) {
    Agent& agent = app.state<Agent>();
    LedgerHold item = agent.card_text_ledger.get();
    // The text's own consultation, never the one open now.
    std::optional<WorkOwner> kept_for = agent.card_owner.get();
    if (!item || !item->offered() || !item->offered()->text || (kept_for && kept_for->consultation)) {
        return true;
    }
    const std::optional<desktop::FrontProcess>& front = owner.destination.window;
    if (!front) {
        set_inline_status(app, InlineStatus::failed(std::string(kClickFirst)));
        return false;
    }
    const std::uint64_t revision = agent.revision.load();
    {
        auto asked = asked_where().lock();
        const bool confirms = *asked && (*asked)->revision == revision && (*asked)->item.lock() == item &&
                              paste::same_window((*asked)->window, front);
        if (confirms) {
            asked->reset();
            return true;
        }
        *asked = AskedWhere{.item = item, .revision = revision, .window = *front};
    }
    set_inline_status(app, InlineStatus::failed(fmt::format(kConfirmWhere, ledger::window_name(*front))));
    return false;
}

// A card whose work got no thread: it goes, and the notice says so, so no card waits forever.
void dismiss_unstarted(const Consultations& ports, const shell::AppHandle& app, const std::string& card,
                       std::string_view what) {
    ports.dismiss_card(app, card);
    ports.notify(app, fmt::format(kNotNow, what));
}

// The text the user inserted by hand, stored with the report, never over a text the service wrote.
void save_card_text(const api::ReportWrite& to, const std::string& text,
                    const std::optional<std::string>& drafted) {
    if (auto saved = report::save_inserted_text(to, text, drafted); !saved) {
        log::warn(kTarget, "card text not recorded in Tavorin: {}", saved.error().text());
    }
}

}  // namespace

void press_insert_report(const shell::AppHandle& app, std::optional<std::string> report_id) {
    WorkOwner owner = gate::at_press(app);
    // The page in front at the press, read on a task of the press before the report is chosen or
    // fetched: a job that ends later, or a slow fetch, never sends it into the tab shown by then.
    auto task = tasks::spawn([app, report_id = std::move(report_id), owner = std::move(owner)]() mutable {
        gate::fix_page(owner);
        gate::fix_practice_context(owner);
        // The open consultation's report while it is being written: that one, as soon as it is, never
        // the previous patient's finished one.
        if (!report_id || report_id == owner.consultation) {
            if (owner.consultation && choose_report(app, *owner.consultation, owner)) {
                return;
            }
        }
        insert_last_report(app, std::move(report_id), std::move(owner));
    });
    if (!task.valid()) {
        widget::set_phase(app, AgentPhase::failed(fmt::format(kNotNow, "Rapport")));
    }
}

void insert_last_report(const shell::AppHandle& app, std::optional<std::string> report_id, WorkOwner owner) {
    std::string label = report_id ? "Rapport" : "Dernier rapport";
    // Compare-and-set: two presses, or a press and the end of a job, cannot both go on to insert; a
    // done card going back to idle meanwhile does not lose the press.
    bool loading = signed_in();
    AgentPhase next =
        loading ? AgentPhase::loading(label + "…") : AgentPhase::failed(fmt::format(kSignInFirst, label));
    if (!claim_for_insertion(app, next) || !loading) {
        return;
    }
    auto task =
        tasks::spawn([app, report_id = std::move(report_id), label, owner = std::move(owner)]() mutable {
            auto client = service_client(config::load());
            if (!client) {
                widget::set_phase(app, AgentPhase::failed(fmt::format(kSignInFirst, label)));
                return;
            }
            last_report(app, std::move(*client), std::move(report_id), std::move(label), std::move(owner));
        });
    if (!task.valid()) {
        widget::set_phase(app, AgentPhase::failed(fmt::format(kNotNow, label)));
    }
}

void generate_report(const shell::AppHandle& app) {
    Mode mode = current_mode(app);
    if (mode.kind != Mode::Kind::Template || !mode.report_template) {
        return;
    }
    Consultations ports = consultations();
    std::optional<std::string> id = ports.current_id(app);
    if (!id || !ports.has_content(app, *id) || !signed_in()) {
        return;
    }
    JobHandle job = register_job(app, *id);
    // The card shows the progress; the consultation panel does not count this job as waiting.
    job.settle();
    WorkOwner owner = gate::owner_now(app);
    ReportTemplate report_template = *mode.report_template;
    std::string card =
        ports.add_card(app, "report", "Rapport", fmt::format("Rédaction · {}", report_template.name),
                       consultation::kLoading, !consultation::kClosable);
    // A refused task takes the job with it.
    auto task = tasks::spawn([job = std::move(job), app, owner = std::move(owner), id = *id,
                              report_template = std::move(report_template), card]() mutable {
        auto client = service_client(config::load());
        if (!client) {
            consultations().dismiss_card(app, card);
            return;
        }
        rewrite_report(std::move(job), app, owner, std::move(id), std::move(*client),
                       std::move(report_template), std::move(card));
    });
    if (!task.valid()) {
        dismiss_unstarted(ports, app, card, "Rédaction");
    }
}

void write_normal_exam(const shell::AppHandle& app, std::optional<std::string> card_id) {
    if (!phase(app).is_free()) {
        return;
    }
    Consultations ports = consultations();
    std::optional<ReportTemplate> report_template = ports.exam_template(app);
    if (!report_template) {
        report_template = current_mode(app).report_template;
    }
    if (!report_template) {
        ports.notify(app, std::string(kChooseTemplate));
        return;
    }
    if (card_id) {
        ports.dismiss_card(app, *card_id);
    }
    std::string card = ports.add_card(app, "report", "Examen normal", "Rédaction…", consultation::kLoading,
                                      !consultation::kClosable);
    // What the report belongs to is fixed now: the doctor may be on another patient once it is written.
    WorkOwner owner = gate::at_press(app);
    // On disk from the press: a crash before the report comes says it may be written already.
    record::Record record =
        record::DictationRecord::begin_request(Mode::from_template(*report_template), owner);
    // A job of its consultation's report (else of one of its own), so that the agent's end waits for it;
    // the card shows its progress.
    JobHandle job = register_job(app, owner.consultation.value_or(new_id()));
    job.settle();
    auto task = tasks::spawn([app, card, report_template = std::move(*report_template),
                              owner = std::move(owner), job = std::move(job), record]() mutable {
        // The page in front at the press, before the report is asked: it is written seconds later.
        gate::fix_page(owner);
        gate::fix_practice_context(owner);
        normal_exam_report(app, std::move(card), std::move(report_template), std::move(owner), record);
    });
    if (!task.valid()) {
        dismiss_unstarted(ports, app, card, "Examen normal");
    }
}

void insert_pending(const shell::AppHandle& app) {
    std::optional<std::string> text = widget::pending_text(app);
    if (!text || text::trim(*text).empty()) {
        return;
    }
    if (auto status = inline_status(app); status && status->phase != InlineStatus::Phase::Failed) {
        return;
    }
    if (keyboard_granted.load()) {
        set_inline_status(app, InlineStatus::failed(std::string(kClickFirst)));
        return;
    }
    // The text goes where the doctor clicked, and only while what it was dictated for is in front.
    WorkOwner owner = app.state<Agent>().card_owner.get().value_or(gate::owner_now(app));
    owner.destination = gate::at_press(app).destination;
    if (Moved moved = gate::moved(app, owner); moved != Moved::Nothing) {
        // Refused at the click: the card keeps its text and says why, and the log says so.
        log::warn(kTarget, "insertion: « Insérer » refused, the card's owner is no longer in front");
        set_inline_status(app, InlineStatus::failed(kept_message(moved, owner)));
        return;
    }
    if (!place_confirmed(app, owner)) {
        return;
    }
    set_inline_status(app, std::nullopt);
    std::optional<std::string> report_id = app.state<Agent>().card_report_id.get();
    std::optional<desktop::InsertPayload> payload = pending_payload(app);
    if (!payload) {
        return;
    }
    spawn_insertion(app, std::move(*payload), InsertJob{.mode = "manual", .report_id = std::move(report_id)},
                    std::move(owner), phase(app).pending_text);
}

void after_manual_insert(const shell::AppHandle& app, const WorkOwner& owner, const std::string& report_id,
                         const std::string& text, std::optional<std::string> drafted) {
    auto client = service_client(config::load());
    if (!client) {
        return;
    }
    auto to = gate::report_write(owner, *client, report_id);
    if (!to) {
        log::warn(kTarget, "card text not recorded in Tavorin: {}", to.error().text());
        return;
    }
    // A job until it is written, so that the agent's end waits for it.
    JobHandle job = register_job(app, report_id);
    job.settle();
    // Behind the raw save of the same report, so the text the user inserted is the last one written.
    queue_report_save(app, report_id, [to = std::move(*to), text, drafted, job = std::move(job)] {
        save_card_text(to, text, drafted);
    });
}

}  // namespace tavorin::flow
