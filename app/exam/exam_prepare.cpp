// Preparing the exam the radiology page shows: its consultation, its request document and the report
// template the service proposes for it.
#include <fmt/format.h>

#include <algorithm>

#include "app/agent/agent.h"
#include "app/consultation/consultation.h"
#include "app/exam/exam.h"
#include "app/exam/exam_service.h"
#include "app/owner/gate.h"
#include "core/base/base64.h"
#include "core/base/log.h"
#include "web-bridge/server.h"

namespace tavorin::exam {
namespace {

// One preparation per exam at a time: a second press while one runs would start a second report.
class PreparingGuard {
  public:
    // The insert tells whether the key was new: the first guard for a key gets true and owns it, a
    // second one made meanwhile gets false. The caller must read owned() before it does any work.
    PreparingGuard(const shell::AppHandle& app, std::string key)
        : exams_(app.state<Exams>()), key_(std::move(key)) {
        std::lock_guard lock(exams_.mutex);
        owned_ = exams_.preparing.insert(key_).second;
    }
    // Runs on each return path of the preparation. A guard that lost the insert must not erase:
    // that would free the key while the first run still holds it, and a third press would get
    // through.
    ~PreparingGuard() {
        if (owned_) {
            std::lock_guard lock(exams_.mutex);
            exams_.preparing.erase(key_);
        }
    }
    // A copy would carry owned_ with it and release the key while the original still runs.
    PreparingGuard(const PreparingGuard&) = delete;
    PreparingGuard& operator=(const PreparingGuard&) = delete;
    bool owned() const { return owned_; }

  private:
    Exams& exams_;
    std::string key_;
    bool owned_ = false;
};

// No client, a failed call and a reply without a string "templateId" all end as none, so a failed
// choice never stops the preparation. The id is returned unchecked; whether it is in the template
// list is tested when it is named or applied.
std::optional<std::string> choose_template(const bridge::ExamContext& context) {
    std::optional<api::ApiClient> client = service_client();
    if (!client) {
        return std::nullopt;
    }
    json::Json body = template_request(context.exam, context.modality, context.indication, std::nullopt);
    auto reply = api::call(*client, "selectTemplateForExam", body, api::timeouts::select_template_for_exam);
    if (!reply) {
        log::warn(kTarget, "examen : choix du modèle impossible : {}", reply.error().text());
        return std::nullopt;
    }
    const json::Json* id = reply->is_object() ? json::member(*reply, "templateId") : nullptr;
    if (!id || !id->is_string()) {
        return std::nullopt;
    }
    return id->get<std::string>();
}

// The name is copied while the list is locked, so the result stays valid once the lock is
// released.
std::optional<std::string> template_name(const shell::AppHandle& app, const std::optional<std::string>& id) {
    if (!id) {
        return std::nullopt;
    }
    auto list = app.state<Agent>().templates.lock();
    auto found = std::ranges::find(list->templates, *id, &ReportTemplate::id);
    return found == list->templates.end() ? std::nullopt : std::optional<std::string>(found->name);
}

// True means the consultation has a request document, whether attached now or before; the caller
// uses it only for the wording of the notice.
bool attach_document(const shell::AppHandle& app, const std::string& consultation_id,
                     const std::optional<bridge::ExamFile>& document) {
    // Tested first, so preparing the same exam again keeps the document already there and does not
    // add a second one.
    if (consultation::has_indication(app, consultation_id)) {
        return true;
    }
    if (!document) {
        return false;
    }
    std::optional<std::string> bytes = base64::decode(document->base64);
    // Undecodable and zero-length content are treated alike: nothing is attached.
    if (!bytes || bytes->empty()) {
        return false;
    }
    consultation::attach_indication(app, consultation_id, indication_name(*document), document->mime_type,
                                    std::move(*bytes));
    return true;
}

}  // namespace

json::Json template_request(const std::string& exam, const std::optional<std::string>& modality,
                            const std::optional<bridge::ExamFile>& indication,
                            const std::optional<std::string>& chosen_id) {
    json::Json body = {{"exam", exam}};
    // Only an image goes to the service for the choice. With a PDF the body has no
    // "indicationImage", though the document is still attached to the consultation.
    if (indication && indication->mime_type.starts_with("image/")) {
        body["indicationImage"] = {{"base64", indication->base64}, {"mimeType", indication->mime_type}};
    }
    if (modality) {
        body["modality"] = *modality;
    }
    if (chosen_id) {
        body["chosenTemplateId"] = *chosen_id;
    }
    return body;
}

// "image/webp" without a name gives "Demande d'examen.webp"; a type not tested below, such as
// "image/gif", falls back to "jpg".
std::string indication_name(const bridge::ExamFile& file) {
    if (file.filename) {
        return *file.filename;
    }
    std::string_view extension = "jpg";
    if (file.mime_type == "application/pdf") {
        extension = "pdf";
    } else if (file.mime_type == "image/png") {
        extension = "png";
    } else if (file.mime_type == "image/webp") {
        extension = "webp";
    }
    return fmt::format("Demande d'examen.{}", extension);
}

void read_exam_page_thread(const shell::AppHandle& app, const WorkOwner& owner) {
    std::shared_ptr<bridge::BridgeServer> server = bridge::server::bridge();
    if (!server) {
        consultation::notify(app, "Aucun examen ZRF ouvert");
        return;
    }
    auto context = server->exam_context();
    auto url = server->page_url();
    // A failed read of the address counts as no address: the preparation goes on and only the link
    // to the page is skipped.
    std::optional<std::string> page_url = url ? *url : std::nullopt;
    if (!context) {
        log::warn(kTarget, "examen : lecture de la page impossible : {}", context.error().display());
        consultation::notify(app, "Examen ZRF illisible : extension Tavorin à jour ?");
        return;
    }
    // The outer result says whether the page could be read, the inner one whether it shows an
    // exam; each has its own notice.
    if (!*context) {
        consultation::notify(app, "Aucun examen ZRF ouvert");
        return;
    }
    prepare_task(app, owner, **context, page_url);
}

void prepare_task(const shell::AppHandle& app, const WorkOwner& owner, const bridge::ExamContext& context,
                  const std::optional<std::string>& page_url) {
    log::info(kTarget, "examen : {} ({}), demande {}", context.exam, context.modality.value_or("-"),
              context.indication ? "présente" : "absente");
    // Held until the function returns, across the blocking service calls, so the key stays taken
    // for the whole preparation.
    PreparingGuard guard(app, context.exam_key);
    if (!guard.owned()) {
        log::info(kTarget, "examen : préparation déjà en cours ({})", context.exam);
        return;
    }
    Exams& exams = app.state<Exams>();
    // A copy, because the mutex is released before the consultation is opened and the map may
    // change from then on.
    std::optional<ExamEntry> known;
    {
        std::lock_guard lock(exams.mutex);
        if (auto found = exams.entries.find(context.exam_key); found != exams.entries.end()) {
            known = found->second;
        }
    }
    // The page was read after the press: once another exam is shown, or the doctor opened another
    // consultation, this exam's is neither opened nor started over what is in front now.
    std::string consultation_id;
    std::optional<std::string> recorded;
    // An exam without an entry takes the same path as one whose consultation is no longer listed.
    // Any result other than Done and NotListed leaves consultation_id empty, which ends the run
    // below.
    consultation::Entered entered =
        known ? consultation::open_for(app, owner, known->report_id) : consultation::Entered::NotListed;
    if (entered == consultation::Entered::Done) {
        consultation_id = known->report_id;
        recorded = known->template_id;
    } else if (entered == consultation::Entered::NotListed) {
        // A new exam, or one whose consultation is gone: a report of its own, recorded in the same hold.
        std::optional<std::string> started = consultation::start_for(
            app, owner, label(context.exam, context.patient, context.dossier), [&](const std::string& made) {
                // Locked inside the callback, so exams.mutex must not be held when start_for is
                // called: the same thread would lock it twice. The assignment also replaces a
                // stale entry left by a consultation that is gone.
                std::lock_guard lock(exams.mutex);
                exams.entries[context.exam_key] =
                    ExamEntry{made, context.exam, context.modality, std::nullopt};
            });
        if (started) {
            consultation_id = *started;
            if (page_url) {
                gate::link_exam_page_later(app, owner, consultation_id, *page_url);
            }
        }
    }
    if (consultation_id.empty()) {
        log::info(kTarget, "examen : préparation abandonnée, l'examen ou la consultation a changé ({})",
                  context.exam);
        std::string_view why = gate::moved(app, owner) == Moved::Exam
                                   ? "un autre examen est affiché depuis la demande"
                                   : "une autre consultation a été ouverte depuis la demande";
        consultation::notify(app, fmt::format("Examen « {} » non préparé : {}.", context.exam, why));
        return;
    }
    // A function and not a stored flag: the doctor can switch consultation during the blocking
    // steps, so the answer is taken afresh at each use.
    auto own_is_open = [&] { return consultation::current_id(app) == consultation_id; };

    std::optional<std::string> card;
    if (own_is_open()) {
        card = consultation::add_card(app, "report", context.exam, "Préparation de l'examen…",
                                      consultation::kLoading, !consultation::kClosable);
    }
    bool indication = attach_document(app, consultation_id, context.indication);
    if (context.indication_error) {
        log::warn(kTarget, "examen : demande non récupérée : {}", *context.indication_error);
    }
    // A template recorded for a reopened consultation wins and saves the service call; an entry
    // recorded without one asks again.
    std::optional<std::string> chosen = recorded ? recorded : choose_template(context);
    {
        std::lock_guard lock(exams.mutex);
        auto found = exams.entries.find(context.exam_key);
        // The entry may have been removed or given another consultation while the service
        // answered; the choice is written only if it still belongs to this one.
        if (found != exams.entries.end() && found->second.report_id == consultation_id) {
            found->second.template_id = chosen;
        }
    }
    std::string indication_text = indication ? "indication lue" : "indication non récupérée";
    // Removed before the check below, so the loading card also goes when the doctor has moved to
    // another consultation.
    if (card) {
        consultation::dismiss_card(app, *card);
    }
    // While the service chose, the doctor may have gone to another patient: neither the mode nor that
    // consultation's cards are this exam's to change.
    if (!own_is_open()) {
        consultation::notify(
            app, fmt::format("{} · {} · {}", context.exam,
                             template_name(app, chosen).value_or("modèle inchangé"), indication_text));
        return;
    }
    // None covers both no proposal and an id missing from the list; the notice then reads, for an
    // exam "X" with its document, "X · modèle inchangé · indication lue".
    if (std::optional<std::string> name = apply_template(app, chosen)) {
        add_exam_card(app, context.exam, *name, indication_text);
    } else {
        consultation::notify(app, fmt::format("{} · modèle inchangé · {}", context.exam, indication_text));
    }
}

}  // namespace tavorin::exam
